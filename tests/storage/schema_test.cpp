/*
 * Checks what storage::open_database does with files it finds on disk: missing, empty, older,
 * newer and damaged ones. Most tests follow one path: build_old_file or RawDb prepares a file,
 * open_database runs on it, and a fresh RawDb reads back the version, schema and rows that
 * resulted. expect_version_ten_schema holds the shared target, so new and migrated files are held
 * to the same tables, indexes and column order. The refusal tests compare error texts, and several
 * also confirm that the stored version did not move. A change to the schema therefore means
 * updating that helper, the version numbers and the expected messages together.
 */
#include "storage_fixture.h"

#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>

using namespace storage_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The schema as version 1 of the program created it, written out here on its own so that the
// migrations are checked against files that older versions really left behind.
constexpr const char* OLD_SCHEMA_V1 = R"sql(
CREATE TABLE account_scopes (server_url TEXT NOT NULL, user_id TEXT NOT NULL, PRIMARY KEY (server_url, user_id));
CREATE TABLE tracks (
    server_url TEXT NOT NULL, user_id TEXT NOT NULL, item_id TEXT NOT NULL, name TEXT NOT NULL, album TEXT,
    artists_json TEXT NOT NULL DEFAULT '[]', is_favorite INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (server_url, user_id, item_id),
    FOREIGN KEY (server_url, user_id) REFERENCES account_scopes(server_url, user_id) ON DELETE CASCADE);
CREATE TABLE playlists (
    server_url TEXT NOT NULL, user_id TEXT NOT NULL, playlist_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',
    total_count INTEGER NOT NULL DEFAULT 0, fetched_at INTEGER,
    PRIMARY KEY (server_url, user_id, playlist_id),
    FOREIGN KEY (server_url, user_id) REFERENCES account_scopes(server_url, user_id) ON DELETE CASCADE);
CREATE TABLE playlist_entries (
    server_url TEXT NOT NULL, user_id TEXT NOT NULL, playlist_id TEXT NOT NULL, entry_id TEXT NOT NULL,
    server_playlist_item_id TEXT, position INTEGER NOT NULL, item_id TEXT NOT NULL,
    PRIMARY KEY (server_url, user_id, playlist_id, entry_id),
    UNIQUE (server_url, user_id, playlist_id, position),
    FOREIGN KEY (server_url, user_id, playlist_id) REFERENCES playlists(server_url, user_id, playlist_id) ON DELETE CASCADE,
    FOREIGN KEY (server_url, user_id, item_id) REFERENCES tracks(server_url, user_id, item_id) ON DELETE CASCADE);
CREATE INDEX playlist_entries_order ON playlist_entries(server_url, user_id, playlist_id, position);
CREATE TABLE app_settings (
    server_url TEXT NOT NULL, user_id TEXT NOT NULL, setting_key TEXT NOT NULL, setting_value TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT (unixepoch()), PRIMARY KEY (server_url, user_id, setting_key));
CREATE TABLE queue_items (
    server_url TEXT NOT NULL, user_id TEXT NOT NULL, queue_id TEXT NOT NULL, position INTEGER NOT NULL,
    item_id TEXT NOT NULL, playlist_entry_id TEXT, PRIMARY KEY (server_url, user_id, queue_id, position));
CREATE TABLE technical_metadata (metadata_key TEXT PRIMARY KEY, metadata_value TEXT NOT NULL);
)sql";

// What each later version added, in order.
const std::vector<std::pair<int, std::string>> OLD_STEPS = {
    { 2, "ALTER TABLE tracks ADD COLUMN runtime_ticks INTEGER" },
    { 4, "ALTER TABLE tracks ADD COLUMN audio_bitrate INTEGER" },
    { 5, "ALTER TABLE tracks ADD COLUMN date_created TEXT; ALTER TABLE tracks ADD COLUMN play_count INTEGER" },
    { 6, "ALTER TABLE tracks ADD COLUMN cached_audio_bitrate INTEGER" },
    { 7, "ALTER TABLE tracks ADD COLUMN cached_bpm INTEGER" },
    { 8, "CREATE INDEX playlist_entries_membership ON "
         "playlist_entries(server_url,user_id,item_id,playlist_id,server_playlist_item_id)" },
};

// Replays history up to the wanted version: the version 1 tables, then each OLD_STEPS entry whose
// number is not above it. Asking for 3 runs step 2 alone, because the list has no entry for 3,
// while asking for 8 runs them all. The file must not hold these tables yet, since the CREATE
// statements have no IF NOT EXISTS.
void build_old_file(const std::filesystem::path& file, int version)
{
    RawDb raw(file);
    raw.exec(OLD_SCHEMA_V1);
    for (const auto& [since, sql] : OLD_STEPS) {
        if (since <= version)
            raw.exec(sql);
    }
    // The steps do not touch the version themselves, so it is stamped here. Without it the file
    // would still read as version 0, like an empty one, although its tables exist.
    raw.exec("PRAGMA user_version = " + std::to_string(version));
}

// Tracks and playlists reference this pair through foreign keys, so tests insert it before any
// other row. It is the same pair as SCOPE in the fixture.
const char* const SCOPE_ROW = "INSERT INTO account_scopes VALUES ('https://music.example', 'user-1')";

// Leaves out names starting with sqlite_, such as the automatic indexes SQLite makes for PRIMARY
// KEY and UNIQUE. Sorting by name gives a fixed order, which ElementsAre needs because it compares
// position by position.
std::vector<std::string> schema_names(RawDb& raw, const std::string& type)
{
    return raw.column("SELECT name FROM sqlite_master WHERE type = '" + type
        + "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// Ordered by cid, the column's place in the table, so a column added at a different point shows up
// as a difference and not just a missing one.
std::vector<std::string> columns(RawDb& raw, const std::string& table)
{
    return raw.column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Uses EXPECT throughout so that one run reports each part that differs. It opens its own
// connection and so sees what is committed in the file, not the state of the connection under
// test.
void expect_version_ten_schema(const std::filesystem::path& file)
{
    RawDb raw(file);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 10);
    EXPECT_THAT(schema_names(raw, "table"),
        ElementsAre("account_scopes", "app_settings", "playlist_entries", "playlist_membership_index", "playlists",
            "queue_items", "technical_metadata", "tracks"));
    EXPECT_THAT(schema_names(raw, "index"),
        ElementsAre("playlist_entries_membership", "playlist_entries_order", "playlist_membership_by_track"));
    // ALTER TABLE appends columns, so the six after updated_at stand in the order in which the old
    // steps added them. A new file has to end up with this same order.
    EXPECT_THAT(columns(raw, "tracks"),
        ElementsAre("server_url", "user_id", "item_id", "name", "album", "artists_json", "is_favorite", "updated_at",
            "runtime_ticks", "audio_bitrate", "date_created", "play_count", "cached_audio_bitrate", "cached_bpm"));
    EXPECT_THAT(columns(raw, "playlists"),
        ElementsAre("server_url", "user_id", "playlist_id", "name", "total_count", "fetched_at", "cache_complete"));
    EXPECT_THAT(columns(raw, "playlist_membership_index"),
        ElementsAre("server_url", "user_id", "playlist_id", "item_id", "entry_ids_json", "updated_at"));
    EXPECT_EQ(raw.text("PRAGMA quick_check"), "ok");
}

} // namespace

TEST(Schema, NewFileInMissingFoldersEndsAtVersionTenWithForeignKeysOn)
{
    test_support::TempDir dir;
    auto file = dir / "a" / "b" / "sorvane.sqlite3";
    auto db = storage::open_database(file);
    ASSERT_TRUE(db) << db.error().message;
    // Asked on the returned connection because foreign_keys is a setting of each connection and is
    // not stored in the file; a RawDb could not show what open_database switched on.
    EXPECT_EQ(db->query_int("PRAGMA foreign_keys"), 1);
    expect_version_ten_schema(file);

    // Opening a version-10 file again changes nothing.
    auto again = storage::open_database(file);
    ASSERT_TRUE(again) << again.error().message;
    expect_version_ten_schema(file);
}

TEST(Schema, EmptyFileIsVersionZero)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    // Creates a file of zero bytes. SQLite treats that as an empty database whose user_version is
    // 0, so the full schema is expected, as for a missing file.
    std::ofstream(file).close();
    ASSERT_EQ(std::filesystem::file_size(file), 0u);
    auto db = storage::open_database(file);
    ASSERT_TRUE(db) << db.error().message;
    expect_version_ten_schema(file);
}

TEST(Schema, VersionThreeGetsTheLaterStepsAndKeepsItsRows)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    // Gives the version 1 tables plus runtime_ticks, marked as 3. The bitrate, date, play count
    // and bpm columns and both later indexes and tables still have to come from the migration.
    build_old_file(file, 3);
    {
        RawDb raw(file);
        raw.exec(SCOPE_ROW);
        raw.exec("INSERT INTO tracks(server_url, user_id, item_id, name, runtime_ticks) "
                 "VALUES ('https://music.example', 'user-1', 't1', 'Old song', 1234)");
        raw.exec("INSERT INTO playlists(server_url, user_id, playlist_id, name, total_count) "
                 "VALUES ('https://music.example', 'user-1', 'p1', 'Road', 1)");
        // The values follow the table's column order: entry_id 'E1', server_playlist_item_id 'E1',
        // position 0, item_id 't1'. The track and playlist above must exist first, as both are
        // referenced.
        raw.exec("INSERT INTO playlist_entries VALUES ('https://music.example', 'user-1', 'p1', 'E1', 'E1', 0, 't1')");
    }
    // Re-running step 1 or 2 would fail on the existing tables and column.
    auto db = storage::open_database(file);
    ASSERT_TRUE(db) << db.error().message;
    expect_version_ten_schema(file);

    RawDb raw(file);
    EXPECT_EQ(raw.text("SELECT name || ':' || runtime_ticks FROM tracks"), "Old song:1234");
    // The playlist says total_count 1 and has one stored entry, yet after migration it must still
    // count as not complete: the new column starts at 0 and is not worked out from the rows.
    EXPECT_EQ(raw.integer("SELECT cache_complete FROM playlists WHERE playlist_id = 'p1'"), 0);
    EXPECT_EQ(raw.text("SELECT entry_ids_json FROM playlist_membership_index WHERE item_id = 't1'"), "[\"E1\"]");
}

TEST(Schema, VersionEightFillsTheMembershipIndexFromStoredEntries)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    build_old_file(file, 8);
    {
        RawDb raw(file);
        raw.exec(SCOPE_ROW);
        for (auto id : { "t1", "t2" })
            raw.exec(std::string("INSERT INTO tracks(server_url, user_id, item_id, name) "
                                 "VALUES ('https://music.example', 'user-1', '")
                + id + "', 'x')");
        // Both playlists will contain t1, but the expected result below has no row for the second
        // one, so its id must stay the same as the one the storage code leaves out of the index.
        for (auto id : { "p1", "__sorvane_all_songs__" })
            raw.exec(std::string("INSERT INTO playlists(server_url, user_id, playlist_id) "
                                 "VALUES ('https://music.example', 'user-1', '")
                + id + "')");
        // t1 twice in p1, once with and once without a server entry id; t2 only without.
        raw.exec("INSERT INTO playlist_entries VALUES "
                 "('https://music.example', 'user-1', 'p1', 'E1', 'E1', 0, 't1'),"
                 "('https://music.example', 'user-1', 'p1', 'position:1', NULL, 1, 't1'),"
                 "('https://music.example', 'user-1', 'p1', 'position:2', NULL, 2, 't2'),"
                 "('https://music.example', 'user-1', '__sorvane_all_songs__', 'position:0', NULL, 0, 't1')");
    }
    auto db = storage::open_database(file);
    ASSERT_TRUE(db) << db.error().message;
    expect_version_ten_schema(file);

    RawDb raw(file);
    // Four entries shrink to two index rows. The two t1 entries in p1 share one row listing just
    // E1, as the other has no server id. t2 still gets a row with an empty list, which keeps its
    // membership known. Ordering by item_id is enough here because each item is expected once.
    EXPECT_THAT(raw.column("SELECT playlist_id || '/' || item_id || '=' || entry_ids_json "
                           "FROM playlist_membership_index ORDER BY item_id"),
        ElementsAre("p1/t1=[\"E1\"]", "p1/t2=[]"));
}

TEST(Schema, NewerVersionIsRefusedAndLeftUntouched)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    // The temporary RawDb is destroyed at the end of the statement, so this connection is gone
    // before open_database runs. Writing 11 puts the file one above the supported version and
    // leaves it without tables.
    RawDb(file).exec("PRAGMA user_version = 11");

    auto db = storage::open_database(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "Database schema version 11 is newer than this version of Sorvane supports (10)");

    RawDb raw(file);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 11);
    // An empty table list shows that the refusal came before any schema statement was committed;
    // the version alone would not prove that.
    EXPECT_TRUE(schema_names(raw, "table").empty());
}

TEST(Schema, FailedStepRollsBackToThePreviousVersion)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    // A version-1 file that already has the column step 2 adds without checking.
    build_old_file(file, 1);
    RawDb(file).exec("ALTER TABLE tracks ADD COLUMN runtime_ticks INTEGER");

    auto db = storage::open_database(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "SQLite: duplicate column name: runtime_ticks");
    // Step 2 fails on the duplicate column, so the version it would have set must not be kept. A
    // file left at 2 here would skip the failed step at the next opening.
    EXPECT_EQ(RawDb(file).integer("PRAGMA user_version"), 1);
}

TEST(Schema, AddColumnIfMissingIsIdempotentAndTakesOnlyIdentifiers)
{
    OpenDatabase open;
    auto& db = open.db;
    ASSERT_TRUE(storage::add_column_if_missing(db, "technical_metadata", "note", "TEXT"));
    // The second identical call must succeed without adding anything; a plain ALTER TABLE would
    // fail with a duplicate column name.
    ASSERT_TRUE(storage::add_column_if_missing(db, "technical_metadata", "note", "TEXT"));
    RawDb raw(open.file);
    EXPECT_THAT(columns(raw, "technical_metadata"), ElementsAre("metadata_key", "metadata_value", "note"));

    // Table and column names cannot be bound as SQL parameters, so they end up in the statement
    // text. A name that is not a plain identifier has to be refused, and the count below confirms
    // that tracks still exists.
    auto refused = storage::add_column_if_missing(db, "tracks; DROP TABLE tracks", "x", "TEXT");
    ASSERT_FALSE(refused);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'tracks'"), 1);
}

TEST(Schema, CreatingTheFolderFailsBelowARegularFile)
{
    test_support::TempDir dir;
    std::ofstream(dir / "plain").put('x');
    // "plain" is a regular file, so no folder can be created below it and the system reports "Not
    // a directory". The test matches the start and the reason separately because the message may
    // carry the temporary path between them.
    auto db = storage::open_database(dir / "plain" / "data" / "sorvane.sqlite3");
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().message, StartsWith("Could not create database folder "));
    EXPECT_THAT(db.error().message, HasSubstr(": Not a directory"));
}

// --- damaged files

namespace {

// Makes a current file whose tracks table spans many pages: 400 names of 200 bytes are 80,000
// bytes, about 20 pages of 4096. That gives the damage cases a leaf page to hit and something to
// lose when the file is cut. The connection ends on return, before the caller alters the file.
std::filesystem::path file_with_tracks(const test_support::TempDir& dir)
{
    auto file = dir / "sorvane.sqlite3";
    auto db = storage::open_database(file);
    // Throws because ASSERT macros work only in functions returning void; the exception still
    // fails the calling test.
    if (!db)
        throw std::runtime_error(db.error().message);
    std::vector<RemoteTrack> items;
    for (int i = 0; i < 400; ++i)
        items.push_back(track(fmt::format("t{}", i), std::nullopt, std::string(200, 'a' + i % 26)));
    auto stored = storage::store_page(*db, SCOPE, "p1", 0, page(items, items.size()));
    if (!stored)
        throw std::runtime_error(stored.error().message);
    return file;
}

void overwrite(const std::filesystem::path& file, std::streamoff offset, size_t count, char byte)
{
    // Opening with both in and out keeps the existing content. With out alone the file would be
    // emptied first, and the test would no longer be about one damaged range.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    std::string bytes(count, byte);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

TEST(Schema, DamagedFilesFailToOpen)
{
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas below capture nothing; one that
        // captured a variable would not convert.
        void (*damage)(const std::filesystem::path&);
        std::string expected_start;
    };
    const std::vector<Case> cases = {
        { "leaf page overwritten",
            [](const std::filesystem::path& file) {
                int64_t page_no = 0;
                {
                    // The inner scope ends this connection before the bytes are changed behind
                    // SQLite's back. The query needs an SQLite build with the dbstat table.
                    RawDb raw(file);
                    page_no = raw.integer(
                        "SELECT pageno FROM dbstat WHERE name = 'tracks' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1");
                }
                // Page numbers start at 1, so page 3 begins at byte 8192. The arithmetic relies on
                // a page size of 4096.
                overwrite(file, (page_no - 1) * 4096, 4096, '\xff');
            },
            "Database integrity check failed: *** in database main ***" },
        { "header overwritten", [](const std::filesystem::path& file) { overwrite(file, 0, 16, '\xff'); },
            "SQLite: file is not a database" },
        { "truncated",
            [](const std::filesystem::path& file) {
                // Cuts off the second half but keeps the header, so the file is still recognised
                // as a database and fails for a different reason than the case before.
                std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
            },
            "SQLite: database disk image is malformed" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and file, so damage does not carry over to the next one.
        test_support::TempDir dir;
        auto file = file_with_tracks(dir);
        c.damage(file);
        auto db = storage::open_database(file);
        ASSERT_FALSE(db);
        EXPECT_THAT(db.error().message, StartsWith(c.expected_start));
        EXPECT_LE(db.error().message.size(), 400u) << "the quick check's report is shortened";
    }
}

// A damaged older file is refused before any step runs: it keeps its version and its size.
TEST(Schema, DamagedOlderFileIsCheckedBeforeItIsMigrated)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    build_old_file(file, 8);
    int64_t page_no = 0;
    {
        RawDb raw(file);
        raw.exec(SCOPE_ROW);
        // One transaction around all the inserts avoids a separate commit, with its disk writes,
        // for each of the 400 rows.
        raw.exec("BEGIN");
        for (int i = 0; i < 400; ++i)
            raw.exec(fmt::format("INSERT INTO tracks(server_url, user_id, item_id, name) "
                                 "VALUES ('https://music.example', 'user-1', 't{}', '{}')",
                i, std::string(200, 'a' + i % 26)));
        raw.exec("INSERT INTO playlists(server_url, user_id, playlist_id) VALUES ('https://music.example', 'user-1', "
                 "'p1')");
        // Gives the later steps an entry to index, as in the undamaged version 8 test, so a
        // migration that did run would have real work to do.
        raw.exec("INSERT INTO playlist_entries VALUES ('https://music.example', 'user-1', 'p1', 'E1', 'E1', 0, 't1')");
        raw.exec("COMMIT");
        page_no = raw.integer(
            "SELECT pageno FROM dbstat WHERE name = 'tracks' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1");
    }
    overwrite(file, (page_no - 1) * 4096, 4096, '\xff');
    // Taken after the damage and before opening. Overwriting an existing page does not change the
    // length, so any difference later would come from open_database.
    const auto size = std::filesystem::file_size(file);

    auto db = storage::open_database(file);
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().message, StartsWith("Database integrity check failed: *** in database main ***"));
    EXPECT_EQ(std::filesystem::file_size(file), size);
    // Reading still works because the damage hit a leaf page of tracks, while the version sits in
    // the header and the table list in the schema pages.
    RawDb raw(file);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 8);
    EXPECT_TRUE(raw.column("SELECT name FROM sqlite_schema WHERE name = 'playlist_membership_index'").empty());
}
