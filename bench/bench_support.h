#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <vector>

// Timing helpers the benchmarks share: CPU clocks, medians and their spread.
namespace bench_support {

using Clock = std::chrono::steady_clock;

// The calling thread's CPU time.
double thread_cpu_ms();
double thread_cpu_us();
// The whole process's CPU time.
double process_cpu_seconds();

// Wall milliseconds since `start`.
double ms_since(Clock::time_point start);

// The upper median (the middle of an odd count); 0 for none.
double median(std::vector<double> values);
// The value at `p` percent of the sorted values (index size·p/100); 0 for none.
double percentile(std::vector<double> values, int p);
// "median (min-max)" with `digits` decimals; "-" for none.
std::string spread(const std::vector<double>& values, int digits);

// The median thread CPU time of `runs` calls of `work`; `prepare` runs untimed before each.
double median_thread_ms(int runs, const std::function<void()>& prepare, const std::function<void()>& work);

// The engine's "seek switched" log lines, for the request → ready part of each seek: the prepared
// ring is full enough and committed, the point where mpv reports its seek (it is paused and plays
// nothing); what follows is the wait for the output's next callback.
class SwitchLog final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Switch {
        double request_to_ready_ms = 0;
        double ready_to_switch_ms = 0;
    };
    std::size_t count() const;
    Switch last() const;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override { }

private:
    mutable std::mutex m_lock;
    std::vector<Switch> m_switches;
};

// Sends the transport's info lines to a new switch log only (its other sinks keep to warnings).
// Call before any audio thread logs.
std::shared_ptr<SwitchLog> install_switch_log();

} // namespace bench_support
