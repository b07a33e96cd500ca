#pragma once

// The playlist changes a user can make: create a playlist from a track, rename or remove it, and add a
// track to it or remove one. Tasks of the runtime; each returns nothing (or the new id) or a text ready
// to show. The status checks are playlist_management::check_response and playlist_mutations::mutate.

#include "jellyfin/model.h"
#include "rt/runtime.h"
#include "util/result.h"

#include <chrono>
#include <string>
#include <vector>

namespace jellyfin::playlist_management {

inline constexpr std::chrono::seconds CHANGE_TIMEOUT { 15 };

// POST {server}/Playlists with {"Ids":[track],"IsPublic":false,"MediaType":"Audio","Name":…,"UserId":…};
// the new playlist's id exactly as received. Failures: "Could not create playlist: {}", the status texts
// of check_response ("create playlist"), "Could not read the created playlist: {}", "Jellyfin did not
// return the created playlist ID" (an id that is empty or white space).
rt::Task<util::Result<std::string>> create_playlist_for_track(
    model::Session session, std::string name, std::string track_id);

// POST {server}/Playlists/{id} with {"Name":…}. Failures: "Could not rename playlist: {}", check_response.
rt::Task<util::Result<void>> rename_playlist(model::Session session, std::string playlist_id, std::string name);

// DELETE {server}/Items/{id}?userId={user}. Failures: "Invalid Jellyfin URL: {}" (nothing sent), "Could
// not remove playlist: {}", check_response ("remove playlist").
rt::Task<util::Result<void>> remove_playlist(model::Session session, std::string playlist_id);

} // namespace jellyfin::playlist_management

namespace jellyfin::playlist_mutations {

// {server}/Playlists/{id}/Items?UserId={user}, parsed, or "Invalid Jellyfin URL: {}".
[[nodiscard]] util::Result<std::string> playlist_items_url(const model::Session& session, std::string_view playlist_id);

// POST {playlist items}&Ids={track} through mutate ("add track to playlist").
rt::Task<util::Result<void>> add_track_to_playlist(model::Session session, std::string playlist_id, std::string track_id);

// Deletes every entry of the track: the known entry ids when there are some and `use_known_entries` allows
// them, else the entries found by reading the playlist's pages (200 at a time). One DELETE
// {playlist items}&EntryIds={entry} per entry, in order, through mutate ("remove track from playlist"); the
// first failure ends it and entries already deleted stay deleted. Failures: the page's text, "Playlist
// entry is not available for removal" (no entry, nothing sent), mutate's texts. Success carries the entry
// ids that were deleted, in order.
rt::Task<util::Result<std::vector<std::string>>> remove_track_from_playlist(model::Session session,
    std::string playlist_id, std::string track_id, std::vector<std::string> known_entry_ids, bool use_known_entries);

inline constexpr std::uint64_t ENTRY_PAGE_SIZE = 200;

} // namespace jellyfin::playlist_mutations
