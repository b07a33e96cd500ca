#include "audio/seek_trace.h"

#include "util/app_paths.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace audio::seek_trace {
namespace {

struct TraceFile {
    int fd;
    // A std::mutex cannot be left poisoned by a failing holder, so no line is ever lost to that.
    std::mutex lock;
};

// Set at most once and never freed: other threads may be writing through it until the process ends.
std::atomic<TraceFile*> g_trace_file { nullptr };

thread_local char t_thread_name[32] = { 0 };
thread_local char t_os_name[16] = { 0 };

// The OS name every thread inherits unless it names itself: the process's own, read at init. A thread
// whose OS name is still that one counts as unnamed.
char g_process_name[16] = { 0 };

void read_process_name()
{
    const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const auto size = ::read(fd, g_process_name, sizeof g_process_name - 1);
    ::close(fd);
    const size_t length = size > 0 ? size_t(size) : 0;
    g_process_name[length] = '\0';
    if (length > 0 && g_process_name[length - 1] == '\n')
        g_process_name[length - 1] = '\0';
}

std::uint64_t wall_clock_ms()
{
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
        return 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
    if (seconds > (max - 999) / 1000)
        return max;
    return seconds * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

void write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const auto written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // a failed write loses this line only
        data += written;
        size -= size_t(written);
    }
}

void write_line(TraceFile& file, fmt::string_view format, fmt::format_args args)
{
    const auto ms = wall_clock_ms();
    const auto name = thread_name();
    char buffer[1024];
    auto prefix = fmt::format_to_n(buffer, sizeof buffer, "{} [{}] ", ms, name);
    const size_t prefix_size = std::min(prefix.size, sizeof buffer);
    auto message = fmt::vformat_to_n(buffer + prefix_size, sizeof buffer - prefix_size, format, args);
    if (prefix.size < sizeof buffer && prefix_size + message.size < sizeof buffer) {
        const size_t size = prefix_size + message.size;
        buffer[size] = '\n';
        std::lock_guard guard(file.lock);
        write_all(file.fd, buffer, size + 1);
        return;
    }
    // A long line: allocate rather than cut it.
    std::string line = fmt::format("{} [{}] ", ms, name);
    fmt::vformat_to(std::back_inserter(line), format, args);
    line += '\n';
    std::lock_guard guard(file.lock);
    write_all(file.fd, line.data(), line.size());
}

std::filesystem::path trace_path(bool& ok)
{
    ok = false;
    if (const char* value = std::getenv("SORVANE_TALV_SEEK_TRACE_FILE")) {
        if (*value == '\0')
            return {};
        ok = true;
        return value;
    }
    auto root = util::app_paths::data_root();
    if (!root)
        return {};
    ok = true;
    return *root / "seek-trace.log";
}

} // namespace

void init()
{
    // Opening truncates, so a second init must not reach the open: it would empty the live trace.
    static std::mutex init_lock;
    std::lock_guard guard(init_lock);
    if (enabled())
        return;
    bool ok = false;
    const auto path = trace_path(ok);
    if (!ok)
        return;
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    read_process_name();
    g_trace_file.store(new TraceFile { fd, {} }, std::memory_order_release);
    record("trace initialized");
}

bool enabled() { return g_trace_file.load(std::memory_order_acquire) != nullptr; }

void record(std::string_view message) { record_args("{}", fmt::make_format_args(message)); }

void record_args(fmt::string_view format, fmt::format_args args)
{
    auto* file = g_trace_file.load(std::memory_order_acquire);
    if (!file)
        return;
    try {
        write_line(*file, format, args);
    } catch (...) {
        // A bad runtime format or an allocation failure loses the line, never the caller.
    }
}

void set_thread_name(std::string_view name, const char* os_name)
{
    const size_t size = std::min(name.size(), sizeof t_thread_name - 1);
    std::memcpy(t_thread_name, name.data(), size);
    t_thread_name[size] = '\0';
    if (os_name)
        ::pthread_setname_np(::pthread_self(), os_name);
}

std::string_view thread_name()
{
    if (t_thread_name[0] != '\0')
        return t_thread_name;
    // PR_GET_NAME reads the calling thread's name without allocating (also on the real-time thread).
    if (::prctl(PR_GET_NAME, t_os_name) != 0)
        return "unnamed";
    t_os_name[sizeof t_os_name - 1] = '\0';
    if (t_os_name[0] == '\0' || std::strcmp(t_os_name, g_process_name) == 0)
        return "unnamed";
    return t_os_name;
}

} // namespace audio::seek_trace
