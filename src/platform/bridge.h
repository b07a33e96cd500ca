#pragma once

// Rules every native entry point follows: plain exported `sv_` functions with C types, outputs into
// buffers the caller owns and sizes, failure values instead of errors, and no logging apart from the
// optional trace below. Functions that draw run only on the main thread (the frame); the media
// functions touch no window and take the bridge lock instead, so no call ever hops threads here.

#include <cstddef>
#include <string_view>

namespace platform::bridge {

// Copies `text` into `out` with strlcpy semantics: at most size − 1 bytes, always NUL-terminated
// when size > 0, nothing written when size is 0 or `out` is null. The cut is by bytes, as strlcpy's:
// readers decode a cut sequence with replacement. Returns the number of bytes copied (without the NUL).
std::size_t copy_text(std::string_view text, char* out, std::size_t size);

// The calling thread is the process's main thread (the one that started `main`).
bool is_main_thread();

// Seconds on the monotonic clock, the trace's time stamps.
double monotonic_seconds();

// Whether SORVANE_RING_TRACE is set now (read at every call).
bool trace_enabled();

// Writes one trace line to standard error when SORVANE_RING_TRACE is set; the format is printf's.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace platform::bridge
