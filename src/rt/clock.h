#pragma once

#include "rt/runtime.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace rt {

// The time source of code whose time-outs and back-offs must be testable without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Waits for the duration; abortable.
    virtual Task<void> sleep(std::chrono::steady_clock::duration duration) = 0;
};

// The steady clock and the runtime's timers. Shared by all callers.
std::shared_ptr<Clock> system_clock();

// A clock for tests: sleep completes at once, advances now() by the duration and records every
// duration asked for (zero included). Thread-safe.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point {});

    std::chrono::steady_clock::time_point now() const override;
    Task<void> sleep(std::chrono::steady_clock::duration duration) override;

    void advance(std::chrono::steady_clock::duration duration);
    std::vector<std::chrono::steady_clock::duration> sleeps() const;

private:
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now;
    std::vector<std::chrono::steady_clock::duration> m_sleeps;
};

} // namespace rt
