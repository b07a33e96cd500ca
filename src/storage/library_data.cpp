/*
 * Writes playlists, favorites, confirmed playlist changes, scan findings, measured track values
 * and window settings to SQLite, and reads the playlists and settings back. Rows are keyed by the
 * account's server URL and user id, bound as ?1 and ?2; further values follow from ?3 on. A write
 * groups its statements in one transaction and stops at the first error. Membership removals and
 * Recently Played lean on the page store, which recomputes index rows from the entries that remain
 * and replaces the Recently Played list as a whole.
 */
#include "storage/library_data.h"

#include "storage/pages.h"
#include "util/json_reader.h"

#include <charconv>
#include <cmath>
#include <set>

namespace storage {

using jellyfin::model::Playlist;
using jellyfin::model::RemoteTrack;
using jellyfin::model::TrackPage;

namespace {

    // The complete mark survives just while the total stays the same: a stored 12 met by 12 keeps
    // it, met by 13 sets it to 0. Within DO UPDATE, playlists.total_count still means the old
    // value, though the same statement assigns it.
    constexpr const char* UPSERT_PLAYLIST = R"sql(
INSERT INTO playlists(server_url, user_id, playlist_id, name, total_count, fetched_at)
VALUES (?1, ?2, ?3, ?4, ?5, unixepoch())
ON CONFLICT(server_url, user_id, playlist_id) DO UPDATE SET
    name = excluded.name,
    cache_complete = CASE WHEN playlists.total_count = excluded.total_count THEN playlists.cache_complete ELSE 0 END,
    total_count = excluded.total_count,
    fetched_at = excluded.fetched_at)sql";

    constexpr const char* SELECT_PLAYLISTS = "SELECT playlist_id, name, total_count FROM playlists "
                                             "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id <> ?3 "
                                             "ORDER BY name COLLATE NOCASE, playlist_id";

    constexpr const char* DELETE_PLAYLIST_INDEX
        = "DELETE FROM playlist_membership_index WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3";
    constexpr const char* DELETE_PLAYLIST_MIRROR
        = "DELETE FROM queue_items WHERE server_url = ?1 AND user_id = ?2 AND queue_id = ?3";
    constexpr const char* DELETE_PLAYLIST
        = "DELETE FROM playlists WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3";

    // On conflict the flag alone changes. A row made here has an empty name, which UPSERT_TRACK in
    // the page store replaces once a page brings a real one.
    constexpr const char* UPSERT_FAVORITE = R"sql(
INSERT INTO tracks(server_url, user_id, item_id, name, is_favorite) VALUES (?1, ?2, ?3, '', ?4)
ON CONFLICT(server_url, user_id, item_id) DO UPDATE SET is_favorite = excluded.is_favorite)sql";

    constexpr const char* MARK_INCOMPLETE
        = "UPDATE playlists SET cache_complete = 0 WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3";
    constexpr const char* UPSERT_INDEX_ROW = R"sql(
INSERT INTO playlist_membership_index(server_url, user_id, playlist_id, item_id, entry_ids_json, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, unixepoch())
ON CONFLICT(server_url, user_id, playlist_id, item_id) DO UPDATE SET
    entry_ids_json = excluded.entry_ids_json,
    updated_at = excluded.updated_at)sql";
    constexpr const char* DELETE_ENTRY_MIRROR = "DELETE FROM queue_items "
                                                "WHERE server_url = ?1 AND user_id = ?2 AND queue_id = ?3 "
                                                "AND playlist_entry_id = ?4";
    // Matches the server's id and not entry_id, because entry_id holds a "position:N" key when
    // another entry already bears the same server id.
    constexpr const char* DELETE_ENTRY = "DELETE FROM playlist_entries "
                                         "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3 "
                                         "AND server_playlist_item_id = ?4";

    // A NULL ?4 clears a value stored earlier, unlike the page upsert, where NULL keeps it.
    constexpr const char* SET_CACHED_BITRATE = "UPDATE tracks SET cached_audio_bitrate = ?4, updated_at = unixepoch() "
                                               "WHERE server_url = ?1 AND user_id = ?2 AND item_id = ?3";
    constexpr const char* SET_CACHED_BPM = "UPDATE tracks SET cached_bpm = ?4, updated_at = unixepoch() "
                                           "WHERE server_url = ?1 AND user_id = ?2 AND item_id = ?3";

    constexpr const char* UPSERT_SETTING = R"sql(
INSERT INTO app_settings(server_url, user_id, setting_key, setting_value, updated_at)
VALUES (?1, ?2, ?3, ?4, unixepoch())
ON CONFLICT(server_url, user_id, setting_key) DO UPDATE SET
    setting_value = excluded.setting_value,
    updated_at = excluded.updated_at)sql";
    constexpr const char* SELECT_SETTINGS
        = "SELECT setting_key, setting_value FROM app_settings WHERE server_url = ?1 AND user_id = ?2";

    // Fetches the cached statement and fills ?1 to ?3, so a statement passed here must use ?3 for
    // its id, be it a playlist, a track or a setting key. Callers check the result before they
    // bind ?4 and beyond.
    util::Result<Statement> scoped(Connection& db, const char* sql, const AccountScope& scope, std::string_view id)
    {
        auto stmt = db.cached(sql);
        if (stmt)
            stmt->bind(1, scope.server_url).bind(2, scope.user_id).bind(3, id);
        return stmt;
    }

    util::Result<void> run_scoped(Connection& db, const char* sql, const AccountScope& scope, std::string_view id)
    {
        auto stmt = scoped(db, sql, scope, id);
        if (!stmt)
            return tl::unexpected(stmt.error());
        return stmt->run();
    }

    // Replaces the item's whole entry list rather than adding to it. An empty list is stored as
    // "[]" and still counts as membership, since the page query takes playlist ids from the row's
    // presence.
    util::Result<void> write_index_row(Connection& db, const AccountScope& scope, std::string_view playlist_id,
        std::string_view item_id, const std::vector<std::string>& entry_ids)
    {
        auto stmt = scoped(db, UPSERT_INDEX_ROW, scope, playlist_id);
        if (!stmt)
            return tl::unexpected(stmt.error());
        return stmt->bind(4, item_id).bind(5, json_text_array(entry_ids)).run();
    }

    // One column of one track (?4, NULL when absent), after the scope row.
    util::Result<void> write_track_value(
        Connection& db, const char* sql, const AccountScope& scope, std::string_view item_id, std::optional<uint64_t> value)
    {
        return db.write_transaction([&]() -> util::Result<void> {
            if (auto done = insert_scope(db, scope); !done)
                return done;
            auto stmt = scoped(db, sql, scope, item_id);
            if (!stmt)
                return tl::unexpected(stmt.error());
            return stmt->bind_u64(4, value).run();
        });
    }

    // Setting texts that do not read as their type fall back to the field's default.
    template <typename T>
    std::optional<T> read_setting(const std::optional<std::string>& text)
    {
        // With T itself optional the result has two layers: the outer one is empty for a missing
        // or unreadable text, the inner one for a stored null.
        if (!text)
            return std::nullopt;
        auto value = util::json::read<T>(*text);
        if (!value)
            return std::nullopt;
        return std::move(*value);
    }

} // namespace

std::string settings_json_number(double value)
{
    // The shortest text that reads back to the same value; JSON has no infinities or NaN.
    if (!std::isfinite(value))
        return "null";
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308,
    // so 64 leave ample room.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    if (ec != std::errc())
        return "null";
    return std::string(buffer, end);
}

// Adds and updates playlists but removes none: one missing from the list keeps its row until
// remove_playlist is called.
util::Result<void> store_playlists(Connection& db, const AccountScope& scope, const std::vector<Playlist>& playlists)
{
    return db.write_transaction([&]() -> util::Result<void> {
        if (auto done = insert_scope(db, scope); !done)
            return done;
        for (const auto& playlist : playlists) {
            auto stmt = scoped(db, UPSERT_PLAYLIST, scope, playlist.id);
            if (!stmt)
                return tl::unexpected(stmt.error());
            // An absent child_count is stored as 0, so a playlist whose row held 12 also loses its
            // complete mark here.
            if (auto done = stmt->bind(4, playlist.name).bind_u64(5, playlist.child_count.value_or(0)).run(); !done)
                return done;
        }
        return {};
    });
}

util::Result<void> remove_playlist(Connection& db, const AccountScope& scope, std::string_view playlist_id)
{
    return db.write_transaction([&]() -> util::Result<void> {
        // The dependent rows go before the playlist's own row. A DELETE that matches nothing
        // succeeds, so an unknown id is no failure.
        for (const char* sql : { DELETE_PLAYLIST_INDEX, DELETE_PLAYLIST_MIRROR, DELETE_PLAYLIST }) {
            if (auto done = run_scoped(db, sql, scope, playlist_id); !done)
                return done;
        }
        return {};
    });
}

util::Result<std::vector<Playlist>> load_playlists(Connection& db, const AccountScope& scope)
{
    // The query leaves out ALL_SONGS_ID; other virtual views are dropped in the row callback
    // below.
    auto stmt = scoped(db, SELECT_PLAYLISTS, scope, ALL_SONGS_ID);
    if (!stmt)
        return tl::unexpected(stmt.error());
    std::vector<Playlist> playlists;
    auto read = stmt->each_row([&](const Statement& row) {
        auto id = row.text(0);
        if (is_virtual_library_id(id))
            return;
        Playlist playlist;
        playlist.id = std::move(id);
        playlist.name = row.text(1);
        // A negative total leaves child_count unset. A count that was absent when stored comes
        // back as 0, since store_playlists wrote it so.
        if (auto total = row.int64(2); total >= 0)
            playlist.child_count = static_cast<uint64_t>(total);
        playlists.push_back(std::move(playlist));
    });
    if (!read)
        return tl::unexpected(read.error());
    return playlists;
}

util::Result<void> record_recently_played(Connection& db, const AccountScope& scope, const RemoteTrack& track)
{
    // The read and the store share one transaction, so a failure leaves the view as it was.
    return db.write_transaction([&]() -> util::Result<void> {
        auto stored = load_page(db, scope, RECENTLY_PLAYED_ID, 0, RECENTLY_PLAYED_LIMIT);
        if (!stored)
            return tl::unexpected(stored.error());
        // The list is built anew: the played track first, then the stored ones in their order
        // without an earlier occurrence of it. Stored A, B, C with C played gives C, A, B; with 50
        // stored and a new track played, the last stored one falls off.
        TrackPage page;
        page.items.push_back(track);
        for (auto& item : stored->items) {
            if (page.items.size() >= RECENTLY_PLAYED_LIMIT)
                break;
            if (item.id != track.id)
                page.items.push_back(std::move(item));
        }
        // A total equal to the item count makes the store below treat the page as the whole list,
        // so it deletes the old entries and writes positions from 0 up.
        page.total_record_count = page.items.size();
        // The transaction is already open, so this calls the variant that does not start one of
        // its own.
        return store_page_in_transaction(db, scope, RECENTLY_PLAYED_ID, 0, page);
    });
}

util::Result<void> persist_favorite(Connection& db, const AccountScope& scope, std::string_view item_id, bool is_favorite)
{
    return write_track_value(db, UPSERT_FAVORITE, scope, item_id, is_favorite ? 1 : 0);
}

util::Result<void> persist_playlist_membership(Connection& db, const AccountScope& scope, std::string_view playlist_id,
    std::string_view item_id, bool added, const std::vector<std::string>& entry_ids)
{
    return db.write_transaction([&]() -> util::Result<void> {
        if (auto done = insert_scope(db, scope); !done)
            return done;
        if (auto done = run_scoped(db, MARK_INCOMPLETE, scope, playlist_id); !done)
            return done;
        // The call brings no position, so an added track gets an index row but no entry; the entry
        // has to wait for a stored page that covers it.
        if (added)
            return write_index_row(db, scope, playlist_id, item_id, entry_ids);
        for (const auto& entry_id : entry_ids) {
            // Both tables are cleared by the same server id so that they stay in step. Later
            // positions are not moved up: once the entry at position 3 of 10 is gone,
            // load_cached_snapshot reads 0 to 2 and stops at the gap.
            for (const char* sql : { DELETE_ENTRY_MIRROR, DELETE_ENTRY }) {
                auto stmt = scoped(db, sql, scope, playlist_id);
                if (!stmt)
                    return tl::unexpected(stmt.error());
                if (auto done = stmt->bind(4, entry_id).run(); !done)
                    return done;
            }
        }
        // Has to follow the deletes, as it reads the entries that are left: a track held as e1 and
        // e2 keeps a row with ["e2"] after e1 goes, and loses its row when both go.
        return refresh_playlist_membership_index(db, scope, playlist_id, { std::string(item_id) });
    });
}

util::Result<void> observe_playlist_memberships(
    Connection& db, const AccountScope& scope, const std::vector<PlaylistObservations>& playlists)
{
    return db.write_transaction([&]() -> util::Result<void> {
        if (auto done = insert_scope(db, scope); !done)
            return done;
        for (const auto& playlist : playlists) {
            for (const auto& observation : playlist.observations) {
                // Absent and empty differ: an empty list writes "[]" and so keeps the track listed
                // in the playlist.
                auto done = observation.entry_ids
                    ? write_index_row(db, scope, playlist.playlist_id, observation.item_id, *observation.entry_ids)
                    : delete_membership_row(db, scope, playlist.playlist_id, observation.item_id);
                if (!done)
                    return done;
            }
        }
        return {};
    });
}

util::Result<void> persist_cached_audio_bitrate(
    Connection& db, const AccountScope& scope, std::string_view item_id, std::optional<uint64_t> bitrate_bps)
{
    return write_track_value(db, SET_CACHED_BITRATE, scope, item_id, bitrate_bps);
}

util::Result<void> persist_cached_bpm(
    Connection& db, const AccountScope& scope, std::string_view item_id, std::optional<uint16_t> bpm)
{
    return write_track_value(db, SET_CACHED_BPM, scope, item_id, bpm ? std::optional<uint64_t>(*bpm) : std::nullopt);
}

util::Result<void> save_settings(Connection& db, const AccountScope& scope, const UiSettings& settings)
{
    // Values are stored as JSON texts, with null for an absent one. The keys and types must match
    // those load_settings compares and reads; a key changed on one side alone would bring back the
    // default.
    const std::pair<const char*, std::string> rows[] = {
        { "selected_playlist", settings.selected_playlist ? util::json::quote(*settings.selected_playlist) : "null" },
        { "search", util::json::quote(settings.search) },
        { "current_queue_index",
            settings.current_queue_index ? std::to_string(*settings.current_queue_index) : std::string("null") },
        { "playback_position_seconds", settings_json_number(settings.playback_position_seconds) },
    };
    return db.write_transaction([&]() -> util::Result<void> {
        for (const auto& [key, value] : rows) {
            auto stmt = scoped(db, UPSERT_SETTING, scope, key);
            if (!stmt)
                return tl::unexpected(stmt.error());
            if (auto done = stmt->bind(4, value).run(); !done)
                return done;
        }
        return {};
    });
}

util::Result<std::optional<UiSettings>> load_settings(Connection& db, const AccountScope& scope)
{
    auto stmt = db.cached(SELECT_SETTINGS);
    if (!stmt)
        return tl::unexpected(stmt.error());
    stmt->bind(1, scope.server_url).bind(2, scope.user_id);
    // Tells an account without rows, which yields no settings, from one whose rows do not read,
    // which yields defaults.
    bool any = false;
    std::optional<std::string> selected, search, queue_index, position;
    // The query sets no row order, so the texts are gathered by key first and decoded afterwards;
    // unknown keys are passed over.
    auto read = stmt->each_row([&](const Statement& row) {
        any = true;
        auto key = row.text(0);
        if (key == "selected_playlist")
            selected = row.text(1);
        else if (key == "search")
            search = row.text(1);
        else if (key == "current_queue_index")
            queue_index = row.text(1);
        else if (key == "playback_position_seconds")
            position = row.text(1);
    });
    if (!read)
        return tl::unexpected(read.error());
    if (!any)
        return std::optional<UiSettings>();

    UiSettings settings;
    // The value_or drops the outer layer, so a missing row, an unreadable text and a stored null
    // end alike as no selection.
    settings.selected_playlist = read_setting<std::optional<std::string>>(selected).value_or(std::nullopt);
    settings.search = read_setting<std::string>(search).value_or(std::string());
    if (auto index = read_setting<std::optional<uint64_t>>(queue_index).value_or(std::nullopt))
        settings.current_queue_index = static_cast<size_t>(*index);
    // A number too large for a double reads as infinity: no usable position either.
    double seconds = read_setting<std::optional<double>>(position).value_or(std::nullopt).value_or(0.0);
    settings.playback_position_seconds = std::isfinite(seconds) ? seconds : 0.0;
    return std::optional<UiSettings>(std::move(settings));
}

} // namespace storage
