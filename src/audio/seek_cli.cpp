#include "audio/seek_cli.h"

#include "audio/seek_probe.h"
#include "audio/seek_regression.h"
#include "util/log.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace audio::seek_cli {

std::optional<double> parse_seconds(std::string_view text)
{
    // from_chars takes no "+"; one leading "+" before a digit, "." or a letter is the usual form.
    if (text.size() > 1 && text.front() == '+' && text[1] != '+' && text[1] != '-')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // Out of range still parses (to infinity or zero), as other readers of decimal numbers do.
    if (ptr != end || (ec != std::errc {} && ec != std::errc::result_out_of_range))
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // The syntax is checked; strtod gives the overflowed or underflowed value (the process runs
        // in the "C" locale, so its decimal point is ".").
        value = std::strtod(std::string(text).c_str(), nullptr);
    }
    return value;
}

namespace {

    struct Mode {
        std::string_view option;
        const char* usage;
        const char* failure;
        util::Result<void> (*run)(std::string_view, double);
    };

    constexpr Mode PROBE { "--seek-probe", "usage: sorvane-talv --seek-probe ITEM_ID TARGET_SECONDS\n",
        "Seek probe failed: {}", &audio::seek_probe::run_cli };
    constexpr Mode REGRESSION { "--seek-regression", "usage: sorvane-talv --seek-regression ITEM_ID DURATION_SECONDS\n",
        "Seek regression failed: {}", &audio::seek_regression::run_cli };

    int run_mode(const Mode& mode, std::span<const std::string_view> args, std::size_t k)
    {
        std::optional<double> seconds;
        if (k + 2 < args.size())
            seconds = parse_seconds(args[k + 2]);
        if (!seconds) {
            std::fputs(mode.usage, stderr);
            std::fflush(stderr);
            return 2;
        }
        auto result = mode.run(args[k + 1], *seconds);
        if (!result) {
            util::log::get("sorvane_talv")->error(fmt::runtime(mode.failure), result.error().message);
            util::log::get("sorvane_talv")->flush();
            return 1;
        }
        return 0;
    }

} // namespace

std::optional<int> run_from_args(std::span<const std::string_view> args)
{
    for (const Mode* mode : { &PROBE, &REGRESSION }) {
        auto it = std::find(args.begin(), args.end(), mode->option);
        if (it != args.end())
            return run_mode(*mode, args, static_cast<std::size_t>(it - args.begin()));
    }
    return std::nullopt;
}

} // namespace audio::seek_cli
