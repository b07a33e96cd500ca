// The keyring reads of start-up, waited for until a deadline only.
#include "app/saved_sign_in.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace saved_sign_in = app::saved_sign_in;

saved_sign_in::Restored answer()
{
    return { std::optional(jellyfin::model::Session { "http://s", "ana", "u1", "t" }),
        util::fail("Could not read last Jellyfin server URL: Data is not UTF-8 encoded") };
}

TEST(SavedSignIn, AnAnswerBeforeTheDeadlinePassesThrough)
{
    auto restored = saved_sign_in::read_until(std::chrono::steady_clock::now() + 60s, answer);
    ASSERT_TRUE(restored.session);
    ASSERT_TRUE(restored.session->has_value());
    EXPECT_EQ((*restored.session)->username, "ana");
    ASSERT_FALSE(restored.server_url);
    EXPECT_EQ(
        restored.server_url.error().message, "Could not read last Jellyfin server URL: Data is not UTF-8 encoded");
}

// A keyring that does not answer: the wait ends at the deadline with the keyring's access failure,
// and the read, answering later, writes into nothing that is gone.
TEST(SavedSignIn, AReadStillRunningAtTheDeadlineIsAnAccessFailure)
{
    std::promise<void> release;
    auto finished = std::make_shared<std::promise<void>>();
    auto released = release.get_future().share();
    auto restored = saved_sign_in::read_until(std::chrono::steady_clock::now(), [released, finished] {
        released.wait();
        auto result = answer();
        finished->set_value();
        return result;
    });
    ASSERT_FALSE(restored.session);
    EXPECT_EQ(restored.session.error().message,
        "Could not read saved session: Couldn't access platform secure storage: no answer within 1 s");
    ASSERT_FALSE(restored.server_url);
    EXPECT_EQ(restored.server_url.error().message,
        "Could not read last Jellyfin server URL: Couldn't access platform secure storage: no answer within 1 s");
    release.set_value();
    finished->get_future().wait();
}

// A runner that holds every write until released, as a keyring that does not answer would.
struct HeldKeyring {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;

    saved_sign_in::KeyringWrites::Runner runner()
    {
        return [this](const saved_sign_in::KeyringWrites::Write& write) {
            released.wait();
            return write();
        };
    }
    saved_sign_in::KeyringWrites::Write write(int n, util::Result<void> result = {})
    {
        return [this, n, result] {
            std::lock_guard lock(mutex);
            order.push_back(n);
            threads.push_back(std::this_thread::get_id());
            return result;
        };
    }
};

// The frame queues and goes on; the writes run later, in order, on another thread, and only a
// failure reaches the frame, once.
TEST(KeyringWrites, WritesRunInOrderOffTheFrameAndOnlyFailuresReachIt)
{
    HeldKeyring keyring;
    int wakes = 0;
    std::mutex wake_mutex;
    saved_sign_in::KeyringWrites writes(
        [&] {
            std::lock_guard lock(wake_mutex);
            ++wakes;
        },
        keyring.runner());
    std::vector<std::string> failures;
    const auto record = [&](const std::string& text) { failures.push_back(text); };
    writes.submit(keyring.write(1), "one: no answer", record);
    writes.submit(keyring.write(2, util::fail("Could not clear saved session: locked")), "two: no answer", record);
    writes.submit(keyring.write(3), "three: no answer", record);
    EXPECT_FALSE(writes.idle()) << "submit does not wait for the keyring";
    writes.poll();
    EXPECT_TRUE(failures.empty());

    keyring.release.set_value();
    ASSERT_TRUE(writes.wait_idle(std::chrono::steady_clock::now() + 60s));
    writes.poll();
    writes.poll();
    EXPECT_EQ(failures, std::vector<std::string> { "Could not clear saved session: locked" });
    EXPECT_EQ(keyring.order, (std::vector<int> { 1, 2, 3 }));
    for (const auto& id : keyring.threads)
        EXPECT_NE(id, std::this_thread::get_id());
    std::lock_guard lock(wake_mutex);
    EXPECT_EQ(wakes, 3) << "each answer asks for a frame";
}

// A write still unanswered at the bound is reported with its time-out text, once; its late answer,
// a failure here, is only logged. The writer can be dropped while a write hangs.
TEST(KeyringWrites, AWriteUnansweredAtTheBoundIsReportedOnce)
{
    auto keyring = std::make_shared<HeldKeyring>();
    auto now = std::chrono::steady_clock::now();
    std::vector<std::string> failures;
    {
        saved_sign_in::KeyringWrites writes({}, keyring->runner(), [&] { return now; });
        writes.submit(keyring->write(1, util::fail("late failure")),
            "Could not clear saved session: " + saved_sign_in::no_answer_detail(saved_sign_in::WRITE_TIME_OUT),
            [&](const std::string& text) { failures.push_back(text); });
        now += saved_sign_in::WRITE_TIME_OUT - 1ms;
        writes.poll();
        EXPECT_TRUE(failures.empty());
        now += 1ms;
        writes.poll();
        writes.poll();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0],
            "Could not clear saved session: Couldn't access platform secure storage: no answer within 1 s");

        keyring->release.set_value();
        ASSERT_TRUE(writes.wait_idle(std::chrono::steady_clock::now() + 60s));
        writes.poll();
        EXPECT_EQ(failures.size(), 1u) << "the late answer is not reported again";
    }

    // Dropped while its write hangs: it waits for the bound only, and the write ends alone.
    auto hung = std::make_shared<HeldKeyring>();
    {
        saved_sign_in::KeyringWrites writes({}, hung->runner());
        writes.submit(hung->write(1), "no answer", [](const std::string&) {});
    }
    hung->release.set_value();
    for (int i = 0; i < 6000; ++i) {
        {
            std::lock_guard lock(hung->mutex);
            if (!hung->order.empty())
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(hung->mutex);
    EXPECT_EQ(hung->order, std::vector<int> { 1 });
}

} // namespace
