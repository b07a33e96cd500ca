#include "app/app.h"
#include "app/storage_thread.h"
#include "playback/controller_fixture.h"
#include "rt/oneshot.h"
#include "rt/oneshot_async.h"
#include "rt/runtime.h"
#include "storage/database.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>

namespace {

using app::storage_thread::StorageThread;
using controller_test::threads_named;

const storage::AccountScope SCOPE { "http://music.test", "user-1" };

storage::TrackPage page_of(std::size_t first, std::size_t count)
{
    storage::TrackPage page;
    for (std::size_t i = first; i < first + count; ++i) {
        jellyfin::model::RemoteTrack track;
        track.id = fmt::format("{:032x}", i + 1);
        track.name = fmt::format("Track {}", i);
        page.items.push_back(std::move(track));
    }
    page.total_record_count = first + count;
    return page;
}

std::size_t stored_rows(const std::filesystem::path& file, std::uint64_t limit)
{
    auto db = storage::Database::spawn(file);
    EXPECT_TRUE(db) << db.error().message;
    auto [tx, rx] = rt::oneshot<util::Result<storage::TrackPage>>();
    EXPECT_TRUE(db->try_send(storage::LoadPage { SCOPE, "view", 0, limit, std::move(tx) }));
    auto page = rx.blocking_receive();
    if (!page || !*page)
        return 0;
    return (*page)->items.size();
}

// The scheduling class of each of this process's threads with the given name, by thread id.
std::map<int, int> policies_of_threads_named(const std::string& name)
{
    std::map<int, int> policies;
    for (int tid : controller_test::thread_ids_named(name).value_or(std::vector<int> {}))
        policies[tid] = ::sched_getscheduler(tid);
    return policies;
}

// The database thread is a background thread: the frame thread that sends to it keeps its core.
TEST(StorageThread, RunsInTheBatchClass)
{
    test_support::TempDir dir;
    const auto before = policies_of_threads_named("sorvane-sqlite");
    auto started = StorageThread::start(dir.path() / "library.sqlite3");
    ASSERT_TRUE(started) << started.error().message;
    auto thread = std::move(started->thread);
    std::vector<int> started_policies;
    {
        // The last sender goes before the thread is joined.
        auto database = std::move(started->database);
        // The thread has its name once it has served a command.
        auto [tx, rx] = rt::oneshot<util::Result<storage::TrackPage>>();
        ASSERT_TRUE(database.try_send(storage::LoadPage { SCOPE, "view", 0, 10, std::move(tx) }));
        ASSERT_TRUE(rx.blocking_receive());
        for (auto [tid, policy] : policies_of_threads_named("sorvane-sqlite"))
            if (!before.contains(tid))
                started_policies.push_back(policy);
    }
    EXPECT_TRUE(thread->stop());
    EXPECT_EQ(started_policies, std::vector<int> { SCHED_BATCH });
    EXPECT_NE(::sched_getscheduler(0), SCHED_BATCH);
}

// Work still queued when the App goes is served first, and the thread has ended (so it can no longer
// log or touch the file) by the time the destructor returns, also while a task holds a handle.
TEST(StorageThread, DestroyingTheAppServesTheQueueAndJoinsTheThread)
{
    test_support::TempDir dir;
    const auto file = dir.path() / "library.sqlite3";
    constexpr std::size_t PAGES = 24, PAGE = 400;
    {
        auto app = std::make_unique<app::App>();
        // A sanitizer build on a loaded machine may need more than the usual limit for the queue.
        app->storage_stop_limit = std::chrono::minutes(5);
        app->start_runtime();
        auto started = StorageThread::start(file);
        ASSERT_TRUE(started) << started.error().message;
        app->database = std::make_shared<storage::Database>(std::move(started->database));
        app->storage_thread = std::move(started->thread);
        // The thread names itself once it runs.
        ASSERT_TRUE(controller_test::eventually([] { return threads_named("sorvane-sqlite") == 1; }));

        // A task that keeps its own handle until the runtime ends it.
        auto [tx, rx] = rt::oneshot<int>();
        app->runtime->spawn(
            [](std::shared_ptr<storage::Database> db, rt::OneshotReceiver<int> never) -> rt::Task<void> {
                (void)co_await rt::receive(std::move(never));
                (void)db;
            }(app->database, std::move(rx)));
        for (std::size_t p = 0; p < PAGES; ++p)
            ASSERT_TRUE(
                app->database->try_send(storage::StorePage { SCOPE, "view", p * PAGE, page_of(p * PAGE, PAGE) }));
        app.reset();
        EXPECT_EQ(threads_named("sorvane-sqlite"), 0) << "the destructor returned before the thread ended";
        (void)tx;
    }
    EXPECT_EQ(stored_rows(file, PAGES * PAGE), PAGES * PAGE) << "queued writes were dropped";
}

// A handle kept past the limit leaves the thread running rather than hanging; it ends with the
// handle.
TEST(StorageThread, StopGivesUpAfterItsLimitWhileAHandleIsLeft)
{
    test_support::TempDir dir;
    auto started = StorageThread::start(dir.path() / "library.sqlite3");
    ASSERT_TRUE(started) << started.error().message;
    auto handle = std::make_optional(std::move(started->database));
    EXPECT_FALSE(started->thread->stop(std::chrono::milliseconds(50)));
    EXPECT_TRUE(started->thread->stop(std::chrono::milliseconds(0))) << "a second stop returns at once";
    handle.reset();
    controller_test::eventually([] { return threads_named("sorvane-sqlite") == 0; });
    EXPECT_EQ(threads_named("sorvane-sqlite"), 0);
}

} // namespace
