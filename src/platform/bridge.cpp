/*
 * Small helpers for native entry points: a bounded text copy, a main-thread test, a clock and an
 * optional trace, none of which keep state between calls.
 */
#include "platform/bridge.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace platform::bridge {

std::size_t copy_text(std::string_view text, char* out, std::size_t size)
{
    if (!out || size == 0)
        return 0;
    // One byte is held back for the NUL: ten bytes of text into a size of 4 copies three and
    // returns 3.
    const std::size_t n = std::min(text.size(), size - 1);
    if (n > 0)
        std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

bool is_main_thread() { return gettid() == getpid(); }

double monotonic_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool trace_enabled() { return std::getenv("SORVANE_RING_TRACE") != nullptr; }

void trace(const char* format, ...)
{
    if (!trace_enabled())
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

} // namespace platform::bridge
