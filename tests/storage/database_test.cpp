/*
 * Drives the storage worker through its command queue and checks what reaches the SQLite file,
 * what is answered and what is only logged. A Database handle puts commands on a bounded queue
 * that one thread works through in order; commands with a reply sender answer through a one-shot
 * channel, while write-behind ones report a failure as a log line. Tests therefore use an answered
 * request as a barrier before they look at the log or at the file, which they open through a
 * second connection, RawDb. Where the file must be final, the last handle is destroyed first and
 * the thread's exit awaited.
 */
#include "storage/database.h"
#include "storage_fixture.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>

using namespace storage_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using storage::Database;

namespace {

// Sends an answered request built around the reply sender and blocks for its answer.
template <typename T, typename Make>
util::Result<T> ask(const Database& db, Make make)
{
    // The maker receives the only sender and has to place it in the command. If the worker drops
    // that command unanswered, the sender goes with it and the wait below ends without a value
    // instead of blocking for ever.
    auto [tx, rx] = rt::oneshot<util::Result<T>>();
    // A refused request returns its error here, before any wait.
    if (auto sent = db.try_send(make(std::move(tx))); !sent)
        return tl::unexpected(sent.error());
    auto value = rx.blocking_receive();
    if (!value)
        return util::fail("no reply");
    // There are two layers of failure: no value means that the reply was lost, while a value is
    // the worker's own Result and may itself carry an error.
    return std::move(*value);
}

util::Result<std::optional<storage::UiSettings>> load_settings(const Database& db)
{
    // The Result tells whether the read worked, the optional inside it whether there were settings
    // to read. As a barrier only the first matters, so this also works on an empty database.
    return ask<std::optional<storage::UiSettings>>(
        db, [](auto reply) { return storage::LoadSettings { SCOPE, std::move(reply) }; });
}

util::Result<TrackPage> load_page(const Database& db, std::string view, uint64_t start = 0, uint64_t limit = 100)
{
    // Capturing by reference holds because ask calls the maker before it returns.
    return ask<TrackPage>(db, [&](auto reply) {
        return storage::LoadPage { SCOPE, view, start, limit, std::move(reply) };
    });
}

// Requests are served in order, so an answer means everything queued before it is done.
void drain(const Database& db) { ASSERT_TRUE(load_settings(db)); }

Database spawn(const std::filesystem::path& file)
{
    auto db = Database::spawn(file);
    // Throws because gtest's ASSERT macros work only in functions that return void; an exception
    // fails the calling test just the same.
    if (!db)
        throw std::runtime_error(db.error().message);
    return std::move(*db);
}

void make_version_ten_file(const std::filesystem::path& file)
{
    // Opens the file and lets it go again at the end of the function, so the schema is in place
    // before a test locks the file.
    auto db = storage::open_database(file);
    if (!db)
        throw std::runtime_error(db.error().message);
}

} // namespace

TEST(VirtualLibraryIds, AreTheSixIdsAndTwoPrefixes)
{
    // The two prefixes include their colon: with nothing after it the id still counts, without it
    // the id does not. Matching is exact otherwise, so another letter case or a trailing space
    // makes an ordinary id.
    const std::vector<std::pair<std::string, bool>> cases = {
        { "__sorvane_all_songs__", true },
        { "__sorvane_favorites__", true },
        { "__sorvane_recently_added__", true },
        { "__sorvane_recently_played__", true },
        { "__sorvane_albums__", true },
        { "__sorvane_artists__", true },
        { "__sorvane_album_tracks__:Blue Train", true },
        { "__sorvane_artist_albums__:", true },
        { "__sorvane_album_tracks__", false },
        { "__SORVANE_ALL_SONGS__", false },
        { "__sorvane_all_songs__ ", false },
        { "__sorvane_other", false },
        { "4b1c0d5e9f", false },
        { "", false },
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(storage::is_virtual_library_id(id), expected) << id;
}

TEST(Database, OpenUserDatabaseCreatesTheFileInTheDataFolder)
{
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    // Not created by the test, so the opening has to make the folder as well as the file.
    auto data = dir / "data";
    env.set("SORVANE_TALV_DATA_DIR", data.c_str());
    {
        auto db = Database::open_user_database();
        ASSERT_TRUE(db) << db.error().message;
        drain(*db);
        EXPECT_TRUE(storage_thread_running());
    }
    // The thread can outlive the last handle, because it still has to empty its queue. Permissions
    // and contents are checked only after it has gone.
    ASSERT_TRUE(wait_for_storage_thread_exit());
    EXPECT_EQ(std::filesystem::status(data / "sorvane.sqlite3").permissions(),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << "private, whatever the file-creation mask";
    RawDb raw(data / "sorvane.sqlite3");
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 10);
    // Has to change together with the schema: one more table makes it 9.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 8);
}

TEST(Database, OpenUserDatabasePassesTheDataFolderErrorOn)
{
    test_support::ScopedEnv env;
    // Set but empty, which is an error of its own and not the same as a variable that is missing.
    env.set("SORVANE_TALV_DATA_DIR", "");
    auto db = Database::open_user_database();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "SORVANE_TALV_DATA_DIR cannot be empty");
    // The folder is resolved before a thread is started, so a failure here leaves none behind.
    EXPECT_FALSE(storage_thread_running());
}

TEST(Database, EveryRequestThroughTheThread)
{
    test_support::TempDir dir;
    LogCapture log;
    rt::Runtime runtime;
    {
        Database db = spawn(dir / "sorvane.sqlite3");
        // An ASSERT in a lambda leaves only the lambda, so after a refused command the test itself
        // carries on to its later checks.
        auto send = [&](storage::Command command) {
            auto sent = db.try_send(std::move(command));
            ASSERT_TRUE(sent) << sent.error().message;
        };

        ASSERT_TRUE(runtime.block_on(db.store_playlists(SCOPE, { { "p1", "Road", 2 }, { "p2", "Gone", 1 } })));
        send(storage::PersistPlaylist { SCOPE, { "p1", "Road trip", 2 } });
        send(storage::RemovePlaylist { SCOPE, "p2" });
        // Queued behind the rename and the removal, so its answer must already show both: p1 under
        // its new name and no p2.
        auto playlists = runtime.block_on(db.load_playlists(SCOPE));
        ASSERT_TRUE(playlists);
        EXPECT_EQ(*playlists, (std::vector<Playlist> { { "p1", "Road trip", 2 } }));

        // Puts t0 at position 0 and t1 at position 1 of p1. The writes that follow change t1 piece
        // by piece, and the read after them must show all of it in one row.
        send(storage::StorePage { SCOPE, "p1", 0, page({ track("t0", "E0"), track("t1", "E1") }, 2) });
        send(storage::RecordRecentlyPlayed { SCOPE, track("t0") });
        send(storage::StoreRepairedTrack { SCOPE, track("t1", std::nullopt, "Repaired") });
        send(storage::PersistFavorite { SCOPE, "t1", true });
        send(storage::PersistCachedAudioBitrate { SCOPE, "t1", 128'000 });
        send(storage::PersistCachedBpm { SCOPE, "t1", 120 });

        // Start 1 and limit 1 select only the second entry, t1, while the total still counts both.
        auto window = load_page(db, "p1", 1, 1);
        ASSERT_TRUE(window) << window.error().message;
        ASSERT_EQ(window->items.size(), 1u);
        const auto& t1 = window->items[0];
        EXPECT_EQ(t1.name, "Repaired");
        EXPECT_EQ(t1.user_data->is_favorite, true);
        EXPECT_EQ(t1.cached_audio_bitrate, 128'000u);
        EXPECT_EQ(t1.cached_bpm, 120);
        EXPECT_EQ(window->total_record_count, 2u);

        // Reads the view that the worker fills from played tracks. Only t0 was recorded there, so
        // t1 must not appear although it is cached too.
        auto recent = runtime.block_on(db.load_cached_snapshot(SCOPE, std::string(storage::RECENTLY_PLAYED_ID)));
        ASSERT_TRUE(recent);
        EXPECT_THAT(ids_of(*recent), ElementsAre("t0"));

        // The false takes t0 out of p1 through its entry E0. Position 0 is then empty and t1 stays
        // at position 1, which the two reads below treat differently.
        send(storage::PersistPlaylistMembership { SCOPE, "p1", "t0", false, { "E0" } });
        // No track row for t7 was ever sent, so this shows up only in the membership index, which
        // is checked through RawDb at the end.
        ASSERT_TRUE(db.queue_observe_playlist_memberships(SCOPE, "p1", { { "t7", std::vector<std::string> { "E7" } } }));
        ASSERT_TRUE(db.queue_observe_playlist_memberships_batch(
            SCOPE, { { "p3", { { "t1", std::vector<std::string> { "E3" } } } } }));
        auto head = runtime.block_on(db.load_cached_snapshot(SCOPE, "p1"));
        ASSERT_TRUE(head);
        EXPECT_THAT(head->items, IsEmpty()) << "the removed entry at position 0 ends the head";
        // Unlike the snapshot, which stops at the first gap, the page read goes past the empty
        // position 0 and finds t1.
        auto after = load_page(db, "p1");
        ASSERT_TRUE(after);
        ASSERT_EQ(after->items.size(), 1u);
        // p1 comes from the stored page and p3 only from the observed batch, so the list joins
        // both sources.
        EXPECT_THAT(after->items[0].playlist_ids, ElementsAre("p1", "p3"));

        // The quotes, the missing optional and the zero are values that a careless round trip
        // through the database would change.
        storage::UiSettings settings { "p1", "road \"trip\"", std::nullopt, 0.0 };
        ASSERT_TRUE(runtime.block_on(db.save_settings(SCOPE, settings)));
        auto loaded = runtime.block_on(db.load_settings(SCOPE));
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ(**loaded, settings);
    }
    ASSERT_TRUE(wait_for_storage_thread_exit());
    // Failed write-behind commands show themselves only in the log, so an empty log is the proof
    // that every one of them succeeded.
    EXPECT_THAT(log.lines(), IsEmpty());
    RawDb raw(dir / "sorvane.sqlite3");
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM playlist_membership_index WHERE playlist_id = 'p1' AND item_id = 't7'"),
        1);
}

TEST(Database, WriteFailuresLogOneWarningOrAnswerTheError)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    LogCapture log;
    Database db = spawn(file);
    // Leaves a track, a playlist and an entry in place. SQLite triggers fire once per affected
    // row, so an UPDATE or DELETE that finds no row would not be refused.
    ASSERT_TRUE(db.try_send(storage::StorePage { SCOPE, "p1", 0, page({ track("t1", "E1") }, 1) }));
    drain(db);

    RawDb raw(file);
    for (auto table : { "account_scopes", "tracks", "playlists", "playlist_entries", "queue_items",
             "playlist_membership_index", "app_settings" }) {
        // The table replaces {0} and the operation {1}, as in refuse_tracks_INSERT, "BEFORE INSERT
        // ON tracks". Triggers are part of the database file, so they bind the worker's connection
        // although this one creates them.
        for (auto op : { "INSERT", "UPDATE", "DELETE" })
            raw.exec(fmt::format(
                "CREATE TRIGGER refuse_{0}_{1} BEFORE {1} ON {0} BEGIN SELECT RAISE(ABORT, 'refused'); END", table, op));
    }

    using Make = std::function<storage::Command()>;
    // Pairs each write-behind command with the sentence that opens its warning. The log is
    // compared as a whole, so the order of the rows is the order in which the warnings must
    // appear.
    const std::vector<std::pair<Make, std::string>> writes = {
        { [] { return storage::PersistPlaylist { SCOPE, { "p1", "New", 1 } }; }, "Could not persist renamed playlist" },
        { [] { return storage::RemovePlaylist { SCOPE, "p1" }; }, "Could not remove cached playlist" },
        { [] { return storage::StorePage { SCOPE, "p2", 0, page({ track("t2") }, 1) }; },
            "Could not cache Jellyfin playlist page" },
        { [] { return storage::RecordRecentlyPlayed { SCOPE, track("t1") }; }, "Could not record Recently Played track" },
        { [] { return storage::StoreRepairedTrack { SCOPE, track("t1") }; },
            "Could not cache repaired Jellyfin metadata" },
        { [] { return storage::PersistFavorite { SCOPE, "t1", true }; }, "Could not persist favorite state" },
        { [] { return storage::PersistPlaylistMembership { SCOPE, "p1", "t1", false, { "E1" } }; },
            "Could not persist playlist membership" },
        { [] { return storage::ObservePlaylistMemberships { SCOPE, { { "p1", { { "t1", std::nullopt } } } } }; },
            "Could not persist observed playlist memberships" },
        { [] { return storage::PersistCachedAudioBitrate { SCOPE, "t1", 1 }; },
            "Could not persist cached audio bitrate" },
        { [] { return storage::PersistCachedBpm { SCOPE, "t1", 1 }; }, "Could not persist cached BPM" },
    };
    std::vector<std::string> expected;
    for (const auto& [make, sentence] : writes) {
        // Ten commands stay well below the 32 that the queue takes, so none is refused even if the
        // worker has not caught up.
        ASSERT_TRUE(db.try_send(make()));
        expected.push_back("warning " + sentence + ": SQLite: refused");
    }

    // Writes with a reply hand the error to the caller and must add no log line. Being answered,
    // they also guarantee that the ten warnings above have been written before the log is read.
    auto stored = ask<void>(db, [](auto reply) {
        return storage::StorePlaylists { SCOPE, { { "p9", "Nine", 1 } }, std::move(reply) };
    });
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "SQLite: refused");
    auto saved = ask<void>(db, [](auto reply) { return storage::SaveSettings { SCOPE, {}, std::move(reply) }; });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "SQLite: refused");

    EXPECT_EQ(log.lines(), expected);
    // Nothing of a failed request stays written.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM tracks"), 1);
    // These counts and the flag are what the first page store left: one track, p1, its single
    // entry, and no favorite.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM playlists"), 1);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM playlist_entries"), 1);
    EXPECT_EQ(raw.integer("SELECT is_favorite FROM tracks"), 0);
}

TEST(Database, FailedPageStoreLeavesNoPartialRows)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    LogCapture log;
    Database db = spawn(file);
    // Waits until the worker has created the tables; the trigger below cannot be made on a table
    // that does not exist.
    drain(db);
    RawDb raw(file);
    // The tracks and the view row are written before the entries fail.
    raw.exec("CREATE TRIGGER refuse_entries BEFORE INSERT ON playlist_entries WHEN NEW.position = 2 "
             "BEGIN SELECT RAISE(ABORT, 'no room at 2'); END");
    // The trigger refuses only position 2, so positions 0 and 1 go in first. Everything has to be
    // undone with the third, down to the account row.
    ASSERT_TRUE(db.try_send(storage::StorePage { SCOPE, "p1", 0, page(tracks("t", 0, 3), 3) }));
    drain(db);
    EXPECT_THAT(log.lines(), ElementsAre("warning Could not cache Jellyfin playlist page: SQLite: no room at 2"));
    for (auto table : { "account_scopes", "tracks", "playlists", "playlist_entries", "queue_items",
             "playlist_membership_index" })
        EXPECT_EQ(raw.integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

TEST(Database, ReadFailuresAreAnswered)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    rt::Runtime runtime;
    Database db = spawn(file);
    ASSERT_TRUE(db.try_send(storage::StorePage { SCOPE, "p1", 0, page({ track("t1") }, 1) }));
    // The page has to be stored before the tables are renamed, or the write itself would fail
    // instead of the reads.
    drain(db);
    RawDb raw(file);
    // Renaming makes each later statement that uses the old name fail on the worker's open
    // connection, while the connection itself stays usable. Settings live in a table of their own,
    // hence the second rename and the different message at the end.
    raw.exec("ALTER TABLE playlists RENAME TO playlists_elsewhere");
    raw.exec("ALTER TABLE app_settings RENAME TO app_settings_elsewhere");

    const std::string no_playlists = "SQLite: no such table: playlists";
    auto listed = runtime.block_on(db.load_playlists(SCOPE));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, no_playlists);
    auto window = load_page(db, "p1");
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().message, no_playlists);
    auto head = runtime.block_on(db.load_cached_snapshot(SCOPE, "p1"));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message, no_playlists);
    auto settings = runtime.block_on(db.load_settings(SCOPE));
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().message, "SQLite: no such table: app_settings");
}

// A lock held by another connection stalls the worker for the busy timeout, then the write fails.
TEST(Database, LockedWriteWarnsOnceAfterTheBusyTimeout)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    LogCapture log;
    Database db = spawn(file);
    // The opening must be over before the lock is taken; otherwise the worker would stall there
    // and not in the write under test.
    drain(db);

    RawDb raw(file);
    raw.exec("BEGIN EXCLUSIVE");
    // Taken before the send, so the measured time includes the whole wait for the lock.
    auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(db.try_send(storage::StorePage { SCOPE, "p1", 0, page({ track("t1") }, 1) }));
    auto lines = log.wait_for(1);
    auto waited = std::chrono::steady_clock::now() - sent_at;
    // Released only after the warning has arrived. An earlier commit would let the waiting write
    // succeed.
    raw.exec("COMMIT");
    EXPECT_THAT(lines, ElementsAre("warning Could not cache Jellyfin playlist page: SQLite: database is locked"));
    // Somewhat below the 3 s busy timeout, to leave room for coarse timing, yet far above what a
    // failure without waiting would take.
    EXPECT_GE(waited, std::chrono::milliseconds(2500)) << "the worker waits for the lock first";

    // Shows two things: the worker still serves requests after the timeout, and the failed page is
    // not tried again once the lock is free.
    auto after = load_page(db, "p1");
    ASSERT_TRUE(after);
    EXPECT_THAT(after->items, IsEmpty());
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(Database, FullQueueRefusesTheThirtyThirdRequest)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    make_version_ten_file(file);

    RawDb raw(file);
    // The worker's opening waits for this lock, so nothing leaves the queue meanwhile. It must be
    // released within the 3 s busy timeout.
    raw.exec("BEGIN EXCLUSIVE");
    Database db = spawn(file);
    // The results are collected first and checked after the COMMIT, so the lock is held only as
    // long as the sends take.
    std::vector<util::Result<void>> sent;
    for (int i = 0; i < 33; ++i)
        sent.push_back(db.try_send(storage::RecordRecentlyPlayed { SCOPE, track(fmt::format("r{}", i)) }));
    raw.exec("COMMIT");

    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(sent[i]) << i;
    // Indexes 0 to 31 fill the 32 places, so index 32 is the first to be turned away. It is
    // refused at once and does not wait for space.
    ASSERT_FALSE(sent[32]);
    EXPECT_EQ(sent[32].error().message, "Database is busy; retry the operation");

    // The queue empties once the opening goes on; until then the read is refused like any request.
    util::Result<TrackPage> recent = util::fail("not sent");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        // Each attempt builds a new command with a new reply channel, because the refused one was
        // used up by the send.
        recent = ask<TrackPage>(db, [](auto reply) {
            return storage::LoadCachedSnapshot { SCOPE, std::string(storage::RECENTLY_PLAYED_ID), std::move(reply) };
        });
        // Only the busy refusal is worth another try. Any other result, good or bad, ends the loop
        // and is judged below.
        if (!recent && recent.error().message == "Database is busy; retry the operation")
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        else
            break;
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(recent) << recent.error().message;
    std::vector<std::string> newest_first;
    // The view lists the latest play first, so r31 leads and r0 ends it. The refused r32 must be
    // missing.
    for (int i = 31; i >= 0; --i)
        newest_first.push_back(fmt::format("r{}", i));
    EXPECT_EQ(ids_of(*recent), newest_first);
}

TEST(Database, FailedModeAnswersEveryRepliedRequestWithTheOpeningError)
{
    struct Case {
        std::string name;
        // A plain function pointer is enough, since the lambdas below capture nothing. Each one
        // prepares its obstacle in the folder and returns the path to open.
        std::filesystem::path (*make)(const test_support::TempDir&);
        std::string error_start;
    };
    const std::vector<Case> cases = {
        { "newer schema",
            [](const test_support::TempDir& dir) {
                // The temporary connection creates a file that has nothing but a version number,
                // one above the supported 10, and closes it at the end of the statement.
                RawDb(dir / "sorvane.sqlite3").exec("PRAGMA user_version = 11");
                return dir / "sorvane.sqlite3";
            },
            "Database schema version 11 is newer than this version of Sorvane supports (10)" },
        { "folder in place of the file",
            [](const test_support::TempDir& dir) {
                std::filesystem::create_directory(dir / "sorvane.sqlite3");
                return dir / "sorvane.sqlite3";
            },
            "SQLite: unable to open database file" },
        { "data folder below a file",
            [](const test_support::TempDir& dir) {
                // A regular file stands where a folder is needed, so the folders below it cannot
                // be created.
                std::ofstream(dir / "plain").put('x');
                return dir / "plain" / "data" / "sorvane.sqlite3";
            },
            "Could not create database folder " },
    };
    rt::Runtime runtime;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        auto file = c.make(dir);
        LogCapture log;
        std::string error;
        {
            // Spawning succeeds even though the opening fails on the thread; the error reaches
            // callers only through the answers.
            Database db = spawn(file);
            auto settings = load_settings(db);
            ASSERT_FALSE(settings);
            error = settings.error().message;
            // Only the start is fixed here, as the rest may depend on the path or the system. The
            // full text is kept in error, and every later answer has to match it exactly.
            EXPECT_THAT(error, StartsWith(c.error_start));

            // Write-behind requests are dropped silently; every answered one gets the same text.
            ASSERT_TRUE(db.try_send(storage::PersistFavorite { SCOPE, "t1", true }));
            ASSERT_TRUE(db.try_send(storage::StorePage { SCOPE, "p1", 0, page({ track("t1") }, 1) }));
            std::vector<util::Error> answers;
            answers.push_back(runtime.block_on(db.save_settings(SCOPE, {})).error());
            answers.push_back(runtime.block_on(db.load_playlists(SCOPE)).error());
            answers.push_back(runtime.block_on(db.store_playlists(SCOPE, {})).error());
            answers.push_back(runtime.block_on(db.load_cached_snapshot(SCOPE, "p1")).error());
            answers.push_back(load_page(db, "p1").error());
            for (const auto& answer : answers)
                EXPECT_EQ(answer.message, error);
        }
        ASSERT_TRUE(wait_for_storage_thread_exit());
        // Checked after the thread has ended, so nothing can follow. A single line means that the
        // opening error is logged once and the two dropped writes add none.
        EXPECT_THAT(log.lines(), ElementsAre("error Could not initialize Sorvane database: " + error));
    }
}

TEST(Database, StoppedWorkerAndUnansweredReplies)
{
    rt::Runtime runtime;
    {
        // No thread is started: the test holds the receiving end itself and dropping it plays the
        // part of a worker that has stopped.
        auto [sender, receiver] = storage::command_queue();
        { auto gone = std::move(receiver); }
        Database db(sender);
        auto refused = db.try_send(storage::PersistFavorite { SCOPE, "t1", true });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Database worker stopped");
        auto saved = runtime.block_on(db.save_settings(SCOPE, {}));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "Database worker stopped");
    }
    {
        // A queued request whose reply channel is dropped unanswered.
        auto [sender, receiver] = storage::command_queue();
        Database db(sender);
        auto task = db.load_settings(SCOPE);
        { auto gone = std::move(receiver); }
        // Awaited only after the receiver is gone. The caller gets the same text as for a refused
        // send, so code that handles a stopped worker needs just one case.
        auto loaded = runtime.block_on(std::move(task));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, "Database worker stopped");
    }
}

TEST(Database, EmptyObservationBatchSendsNothing)
{
    auto [sender, receiver] = storage::command_queue();
    {
        Database db(sender);
        // An empty batch counts as success without taking up a place in the queue.
        ASSERT_TRUE(db.queue_observe_playlist_memberships_batch(SCOPE, {}));
        // A marker: if it is the first command to come out, the empty batch queued nothing before
        // it.
        ASSERT_TRUE(db.try_send(storage::PersistFavorite { SCOPE, "t1", true }));
    }
    { auto closing = std::move(sender); }
    // By now both the handle and the test's own sender are gone. That closes the queue, so the
    // second receive can report the end instead of waiting for another command.
    auto first = receiver.receive();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<storage::PersistFavorite>(*first));
    EXPECT_FALSE(receiver.receive()) << "the queue is closed and empty";
}

TEST(Database, ThreadServesEveryCopyAndDrainsTheQueueAfterTheLastOne)
{
    test_support::TempDir dir;
    auto file = dir / "sorvane.sqlite3";
    {
        Database first = spawn(file);
        Database second = first;
        { auto dropped = std::move(first); }
        // An answer after the first handle has been dropped shows that the thread stays as long as
        // one copy is left.
        drain(second);
        // Nothing waits for these five writes, and the last handle goes away right after them.
        // They arrive only if the thread works off its queue before it ends.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(second.try_send(storage::PersistFavorite { SCOPE, fmt::format("t{}", i), true }));
    }
    ASSERT_TRUE(wait_for_storage_thread_exit());
    // None of t0 to t4 was stored as a track before, so the count of 5 also shows that a favorite
    // for an unknown track creates its row.
    EXPECT_EQ(RawDb(file).integer("SELECT COUNT(*) FROM tracks WHERE is_favorite = 1"), 5);
}
