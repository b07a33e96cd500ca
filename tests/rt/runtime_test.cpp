/*
 * Checks the task runtime as its callers see it: spawning, aborting, blocking jobs on a separate
 * pool, thread names and scheduling class, teardown with tasks still pending, and the one-shot
 * channel and clocks that tasks use. The test thread drives it with spawn and wait_for or with
 * block_on, and tasks report back through atomics, return values or one-shot channels. What tasks
 * reach by reference lives in the test body, so a test waits for the task or destroys the runtime
 * before that goes out of scope. A sleep of one hour means "never": a task that gets past one has
 * missed its cancellation.
 */
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/oneshot_async.h"
#include "rt/runtime.h"
#include "rt/thread_class.h"
#include "rt_test_util.h"

#include "util/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Runtime, AbortCancelsASleepingTaskAtItsNextSuspension)
{
    rt::Runtime runtime;
    // Atomic, since a worker thread writes the flags and the test thread reads them.
    struct Flags {
        std::atomic<bool> caught { false };
        std::atomic<bool> finished_sleep { false };
        std::atomic<bool> slept_again { false };
    } flags;
    // Coroutine lambdas take what they use as parameters: captures would die with the lambda.
    auto handle = runtime.spawn([](Flags& f) -> rt::Task<void> {
        try {
            co_await rt::sleep_for(1h);
            f.finished_sleep = true;
        } catch (const boost::system::system_error&) {
            // Code between the cancelled wait and the next suspension still runs...
            f.caught = true;
        }
        // ...but the next suspension fails at once.
        co_await rt::sleep_for(1h);
        // Reached only if catching the first cancellation made the task usable again, which must
        // not happen.
        f.slept_again = true;
    }(flags));
    EXPECT_FALSE(handle.is_finished());
    // The task may not have reached its first sleep yet. The test expects the same flags either
    // way.
    handle.abort();
    ASSERT_TRUE(handle.wait_for(5s));
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(flags.caught);
    EXPECT_FALSE(flags.finished_sleep);
    EXPECT_FALSE(flags.slept_again);
    handle.abort(); // a finished task ignores it
}

TEST(Runtime, DroppingTheHandleLeavesTheTaskRunning)
{
    rt::Runtime runtime;
    auto [tx, rx] = rt::oneshot<int>();
    auto [go_tx, go_rx] = rt::oneshot<int>();
    // The returned handle is dropped at the end of this statement while the task still needs a
    // value from go, so a reply can come only if the task lives on without it.
    runtime.spawn([](rt::OneshotReceiver<int> go, rt::OneshotSender<int> reply) -> rt::Task<void> {
        auto value = co_await rt::receive(std::move(go));
        // A dropped go sender would give -1 and so the reply -2, which cannot be mistaken for the
        // expected 21 * 2 = 42.
        reply.send(value.value_or(-1) * 2);
    }(std::move(go_rx), std::move(tx)));
    EXPECT_TRUE(go_tx.send(21));
    EXPECT_EQ(rx.blocking_receive(), 42);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndCarriesResultsAndExceptions)
{
    rt::Runtime runtime;
    auto [worker_id, pool_id] = runtime.block_on([]() -> rt::Task<std::pair<std::thread::id, std::thread::id>> {
        auto job = [] { return std::this_thread::get_id(); };
        // The job's id is taken on the pool. The id in the line below is read after the await, so
        // the comparison also shows that the coroutine does not carry on in the pool thread.
        auto id = co_await rt::spawn_blocking(job);
        co_return std::pair { std::this_thread::get_id(), id };
    }());
    EXPECT_NE(worker_id, pool_id);

    // The exception crosses two borders: from the pool thread into the awaiting coroutine, and
    // from there through block_on to the test thread.
    EXPECT_THROW(runtime.block_on([]() -> rt::Task<int> {
        auto job = []() -> int { throw std::runtime_error("boom"); };
        co_return co_await rt::spawn_blocking(job);
    }()),
        std::runtime_error);
}

// The workers and the blocking pool carry their own thread names (the seek trace and tools like top
// show them), all within Linux's 15 bytes.
TEST(Runtime, WorkersAndPoolThreadsAreNamed)
{
    const auto os_name = [] {
        // Fifteen characters and the closing zero; pthread_getname_np refuses a buffer shorter
        // than 16 bytes on Linux.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    };
    rt::Runtime runtime;
    // A capture is fine in this coroutine lambda: block_on returns only after the coroutine has
    // ended, and the lambda object lives until the end of the full statement.
    auto [worker, pool] = runtime.block_on([os_name]() -> rt::Task<std::pair<std::string, std::string>> {
        auto pool_name = co_await rt::spawn_blocking(os_name);
        co_return std::pair { os_name(), pool_name };
    }());
    EXPECT_TRUE(worker == "sv-rt-0" || worker == "sv-rt-1") << worker;
    // The prefix has 8 characters, so a size of 9 leaves exactly one for the thread's number.
    EXPECT_TRUE(pool.starts_with("sv-pool-") && pool.size() == 9) << pool;

    // Jobs posted straight to the pool run there too.
    std::promise<std::string> posted;
    // The job refers to locals of the test, which holds because get() below blocks until the job
    // has set its value.
    boost::asio::post(runtime.blocking_executor(), [&] { posted.set_value(os_name()); });
    EXPECT_TRUE(posted.get_future().get().starts_with("sv-pool-"));
}

// Workers and pool threads are background threads (the batch class); the thread that made the
// runtime keeps its own class, and so does a thread it starts afterwards.
TEST(Runtime, WorkersAndPoolThreadsRunInTheBatchClass)
{
    // A precondition: if the test thread were already in the batch class, the checks at the end
    // could not show that it kept its own.
    ASSERT_FALSE(rt::in_batch_class());
    rt::Runtime runtime;
    auto [worker, pool] = runtime.block_on([]() -> rt::Task<std::pair<bool, bool>> {
        auto pool_batch = co_await rt::spawn_blocking([] { return rt::in_batch_class(); });
        co_return std::pair { rt::in_batch_class(), pool_batch };
    }());
    EXPECT_TRUE(worker);
    EXPECT_TRUE(pool);
    std::promise<bool> posted;
    boost::asio::post(runtime.blocking_executor(), [&] { posted.set_value(rt::in_batch_class()); });
    EXPECT_TRUE(posted.get_future().get());

    EXPECT_FALSE(rt::in_batch_class());
    // Starts as true, so that only a real answer from the new thread can make the check pass.
    bool other = true;
    std::thread([&] { other = rt::in_batch_class(); }).join();
    EXPECT_FALSE(other);
}

// An abort that lands while the task waits for a blocking job: the job runs to its end, the task
// stops at its next suspension, and nothing outlives its owner (the job's result is dropped). Raced
// many times, because the abort may come just before, during or after the job.
TEST(Runtime, AbortWhileWaitingForABlockingJobEndsTheTaskAfterTheJob)
{
    rt::Runtime runtime;
    for (int round = 0; round < 300; ++round) {
        std::atomic<bool> ran_on { false };
        std::atomic<bool> resumed_past { false };
        auto handle = runtime.spawn([](std::atomic<bool>& ran, std::atomic<bool>& past) -> rt::Task<void> {
            // The job writes to an atomic that belongs to this round. The task must therefore not
            // count as finished while the job still runs, or the write would hit a variable that
            // is already gone.
            auto job = [&ran] {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                ran = true;
                return std::vector<int>(16, 1);
            };
            auto result = co_await rt::spawn_blocking(std::move(job));
            // The suspension at which an abort during the job takes effect. Without it the task
            // could run to its end and set past.
            co_await rt::sleep_for(1h);
            past = !result.empty();
        }(ran_on, resumed_past));
        // Rounds 0, 3, 6 abort at once, rounds 1, 4, 7 after about 30 µs, when the 50 µs job may
        // be under way, and rounds 2, 5, 8 after about 200 µs, when it has probably ended. The
        // start of the job is not synchronised, so these are likely positions and not certain
        // ones.
        if (round % 3 == 1)
            std::this_thread::sleep_for(std::chrono::microseconds(30));
        else if (round % 3 == 2)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        handle.abort();
        ASSERT_TRUE(handle.wait_for(5s)) << "round " << round;
        EXPECT_FALSE(resumed_past);
    }
}

TEST(Runtime, DestructionCancelsPendingTasksAndReleasesWhatTheyHold)
{
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> woke { false };
    {
        rt::Runtime runtime;
        // The only strong reference moves into the coroutine frame, so the weak pointer expires
        // exactly when that frame is destroyed.
        auto handle = runtime.spawn([](std::shared_ptr<int> keep, std::atomic<bool>& flag) -> rt::Task<void> {
            co_await rt::sleep_for(1h);
            flag = *keep == 7;
        }(std::move(held), woke));
        ASSERT_FALSE(handle.is_finished());
    }
    // Holds right after the runtime's scope, so the destructor must have destroyed the suspended
    // frame itself and not left that for later.
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(woke);
}

// Handles outlive their runtime: engine threads abort their downloads late, after the application
// has dropped the runtime. Run under the asan preset too.
TEST(Runtime, AbortAfterTheRuntimeIsGoneIsANoOp)
{
    // Declared outside the runtime's scope and filled inside it, so the handles are still there
    // when the runtime is gone.
    std::optional<rt::TaskHandle> sleeping;
    std::optional<rt::TaskHandle> done;
    {
        rt::Runtime runtime;
        sleeping = runtime.spawn([]() -> rt::Task<void> { co_await rt::sleep_for(1h); }());
        done = runtime.spawn([]() -> rt::Task<void> { co_return; }());
        ASSERT_TRUE(done->wait_for(5s));
    }
    EXPECT_TRUE(sleeping->is_finished());
    sleeping->abort();
    done->abort();
    // With a timeout of zero this is true only if the task already counts as finished; a task cut
    // off by the destructor must not leave its waiters hanging.
    EXPECT_TRUE(sleeping->wait_for(0s));
    sleeping.reset(); // the last owner of the task's state, after the runtime
    done.reset();
}

TEST(Runtime, AbortRacingTheRuntimesDestructionIsSafe)
{
    for (int round = 0; round < 20; ++round) {
        // An optional lets the runtime be destroyed at a chosen point while the handle and the
        // aborting thread carry on.
        std::optional<rt::Runtime> runtime(std::in_place);
        auto handle = runtime->spawn([]() -> rt::Task<void> {
            for (;;) {
                try {
                    co_await rt::sleep_for(1h);
                } catch (const boost::system::system_error&) {
                    // The only way out of the loop, so the task ends by a cancellation or by the
                    // destruction of its frame.
                    co_return;
                }
            }
        }());
        std::atomic<bool> stop { false };
        std::thread aborter([&] {
            while (!stop)
                handle.abort();
        });
        // Runs while the other thread keeps calling abort, so the calls can fall before, during
        // and after the teardown. Setting stop any earlier would take the late ones away.
        runtime.reset();
        stop = true;
        aborter.join();
        EXPECT_TRUE(handle.is_finished());
    }
}

// Lines logged on "sorvane_talv::rt" while it lives, as "<level> <message>".
class RtLogCapture {
public:
    RtLogCapture()
        : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64))
        , m_logger(util::log::get("sorvane_talv::rt"))
    {
        // Reduces each line to level and message, so that tests can compare text without a
        // timestamp.
        m_sink->set_pattern("%l %v");
        // The logger is shared and its sink list has no lock of its own. An instance should be
        // created before the runtime whose threads log to it, and so destroyed after it.
        m_logger->sinks().push_back(m_sink);
    }
    ~RtLogCapture()
    {
        // The logger outlives this object, so the sink is taken out again by pointer; otherwise it
        // would go on collecting lines from later tests.
        auto& sinks = m_logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    // Copies would share one sink, and the first to be destroyed would detach it for the others.
    RtLogCapture(const RtLogCapture&) = delete;
    RtLogCapture& operator=(const RtLogCapture&) = delete;
    std::vector<std::string> lines() const { return m_sink->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::shared_ptr<spdlog::logger> m_logger;
};

TEST(Runtime, ACancelledTaskEndsQuietlyAndAFailedOneIsLogged)
{
    using namespace boost::asio::experimental::awaitable_operators;
    // Comes before the runtime, so it is destroyed after it, when no worker can be logging any
    // more.
    RtLogCapture log;
    rt::Runtime runtime;
    // Both branches of `||` fail with operation_aborted on an abort: Asio wraps them in
    // multiple_exceptions.
    auto raced = runtime.spawn([]() -> rt::Task<void> { co_await (rt::sleep_for(1h) || rt::sleep_for(1h)); }());
    auto plain = runtime.spawn([]() -> rt::Task<void> { co_await rt::sleep_for(1h); }());
    raced.abort();
    plain.abort();
    ASSERT_TRUE(raced.wait_for(5s));
    ASSERT_TRUE(plain.wait_for(5s));
    // gtest evaluates the streamed part only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();

    auto failing = runtime.spawn([]() -> rt::Task<void> {
        // Makes the task suspend once, so that the exception is thrown after a resumption and not
        // during its first run.
        co_await rt::sleep_for(0s);
        throw std::runtime_error("broken pipe of our own");
    }());
    ASSERT_TRUE(failing.wait_for(5s));
    // Read without polling, so the runtime has to log the failure before it reports the task as
    // finished.
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error task failed: broken pipe of our own"), std::string::npos) << lines[0];
}

TEST(Oneshot, PlainThreadRepliesToATask)
{
    rt::Runtime runtime;
    auto [tx, rx] = rt::oneshot<std::string>();
    std::jthread thread([tx = std::move(tx)]() mutable {
        // The delay makes it likely that the task is already waiting when the reply comes from
        // outside the runtime.
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(tx.send("done"));
    });
    auto value = runtime.block_on(rt::receive(std::move(rx)));
    EXPECT_EQ(value, "done");
}

TEST(Oneshot, DroppedSenderGivesNothingToTasksAndThreads)
{
    rt::Runtime runtime;
    {
        auto [tx, rx] = rt::oneshot<int>();
        // Moving the sender into a local destroys it on the other thread, unsent. That must wake
        // the receiver with nullopt instead of leaving it waiting.
        std::jthread thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        EXPECT_EQ(runtime.block_on(rt::receive(std::move(rx))), std::nullopt);
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        std::jthread thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        EXPECT_EQ(rx.blocking_receive(), std::nullopt);
    }
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGoneOrItsWaitWasAborted)
{
    {
        // `rx` itself lives to the end of the block, so the receiver is dropped early by moving it
        // into a local that dies at once.
        auto [tx, rx] = rt::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.is_receiver_alive());
        EXPECT_FALSE(tx.send(1));
    }
    rt::Runtime runtime;
    auto [tx, rx] = rt::oneshot<int>();
    std::atomic<bool> got { false };
    // The coroutine owns the receiver as a parameter, so once the task has ended nobody can take a
    // value and the later send has to report false.
    auto handle = runtime.spawn([](rt::OneshotReceiver<int> r, std::atomic<bool>& flag) -> rt::Task<void> {
        auto value = co_await rt::receive(std::move(r));
        flag = value.has_value();
    }(std::move(rx), got));
    handle.abort();
    ASSERT_TRUE(handle.wait_for(5s));
    EXPECT_FALSE(got);
    EXPECT_FALSE(tx.send(5));
}

TEST(Oneshot, TryReceiveNeverWaits)
{
    auto [tx, rx] = rt::oneshot<int>();
    EXPECT_FALSE(rx.is_ready());
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(tx.send(3));
    EXPECT_FALSE(tx.send(4)); // once only
    EXPECT_TRUE(rx.is_ready());
    // The refused second send must not have replaced the stored value.
    EXPECT_EQ(rx.try_receive(), 3);
}

TEST(Clock, ManualClockAdvancesAndRecordsEverySleep)
{
    rt::Runtime runtime;
    auto clock = std::make_shared<rt::ManualClock>();
    auto start = clock->now();
    // No real time needs to pass here: the manual clock moves its own time forward by each sleep
    // it is asked for.
    runtime.block_on([](std::shared_ptr<rt::ManualClock> c) -> rt::Task<void> {
        co_await c->sleep(250ms);
        co_await c->sleep(0ms);
        co_await c->sleep(2s);
    }(clock));
    clock->advance(1s);
    // Sleeps and the explicit advance both count: 250 ms + 0 + 2000 ms + 1000 ms = 3250 ms. Only
    // the three sleeps appear in the recorded list, the one of zero length included.
    EXPECT_EQ(clock->now() - start, 250ms + 2s + 1s);
    std::vector<std::chrono::steady_clock::duration> expected { 250ms, 0ms, 2s };
    EXPECT_EQ(clock->sleeps(), expected);
}

TEST(Clock, SystemClockSleepsOnTheRuntimeTimer)
{
    rt::Runtime runtime;
    auto clock = rt::system_clock();
    auto before = clock->now();
    runtime.block_on(clock->sleep(20ms));
    // A lower bound only, because scheduling can make the sleep longer but never shorter.
    EXPECT_GE(clock->now() - before, 20ms);
}

} // namespace
