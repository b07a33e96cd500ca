#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The optional memory report: with SORVANE_MEMORY_REPORT naming a file at start-up, a thread of its
// own rewrites that file once a second with the process's resident memory and the allocator's
// figures, for the memory benchmark. Without it nothing runs.
namespace app::memory_report {

// Resident and allocator figures in KiB.
struct Figures {
    std::uint64_t vm_rss = 0; // /proc/self/status
    std::uint64_t rss_anon = 0;
    std::uint64_t rss_file = 0;
    std::uint64_t pss = 0; // /proc/self/smaps_rollup
    std::uint64_t heap_in_use = 0; // mallinfo2: uordblks + hblkhd
    std::uint64_t heap_mapped = 0; // hblkhd: blocks given their own mapping
    std::uint64_t heap_free = 0; // fordblks: free bytes held inside the arenas
    std::uint64_t gl_driver_rss = 0; // resident pages of the GL driver's own files (Mesa, LLVM)
    std::uint64_t threads = 0;
};

// The figures of this process now.
Figures read();

// "name value" lines, one per figure, in the order of the struct.
std::string format(const Figures& figures);

// Sums the resident pages of `/proc/PID/smaps`-format text whose mapping's path is a GL driver file.
std::uint64_t gl_driver_rss(std::string_view smaps);

// A field of `/proc/PID/status`-format text in KiB ("VmRSS:  1234 kB"), 0 when absent.
std::uint64_t status_field(std::string_view status, std::string_view name);

// Reads SORVANE_MEMORY_REPORT and, when set, starts the reporting thread (detached; it ends with the
// process).
void initialize();

} // namespace app::memory_report
