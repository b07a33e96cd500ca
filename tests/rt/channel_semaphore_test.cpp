/*
 * Exercises the bounded channel and the counting semaphore from two sides: direct calls on the
 * test thread, and coroutines on an rt::Runtime that suspend in send, receive or acquire. A
 * typical test parks a task, confirms that with a short wait_for that must fail or by polling
 * through rt_test::eventually, then changes the shared object from the test thread and checks who
 * was woken. Holders and Queue keep the state that their tasks reach by reference, so they have to
 * stay in place until those tasks have ended. BusyWorkers blocks the worker threads to freeze the
 * moment between a wake-up and the woken task running.
 */
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Channel, CapacityBoundsTrySendAndTryReceiveNeverWaits)
{
    rt::Runtime runtime;
    rt::Channel<int> channel(runtime.executor(), 2);
    EXPECT_TRUE(channel.try_send(1));
    EXPECT_TRUE(channel.try_send(2));
    // Capacity 2 is used up by 1 and 2, so 3 is refused rather than queued. The receives below
    // give 1, 2 and then nullopt, which shows that the refusal neither displaced a value nor left
    // one behind.
    EXPECT_FALSE(channel.try_send(3));
    EXPECT_EQ(channel.try_receive(), 1);
    EXPECT_EQ(channel.try_receive(), 2);
    EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(Channel, SendWaitsForSpaceAndReceiveWaitsForValues)
{
    rt::Runtime runtime;
    rt::Channel<int> channel(runtime.executor(), 2);
    std::atomic<int> sent { 0 };
    // The channel and the counter come in as parameters because the coroutine frame keeps those,
    // while the lambda object itself is gone at the end of this statement.
    auto producer = runtime.spawn([](rt::Channel<int>& ch, std::atomic<int>& count) -> rt::Task<void> {
        for (int i = 0; i < 3; ++i) {
            int value = i;
            if (co_await ch.send(std::move(value)))
                ++count;
        }
    }(channel, sent));
    // The counter is polled because the task cannot finish yet: 0 and 1 fit into the two slots,
    // and the send of 2 stays suspended.
    ASSERT_TRUE(rt_test::eventually([&] { return sent == 2; }));
    EXPECT_FALSE(producer.wait_for(20ms)); // the third send waits for space
    // Taking 0 frees one slot, which completes the suspended send of 2. The producer then ends
    // with sent at 3, and the channel holds 1 and 2 for the consumer.
    EXPECT_EQ(channel.try_receive(), 0);
    ASSERT_TRUE(producer.wait_for(5s));
    EXPECT_EQ(sent, 3);

    std::vector<int> received;
    auto consumer = runtime.spawn([](rt::Channel<int>& ch, std::vector<int>& out) -> rt::Task<void> {
        // An empty optional ends the loop, and receive gives one only once the channel is closed
        // and its buffer is used up.
        while (auto value = co_await ch.receive())
            out.push_back(*value);
    }(channel, received));
    // Size 0 proves that the consumer took 1 and 2, not that it has already pushed them into the
    // vector. That is why received is read only after the consumer has finished.
    ASSERT_TRUE(rt_test::eventually([&] { return channel.size() == 0; }));
    // Accepted just before the close, so 9 must still reach the consumer as its last value.
    EXPECT_TRUE(channel.try_send(9));
    channel.close();
    ASSERT_TRUE(consumer.wait_for(5s));
    EXPECT_EQ(received, (std::vector<int> { 1, 2, 9 }));
}

TEST(Channel, CloseKeepsBufferedValuesAndReleasesWaitingSenders)
{
    rt::Runtime runtime;
    rt::Channel<std::string> channel(runtime.executor(), 1);
    EXPECT_TRUE(channel.try_send("a"));
    // The start value of -1 tells a send that never returned from one that returned false, which
    // stores 0.
    std::atomic<int> result { -1 };
    auto sender = runtime.spawn([](rt::Channel<std::string>& ch, std::atomic<int>& out) -> rt::Task<void> {
        std::string value = "b";
        out = co_await ch.send(std::move(value)) ? 1 : 0;
    }(channel, result));
    // The single slot is taken by "a", so the sender is still suspended when it is checked. Only
    // the close can release it, as nobody receives before that.
    EXPECT_FALSE(sender.wait_for(20ms));
    channel.close();
    ASSERT_TRUE(sender.wait_for(5s));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(channel.try_send("c"));
    // The buffered "a" outlives the close, and the next receive is empty, so the refused "b" and
    // "c" never got in.
    EXPECT_EQ(runtime.block_on(channel.receive()), "a");
    EXPECT_EQ(runtime.block_on(channel.receive()), std::nullopt);
}

TEST(Channel, AbortedReceiverTakesNothing)
{
    rt::Runtime runtime;
    rt::Channel<int> channel(runtime.executor(), 4);
    std::atomic<bool> got { false };
    auto receiver = runtime.spawn([](rt::Channel<int>& ch, std::atomic<bool>& flag) -> rt::Task<void> {
        auto value = co_await ch.receive();
        flag = value.has_value();
    }(channel, got));
    // Nothing waits for the receiver to reach its receive first, so the abort may land before or
    // during that wait. The outcome has to be the same.
    receiver.abort();
    ASSERT_TRUE(receiver.wait_for(5s));
    // Sent only after the receiver has ended. If its wait were still registered with the channel,
    // 5 could be handed to a dead task and the last try_receive would find nothing.
    EXPECT_TRUE(channel.try_send(5));
    EXPECT_FALSE(got);
    EXPECT_EQ(channel.try_receive(), 5);
}

// Tasks that take a permit, report it and hold it until told to go.
struct Holders {
    rt::Runtime& runtime;
    std::shared_ptr<rt::Semaphore> semaphore;
    // Built from the runtime member, which therefore has to stay declared above it. Each value
    // sent here lets one holder go, and the 16 slots leave room to send all of a test's values at
    // once without waiting.
    rt::Channel<int> release { runtime.executor(), 16 };
    std::atomic<int> holding { 0 };
    // Highest value that holding has reached; it only ever grows.
    std::atomic<int> most { 0 };
    std::atomic<int> done { 0 };

    rt::TaskHandle spawn()
    {
        return runtime.spawn([](Holders& h) -> rt::Task<void> {
            // The permit is a local of the coroutine and goes back when the coroutine ends, after
            // holding has been lowered. In the opposite order a new holder could be counted beside
            // the old one and push most above the real limit.
            auto permit = co_await h.semaphore->acquire();
            if (!permit)
                co_return;
            int now = ++h.holding;
            int seen = h.most;
            // Raises most without a lock. A failed exchange reloads seen, so with now at 3 and
            // seen at 1, another task storing 2 makes the first try fail, and the second compares
            // against 2 and stores 3. The loop also ends when someone else has stored 3 or more.
            while (now > seen && !h.most.compare_exchange_weak(seen, now)) { }
            co_await h.release.receive();
            --h.holding;
            ++h.done;
        }(*this));
    }
};

TEST(Semaphore, AtMostItsPermitsAreHeldAtOnce)
{
    rt::Runtime runtime;
    Holders holders { runtime, rt::Semaphore::create(runtime.executor(), 3) };
    std::vector<rt::TaskHandle> tasks;
    // Twice as many tasks as permits: three get through and three have to wait.
    for (int i = 0; i < 6; ++i)
        tasks.push_back(holders.spawn());
    ASSERT_TRUE(rt_test::eventually([&] { return holders.holding == 3; }));
    EXPECT_EQ(holders.semaphore->available(), 0u);
    EXPECT_FALSE(holders.semaphore->try_acquire());
    // All six values go in at once although only three tasks are holding. The other three stay
    // buffered until the later holders ask for them.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(holders.release.try_send(i));
    for (auto& task : tasks)
        ASSERT_TRUE(task.wait_for(5s));
    EXPECT_EQ(holders.done, 6);
    // Exactly 3 checks both directions: a fourth holder at the same time would raise it, and a
    // lower figure would mean that the permits were never all in use.
    EXPECT_EQ(holders.most, 3);
    EXPECT_EQ(holders.semaphore->available(), 3u);
}

TEST(Semaphore, AbortedWaiterTakesNoPermitAndTheNextWaiterGetsIt)
{
    rt::Runtime runtime;
    auto semaphore = rt::Semaphore::create(runtime.executor(), 1);
    auto held = semaphore->try_acquire();
    ASSERT_TRUE(held);

    std::atomic<bool> aborted_got { false };
    auto aborted = runtime.spawn([](std::shared_ptr<rt::Semaphore> s, std::atomic<bool>& flag) -> rt::Task<void> {
        auto permit = co_await s->acquire();
        flag = true;
        co_await rt::sleep_for(1h); // would keep the permit
    }(semaphore, aborted_got));
    Holders next { runtime, semaphore };
    auto waiter = next.spawn();
    // Gives the tasks time to reach acquire. Neither can get further while the test holds the only
    // permit.
    EXPECT_FALSE(aborted.wait_for(20ms));

    aborted.abort();
    // The abort has to be complete before the permit is released; otherwise the release could
    // still meet a waiter that is being cancelled.
    ASSERT_TRUE(aborted.wait_for(5s));
    EXPECT_FALSE(aborted_got);
    held->release();
    ASSERT_TRUE(rt_test::eventually([&] { return next.holding == 1; }));
    EXPECT_EQ(semaphore->available(), 0u);
    EXPECT_TRUE(next.release.try_send(0));
    ASSERT_TRUE(waiter.wait_for(5s));
    EXPECT_EQ(semaphore->available(), 1u);
}

TEST(Semaphore, ClosedSemaphoreFailsWaitersAndLaterAcquires)
{
    rt::Runtime runtime;
    auto semaphore = rt::Semaphore::create(runtime.executor(), 1);
    auto held = semaphore->try_acquire();
    std::string waiter_error;
    auto waiter = runtime.spawn([](std::shared_ptr<rt::Semaphore> s, std::string& out) -> rt::Task<void> {
        auto permit = co_await s->acquire();
        out = permit ? "acquired" : permit.error().message;
    }(semaphore, waiter_error));
    EXPECT_FALSE(waiter.wait_for(20ms));
    // The test still holds the permit, so the waiter can only be ended by the close and not by a
    // grant.
    semaphore->close();
    ASSERT_TRUE(waiter.wait_for(5s));
    EXPECT_EQ(waiter_error, "semaphore closed");

    auto later = runtime.block_on(semaphore->acquire());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "semaphore closed");
}

TEST(Semaphore, PermitsReturnOnDestructionAndMove)
{
    rt::Runtime runtime;
    auto semaphore = rt::Semaphore::create(runtime.executor(), 2);
    {
        auto first = runtime.block_on(semaphore->acquire());
        ASSERT_TRUE(first);
        // Moves the permit out of the result: first still contains a Permit object, but one that
        // holds nothing.
        rt::Permit moved = std::move(*first);
        EXPECT_FALSE(first->holds());
        EXPECT_TRUE(moved.holds());
        EXPECT_EQ(semaphore->available(), 1u);
        // Takes the last free permit, so available() goes from 1 to 0 here and back to 1 with the
        // assignment below.
        rt::Permit other = *semaphore->try_acquire();
        other = std::move(moved); // gives back the permit `other` held
        EXPECT_EQ(semaphore->available(), 1u);
    }
    // Of the Permit objects destroyed with the block only `other` still held something. If a
    // moved-from one gave back a permit too, the count would pass 2.
    EXPECT_EQ(semaphore->available(), 2u);
}

} // namespace

// Tasks that record the order in which they got the permit and leave it with the test.
struct Queue {
    rt::Runtime& runtime;
    std::shared_ptr<rt::Semaphore> semaphore;
    // Guards order and permits, which the tasks write from worker threads.
    std::mutex mutex {};
    std::vector<int> order {};
    // Parking the permits here keeps them taken after their coroutine has ended, so the next
    // waiter moves up only when the test calls release_held.
    std::vector<rt::Permit> permits {};

    std::size_t served()
    {
        std::lock_guard lock(mutex);
        return order.size();
    }
    void release_held()
    {
        std::lock_guard lock(mutex);
        // The vector is never emptied, so a later call releases old permits again, and that must
        // give nothing back. In the fourth step of the arrival-order test it holds three permits,
        // of which only the last is still live.
        for (auto& permit : permits)
            permit.release();
    }

    rt::TaskHandle spawn(int index)
    {
        return runtime.spawn([](Queue& q, int i) -> rt::Task<void> {
            auto permit = co_await q.semaphore->acquire();
            if (!permit)
                co_return;
            // Taken after the last suspension. A lock held across a co_await could be unlocked on
            // a different thread from the one that locked it.
            std::lock_guard lock(q.mutex);
            q.order.push_back(i);
            q.permits.push_back(std::move(*permit));
        }(*this, index));
    }
};

// Occupies both worker threads, so that nothing woken can run until `go`.
struct BusyWorkers {
    std::mutex mutex {};
    std::condition_variable changed {};
    int running = 0;
    bool go = false;
    std::vector<rt::TaskHandle> tasks {};

    // Returns only when both tasks are on a thread and blocked. This depends on the runtime having
    // two workers: with one, the second task could never start and the constructor would wait for
    // ever.
    explicit BusyWorkers(rt::Runtime& runtime)
    {
        for (int i = 0; i < 2; ++i)
            tasks.push_back(runtime.spawn([](BusyWorkers& b) -> rt::Task<void> {
                std::unique_lock lock(b.mutex);
                ++b.running;
                b.changed.notify_all();
                // A condition variable blocks the whole thread, which is the point here; a
                // co_await would hand the worker back to other tasks.
                b.changed.wait(lock, [&] { return b.go; });
                co_return;
            }(*this)));
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running == 2; });
    }
    // Sets go, then waits for the tasks, because they use the mutex and condition variable of this
    // object until they end.
    ~BusyWorkers()
    {
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        changed.notify_all();
        for (auto& task : tasks)
            task.wait_for(std::chrono::seconds(5));
    }
};

TEST(Semaphore, WaitersAreServedInArrivalOrderAndLateArrivalsQueueBehind)
{
    rt::Runtime runtime;
    Queue queue { runtime, rt::Semaphore::create(runtime.executor(), 1) };
    auto held = queue.semaphore->try_acquire();
    ASSERT_TRUE(held);
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < 10; ++i) {
        tasks.push_back(queue.spawn(i));
        // Each task must be seen in the queue before the next is spawned; otherwise two workers
        // could enqueue them in either order and the index would not stand for arrival.
        ASSERT_TRUE(rt_test::eventually([&] { return queue.semaphore->waiting() == std::size_t(i + 1); }));
    }

    // Fifteen steps serve the ten first waiters and the five late ones, one permit handover per
    // step.
    for (int step = 0; step < 15; ++step) {
        {
            // A permit given back belongs to the oldest waiter at once, even before it runs: nobody
            // who did not queue can take it meanwhile.
            BusyWorkers busy(runtime);
            if (step == 0)
                held->release();
            else
                queue.release_held();
            EXPECT_FALSE(queue.semaphore->try_acquire()) << "step " << step;
            EXPECT_EQ(queue.semaphore->available(), 0u);
        }
        ASSERT_TRUE(rt_test::eventually([&] { return queue.served() == std::size_t(step + 1); }));
        if (step < 5) { // a late arrival while the queue is still long
            // Stable while it is read, because the permit just granted is parked in the queue's
            // vector and nobody else can be served. At step 0 the ten waiters have become nine,
            // and the late arrival makes it ten again.
            std::size_t queued = queue.semaphore->waiting();
            tasks.push_back(queue.spawn(10 + step));
            ASSERT_TRUE(rt_test::eventually([&] { return queue.semaphore->waiting() == queued + 1; }));
        }
    }
    for (auto& task : tasks)
        ASSERT_TRUE(task.wait_for(5s));
    // Late arrivals are numbered from 10, so strict arrival order comes out as 0 to 14 without a
    // gap.
    std::vector<int> expected(15);
    for (int i = 0; i < 15; ++i)
        expected[i] = i;
    EXPECT_EQ(queue.order, expected);
    // Gives back the permit of the last task served, which nobody is waiting for any more, so it
    // becomes available.
    queue.release_held();
    EXPECT_EQ(queue.semaphore->available(), 1u);
    EXPECT_EQ(queue.semaphore->waiting(), 0u);
}

TEST(Semaphore, AnAbortedWaiterLeavesTheQueueAndTheNextInLineIsServed)
{
    rt::Runtime runtime;
    Queue queue { runtime, rt::Semaphore::create(runtime.executor(), 1) };
    auto held = queue.semaphore->try_acquire();
    auto first = queue.spawn(0);
    ASSERT_TRUE(rt_test::eventually([&] { return queue.semaphore->waiting() == 1; }));
    auto second = queue.spawn(1);
    ASSERT_TRUE(rt_test::eventually([&] { return queue.semaphore->waiting() == 2; }));
    first.abort();
    ASSERT_TRUE(first.wait_for(5s));
    // The aborted task must be out of the queue before the release, or the permit would be
    // assigned to it and the second task would not be served.
    EXPECT_EQ(queue.semaphore->waiting(), 1u);
    held->release();
    ASSERT_TRUE(second.wait_for(5s));
    EXPECT_EQ(queue.order, std::vector<int> { 1 });
    queue.release_held();
    EXPECT_EQ(queue.semaphore->available(), 1u);
}
