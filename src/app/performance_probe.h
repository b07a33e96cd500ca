#pragma once

#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tk {
class Context;
}

// The optional frame benchmark: with SORVANE_PERF_CSV naming a file at start-up, the main thread
// times sections of its frames into that CSV and runs an 80-second scenario (warm-up, idle,
// playback, scrolling) before closing the window. Without it, every call is a cheap no-op. The
// probe belongs to the thread that opened it; other threads find none and write nothing.
namespace app::performance_probe {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

inline constexpr std::string_view HEADER = "elapsed_ms,phase,section,duration_us,rows";
inline constexpr std::size_t BUFFER_SIZE = 8192;

// Reads SORVANE_PERF_CSV; when it cannot create the file it writes "Performance probe could not
// create output: {}" to standard error and runs without a probe.
void initialize();

// Opens a probe on this thread writing to `path` (created 0666 before the umask, truncated), with
// the header already buffered; replaces (flushes and closes) a probe opened before. The error is the
// system's text. With `cpu_rows` (SORVANE_PERF_CPU set at start-up), a section of 1 ms or more is
// preceded by a row "{section}_cpu" with the thread's CPU time in it, in microseconds.
util::Result<void> open(const std::filesystem::path& path, Now now = Clock::now, bool cpu_rows = false);

// Flushes and closes this thread's probe (also done when the thread ends, as when main returns).
void close();

bool active();
// Seconds since the probe opened (0 without one).
double seconds_since_start();
bool autoplay_started();
void mark_autoplay_started();

// "warmup", "idle", "playback", "scroll" or "done" for milliseconds since the start.
std::string_view phase(std::uint64_t elapsed_ms);

// Times one section: one row "elapsed_ms,phase,section,duration_us,rows" when it ends.
class Timer {
public:
    Timer(const char* section, std::uint64_t rows);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    const char* m_section;
    std::uint64_t m_rows;
    Clock::time_point m_start {};
    std::int64_t m_cpu_start = 0;
    bool m_timing = false;
};

// Records a page's scroll offset (a "scroll_offset" row, rounded).
void scroll_position(float offset);

// The scenario's automatic scroll step for this frame: 0 before 50 s (asking for a repaint at the
// next phase boundary), −12 or +12 points from 50 s to 80 s (direction flipping every 5 s), and from
// 80 s on 0 with a close command to the window.
float scroll_delta(tk::Context& context);

} // namespace app::performance_probe
