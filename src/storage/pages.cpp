/*
 * Stores windows of a track list, called a view, in SQLite and reads them back with the playlists
 * that hold each track. A store goes in a fixed order: scope and view rows, removal of the old
 * list or window, then track, entry and mirror row per item, then the membership index, and last
 * the complete mark, which depends on what the earlier steps left. Entries carry the order, track
 * rows are shared between views, and the index ties tracks to playlists. Loads join these tables
 * and decode the JSON lists; a snapshot first finds how far the stored head runs without a gap.
 */
#include "storage/pages.h"

#include "util/json_reader.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <map>

namespace storage {

using jellyfin::model::CachedPlaylistEntry;
using jellyfin::model::RemoteTrack;
using jellyfin::model::RemoteUserData;
using jellyfin::model::TrackPage;

namespace {

    // OR IGNORE makes a repeated call a no-op, so writers can run it first without checking
    // whether the account is known.
    constexpr const char* INSERT_SCOPE = "INSERT OR IGNORE INTO account_scopes(server_url, user_id) VALUES (?1, ?2)";

    // A new view starts with an empty name and no complete mark; on conflict the stored name is
    // left alone, because a page does not carry one. SELECT_PAGE skips such empty names when it
    // lists a track's playlists.
    constexpr const char* UPSERT_VIEW = R"sql(
INSERT INTO playlists(server_url, user_id, playlist_id, name, total_count, fetched_at, cache_complete)
VALUES (?1, ?2, ?3, '', ?4, unixepoch(), 0)
ON CONFLICT(server_url, user_id, playlist_id) DO UPDATE SET
    cache_complete = CASE WHEN playlists.total_count = excluded.total_count THEN playlists.cache_complete ELSE 0 END,
    total_count = excluded.total_count,
    fetched_at = excluded.fetched_at)sql";

    constexpr const char* DELETE_VIEW_INDEX
        = "DELETE FROM playlist_membership_index WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3";
    constexpr const char* DELETE_VIEW_ENTRIES
        = "DELETE FROM playlist_entries WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3";
    constexpr const char* DELETE_VIEW_MIRROR
        = "DELETE FROM queue_items WHERE server_url = ?1 AND user_id = ?2 AND queue_id = ?3";

    // BETWEEN takes in both ends, so ?5 is the last position of the window and not the one after
    // it. DISTINCT because one track may fill several positions.
    constexpr const char* SELECT_WINDOW_ITEMS = "SELECT DISTINCT item_id FROM playlist_entries "
                                                "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3 "
                                                "AND position BETWEEN ?4 AND ?5";
    constexpr const char* DELETE_WINDOW_ENTRIES = "DELETE FROM playlist_entries "
                                                  "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3 "
                                                  "AND position BETWEEN ?4 AND ?5";
    constexpr const char* DELETE_WINDOW_MIRROR = "DELETE FROM queue_items "
                                                 "WHERE server_url = ?1 AND user_id = ?2 AND queue_id = ?3 "
                                                 "AND position BETWEEN ?4 AND ?5";

    // A stored favorite survives a page that does not say (?12 NULL); empty texts keep stored ones.
    constexpr const char* UPSERT_TRACK = R"sql(
INSERT INTO tracks(server_url, user_id, item_id, name, album, artists_json, runtime_ticks, audio_bitrate,
                   cached_audio_bitrate, date_created, play_count, is_favorite, cached_bpm, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, COALESCE(?12, 0), ?13, unixepoch())
ON CONFLICT(server_url, user_id, item_id) DO UPDATE SET
    name = CASE WHEN excluded.name = '' THEN tracks.name ELSE excluded.name END,
    album = COALESCE(excluded.album, tracks.album),
    artists_json = CASE WHEN excluded.artists_json = '[]' THEN tracks.artists_json ELSE excluded.artists_json END,
    runtime_ticks = COALESCE(excluded.runtime_ticks, tracks.runtime_ticks),
    audio_bitrate = COALESCE(excluded.audio_bitrate, tracks.audio_bitrate),
    cached_audio_bitrate = COALESCE(excluded.cached_audio_bitrate, tracks.cached_audio_bitrate),
    date_created = COALESCE(excluded.date_created, tracks.date_created),
    play_count = COALESCE(excluded.play_count, tracks.play_count),
    is_favorite = COALESCE(?12, tracks.is_favorite),
    cached_bpm = COALESCE(excluded.cached_bpm, tracks.cached_bpm),
    updated_at = unixepoch())sql";

    constexpr const char* UPSERT_ENTRY = R"sql(
INSERT INTO playlist_entries(server_url, user_id, playlist_id, entry_id, server_playlist_item_id, position, item_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT(server_url, user_id, playlist_id, entry_id) DO UPDATE SET
    server_playlist_item_id = excluded.server_playlist_item_id,
    position = excluded.position,
    item_id = excluded.item_id)sql";

    // Another stored entry of the view that bears this entry id (the window's own were deleted).
    constexpr const char* SELECT_ENTRY_ID
        = "SELECT 1 FROM playlist_entries "
          "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3 AND entry_id = ?4";

    // queue_id holds the view's id, and playlist_entry_id the server's own id or NULL, not the
    // "position:N" key that playlist_entries may use in its place.
    constexpr const char* INSERT_MIRROR
        = "INSERT OR REPLACE INTO queue_items(server_url, user_id, queue_id, position, item_id, playlist_entry_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

    constexpr const char* COUNT_BELOW = "SELECT COUNT(*) FROM playlist_entries "
                                        "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3 AND position < ?4";
    constexpr const char* SET_COMPLETE = "UPDATE playlists SET cache_complete = ?4 "
                                         "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3";

    constexpr const char* SELECT_HEAD = "SELECT position, item_id, server_playlist_item_id FROM playlist_entries "
                                        "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3 "
                                        "ORDER BY position LIMIT ?4";
    // MAX over no entries still gives one row, holding NULL, so an empty view shows as an absent
    // value and not as an absent row.
    constexpr const char* SELECT_MAX_POSITION = "SELECT MAX(position) FROM playlist_entries "
                                                "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3";
    constexpr const char* SELECT_POSITIONS = "SELECT position FROM playlist_entries "
                                             "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3 "
                                             "ORDER BY position";
    constexpr const char* SELECT_TOTAL = "SELECT total_count FROM playlists "
                                         "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3";

    // Index rows of tracks that hold no stored entry in the view: once the view is complete they
    // come from an older list (a scan or an earlier page) that the server no longer has.
    constexpr const char* DELETE_INDEX_ROWS_WITHOUT_ENTRY = R"sql(
DELETE FROM playlist_membership_index
WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3
  AND item_id NOT IN (SELECT item_id FROM playlist_entries
                      WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3))sql";

    constexpr const char* DELETE_INDEX_ROW = "DELETE FROM playlist_membership_index "
                                             "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3 AND item_id = ?4";
    // There is no conflict clause: the old row must be deleted first, as
    // refresh_playlist_membership_index does.
    constexpr const char* INSERT_INDEX_ROW
        = "INSERT INTO playlist_membership_index(server_url, user_id, playlist_id, item_id, entry_ids_json, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, unixepoch())";

    // The window of a view with each track's playlist names, ids, entries and complete playlists,
    // all read from the membership index through playlist_membership_by_track.
    constexpr const char* SELECT_PAGE = R"sql(
SELECT t.item_id, e.server_playlist_item_id, t.name, t.album, t.artists_json, t.runtime_ticks, t.audio_bitrate,
       t.cached_audio_bitrate, t.date_created, t.play_count, t.is_favorite, t.cached_bpm,
       (SELECT json_group_array(name) FROM (
            SELECT DISTINCT p.name AS name
            FROM playlist_membership_index m
            JOIN playlists p ON p.server_url = m.server_url AND p.user_id = m.user_id AND p.playlist_id = m.playlist_id
            WHERE m.server_url = ?1 AND m.user_id = ?2 AND m.item_id = t.item_id AND p.name <> ''
            ORDER BY p.name)),
       (SELECT json_group_array(id) FROM (
            SELECT m.playlist_id AS id
            FROM playlist_membership_index m
            WHERE m.server_url = ?1 AND m.user_id = ?2 AND m.item_id = t.item_id
            UNION SELECT ?3 WHERE ?3 NOT GLOB '__sorvane_*'
            ORDER BY 1)),
       (SELECT json_group_array(json_object('playlist_id', m.playlist_id, 'entry_id', j.value))
            FROM playlist_membership_index m,
                 json_each(CASE WHEN json_valid(m.entry_ids_json) AND json_type(m.entry_ids_json) = 'array'
                                THEN m.entry_ids_json ELSE '[]' END) j
            WHERE m.server_url = ?1 AND m.user_id = ?2 AND m.item_id = t.item_id),
       (SELECT json_group_array(id) FROM (
            SELECT m.playlist_id AS id
            FROM playlist_membership_index m
            JOIN playlists p ON p.server_url = m.server_url AND p.user_id = m.user_id AND p.playlist_id = m.playlist_id
            WHERE m.server_url = ?1 AND m.user_id = ?2 AND m.item_id = t.item_id AND p.cache_complete = 1
            UNION SELECT ?3 WHERE ?3 NOT GLOB '__sorvane_*' AND EXISTS (
                SELECT 1 FROM playlists v
                WHERE v.server_url = ?1 AND v.user_id = ?2 AND v.playlist_id = ?3 AND v.cache_complete = 1)))
FROM playlist_entries e
JOIN tracks t ON t.server_url = e.server_url AND t.user_id = e.user_id AND t.item_id = e.item_id
WHERE e.server_url = ?1 AND e.user_id = ?2 AND e.playlist_id = ?3 AND e.position >= ?4
ORDER BY e.position
LIMIT ?5)sql";

    constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

    // Compares before adding, since the sum itself could wrap to a small number. With b = 5, an a
    // of U64_MAX - 2 is above U64_MAX - 5 and gives U64_MAX.
    uint64_t saturating_add(uint64_t a, uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

    // Binds the scope and the view id, the ?1 ?2 ?3 of most statements here.
    Statement& bind_view(Statement& stmt, const AccountScope& scope, std::string_view view_id)
    {
        return stmt.bind(1, scope.server_url).bind(2, scope.user_id).bind(3, view_id);
    }

    util::Result<void> run_cached(Connection& db, const char* sql, const AccountScope& scope, std::string_view view_id)
    {
        auto stmt = db.cached(sql);
        if (!stmt)
            return tl::unexpected(stmt.error());
        return bind_view(*stmt, scope, view_id).run();
    }

    // Maps a stored -1 to absent but keeps 0, as a cast of -1 to unsigned would give a huge count.
    std::optional<uint64_t> non_negative(const std::optional<int64_t>& value)
    {
        if (!value || *value < 0)
            return std::nullopt;
        return static_cast<uint64_t>(*value);
    }

    // Keeps three states apart: 1, 0 and "not said". The last is bound as NULL, which leaves a
    // stored favorite alone.
    std::optional<int64_t> optional_flag(const std::optional<RemoteUserData>& user_data)
    {
        if (!user_data || !user_data->is_favorite)
            return std::nullopt;
        return *user_data->is_favorite ? 1 : 0;
    }

    std::optional<uint64_t> play_count(const std::optional<RemoteUserData>& user_data)
    {
        return user_data ? user_data->play_count : std::nullopt;
    }

    Statement& bind_optional_i64(Statement& stmt, int index, std::optional<int64_t> value)
    {
        return value ? stmt.bind(index, *value) : stmt.bind_null(index);
    }

    // Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as the JSON
    // reader demands of its strings.
    bool well_formed_utf8(std::string_view text)
    {
        // Read as unsigned bytes: where char is signed, 0xC3 would be negative and the range tests
        // below would fail.
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = p + text.size();
        while (p < end) {
            const unsigned char c = *p;
            if (c < 0x80) {
                ++p;
                continue;
            }
            int more = 0;
            // These bounds apply to the second byte alone, where the special cases lie; any third
            // and fourth byte must be in 80 to BF.
            unsigned char low = 0x80, high = 0xBF;
            // Lead bytes 80 to BF are stray continuations, and C0 and C1 could start only overlong
            // forms, so they fall through to the refusal.
            if (c >= 0xC2 && c <= 0xDF)
                more = 1;
            else if (c >= 0xE0 && c <= 0xEF) {
                more = 2;
                // After E0, a second byte below A0 would spell a character that fits two bytes;
                // after ED, one above 9F would spell a surrogate.
                low = c == 0xE0 ? 0xA0 : 0x80;
                high = c == 0xED ? 0x9F : 0xBF;
            } else if (c >= 0xF0 && c <= 0xF4) {
                more = 3;
                // After F0, less than 90 would be overlong; after F4, more than 8F would pass
                // U+10FFFF. F0 9F 8E B5 is accepted and is U+1F3B5.
                low = c == 0xF0 ? 0x90 : 0x80;
                high = c == 0xF4 ? 0x8F : 0xBF;
            } else
                return false;
            // Runs before p[1] is read: a sequence needs more + 1 bytes, so a lone C3 at the end
            // has 1 left against more = 1 and is refused.
            if (end - p <= more || p[1] < low || p[1] > high)
                return false;
            for (int k = 2; k <= more; ++k)
                if (p[k] < 0x80 || p[k] > 0xBF)
                    return false;
            p += more + 1;
        }
        return true;
    }

    // Reads the string literal at `pos` when it needs no decoding (no escapes, no control
    // characters) and moves past it; false leaves the text to the JSON reader.
    bool plain_string(std::string_view text, size_t& pos, std::string_view& out)
    {
        if (pos >= text.size() || text[pos] != '"')
            return false;
        // Tracks whether a byte of 80 or above was seen, so plain ASCII texts skip the second pass
        // through well_formed_utf8.
        bool ascii = true;
        size_t end = pos + 1;
        for (; end < text.size(); ++end) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c == '"')
                break;
            if (c == '\\' || c < 0x20)
                return false;
            ascii = ascii && c < 0x80;
        }
        if (end >= text.size())
            return false;
        // The view covers what lies between the quotes and points into the given text. For "ab"
        // starting at pos 0, end is 3, the view is the two letters and pos becomes 4. On failure
        // pos stays where it was.
        out = text.substr(pos + 1, end - pos - 1);
        if (!ascii && !well_formed_utf8(out))
            return false;
        pos = end + 1;
        return true;
    }

    // Expects pos to be no more than text.size(), as substr throws beyond that. At the very end
    // substr is empty and the comparison simply fails.
    bool skip(std::string_view text, size_t& pos, std::string_view literal)
    {
        if (text.substr(pos, literal.size()) != literal)
            return false;
        pos += literal.size();
        return true;
    }

    // The stored lists as SQLite's json_group_array and `json_text_array` write them: a compact
    // array whose items `item` reads. Anything else (white space, escapes, other shapes) gives
    // false and goes to the JSON reader, so both ways read the same lists.
    template <typename T, typename ReadItem>
    bool read_compact_array(std::string_view text, std::vector<T>& out, ReadItem&& item)
    {
        // The last character is known to be a bracket from here on, and the two-character text
        // left over is the empty array.
        if (text.size() < 2 || text.front() != '[' || text.back() != ']')
            return false;
        if (text.size() == 2)
            return true;
        size_t pos = 1;
        while (true) {
            // The item is appended before it is read, so after a failure the list may hold
            // finished and half-read items; callers must throw it away.
            if (!item(text, pos, out.emplace_back()) || pos >= text.size())
                return false;
            // Success needs the closing bracket to be the last character. In ["a","b"], 9
            // characters long, the items leave pos at 4, a comma, and then at 8, where 8 + 1 is
            // the length.
            if (pos + 1 == text.size())
                return text[pos] == ']';
            if (text[pos] != ',')
                return false;
            ++pos;
        }
    }

    // Stored lists that do not read become empty lists; a page never fails over them.
    std::vector<std::string> read_text_list(std::optional<std::string_view> text)
    {
        if (!text)
            return {};
        std::vector<std::string> list;
        const bool plain = read_compact_array(*text, list, [](std::string_view t, size_t& pos, std::string& item) {
            std::string_view value;
            if (!plain_string(t, pos, value))
                return false;
            item.assign(value);
            return true;
        });
        // A list left half filled by the quick way is not used: the JSON reader starts over from
        // the whole text.
        if (plain)
            return list;
        auto read = util::json::read<std::vector<std::string>>(*text);
        return read ? std::move(*read) : std::vector<std::string> {};
    }

    std::vector<CachedPlaylistEntry> read_entry_list(std::optional<std::string_view> text)
    {
        if (!text)
            return {};
        std::vector<CachedPlaylistEntry> list;
        const bool plain
            = read_compact_array(*text, list, [](std::string_view t, size_t& pos, CachedPlaylistEntry& entry) {
                  std::string_view playlist, id;
                  // These literals spell what json_object in SELECT_PAGE produces, as in
                  // {"playlist_id":"p1","entry_id":"e1"}. If key names or their order change
                  // there, this quick way stops matching and the lists go through the slower
                  // parser.
                  if (!skip(t, pos, R"({"playlist_id":)") || !plain_string(t, pos, playlist)
                      || !skip(t, pos, R"(,"entry_id":)") || !plain_string(t, pos, id) || !skip(t, pos, "}"))
                      return false;
                  entry.playlist_id.assign(playlist);
                  entry.entry_id.assign(id);
                  return true;
              });
        if (plain)
            return list;
        auto read = jellyfin::model::parse<std::vector<CachedPlaylistEntry>>(*text);
        return read ? std::move(*read) : std::vector<CachedPlaylistEntry> {};
    }

    // A repair neither writes the measured bitrate into a new row nor changes a stored one: a NULL
    // ?9 does exactly that.
    enum class MeasuredBitrate { FromTrack, Untouched };

    util::Result<void> upsert_track(
        Connection& db, const AccountScope& scope, const RemoteTrack& track, MeasuredBitrate measured)
    {
        // One upsert serves pages and repairs alike. A track that exists is merged column by
        // column, so a page with few fields does not wipe what an earlier one stored.
        auto stmt = db.cached(UPSERT_TRACK);
        if (!stmt)
            return tl::unexpected(stmt.error());
        stmt->bind(1, scope.server_url).bind(2, scope.user_id).bind(3, track.id).bind(4, track.name);
        // No artists become "[]", the exact text UPSERT_TRACK compares with to keep the stored
        // list.
        stmt->bind(5, track.album.optional()).bind(6, json_text_array(track.artists));
        stmt->bind_u64(7, track.run_time_ticks).bind_u64(8, track.audio_bitrate_bps());
        stmt->bind_u64(9, measured == MeasuredBitrate::FromTrack ? track.cached_audio_bitrate : std::nullopt);
        stmt->bind(10, track.date_created.optional());
        stmt->bind_u64(11, play_count(track.user_data));
        bind_optional_i64(*stmt, 12, optional_flag(track.user_data));
        // An absent tempo goes in as NULL, so a value written by persist_cached_bpm outlives pages
        // that do not carry one.
        bind_optional_i64(*stmt, 13, track.cached_bpm ? std::optional<int64_t>(*track.cached_bpm) : std::nullopt);
        return stmt->run();
    }

    // Counts the entries at positions below start. The store compares the count with start to
    // learn whether the part before its window is stored without a gap.
    util::Result<int64_t> count_below(Connection& db, const AccountScope& scope, std::string_view view_id, uint64_t start)
    {
        auto stmt = db.cached(COUNT_BELOW);
        if (!stmt)
            return tl::unexpected(stmt.error());
        bind_view(*stmt, scope, view_id).bind_u64(4, start);
        auto row = stmt->step();
        if (!row)
            return tl::unexpected(row.error());
        return *row ? stmt->int64(0) : 0;
    }

    // The view's stored total: no row and negative values give 0.
    util::Result<std::optional<uint64_t>> stored_total(Connection& db, const AccountScope& scope, std::string_view view_id)
    {
        auto stmt = db.cached(SELECT_TOTAL);
        if (!stmt)
            return tl::unexpected(stmt.error());
        bind_view(*stmt, scope, view_id);
        auto row = stmt->step();
        if (!row)
            return tl::unexpected(row.error());
        // An empty optional tells a view without a row from one whose total is 0: load_page turns
        // it into 0, while load_cached_snapshot returns an empty page at once.
        if (!*row)
            return std::optional<uint64_t>();
        return std::optional<uint64_t>(non_negative(stmt->optional_int64(0)).value_or(0));
    }

    // One row of SELECT_PAGE into a track, reading the texts in place.
    void read_track(const Statement& row, RemoteTrack& track)
    {
        // The numbers are the column places of SELECT_PAGE, 0 to 15; a column added or moved there
        // must be moved here too.
        track.id = row.text_view(0).value_or(std::string_view());
        track.playlist_item_id = row.text_view(1);
        track.name = row.text_view(2).value_or(std::string_view());
        track.album = row.text_view(3);
        track.artists = read_text_list(row.text_view(4));
        track.run_time_ticks = non_negative(row.optional_int64(5));
        track.audio_bitrate = non_negative(row.optional_int64(6));
        track.cached_audio_bitrate = non_negative(row.optional_int64(7));
        track.date_created = row.text_view(8);
        // A loaded track thus says whether it is a favorite, even when no page ever did. Stored
        // again, as Recently Played does, it writes back the flag it was read with.
        RemoteUserData user_data;
        user_data.play_count = non_negative(row.optional_int64(9));
        user_data.is_favorite = row.int64(10) != 0;
        track.user_data = user_data;
        // A value outside 0 to 65535 is left unset, because the cast would cut it down: 65536
        // would turn into 0.
        if (auto bpm = row.optional_int64(11); bpm && *bpm >= 0 && *bpm <= std::numeric_limits<uint16_t>::max())
            track.cached_bpm = static_cast<uint16_t>(*bpm);
        track.playlist_names = read_text_list(row.text_view(12));
        track.playlist_ids = read_text_list(row.text_view(13));
        track.playlist_entries = read_entry_list(row.text_view(14));
        track.complete_playlist_ids = read_text_list(row.text_view(15));
    }

} // namespace

// Joins the quoted texts without spaces, giving ["a","b"] for two and [] for none. Both forms
// matter: read_compact_array takes the compact shape without the JSON reader, and UPSERT_TRACK
// tests for the empty one.
std::string json_text_array(std::span<const std::string> texts)
{
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += util::json::quote(texts[i]);
    }
    out += ']';
    return out;
}

// An item that has no row is no failure, so callers need not look first.
util::Result<void> delete_membership_row(
    Connection& db, const AccountScope& scope, std::string_view playlist_id, std::string_view item_id)
{
    auto del = db.cached(DELETE_INDEX_ROW);
    if (!del)
        return tl::unexpected(del.error());
    return bind_view(*del, scope, playlist_id).bind(4, item_id).run();
}

util::Result<void> insert_scope(Connection& db, const AccountScope& scope)
{
    auto stmt = db.cached(INSERT_SCOPE);
    if (!stmt)
        return tl::unexpected(stmt.error());
    return stmt->bind(1, scope.server_url).bind(2, scope.user_id).run();
}

// Tells whether the page repeats the stored head exactly and the stored list fits within the
// server's total. A true answer lets the store keep the entries behind the page instead of
// dropping the whole list.
util::Result<bool> cached_prefix_matches(
    Connection& db, const AccountScope& scope, std::string_view view_id, const TrackPage& page)
{
    const auto& items = page.items;
    // An empty page proves nothing about the stored list, so it counts as a mismatch.
    if (items.empty())
        return false;
    {
        auto head = db.cached(SELECT_HEAD);
        if (!head)
            return tl::unexpected(head.error());
        bind_view(*head, scope, view_id).bind_u64(4, items.size());
        size_t i = 0;
        for (;; ++i) {
            auto row = head->step();
            if (!row)
                return tl::unexpected(row.error());
            if (!*row)
                break;
            // The LIMIT already caps the rows at the page's size; this guards the index below all
            // the same.
            if (i >= items.size())
                return false;
            const auto& item = items[i];
            // Position, track and server entry id must agree. Comparing the position with i also
            // finds gaps: stored positions 0, 1, 3 fail at i = 2.
            if (head->int64(0) != static_cast<int64_t>(i) || head->text(1) != item.id
                || head->optional_text(2) != item.playlist_item_id)
                return false;
        }
        // Fewer stored rows than page items means that part of the page is new, which is no match.
        if (i < items.size())
            return false;
    }
    auto highest = db.cached(SELECT_MAX_POSITION);
    if (!highest)
        return tl::unexpected(highest.error());
    bind_view(*highest, scope, view_id);
    auto row = highest->step();
    if (!row)
        return tl::unexpected(row.error());
    // Positions start at 0, so with a total of 200 a highest position of 199 still fits and 200
    // does not.
    auto max_position = *row ? highest->optional_int64(0) : std::nullopt;
    if (!max_position)
        return false;
    // A stored list longer than the server's is never kept.
    return *max_position >= 0 && static_cast<uint64_t>(*max_position) < page.total_record_count;
}

// Rebuilds the index rows of the given tracks from the entries now stored, so it must run after
// those entries have changed. Reading comes first for the whole set, then a delete and perhaps an
// insert per track.
util::Result<void> refresh_playlist_membership_index(
    Connection& db, const AccountScope& scope, std::string_view playlist_id, const std::set<std::string>& item_ids)
{
    if (is_virtual_library_id(playlist_id) || item_ids.empty())
        return {};

    // std::set<std::string> is already in byte order. The IN list holds placeholders only; very
    // large sets are read in as few statements as the connection's parameter limit allows.
    std::map<std::string, std::vector<std::string>> groups;
    // Passing -1 asks for the limit without changing it.
    const size_t limit = static_cast<size_t>(sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    // Three parameters are spent on the scope and the playlist. With a limit of 999 a statement
    // takes 996 ids, so 2000 ids need three: 996, 996 and 8.
    const size_t chunk = limit > 3 ? limit - 3 : 1;
    auto next = item_ids.begin();
    while (next != item_ids.end()) {
        std::vector<const std::string*> ids;
        for (; next != item_ids.end() && ids.size() < chunk; ++next)
            ids.push_back(&*next);
        std::string placeholders;
        // Numbering starts after ?3, so three ids give ?4,?5,?6; the loop that binds them uses the
        // same offset.
        for (size_t i = 0; i < ids.size(); ++i)
            placeholders += fmt::format("{}?{}", i == 0 ? "" : ",", i + 4);
        auto sql = fmt::format("SELECT item_id, server_playlist_item_id FROM playlist_entries "
                               "WHERE server_url = ?1 AND user_id = ?2 AND playlist_id = ?3 AND item_id IN ({}) "
                               "ORDER BY item_id, position",
            placeholders);
        // Prepared afresh and not cached, because the text changes with the number of ids.
        auto stmt = db.prepare(sql);
        if (!stmt)
            return tl::unexpected(stmt.error());
        bind_view(*stmt, scope, playlist_id);
        for (size_t i = 0; i < ids.size(); ++i)
            stmt->bind(static_cast<int>(i + 4), std::string_view(*ids[i]));
        auto read = stmt->each_row([&](const Statement& row) {
            // The group is created even when the entry has no server id. The track then keeps a
            // row with "[]", which still says that the playlist holds it.
            auto& group = groups[row.text(0)];
            if (auto entry = row.optional_text(1))
                group.push_back(std::move(*entry));
        });
        if (!read)
            return read;
    }

    for (const auto& item_id : item_ids) {
        // The delete comes first for two reasons: a track without entries must lose its row, and
        // the insert below cannot overwrite one.
        if (auto done = delete_membership_row(db, scope, playlist_id, item_id); !done)
            return done;
        auto group = groups.find(item_id);
        if (group == groups.end())
            continue;
        auto insert = db.cached(INSERT_INDEX_ROW);
        if (!insert)
            return tl::unexpected(insert.error());
        bind_view(*insert, scope, playlist_id).bind(4, item_id).bind(5, json_text_array(group->second));
        if (auto done = insert->run(); !done)
            return done;
    }
    return {};
}

// Writes one page at position start and brings the index and the complete mark in line with it.
// The caller must hold a write transaction, since between the deletes and the last update the
// tables disagree.
util::Result<void> store_page_in_transaction(
    Connection& db, const AccountScope& scope, std::string_view view_id, uint64_t start, const TrackPage& page)
{
    const auto& items = page.items;
    const uint64_t n = items.size();
    const uint64_t total = page.total_record_count;

    if (auto done = insert_scope(db, scope); !done)
        return done;
    {
        // The view's row has to exist before the end of this function, where SET_COMPLETE is an
        // UPDATE that would otherwise find nothing to mark.
        auto view = db.cached(UPSERT_VIEW);
        if (!view)
            return tl::unexpected(view.error());
        if (auto done = bind_view(*view, scope, view_id).bind_u64(4, total).run(); !done)
            return done;
    }

    bool whole_view = false;
    // Decides between replacing the whole list and just the window. With a total of 500, a first
    // page of 100 that matches the stored head leaves positions 100 and up in place; a mismatch
    // drops them too, as the order behind it can no longer be relied on. A page with a later start
    // replaces its window alone.
    if (start == 0) {
        if (n < total) {
            auto matches = cached_prefix_matches(db, scope, view_id, page);
            if (!matches)
                return tl::unexpected(matches.error());
            whole_view = !*matches;
        } else {
            whole_view = true;
        }
    }

    // Collects the tracks that leave the window as well as those that enter it, since both need
    // their index rows recomputed.
    std::set<std::string> affected;
    if (whole_view) {
        // Only a page that holds the whole list contradicts the index rows of tracks outside it:
        // a shorter page that no longer matches the stored head says nothing about the rest of the
        // playlist, whose rows a membership scan may have recorded.
        if (n >= total && !is_virtual_library_id(view_id)) {
            if (auto done = run_cached(db, DELETE_VIEW_INDEX, scope, view_id); !done)
                return done;
        }
        if (auto done = run_cached(db, DELETE_VIEW_ENTRIES, scope, view_id); !done)
            return done;
        if (auto done = run_cached(db, DELETE_VIEW_MIRROR, scope, view_id); !done)
            return done;
    } else if (n > 0) {
        // n is above 0 here, so n - 1 cannot wrap. A page of 50 from position 100 covers 100 to
        // 149; an empty page from a later start deletes nothing.
        const uint64_t last = saturating_add(start, n - 1);
        {
            auto window = db.cached(SELECT_WINDOW_ITEMS);
            if (!window)
                return tl::unexpected(window.error());
            bind_view(*window, scope, view_id).bind_u64(4, start).bind_u64(5, last);
            // Must run before the delete below: afterwards the tracks that left could not be
            // found, and their index rows would stay behind.
            auto read = window->each_row([&](const Statement& row) { affected.insert(row.text(0)); });
            if (!read)
                return read;
        }
        for (const char* sql : { DELETE_WINDOW_ENTRIES, DELETE_WINDOW_MIRROR }) {
            auto del = db.cached(sql);
            if (!del)
                return tl::unexpected(del.error());
            if (auto done = bind_view(*del, scope, view_id).bind_u64(4, start).bind_u64(5, last).run(); !done)
                return done;
        }
    }

    // A server that names entries by their track (Jellyfin 10.10.2 on) gives a track that occurs
    // twice the same PlaylistItemId twice. Keyed by it alone, the second entry would take the first
    // one's row and leave a gap at its position, and the stored head would end before it: an entry
    // whose id another position already bears is keyed by its position instead, and keeps the
    // server's id beside it.
    std::set<std::string_view> used_entry_ids;
    // Tells whether an entry id is already borne by another position, looking first at this page
    // and then at the stored entries outside the window.
    const auto entry_id_taken = [&](std::string_view id) -> util::Result<bool> {
        // The set holds views into the page's own items, which outlive it.
        if (!used_entry_ids.insert(id).second)
            return true;
        // The stored entries were all deleted above, so ids seen in this page are the only ones
        // that can clash.
        if (whole_view)
            return false;
        auto taken = db.cached(SELECT_ENTRY_ID);
        if (!taken)
            return tl::unexpected(taken.error());
        bind_view(*taken, scope, view_id).bind(4, id);
        auto row = taken->step();
        if (!row)
            return tl::unexpected(row.error());
        return *row;
    };

    for (uint64_t i = 0; i < n; ++i) {
        const auto& item = items[i];
        const uint64_t position = saturating_add(start, i);
        affected.insert(item.id);
        // The track goes in before the entry that names it. SELECT_PAGE joins the two, so an entry
        // without its track would not show up in a loaded page.
        if (auto done = upsert_track(db, scope, item, MeasuredBitrate::FromTrack); !done)
            return done;
        {
            bool keyed_by_position = !item.playlist_item_id;
            if (item.playlist_item_id) {
                auto taken = entry_id_taken(*item.playlist_item_id);
                if (!taken)
                    return tl::unexpected(taken.error());
                keyed_by_position = *taken;
            }
            auto entry = db.cached(UPSERT_ENTRY);
            if (!entry)
                return tl::unexpected(entry.error());
            bind_view(*entry, scope, view_id);
            // Two items with the server id x at positions 0 and 1 are keyed "x" and "position:1".
            // An item without a server id is keyed by position as well.
            if (!keyed_by_position)
                entry->bind(4, *item.playlist_item_id);
            else
                entry->bind(4, fmt::format("position:{}", position));
            entry->bind(5, item.playlist_item_id.optional()).bind_u64(6, position).bind(7, item.id);
            if (auto done = entry->run(); !done)
                return done;
        }
        // Repeats position, track and server id in queue_items, so that the mirror lists the view
        // just as playlist_entries does.
        auto mirror = db.cached(INSERT_MIRROR);
        if (!mirror)
            return tl::unexpected(mirror.error());
        bind_view(*mirror, scope, view_id)
            .bind_u64(4, position)
            .bind(5, item.id)
            .bind(6, item.playlist_item_id.optional());
        if (auto done = mirror->run(); !done)
            return done;
    }

    // Waits until the loop has written all entries: a track that occurs twice in the page must get
    // both entry ids in its one index row.
    if (auto done = refresh_playlist_membership_index(db, scope, view_id, affected); !done)
        return done;

    const uint64_t end = saturating_add(start, n);
    // The page must reach the total, and a total of 0 counts as complete only when no items came
    // with it. With a total of 250, 50 items from 200 end at 250 and pass this test.
    bool complete = end >= total && (total > 0 || n == 0);
    if (complete && start > 0) {
        // Reaching the end is not enough for a later page: of the 200 positions before it, 200
        // must be stored, and 150 would leave the view incomplete.
        auto below = count_below(db, scope, view_id, start);
        if (!below)
            return tl::unexpected(below.error());
        complete = *below >= 0 && static_cast<uint64_t>(*below) == start;
    }
    // Matters for a list that arrived in several windows, whose index rows were not cleared
    // beforehand. Doing this for an incomplete view would delete rows of tracks that simply have
    // not been loaded.
    if (complete && !is_virtual_library_id(view_id)) {
        if (auto done = run_cached(db, DELETE_INDEX_ROWS_WITHOUT_ENTRY, scope, view_id); !done)
            return done;
    }
    // The mark is written on each successful store, so a page that ends before the total leaves 0,
    // whatever stood there.
    auto mark = db.cached(SET_COMPLETE);
    if (!mark)
        return tl::unexpected(mark.error());
    return bind_view(*mark, scope, view_id).bind(4, int64_t { complete ? 1 : 0 }).run();
}

// For callers without a transaction of their own; code already inside one calls
// store_page_in_transaction directly.
util::Result<void> store_page(
    Connection& db, const AccountScope& scope, std::string_view view_id, uint64_t start, const TrackPage& page)
{
    return db.write_transaction([&] { return store_page_in_transaction(db, scope, view_id, start, page); });
}

const char* page_select_sql() { return SELECT_PAGE; }

util::Result<TrackPage> load_page(
    Connection& db, const AccountScope& scope, std::string_view view_id, uint64_t start, uint64_t limit)
{
    auto total = stored_total(db, scope, view_id);
    if (!total)
        return tl::unexpected(total.error());
    // Carries the view's stored total and not the number of items returned, so a caller can tell
    // that more exist.
    TrackPage page;
    page.total_record_count = total->value_or(0);
    auto stmt = db.cached(SELECT_PAGE);
    if (!stmt)
        return tl::unexpected(stmt.error());
    // ?3 serves twice in this query: it picks the window, and unless it is a virtual id it is
    // added to each track's playlist ids even when the index has no row for it.
    bind_view(*stmt, scope, view_id).bind_u64(4, start).bind_u64(5, limit);
    // The stored rows of the window, at most: a snapshot's head is read in one go.
    const uint64_t stored = page.total_record_count > start ? page.total_record_count - start : 0;
    // A total of 120 with start 100 and limit 50 reserves 20. The fixed cap bounds the reservation
    // when both the stored total and the limit are huge; it does not limit how many rows are read.
    page.items.reserve(static_cast<size_t>(std::min<uint64_t>({ limit, stored, 1'000'000 })));
    auto read = stmt->each_row([&](const Statement& row) { read_track(row, page.items.emplace_back()); });
    if (!read)
        return tl::unexpected(read.error());
    return page;
}

// Returns the longest head that is stored without a gap, so that list positions and item indexes
// agree.
util::Result<TrackPage> load_cached_snapshot(Connection& db, const AccountScope& scope, std::string_view view_id)
{
    auto total = stored_total(db, scope, view_id);
    if (!total)
        return tl::unexpected(total.error());
    if (!*total)
        return TrackPage {};
    uint64_t count = 0;
    {
        auto positions = db.cached(SELECT_POSITIONS);
        if (!positions)
            return tl::unexpected(positions.error());
        bind_view(*positions, scope, view_id);
        // Walks the positions in order until one differs from the count. With a total of 6 and
        // positions 0, 1, 2, 4 it stops at 3, and the load below returns three items with a total
        // of 6.
        while (count < **total) {
            auto row = positions->step();
            if (!row)
                return tl::unexpected(row.error());
            if (!*row || positions->int64(0) != static_cast<int64_t>(count))
                break;
            ++count;
        }
    }
    return load_page(db, scope, view_id, 0, count);
}

// Updates or creates the track's row alone: entries, index and complete marks of the views that
// hold it stay as they are.
util::Result<void> store_repaired_track(Connection& db, const AccountScope& scope, const RemoteTrack& track)
{
    return db.write_transaction([&]() -> util::Result<void> {
        if (auto done = insert_scope(db, scope); !done)
            return done;
        return upsert_track(db, scope, track, MeasuredBitrate::Untouched);
    });
}

} // namespace storage
