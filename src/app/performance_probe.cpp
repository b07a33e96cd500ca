/*
 * Records timings as CSV rows and drives a fixed test run of idle, playback and scroll stretches.
 * Timer, scroll_position() and the other calls reach the recorder through one thread-local slot
 * and do nothing on a thread where none is open. Rows collect in a buffer and reach the file when
 * it fills or the recorder is closed. The same elapsed time names the phase of each row and steers
 * scroll_delta(), so the limits in both must agree.
 */
#include "app/performance_probe.h"

#include "tk/context.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace app::performance_probe {
namespace {

    class Probe {
    public:
        Probe(int fd, Now now)
            : m_fd(fd)
            , m_now(std::move(now))
            , m_started(m_now())
        {
            // Reserving up front keeps ordinary appends from allocating during a measured section.
            m_buffer.reserve(BUFFER_SIZE);
            append(fmt::format("{}\n", HEADER));
        }
        // Rows still in the buffer are written here, so the descriptor must be closed after the
        // flush.
        ~Probe()
        {
            flush();
            ::close(m_fd);
        }
        Probe(const Probe&) = delete;
        Probe& operator=(const Probe&) = delete;

        Clock::time_point now() const { return m_now(); }
        Clock::time_point started() const { return m_started; }
        std::uint64_t elapsed_ms(Clock::time_point at) const
        {
            // Whole milliseconds, rounded down; a time before the start counts as 0.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - m_started).count();
            return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
        }

        void append(std::string_view row)
        {
            // Flushes before a row that would not fit, so rows are not split between buffers. A
            // single row larger than the buffer is still appended and makes it grow.
            if (m_buffer.size() + row.size() > BUFFER_SIZE)
                flush();
            m_buffer.append(row);
        }

        // Formats a row on the stack: a row's own allocation would wait for the allocator's lock
        // whenever another thread holds it, and that wait would count in every section around it.
        template <typename... Args> void append_row(fmt::format_string<const Args&...> format, const Args&... args)
        {
            char row[256];
            // The returned size is that of the full text even when it was cut, so a value above
            // 256 reveals truncation and the row is formatted again on the heap.
            const auto written = fmt::format_to_n(row, sizeof row, format, args...);
            if (written.size <= sizeof row)
                append(std::string_view(row, written.size));
            else
                append(fmt::format(format, args...));
        }

        // Write errors are ignored: the probe must never disturb the window.
        void flush()
        {
            std::size_t written = 0;
            while (written < m_buffer.size()) {
                const ssize_t n = ::write(m_fd, m_buffer.data() + written, m_buffer.size() - written);
                // An interrupted write is tried again and a short one continues where it stopped.
                // Any other failure drops the rest of the buffer.
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                written += static_cast<std::size_t>(n);
            }
            m_buffer.clear();
        }

        bool autoplay_started = false;
        bool cpu_rows = false;

    private:
        int m_fd;
        Now m_now;
        // Declared after m_now because members are initialized in this order and the start time is
        // read from that clock.
        Clock::time_point m_started;
        std::string m_buffer;
    };

    // Separate for each thread: sections timed on a thread that has not opened a probe leave no
    // rows.
    thread_local std::optional<Probe> t_probe;

} // namespace

void initialize()
{
    const char* path = std::getenv("SORVANE_PERF_CSV");
    if (!path)
        return;
    if (auto opened = open(path, Clock::now, std::getenv("SORVANE_PERF_CPU") != nullptr); !opened)
        std::fprintf(stderr, "Performance probe could not create output: %s\n", opened.error().message.c_str());
}

util::Result<void> open(const std::filesystem::path& path, Now now, bool cpu_rows)
{
    // Opened before the running probe is touched, so a failure leaves that one recording.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return util::fail(std::strerror(errno));
    t_probe.reset();
    t_probe.emplace(fd, std::move(now));
    t_probe->cpu_rows = cpu_rows;
    return {};
}

void close() { t_probe.reset(); }

bool active() { return t_probe.has_value(); }

double seconds_since_start()
{
    if (!t_probe)
        return 0;
    return std::chrono::duration<double>(t_probe->now() - t_probe->started()).count();
}

bool autoplay_started() { return t_probe && t_probe->autoplay_started; }

void mark_autoplay_started()
{
    if (t_probe)
        t_probe->autoplay_started = true;
}

// Each limit belongs to the later phase: 14,999 ms is warmup and 15,000 ms is idle.
std::string_view phase(std::uint64_t elapsed_ms)
{
    if (elapsed_ms < 15'000)
        return "warmup";
    if (elapsed_ms < 30'000)
        return "idle";
    if (elapsed_ms < 50'000)
        return "playback";
    if (elapsed_ms < 80'000)
        return "scroll";
    return "done";
}

namespace {

    std::int64_t thread_cpu_us()
    {
        timespec now {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        // Seconds and nanoseconds become microseconds: 2 s and 500,000 ns give 2,000,500.
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    }

} // namespace

Timer::Timer(const char* section, std::uint64_t rows)
    : m_section(section)
    , m_rows(rows)
{
    if (t_probe) {
        m_start = t_probe->now();
        m_cpu_start = thread_cpu_us();
        m_timing = true;
    }
}

Timer::~Timer()
{
    // Both checks are needed: the probe may have been closed since the start, or opened after it,
    // when no start time was taken.
    if (!m_timing || !t_probe)
        return;
    // The end is taken before any formatting, so writing the row does not count in its own
    // section. The phase is that of the end.
    const auto end = t_probe->now();
    const auto elapsed = t_probe->elapsed_ms(end);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - m_start).count();
    // A long section also says how much of it the thread ran (the rest it waited or was not scheduled).
    if (t_probe->cpu_rows && us >= 1000)
        t_probe->append_row(
            "{},{},{}_cpu,{},{}\n", elapsed, phase(elapsed), m_section, thread_cpu_us() - m_cpu_start, m_rows);
    t_probe->append_row(
        "{},{},{},{},{}\n", elapsed, phase(elapsed), m_section, us > 0 ? static_cast<std::uint64_t>(us) : 0, m_rows);
}

void scroll_position(float offset)
{
    if (!t_probe)
        return;
    const auto elapsed = t_probe->elapsed_ms(t_probe->now());
    t_probe->append_row("{},{},scroll_offset,{},0\n", elapsed, phase(elapsed), std::lround(offset));
}

// Returns the scroll step for this frame and asks for the next repaint, so the run goes on without
// input. From 80 s it closes the window instead.
float scroll_delta(tk::Context& context)
{
    if (!t_probe)
        return 0;
    const float x = static_cast<float>(std::chrono::duration<double>(t_probe->now() - t_probe->started()).count());
    if (x >= 80.0f) {
        context.viewport().send(tk::ViewportCommand::Close);
        return 0;
    }
    if (x >= 50.0f) {
        context.request_repaint_after(std::chrono::milliseconds(16));
        // The direction changes every five seconds: at 52 s the division gives 0 and the step is
        // -12, at 57 s it gives 1 and the step is +12.
        const auto whole = static_cast<long>(std::floor(x - 50.0f));
        return (whole / 5) % 2 == 1 ? 12.0f : -12.0f;
    }
    const float boundary = x < 30.0f ? 30.0f : 50.0f;
    // Sleeps until the next limit, for example 17.5 s at 12.5 s or 10 s at 40 s. The lower bound
    // of 10 ms avoids a zero wait right at the limit.
    const float wait = std::max(boundary - x, 0.01f);
    context.request_repaint_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float>(wait)));
    return 0;
}

} // namespace app::performance_probe
