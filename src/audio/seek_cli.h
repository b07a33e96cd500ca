#pragma once

#include <optional>
#include <span>
#include <string_view>

// The command-line entry of the two seek diagnostics, for `main` after logging and the seek trace
// are set up:
//     if (auto status = audio::seek_cli::run_from_args(args)) return *status;
namespace audio::seek_cli {

// When the arguments (argument 0 included) hold "--seek-probe" (looked for first) or
// "--seek-regression", runs that mode on the calling thread and answers the exit status: 2 after the
// usage line on standard error (an argument missing, or the number does not parse), 1 after logging
// the failure, 0 on success. Nothing when neither option is there.
std::optional<int> run_from_args(std::span<const std::string_view> args);

// A decimal number as the modes take it: the whole text, the usual decimal and exponent forms with an
// optional leading "+" or "-", and "inf", "infinity" and "nan" in any case. No blanks, no hex.
std::optional<double> parse_seconds(std::string_view text);

} // namespace audio::seek_cli
