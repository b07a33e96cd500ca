#pragma once

#include "local/fixture_track.h"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace app::offline_library {

// A section of the offline library, in sidebar order.
enum class Section { AllSongs, Favorites, RecentlyAdded, RecentlyPlayed, Playlists, Albums, Artists };

// "AllSongs", "Favorites", …: the variant's name (the offline table's sort preferences are kept
// under "local:" and this name).
std::string_view section_name(Section section);
// "All Songs", "Favorites", …: the sidebar label.
std::string_view section_label(Section section);

} // namespace app::offline_library

// The generated library shown while signed out: 50,000 tracks with Latin and Cyrillic texts, and
// the local filter over them. Pure functions, callable from any thread.
namespace app::offline_library {

inline constexpr std::size_t TRACK_COUNT = 50'000;

// The generated tracks, read-only and shared: a copy shares the same list, so a background sort
// can read it while the frame goes on.
class TrackList {
public:
    TrackList();
    TrackList(std::vector<local::FixtureTrack> tracks);
    TrackList(std::initializer_list<local::FixtureTrack> tracks);

    std::size_t size() const { return m_tracks->size(); }
    bool empty() const { return m_tracks->empty(); }
    const local::FixtureTrack& operator[](std::size_t i) const { return (*m_tracks)[i]; }
    const local::FixtureTrack* data() const { return m_tracks->data(); }
    const local::FixtureTrack* begin() const { return data(); }
    const local::FixtureTrack* end() const { return data() + size(); }
    const std::vector<local::FixtureTrack>& list() const { return *m_tracks; }
    const std::shared_ptr<const std::vector<local::FixtureTrack>>& shared() const { return m_tracks; }

private:
    std::shared_ptr<const std::vector<local::FixtureTrack>> m_tracks;
};

// The tracks in position order: position i is "Track {i+1}" (or "Ночная музыка — Café {i+1}" when
// i is a multiple of 11) by "Artist {i mod 137 + 1}" (or "Тевра …" when i is a multiple of 13) on
// "Album {i mod 523 + 1}".
std::vector<local::FixtureTrack> fixture_tracks();

// Whether position i belongs to the section.
bool in_section(app::offline_library::Section section, std::size_t position);

// The positions, ascending, that pass the section test and whose lower-cased title, artist or album
// contains `query_lower` (an empty query passes). Texts are lower-cased only for tracks in the section.
std::vector<std::size_t> matching_positions(const std::vector<local::FixtureTrack>& tracks,
    app::offline_library::Section section, std::string_view query_lower);

} // namespace app::offline_library
