#pragma once

#include "jellyfin/library_ids.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The shared vocabulary of the library database: the account key of every stored row, the saved
// window state, and the ids of the library views that are not server playlists.
namespace storage {

// The key of all locally stored library data. Bound as ?1 and ?2 of every statement.
struct AccountScope {
    std::string server_url;
    std::string user_id;

    bool operator==(const AccountScope&) const = default;
};

// Per-account window state (the application fills only the first two fields).
struct UiSettings {
    std::optional<std::string> selected_playlist;
    std::string search;
    std::optional<size_t> current_queue_index;
    double playback_position_seconds = 0.0;

    bool operator==(const UiSettings&) const = default;
};

// One observed (item, entry ids) of a membership scan; no entry list removes the item's row.
struct MembershipObservation {
    std::string item_id;
    std::optional<std::vector<std::string>> entry_ids;
};

struct PlaylistObservations {
    std::string playlist_id;
    std::vector<MembershipObservation> observations;
};

using jellyfin::library::ALBUM_TRACKS_PREFIX;
using jellyfin::library::ALBUMS_ID;
using jellyfin::library::ALL_SONGS_ID;
using jellyfin::library::ARTIST_ALBUMS_PREFIX;
using jellyfin::library::ARTISTS_ID;
using jellyfin::library::FAVORITES_ID;
using jellyfin::library::RECENTLY_ADDED_ID;
using jellyfin::library::RECENTLY_PLAYED_ID;

// True for the six exact virtual view ids and for ids starting with one of the two prefixes,
// compared byte for byte. Pure; callable from any thread.
bool is_virtual_library_id(std::string_view id);

} // namespace storage
