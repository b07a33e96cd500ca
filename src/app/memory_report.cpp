/*
 * Collects the process's memory figures from the kernel's proc files and glibc's allocator and
 * turns them into text. read() loads the files whole and passes their contents to two parsers that
 * work on plain text, so those can be run on any sample. initialize() starts a background thread
 * that repeats read() and format() and replaces the target file each time; the thread shares no
 * state with the rest of the program.
 */
#include "app/memory_report.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <thread>

namespace app::memory_report {
namespace {

    // Reads to the end of the stream because proc files report no useful size beforehand. A file
    // that cannot be opened gives an empty text, from which the parsers return 0.
    std::string file_text(const char* path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Skips blanks and reads digits up to the first other character, so "   1234 kB" gives 1234.
    // Without a digit the result is 0.
    std::uint64_t number_after(std::string_view line, std::size_t from)
    {
        std::uint64_t value = 0;
        std::size_t i = from;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
        return value;
    }

    // Mesa's drivers and the LLVM that llvmpipe compiles its shaders with.
    bool is_gl_driver_path(std::string_view path)
    {
        constexpr std::string_view NAMES[] = { "libLLVM", "/dri/", "libgallium", "libGLX_mesa", "libglapi",
            "libEGL_mesa", "libvulkan_", "libGLdispatch", "libGLX.so", "libGL.so", "libEGL.so" };
        for (std::string_view name : NAMES)
            if (path.find(name) != std::string_view::npos)
                return true;
        return false;
    }

} // namespace

std::uint64_t status_field(std::string_view status, std::string_view name)
{
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos)
            end = status.size();
        const std::string_view line = status.substr(at, end - at);
        // The colon must follow the name directly: "Pss" matches "Pss:" but not "Pss_Anon:". The
        // size test keeps the index inside the line.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
            return number_after(line, name.size() + 1);
        at = end + 1;
    }
    return 0;
}

std::uint64_t gl_driver_rss(std::string_view smaps)
{
    std::uint64_t total = 0;
    bool driver = false;
    std::size_t at = 0;
    while (at < smaps.size()) {
        std::size_t end = smaps.find('\n', at);
        if (end == std::string_view::npos)
            end = smaps.size();
        const std::string_view line = smaps.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            continue;
        // A mapping's header starts with its address range ("7f…-7f… r-xp …"); its fields with a name
        // and a colon.
        const std::size_t colon = line.find(':');
        const std::size_t space = line.find(' ');
        // In a header the dash of the address range comes before the first space and any colon, as
        // in the device number "08:01", comes after it. In "Rss:   4 kB" no dash precedes the
        // space, so it is a field.
        const bool header = line.find('-') < space && (colon == std::string_view::npos || colon > space);
        if (header) {
            const std::size_t slash = line.find('/');
            // Each header decides anew for the fields below it; a mapping without a path, such as
            // the heap, switches counting off.
            driver = slash != std::string_view::npos && is_gl_driver_path(line.substr(slash));
        } else if (driver && line.starts_with("Rss:")) {
            total += number_after(line, 4);
        }
    }
    return total;
}

Figures read()
{
    Figures f;
    const std::string status = file_text("/proc/self/status");
    f.vm_rss = status_field(status, "VmRSS");
    f.rss_anon = status_field(status, "RssAnon");
    f.rss_file = status_field(status, "RssFile");
    f.threads = status_field(status, "Threads");
    f.pss = status_field(file_text("/proc/self/smaps_rollup"), "Pss");
    const struct mallinfo2 info = ::mallinfo2();
    // The allocator counts bytes. Blocks with their own mapping are included here, so heap_mapped
    // is a part of this figure and must not be added to it.
    f.heap_in_use = (info.uordblks + info.hblkhd) / 1024;
    f.heap_mapped = info.hblkhd / 1024;
    f.heap_free = info.fordblks / 1024;
    f.gl_driver_rss = gl_driver_rss(file_text("/proc/self/smaps"));
    return f;
}

std::string format(const Figures& f)
{
    return fmt::format("vm_rss_kb {}\nrss_anon_kb {}\nrss_file_kb {}\npss_kb {}\nheap_in_use_kb {}\n"
                       "heap_mapped_kb {}\nheap_free_kb {}\ngl_driver_rss_kb {}\nthreads {}\n",
        f.vm_rss, f.rss_anon, f.rss_file, f.pss, f.heap_in_use, f.heap_mapped, f.heap_free, f.gl_driver_rss, f.threads);
}

void initialize()
{
    const char* path = std::getenv("SORVANE_MEMORY_REPORT");
    if (!path || !*path)
        return;
    std::thread([target = std::string(path)] {
        // Writing to a second file and renaming it over the target lets a reader see either the
        // old report or the new one, never half of one. The inner block closes the stream before
        // the rename, so the text is flushed by then.
        const std::string partial = target + ".part";
        for (;;) {
            {
                std::ofstream out(partial, std::ios::trunc);
                out << format(read());
            }
            std::rename(partial.c_str(), target.c_str());
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }).detach();
}

} // namespace app::memory_report
