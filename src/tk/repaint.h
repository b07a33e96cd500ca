#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tk {

using FrameClock = std::chrono::steady_clock;

// When the window must draw its next frame. Any thread may ask for a repaint, now or after a delay;
// the earliest pending deadline wins, and a frame satisfies every request made before it started
// (what still moves asks again from inside the frame). Asking wakes the frame loop through `wake`
// (an SDL event in the window; nothing in the headless harness), coalesced until the loop has seen
// the wake-up. Thread-safe except where a method says main thread.
class RepaintSignal {
public:
    explicit RepaintSignal(std::function<void()> wake = {});

    void request();
    void request_after(FrameClock::duration delay);
    void request_at(FrameClock::time_point when);

    // Main thread: the pending deadline, if any.
    std::optional<FrameClock::time_point> deadline() const;
    // Main thread: a frame starts now; every pending request is served by it.
    void begin_frame();
    // Main thread: the loop received the wake-up event, so the next request must push another.
    void woken();
    // Stops waking the loop (the window is gone); requests are still recorded.
    void shutdown();

private:
    static constexpr std::int64_t NONE = INT64_MAX;

    std::function<void()> m_wake;
    std::atomic<std::int64_t> m_wake_at_ns { NONE };
    std::atomic<bool> m_queued { false };
    std::atomic<bool> m_alive { true };
};

// The frame loop's decisions, apart from SDL so that they can be tested on a chosen clock.
class FrameScheduler {
public:
    explicit FrameScheduler(RepaintSignal& signal)
        : m_signal(signal)
    {
    }

    // How long the loop may sleep waiting for events: nullopt means until an event arrives, zero
    // means a frame is due now. Sleeps are whole milliseconds rounded up: a 0 ms wait would spin.
    std::optional<std::chrono::milliseconds> wait_time(FrameClock::time_point now) const;

    // Whether to draw now, after the loop drained its events (`had_events`: anything but the wake-up).
    bool should_draw(FrameClock::time_point now, bool had_events) const;

    // A frame was drawn. A frame that handled input is followed by one more, so that what the
    // input changed (a click reported on release, a focus request) is drawn before sleeping.
    void frame_done(bool handled_input) { m_follow_up = handled_input; }

    bool first_frame_pending() const { return m_first; }
    void first_frame_drawn() { m_first = false; }

    // When the overlays shown by the last frame change next (none while they stand still). The loop
    // wakes for it too, and repaints only them when no frame is due (see tk/overlay).
    void set_overlay_deadline(std::optional<FrameClock::time_point> at) { m_overlay_at = at; }
    bool overlay_due(FrameClock::time_point now) const { return m_overlay_at && *m_overlay_at <= now; }

private:
    RepaintSignal& m_signal;
    std::optional<FrameClock::time_point> m_overlay_at;
    bool m_follow_up = false;
    bool m_first = true;
};

} // namespace tk
