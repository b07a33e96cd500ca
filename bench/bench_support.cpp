/*
 * Gives the benches their clocks, their summary figures and a way to read seek timings out of the
 * log. Timings are plain doubles: callers subtract two clock readings and hand the collected list
 * to the statistics, which sort a copy. For seeks, a log sink turns matching lines into records
 * under a lock, and it sees only what is logged after it was installed.
 */
#include "bench_support.h"

#include "util/log.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>

namespace bench_support {
namespace {

    double clock_ms(clockid_t clock)
    {
        timespec ts {};
        clock_gettime(clock, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }

} // namespace

// Counts CPU time of the calling thread alone, so sleeping and work on other threads do not show.
// Both readings of a difference must come from the same thread.
double thread_cpu_ms() { return clock_ms(CLOCK_THREAD_CPUTIME_ID); }

double thread_cpu_us() { return clock_ms(CLOCK_THREAD_CPUTIME_ID) * 1e3; }

double process_cpu_seconds() { return clock_ms(CLOCK_PROCESS_CPUTIME_ID) / 1e3; }

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Expects p from 0 to 99, as 100 would index one past the end. With 20 values, p = 95 gives index
// 19, the largest.
double percentile(std::vector<double> values, int p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() * static_cast<std::size_t>(p) / 100];
}

std::string spread(const std::vector<double>& values, int digits)
{
    if (values.empty())
        return "-";
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return fmt::format("{:.{}f} ({:.{}f}-{:.{}f})", median(values), digits, *lo, digits, *hi, digits);
}

// `prepare` runs before every round, outside the timing, so `work` can use up its input each time.
double median_thread_ms(int runs, const std::function<void()>& prepare, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const double start = thread_cpu_ms();
        work();
        times.push_back(thread_cpu_ms() - start);
    }
    return median(std::move(times));
}

std::size_t SwitchLog::count() const
{
    std::lock_guard guard(m_lock);
    return m_switches.size();
}

SwitchLog::Switch SwitchLog::last() const
{
    std::lock_guard guard(m_lock);
    return m_switches.empty() ? Switch {} : m_switches.back();
}

void SwitchLog::sink_it_(const spdlog::details::log_msg& message)
{
    const std::string_view text(message.payload.data(), message.payload.size());
    if (!text.starts_with("seek switched "))
        return;
    // A missing key reads as 0. The copy gives strtod the terminator a string_view lacks, and
    // parsing stops at the first character after the number.
    const auto field = [&](std::string_view key) {
        const auto at = text.find(key);
        return at == std::string_view::npos
            ? 0.0
            : std::strtod(std::string(text.substr(at + key.size(), 32)).c_str(), nullptr);
    };
    const Switch line { field("request_to_ready_ms="), field("ready_to_switch_ms=") };
    std::lock_guard guard(m_lock);
    m_switches.push_back(line);
}

// Existing sinks are raised to warn so that opening the logger to info does not flood them. Call
// it before other threads log here, since spdlog does not guard its sink list; each call adds one
// more sink.
std::shared_ptr<SwitchLog> install_switch_log()
{
    const auto transport = util::log::get("sorvane_talv::audio::transport");
    for (const auto& sink : transport->sinks())
        sink->set_level(spdlog::level::warn);
    auto log = std::make_shared<SwitchLog>();
    log->set_level(spdlog::level::info);
    transport->sinks().push_back(log);
    transport->set_level(spdlog::level::info);
    return log;
}

} // namespace bench_support
