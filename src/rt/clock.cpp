/*
 * Supplies time behind one interface, either from the steady clock and the runtime's timers or
 * from a stored time point that moves only when sleep or advance adds to it. The stored time and
 * the log of sleeps share one mutex.
 */
#include "rt/clock.h"

namespace rt {

namespace {

    class SystemClock : public Clock {
    public:
        std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
        Task<void> sleep(std::chrono::steady_clock::duration duration) override { return sleep_for(duration); }
    };

} // namespace

std::shared_ptr<Clock> system_clock()
{
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(std::chrono::steady_clock::time_point start)
    : m_now(start)
{
}

std::chrono::steady_clock::time_point ManualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

Task<void> ManualClock::sleep(std::chrono::steady_clock::duration duration)
{
    {
        std::lock_guard lock(m_mutex);
        // Logged before the sign check, so negative requests are recorded too, though they leave
        // the time alone.
        m_sleeps.push_back(duration);
        if (duration > std::chrono::steady_clock::duration::zero())
            m_now += duration;
    }
    co_return;
}

void ManualClock::advance(std::chrono::steady_clock::duration duration)
{
    std::lock_guard lock(m_mutex);
    // Unlike sleep, this logs nothing and lets a negative duration move time back.
    m_now += duration;
}

std::vector<std::chrono::steady_clock::duration> ManualClock::sleeps() const
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

} // namespace rt
