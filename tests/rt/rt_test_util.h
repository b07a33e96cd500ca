#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace rt_test {

// Waits until the condition holds (true) or the time runs out (false).
inline bool eventually(const std::function<bool()>& condition,
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace rt_test
