#pragma once

#include "util/result.h"

#include <cstdint>
#include <string_view>

// The seek regression: plays one track through a private engine at volume 0, seeks to five places in
// it and checks that playback arrives within 1.5 s of each target. Prints one line per seek to
// standard output.
namespace audio::seek_regression {

// The fractions of the duration sought to, in order.
inline constexpr double FRACTIONS[] = { 0.1, 0.7, 0.25, 0.9, 0.4 };

// Fails with "item id must not be empty", "duration seconds must be greater than two", the session's
// and the runtime's texts, the engine's text of a failed start or seek, or "seek {} did not reach
// target: target={} observed={}" after printing that seek's line.
util::Result<void> run_cli(std::string_view item_id, double duration_seconds);

// The line printed for one seek (times in milliseconds, ticks ÷ 10,000).
std::string result_line(
    int index, double fraction, std::uint64_t target_ticks, std::uint64_t observed_ticks, double latency_ms);

} // namespace audio::seek_regression
