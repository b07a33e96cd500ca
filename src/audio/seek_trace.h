#pragma once

#include <fmt/format.h>
#include <string_view>

// The seek trace: a plain-text diagnostic file written by every thread of the process, one line
// "<ms since 1970> [<thread name>] <message>\n" per record. Off until init() succeeds; while off,
// record() costs one atomic load.
namespace audio::seek_trace {

// Opens the trace: SORVANE_TALV_SEEK_TRACE_FILE when set (an empty value leaves tracing off), else
// "seek-trace.log" in the data folder. The file is truncated. Only the first successful call
// installs a file; every failure leaves tracing off without a message. Writes "trace initialized".
void init();

// True once a trace file is installed.
bool enabled();

// Appends one line. Callable from any thread, the real-time audio thread included: the line is
// built in a stack buffer (no allocation for lines up to about 1 KiB) and written with one
// system call under the trace lock. Never fails, never reports.
void record(std::string_view message);

void record_args(fmt::string_view format, fmt::format_args args);

// The formatted form: the message is formatted only when tracing is on.
template <typename... Args>
void record(fmt::format_string<Args...> format, Args&&... args)
{
    if (!enabled())
        return;
    record_args(format, fmt::make_format_args(args...));
}

// The name the trace shows for the calling thread. Linux limits OS thread names to 15 bytes, so the
// trace keeps its own copy (up to 31 bytes) per thread; when `os_name` is given it is also set as the
// OS name (for example "sv-decode" for "sorvane-audio-decode"). Call at the start of each thread;
// `main` names itself "main".
void set_thread_name(std::string_view name, const char* os_name = nullptr);

// The calling thread's trace name; else its OS name (threads named only by the OS, such as the
// runtime's "sv-rt-0"); "unnamed" when the OS name is still the one inherited from the process.
std::string_view thread_name();

} // namespace audio::seek_trace
