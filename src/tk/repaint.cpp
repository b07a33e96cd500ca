/*
 * Decides when the frame loop wakes and draws. Requests lower one atomic deadline and wake the
 * loop at most once until woken() is called; begin_frame clears the deadline, so a request made
 * during the frame counts for the next one. The scheduler combines that deadline with its own
 * main-thread flags.
 */
#include "tk/repaint.h"

namespace tk {
namespace {

    std::int64_t to_ns(FrameClock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }

} // namespace

RepaintSignal::RepaintSignal(std::function<void()> wake)
    : m_wake(std::move(wake))
{
}

void RepaintSignal::request() { request_at(FrameClock::now()); }

void RepaintSignal::request_after(FrameClock::duration delay) { request_at(FrameClock::now() + delay); }

void RepaintSignal::request_at(FrameClock::time_point when)
{
    const std::int64_t at = to_ns(when);
    std::int64_t current = m_wake_at_ns.load(std::memory_order_acquire);
    // A failed exchange reloads `current`, so the loop ends once `at` is stored or an earlier
    // deadline turns up. With 500 pending, 300 is stored and `current` stays 500, which passes the
    // check below.
    while (at < current && !m_wake_at_ns.compare_exchange_weak(current, at, std::memory_order_acq_rel)) { }
    if (at >= current)
        return; // an earlier deadline is already pending and has woken the loop
    // The exchange comes last, so the flag is not set when no wake-up is sent.
    if (m_wake && m_alive.load(std::memory_order_acquire) && !m_queued.exchange(true, std::memory_order_acq_rel))
        m_wake();
}

std::optional<FrameClock::time_point> RepaintSignal::deadline() const
{
    const std::int64_t at = m_wake_at_ns.load(std::memory_order_acquire);
    if (at == NONE)
        return std::nullopt;
    return FrameClock::time_point(std::chrono::duration_cast<FrameClock::duration>(std::chrono::nanoseconds(at)));
}

void RepaintSignal::begin_frame() { m_wake_at_ns.store(NONE, std::memory_order_release); }

void RepaintSignal::woken() { m_queued.store(false, std::memory_order_release); }

void RepaintSignal::shutdown() { m_alive.store(false, std::memory_order_release); }

std::optional<std::chrono::milliseconds> FrameScheduler::wait_time(FrameClock::time_point now) const
{
    if (m_first || m_follow_up)
        return std::chrono::milliseconds(0);
    auto deadline = m_signal.deadline();
    if (m_overlay_at && (!deadline || *m_overlay_at < *deadline))
        deadline = m_overlay_at;
    if (!deadline)
        return std::nullopt;
    if (*deadline <= now)
        return std::chrono::milliseconds(0);
    // Rounding down would turn the last 0.4 ms into a zero wait.
    return std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
}

bool FrameScheduler::should_draw(FrameClock::time_point now, bool had_events) const
{
    if (m_first || m_follow_up || had_events)
        return true;
    // The overlay deadline is not consulted: waking for it alone draws no whole frame.
    const auto deadline = m_signal.deadline();
    return deadline && *deadline <= now;
}

} // namespace tk
