#pragma once

#include "local/fixture_track.h"

#include <atomic>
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

// The tracks of the offline page, read-only and shared: a copy shares the same list, so a background
// sort can read it while the frame goes on. The generated library (`generated()`) is made on its
// first use and can be dropped while nothing shows it (`release`): the same rows come back on the next
// use. Main thread only, apart from the list `shared()` hands out.
class TrackList {
public:
    TrackList();
    TrackList(std::vector<local::FixtureTrack> tracks);
    TrackList(std::initializer_list<local::FixtureTrack> tracks);
    // The `fixture_tracks()` rows, not made yet.
    static TrackList generated();

    // The generated list's size is known without making it.
    std::size_t size() const { return m_tracks ? m_tracks->size() : m_pending; }
    bool empty() const { return size() == 0; }
    const local::FixtureTrack& operator[](std::size_t i) const { return list()[i]; }
    const local::FixtureTrack* data() const { return list().data(); }
    const local::FixtureTrack* begin() const { return data(); }
    const local::FixtureTrack* end() const { return data() + size(); }
    const std::vector<local::FixtureTrack>& list() const;
    const std::shared_ptr<const std::vector<local::FixtureTrack>>& shared() const;

    // Whether the rows are in memory (given rows always are).
    bool made() const { return m_tracks != nullptr; }
    // Drops generated rows until the next use; given rows stay.
    void release();

private:
    mutable std::shared_ptr<const std::vector<local::FixtureTrack>> m_tracks;
    std::size_t m_pending = 0; // rows of a generated list not made yet
    bool m_generated = false;
};

// The tracks in position order: position i is "Track {i+1}" (or "Ночная музыка — Café {i+1}" when
// i is a multiple of 11) by "Artist {i mod 137 + 1}" (or "Тевра …" when i is a multiple of 13) on
// "Album {i mod 523 + 1}".
std::vector<local::FixtureTrack> fixture_tracks();

// Whether position i belongs to the section.
bool in_section(app::offline_library::Section section, std::size_t position);

// The positions, ascending, that pass the section test and whose lower-cased title, artist or album
// contains `query_lower` (an empty query passes). Texts are lower-cased only for tracks in the section.
// A cancel flag, when given, is read before every track: once set, the positions found so far.
std::vector<std::size_t> matching_positions(const std::vector<local::FixtureTrack>& tracks,
    app::offline_library::Section section, std::string_view query_lower,
    const std::atomic<bool>* cancel = nullptr);

} // namespace app::offline_library
