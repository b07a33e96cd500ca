/*
 * Checks when a window loop may sleep, wake and draw. RepaintSignal keeps the earliest requested
 * deadline and calls its wake callback when the loop has to hear of a new one. FrameScheduler
 * reads that signal and answers how long to wait (nullopt means no time limit) and whether to draw
 * now. The order of calls matters: begin_frame drops the pending requests, woken lets the next
 * wake-up through, and first_frame_drawn ends the startup state in which a frame is due without a
 * request.
 */
#include "tk/repaint.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tk::FrameClock;

TEST(RepaintSignal, EarliestDeadlineWinsAndAFrameServesThemAll)
{
    tk::RepaintSignal signal;
    const auto t0 = FrameClock::now();
    EXPECT_FALSE(signal.deadline());
    signal.request_at(t0 + 500ms);
    signal.request_at(t0 + 16ms);
    signal.request_at(t0 + 120ms);
    ASSERT_TRUE(signal.deadline());
    EXPECT_EQ(*signal.deadline(), t0 + 16ms);
    signal.begin_frame();
    EXPECT_FALSE(signal.deadline());
}

TEST(RepaintSignal, WakesTheLoopOnceUntilItHasSeenTheWakeUp)
{
    std::atomic<int> wakes { 0 };
    tk::RepaintSignal signal([&] { ++wakes; });
    const auto t0 = FrameClock::now();
    signal.request_at(t0 + 100ms);
    signal.request_at(t0 + 50ms); // earlier, but the first wake-up is still queued
    signal.request();
    EXPECT_EQ(wakes.load(), 1);
    signal.woken();
    signal.request_at(t0 + 10s); // later than the pending deadline: nothing to wake for
    EXPECT_EQ(wakes.load(), 1);
    // t0 was read before request() ran, so a time before t0 is earlier than a clock reading taken
    // there, and the loop must be woken again.
    signal.request_at(t0 - 1ms);
    EXPECT_EQ(wakes.load(), 2);
}

TEST(RepaintSignal, RequestsFromOtherThreadsWakeTheLoop)
{
    // Declared before the signal because the callback refers to it, and atomic because the
    // worker's request can run the callback on its own thread.
    std::atomic<int> wakes { 0 };
    tk::RepaintSignal signal([&] { ++wakes; });
    std::thread worker([&] { signal.request_after(5ms); });
    worker.join();
    EXPECT_EQ(wakes.load(), 1);
    ASSERT_TRUE(signal.deadline());
    signal.shutdown();
    // Clears the queued wake-up; the next request is also a second in the past, so only the
    // shutdown can keep the count at 1.
    signal.woken();
    signal.request_at(FrameClock::now() - 1s);
    EXPECT_EQ(wakes.load(), 1) << "a closed window is not woken";
}

TEST(FrameScheduler, DrawsFirstFrameThenSleepsUntilSomethingHappens)
{
    tk::RepaintSignal signal;
    tk::FrameScheduler scheduler(signal);
    const auto now = FrameClock::now();
    EXPECT_EQ(scheduler.wait_time(now), 0ms);
    EXPECT_TRUE(scheduler.should_draw(now, false));
    scheduler.first_frame_drawn();
    scheduler.frame_done(false);
    EXPECT_EQ(scheduler.wait_time(now), std::nullopt) << "an idle window waits for events";
    EXPECT_FALSE(scheduler.should_draw(now, false));
    EXPECT_TRUE(scheduler.should_draw(now, true));
}

TEST(FrameScheduler, AFrameThatHandledInputIsFollowedByOneMore)
{
    tk::RepaintSignal signal;
    tk::FrameScheduler scheduler(signal);
    scheduler.first_frame_drawn();
    const auto now = FrameClock::now();
    // The extra frame is owed without any deadline in the signal, and frame_done(false) settles
    // it.
    scheduler.frame_done(true);
    EXPECT_EQ(scheduler.wait_time(now), 0ms);
    EXPECT_TRUE(scheduler.should_draw(now, false));
    scheduler.frame_done(false);
    EXPECT_FALSE(scheduler.should_draw(now, false));
}

TEST(FrameScheduler, WaitsUntilTheDeadlineInWholeMillisecondsRoundedUp)
{
    tk::RepaintSignal signal;
    tk::FrameScheduler scheduler(signal);
    scheduler.first_frame_drawn();
    const auto now = FrameClock::now();
    struct Case {
        FrameClock::duration until;
        std::chrono::milliseconds wait;
    };
    // 1200us waits 2ms and 1ns waits 1ms: rounded down, the loop would wake before the deadline
    // with nothing to draw and, at a wait of 0, spin.
    for (const Case& c :
        { Case { 16ms, 16ms }, Case { 1200us, 2ms }, Case { 1ns, 1ms }, Case { 0ns, 0ms }, Case { -5ms, 0ms } }) {
        signal.begin_frame();
        signal.request_at(now + c.until);
        EXPECT_EQ(scheduler.wait_time(now), c.wait);
        EXPECT_EQ(scheduler.should_draw(now, false), c.wait == 0ms);
    }
    // The last case left a deadline 5ms in the past. The earliest wins, so without this call a
    // frame would already be due at now + 32ms.
    signal.begin_frame();
    signal.request_at(now + 33ms);
    EXPECT_FALSE(scheduler.should_draw(now + 32ms, false));
    EXPECT_TRUE(scheduler.should_draw(now + 33ms, false));
}

TEST(FrameScheduler, WakesForTheOverlaysWithoutDrawingAFrame)
{
    tk::RepaintSignal signal;
    tk::FrameScheduler scheduler(signal);
    scheduler.first_frame_drawn();
    const auto now = FrameClock::now();
    scheduler.set_overlay_deadline(now + 33ms);
    EXPECT_EQ(scheduler.wait_time(now), 33ms) << "the loop wakes for the overlays' next change";
    EXPECT_FALSE(scheduler.overlay_due(now + 32ms));
    EXPECT_TRUE(scheduler.overlay_due(now + 33ms));
    EXPECT_FALSE(scheduler.should_draw(now + 33ms, false)) << "only the overlays are due: no frame";

    signal.request_at(now + 10ms);
    EXPECT_EQ(scheduler.wait_time(now), 10ms) << "an earlier frame wins";
    EXPECT_TRUE(scheduler.should_draw(now + 33ms, false));

    // Drops the 10ms request; the overlay deadline is separate and is cleared by the next call.
    signal.begin_frame();
    scheduler.set_overlay_deadline(std::nullopt);
    EXPECT_EQ(scheduler.wait_time(now), std::nullopt) << "still overlays: the loop sleeps";
    EXPECT_FALSE(scheduler.overlay_due(now + 1h));
}

} // namespace
