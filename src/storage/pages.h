#pragma once

#include "jellyfin/model.h"
#include "storage/scope.h"
#include "storage/sqlite.h"
#include "util/result.h"

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Cached pages of views: storing them with their tracks, entries and membership-index rows, and
// reading windows and the gap-free head back. Storage thread only; each write is one immediate
// transaction unless its name says it runs inside one.
namespace storage {

util::Result<void> store_page(Connection& db, const AccountScope& scope, std::string_view view_id, uint64_t start,
    const jellyfin::model::TrackPage& page);
// The same work inside the caller's open write transaction.
util::Result<void> store_page_in_transaction(Connection& db, const AccountScope& scope, std::string_view view_id,
    uint64_t start, const jellyfin::model::TrackPage& page);

// A window of a stored view from `start`, at most `limit` tracks, with the stored total.
util::Result<jellyfin::model::TrackPage> load_page(
    Connection& db, const AccountScope& scope, std::string_view view_id, uint64_t start, uint64_t limit);
// The SELECT behind `load_page` (parameters: server URL, user id, view id, start, limit), for
// measuring it against the rows it decodes.
const char* page_select_sql();

// The stored run of positions 0, 1, 2 … without a gap, never longer than the stored total.
util::Result<jellyfin::model::TrackPage> load_cached_snapshot(
    Connection& db, const AccountScope& scope, std::string_view view_id);

// One track's refreshed metadata; entries, playlists and the index stay as they are.
util::Result<void> store_repaired_track(Connection& db, const AccountScope& scope, const jellyfin::model::RemoteTrack& track);

// Whether the stored head of the view holds exactly the page's items and entry ids, and the stored
// list is not longer than the page's total.
util::Result<bool> cached_prefix_matches(
    Connection& db, const AccountScope& scope, std::string_view view_id, const jellyfin::model::TrackPage& page);

// Recomputes the membership-index rows of these items for the playlist from its stored entries.
util::Result<void> refresh_playlist_membership_index(
    Connection& db, const AccountScope& scope, std::string_view playlist_id, const std::set<std::string>& item_ids);

// Deletes the (playlist, item) row of the membership index.
util::Result<void> delete_membership_row(
    Connection& db, const AccountScope& scope, std::string_view playlist_id, std::string_view item_id);

// The insert-if-missing of the scope row that precedes every write of tracks, playlists or the index.
util::Result<void> insert_scope(Connection& db, const AccountScope& scope);

// A JSON array of texts, as every stored list is written.
std::string json_text_array(std::span<const std::string> texts);

} // namespace storage
