#include "widgets/seekbar_beat.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace widgets::seekbar {

namespace {

    bool is_positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

    // The element at n ÷ 2 of the positive finite consecutive differences in ascending order (the upper
    // median for an even count), or absent when there are none.
    std::optional<double> upper_median_spacing(std::span<const double> beats)
    {
        std::vector<double> spacings;
        spacings.reserve(beats.size());
        for (size_t i = 0; i + 1 < beats.size(); ++i) {
            const double spacing = beats[i + 1] - beats[i];
            if (is_positive_finite(spacing))
                spacings.push_back(spacing);
        }
        if (spacings.empty())
            return std::nullopt;
        const auto middle = spacings.begin() + static_cast<std::ptrdiff_t>(spacings.size() / 2);
        std::nth_element(spacings.begin(), middle, spacings.end());
        return *middle;
    }

} // namespace

std::optional<BeatContext> beat_context(std::span<const double> beats, double t)
{
    if (!std::isfinite(t) || beats.size() < 2)
        return std::nullopt;

    // partition_point, not upper_bound: the beats come from a server and may be unsorted, where
    // upper_bound's precondition would not hold (debug builds abort on it).
    const auto after = std::partition_point(beats.begin(), beats.end(), [t](double beat) { return beat <= t; });
    const auto k = static_cast<size_t>(after - beats.begin());
    if (k == 0)
        return std::nullopt;

    const size_t j = std::min(k - 1, beats.size() - 2);
    const double b = beats[j];
    const double c = beats[j + 1];
    if (!(b <= t && t <= c))
        return std::nullopt;

    const double interval = c - b;
    if (!is_positive_finite(interval))
        return std::nullopt;

    const auto median = upper_median_spacing(beats);
    if (!median)
        return std::nullopt;
    const double limit = std::clamp(4.0 * *median, 1.5, 4.0);
    if (interval > limit)
        return std::nullopt;

    return BeatContext { interval, std::clamp((t - b) / interval, 0.0, 1.0) };
}

} // namespace widgets::seekbar
