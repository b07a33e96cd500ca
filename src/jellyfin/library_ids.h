#pragma once

#include <string_view>

namespace jellyfin::library {

// The virtual library view ids; every other view id is a server playlist id.
inline constexpr std::string_view ALL_SONGS_ID = "__sorvane_all_songs__";
inline constexpr std::string_view FAVORITES_ID = "__sorvane_favorites__";
inline constexpr std::string_view RECENTLY_ADDED_ID = "__sorvane_recently_added__";
inline constexpr std::string_view ALBUMS_ID = "__sorvane_albums__";
inline constexpr std::string_view ARTISTS_ID = "__sorvane_artists__";
// Followed by an album id (the album's tracks) or an artist id (the artist's albums).
inline constexpr std::string_view ALBUM_TRACKS_PREFIX = "__sorvane_album_tracks__:";
inline constexpr std::string_view ARTIST_ALBUMS_PREFIX = "__sorvane_artist_albums__:";
// Kept by the local database alone; the server has no such view.
inline constexpr std::string_view RECENTLY_PLAYED_ID = "__sorvane_recently_played__";

} // namespace jellyfin::library
