#pragma once

#include <chrono>
#include <functional>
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

} // namespace bench_support
