#pragma once

#include "local/fixture_track.h"

#include <cstddef>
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
