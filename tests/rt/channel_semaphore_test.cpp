#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Channel, CapacityBoundsTrySendAndTryReceiveNeverWaits)
{
    rt::Runtime runtime;
    rt::Channel<int> channel(runtime.executor(), 2);
    EXPECT_TRUE(channel.try_send(1));
    EXPECT_TRUE(channel.try_send(2));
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
    auto producer = runtime.spawn([](rt::Channel<int>& ch, std::atomic<int>& count) -> rt::Task<void> {
        for (int i = 0; i < 3; ++i) {
            int value = i;
            if (co_await ch.send(std::move(value)))
                ++count;
        }
    }(channel, sent));
    ASSERT_TRUE(rt_test::eventually([&] { return sent == 2; }));
    EXPECT_FALSE(producer.wait_for(20ms)); // the third send waits for space
    EXPECT_EQ(channel.try_receive(), 0);
    ASSERT_TRUE(producer.wait_for(5s));
    EXPECT_EQ(sent, 3);

    std::vector<int> received;
    auto consumer = runtime.spawn([](rt::Channel<int>& ch, std::vector<int>& out) -> rt::Task<void> {
        while (auto value = co_await ch.receive())
            out.push_back(*value);
    }(channel, received));
    ASSERT_TRUE(rt_test::eventually([&] { return channel.size() == 0; }));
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
    std::atomic<int> result { -1 };
    auto sender = runtime.spawn([](rt::Channel<std::string>& ch, std::atomic<int>& out) -> rt::Task<void> {
        std::string value = "b";
        out = co_await ch.send(std::move(value)) ? 1 : 0;
    }(channel, result));
    EXPECT_FALSE(sender.wait_for(20ms));
    channel.close();
    ASSERT_TRUE(sender.wait_for(5s));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(channel.try_send("c"));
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
    receiver.abort();
    ASSERT_TRUE(receiver.wait_for(5s));
    EXPECT_TRUE(channel.try_send(5));
    EXPECT_FALSE(got);
    EXPECT_EQ(channel.try_receive(), 5);
}

// Tasks that take a permit, report it and hold it until told to go.
struct Holders {
    rt::Runtime& runtime;
    std::shared_ptr<rt::Semaphore> semaphore;
    rt::Channel<int> release { runtime.executor(), 16 };
    std::atomic<int> holding { 0 };
    std::atomic<int> most { 0 };
    std::atomic<int> done { 0 };

    rt::TaskHandle spawn()
    {
        return runtime.spawn([](Holders& h) -> rt::Task<void> {
            auto permit = co_await h.semaphore->acquire();
            if (!permit)
                co_return;
            int now = ++h.holding;
            int seen = h.most;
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
    for (int i = 0; i < 6; ++i)
        tasks.push_back(holders.spawn());
    ASSERT_TRUE(rt_test::eventually([&] { return holders.holding == 3; }));
    EXPECT_EQ(holders.semaphore->available(), 0u);
    EXPECT_FALSE(holders.semaphore->try_acquire());
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(holders.release.try_send(i));
    for (auto& task : tasks)
        ASSERT_TRUE(task.wait_for(5s));
    EXPECT_EQ(holders.done, 6);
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
    EXPECT_FALSE(aborted.wait_for(20ms));

    aborted.abort();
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
        rt::Permit moved = std::move(*first);
        EXPECT_FALSE(first->holds());
        EXPECT_TRUE(moved.holds());
        EXPECT_EQ(semaphore->available(), 1u);
        rt::Permit other = *semaphore->try_acquire();
        other = std::move(moved); // gives back the permit `other` held
        EXPECT_EQ(semaphore->available(), 1u);
    }
    EXPECT_EQ(semaphore->available(), 2u);
}

} // namespace
