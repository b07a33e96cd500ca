/*
 * Opens the SQLite database and brings its schema up to SCHEMA_VERSION. open_database prepares the
 * folder and connection, refuses a file with a newer schema, has migrate run the missing steps,
 * and hands the connection out only after a final quick_check. The shared state is the file's
 * user_version: migrate compares it with each entry of STEPS and raises it in the same transaction
 * that runs the step. The column steps go through add_column_if_missing, apart from migration_two,
 * which alters the table directly.
 */
#include "storage/schema.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

namespace storage {
namespace {

    // Runs only on a file whose user_version is below 1, so an edit here never reaches an existing
    // database; that takes a new step. Deleting a scope cascades to its tracks and playlists, and
    // deleting a track also removes its playlist entries. app_settings and queue_items have no
    // foreign key, so their rows outlive the scope. An entry's position is unique within its
    // playlist, so two entries cannot share one even briefly while reordering.
    constexpr const char* SCHEMA_V1 = R"sql(
CREATE TABLE account_scopes (
    server_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    PRIMARY KEY (server_url, user_id)
);
CREATE TABLE tracks (
    server_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    name TEXT NOT NULL,
    album TEXT,
    artists_json TEXT NOT NULL DEFAULT '[]',
    is_favorite INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (server_url, user_id, item_id),
    FOREIGN KEY (server_url, user_id) REFERENCES account_scopes(server_url, user_id) ON DELETE CASCADE
);
CREATE TABLE playlists (
    server_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    playlist_id TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    total_count INTEGER NOT NULL DEFAULT 0,
    fetched_at INTEGER,
    PRIMARY KEY (server_url, user_id, playlist_id),
    FOREIGN KEY (server_url, user_id) REFERENCES account_scopes(server_url, user_id) ON DELETE CASCADE
);
CREATE TABLE playlist_entries (
    server_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    playlist_id TEXT NOT NULL,
    entry_id TEXT NOT NULL,
    server_playlist_item_id TEXT,
    position INTEGER NOT NULL,
    item_id TEXT NOT NULL,
    PRIMARY KEY (server_url, user_id, playlist_id, entry_id),
    UNIQUE (server_url, user_id, playlist_id, position),
    FOREIGN KEY (server_url, user_id, playlist_id)
        REFERENCES playlists(server_url, user_id, playlist_id) ON DELETE CASCADE,
    FOREIGN KEY (server_url, user_id, item_id) REFERENCES tracks(server_url, user_id, item_id) ON DELETE CASCADE
);
CREATE INDEX playlist_entries_order ON playlist_entries(server_url, user_id, playlist_id, position);
CREATE TABLE app_settings (
    server_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    setting_key TEXT NOT NULL,
    setting_value TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (server_url, user_id, setting_key)
);
CREATE TABLE queue_items (
    server_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    queue_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    item_id TEXT NOT NULL,
    playlist_entry_id TEXT,
    PRIMARY KEY (server_url, user_id, queue_id, position)
);
CREATE TABLE technical_metadata (
    metadata_key TEXT PRIMARY KEY,
    metadata_value TEXT NOT NULL
);
)sql";

    // Creates the index table and fills it from the entries already stored. Entries of one item in
    // one playlist fold into one row: server ids "e1", NULL and "e2" give an array of e1 and e2,
    // and an item with only NULL ids still gets a row holding '[]'. GLOB takes underscores
    // literally, where LIKE would treat them as wildcards, so exactly the ids starting with
    // __sorvane_ are left out. Rows reference only the scope, so deleting a playlist does not
    // cascade to them.
    constexpr const char* MEMBERSHIP_INDEX_V9 = R"sql(
CREATE TABLE playlist_membership_index (
    server_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    playlist_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    entry_ids_json TEXT NOT NULL DEFAULT '[]',
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (server_url, user_id, playlist_id, item_id),
    FOREIGN KEY (server_url, user_id) REFERENCES account_scopes(server_url, user_id) ON DELETE CASCADE
);
CREATE INDEX playlist_membership_by_track ON playlist_membership_index(server_url, user_id, item_id, playlist_id);
INSERT OR REPLACE INTO playlist_membership_index(server_url, user_id, playlist_id, item_id, entry_ids_json)
SELECT server_url, user_id, playlist_id, item_id,
       COALESCE(json_group_array(server_playlist_item_id) FILTER (WHERE server_playlist_item_id IS NOT NULL), '[]')
FROM playlist_entries
WHERE playlist_id NOT GLOB '__sorvane_*'
GROUP BY server_url, user_id, playlist_id, item_id;
)sql";

    // The quick check's report can be kilobytes of lines; the log and the replies get its start.
    std::string shorten_report(std::string_view report)
    {
        constexpr size_t max_lines = 3;
        constexpr size_t max_bytes = 300;
        std::string out;
        size_t lines = 0;
        size_t start = 0;
        while (start < report.size() && lines < max_lines) {
            size_t end = report.find('\n', start);
            if (end == std::string_view::npos)
                end = report.size();
            if (!out.empty())
                out += "; ";
            out += report.substr(start, end - start);
            ++lines;
            start = end + 1;
        }
        // After the loop, start is past the end only if every line was taken. Five lines leave it
        // at the fourth, so the text counts as cut; a single line with a trailing newline does
        // not.
        bool cut = start < report.size();
        if (out.size() > max_bytes) {
            size_t keep = max_bytes;
            // out[keep] is the first byte to be dropped. If it is a continuation byte, keep moves
            // back to the lead byte: a three-byte character at 299 to 301 gives keep = 299 and is
            // dropped whole.
            while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80)
                --keep; // never split a UTF-8 sequence
            out.resize(keep);
            cut = true;
        }
        // The marker is added on top of max_bytes, so the result can be slightly longer than the
        // limit.
        if (cut)
            out += " …";
        return out;
    }

    // Accepts lowercase ASCII letters, digits and underscores; an empty name or one with a capital
    // is refused.
    bool is_identifier(std::string_view name)
    {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
    }

    util::Result<void> migration_one(Connection& db) { return db.exec(SCHEMA_V1); }

    // Changes nothing in the schema; running it lets migrate move user_version from 2 to 3.
    util::Result<void> migration_three(Connection&) { return {}; }

    util::Result<void> migration_six(Connection& db)
    {
        return add_column_if_missing(db, "tracks", "cached_audio_bitrate", "INTEGER");
    }

    util::Result<void> migration_seven(Connection& db)
    {
        return add_column_if_missing(db, "tracks", "cached_bpm", "INTEGER");
    }

    // Holds every column needed to go from an item to its playlists and server entry ids, so such
    // a lookup can be answered from the index alone.
    util::Result<void> migration_eight(Connection& db)
    {
        return db.exec("CREATE INDEX playlist_entries_membership ON "
                       "playlist_entries(server_url,user_id,item_id,playlist_id,server_playlist_item_id)");
    }

    util::Result<void> migration_nine(Connection& db) { return db.exec(MEMBERSHIP_INDEX_V9); }

    util::Result<void> migration_ten(Connection& db)
    {
        // SQLite adds a NOT NULL column only with a non-null default; playlists stored earlier
        // therefore read 0.
        return add_column_if_missing(db, "playlists", "cache_complete", "INTEGER NOT NULL DEFAULT 0");
    }

    struct Step {
        int version;
        util::Result<void> (*run)(Connection&);
    };

    // Must stay in ascending order: with 10 placed before 9, user_version would already be 10 when
    // 9 came up, and 9 would be skipped.
    constexpr Step STEPS[] = {
        { 1, migration_one },
        { 2, migration_two },
        { 3, migration_three },
        { 4, migration_four },
        { 5, migration_five },
        { 6, migration_six },
        { 7, migration_seven },
        { 8, migration_eight },
        { 9, migration_nine },
        { 10, migration_ten },
    };
    // Adding a step means raising SCHEMA_VERSION too. Only the count is compared, not the numbers
    // or their order.
    static_assert(std::size(STEPS) == SCHEMA_VERSION);

    util::Result<void> quick_check(Connection& db)
    {
        auto stmt = db.prepare("PRAGMA quick_check");
        if (!stmt)
            return tl::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row)
            return tl::unexpected(row.error());
        std::string report = *row ? stmt->text(0) : std::string("no result");
        if (report != "ok")
            return util::fail(fmt::format("Database integrity check failed: {}", shorten_report(report)));
        return {};
    }

} // namespace

// Succeeds without a change when the column exists. A missing table yields no column rows, so the
// ALTER runs and its error is returned.
util::Result<void> add_column_if_missing(
    Connection& db, std::string_view table, std::string_view column, std::string_view declaration)
{
    // The ALTER text is built from its arguments, so they must stay program constants.
    if (!is_identifier(table) || !is_identifier(column))
        return util::fail(fmt::format("Invalid column {}.{}", table, column));
    auto exists = db.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)");
    if (!exists)
        return tl::unexpected(exists.error());
    exists->bind(1, table).bind(2, column);
    auto row = exists->step();
    if (!row)
        return tl::unexpected(row.error());
    if (*row && exists->int64(0) != 0)
        return {};
    auto sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration);
    return db.exec(sql.c_str());
}

// Fails if the column already exists, since nothing looks for it first.
util::Result<void> migration_two(Connection& db) { return db.exec("ALTER TABLE tracks ADD COLUMN runtime_ticks INTEGER"); }

util::Result<void> migration_four(Connection& db) { return add_column_if_missing(db, "tracks", "audio_bitrate", "INTEGER"); }

util::Result<void> migration_five(Connection& db)
{
    if (auto added = add_column_if_missing(db, "tracks", "date_created", "TEXT"); !added)
        return added;
    return add_column_if_missing(db, "tracks", "play_count", "INTEGER");
}

// A file at version 7 skips the first seven steps and runs 8, 9 and 10; a new file starts at 0 and
// runs them all. The first failure stops the loop, and steps committed before it stay, so the next
// open resumes from there.
util::Result<void> migrate(Connection& db)
{
    for (const auto& step : STEPS) {
        auto version = db.query_int("PRAGMA user_version");
        if (!version)
            return tl::unexpected(version.error());
        if (*version >= step.version)
            continue;
        // The step and its version number commit together. Otherwise an interruption between them
        // could make a step such as a plain CREATE TABLE run twice and fail.
        auto done = db.write_transaction([&]() -> util::Result<void> {
            if (auto ran = step.run(db); !ran)
                return ran;
            // The pragma takes no parameter; the version is a program constant.
            auto set_version = fmt::format("PRAGMA user_version = {}", step.version);
            return db.exec(set_version.c_str());
        });
        if (!done)
            return done;
    }
    return {};
}

util::Result<Connection> open_database(const std::filesystem::path& file)
{
    std::error_code ec;
    auto folder = file.parent_path();
    // A bare file name has no parent path, so there is no folder to create.
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return util::fail(fmt::format("Could not create database folder {}: {}", folder.string(), ec.message()));
    }
    auto db = Connection::open(file);
    if (!db)
        return db;
    // Outside any transaction: inside one the pragma has no effect.
    if (auto fk = db->exec("PRAGMA foreign_keys = ON"); !fk)
        return tl::unexpected(fk.error());
    // Set before the first query, so a lock held by another connection is waited on for up to 3000
    // milliseconds, during the migration too.
    sqlite3_busy_timeout(db->handle(), 3000);
    auto version = db->query_int("PRAGMA user_version");
    if (!version)
        return tl::unexpected(version.error());
    if (*version > SCHEMA_VERSION)
        return util::fail(fmt::format(
            "Database schema version {} is newer than this version of Sorvane supports ({})", *version, SCHEMA_VERSION));
    // An older file is checked before any step writes to it: a damaged one is refused as it is.
    if (*version > 0 && *version < SCHEMA_VERSION) {
        if (auto checked = quick_check(*db); !checked)
            return tl::unexpected(checked.error());
    }
    if (auto migrated = migrate(*db); !migrated)
        return tl::unexpected(migrated.error());
    // Runs on every open. A new or already current file gets only this check, while an upgraded
    // one is checked both before and after its steps.
    if (auto checked = quick_check(*db); !checked)
        return tl::unexpected(checked.error());
    return db;
}

} // namespace storage
