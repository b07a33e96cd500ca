#include "widgets/seekbar_beat.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using widgets::seekbar::beat_context;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

struct Case {
    std::string name;
    std::vector<double> beats;
    double t;
    std::optional<std::pair<double, double>> expected; // (interval, phase)
};

TEST(BeatContext, Table)
{
    const std::vector<double> grid { 0.0, 0.5, 1.0, 1.5 };
    const std::vector<Case> cases {
        { "middle of an interval", grid, 0.75, std::pair { 0.5, 0.5 } },
        { "on a beat starts the next interval", grid, 1.0, std::pair { 0.5, 0.0 } },
        { "on the first beat", grid, 0.0, std::pair { 0.5, 0.0 } },
        { "on the last beat ends the last interval", grid, 1.5, std::pair { 0.5, 1.0 } },
        { "after the last beat", grid, 1.6, std::nullopt },
        { "before the first beat", grid, -0.1, std::nullopt },
        { "NaN time", grid, NaN, std::nullopt },
        { "infinite time", grid, Inf, std::nullopt },
        { "one beat", { 1.0 }, 1.0, std::nullopt },
        { "no beats", {}, 0.0, std::nullopt },
        { "gap longer than four medians", { 0.0, 0.5, 1.0, 6.0, 6.5 }, 3.0, std::nullopt },
        { "equal last beats give a zero interval", { 0.0, 0.5, 1.0, 1.0 }, 1.0, std::nullopt },
        { "equal beats elsewhere are skipped", { 0.0, 0.5, 0.5, 1.0 }, 0.5, std::pair { 0.5, 0.0 } },
        // Differences 0.3, 0.35, 0.45, 1.75: the upper median 0.45 gives the limit 1.8, so the last
        // interval (1.75) is kept; a mean of the middle two (0.4 → 1.6) would reject it.
        { "upper median for an even count", { 0.0, 0.3, 0.65, 1.1, 2.85 }, 2.0, std::pair { 1.75, 0.9 / 1.75 } },
        // A tiny median still allows intervals up to 1.5 s.
        { "limit held at 1.5 s at least", { 0.0, 0.1, 0.2, 0.3, 1.7 }, 1.0, std::pair { 1.4, 0.7 / 1.4 } },
        { "interval over 1.5 s with a tiny median", { 0.0, 0.1, 0.2, 0.3, 1.9 }, 1.0, std::nullopt },
        // A huge median still rejects intervals over 4 s.
        { "limit held at 4 s at most", { 0.0, 5.0, 10.0 }, 2.0, std::nullopt },
        { "no positive difference", { 1.0, 1.0 }, 1.0, std::nullopt },
        { "unsorted beats do not crash", { 3.0, 2.0, 1.0, 0.5 }, 2.5, std::nullopt },
        { "NaN beat", { 0.0, NaN, 1.0 }, 0.5, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = beat_context(c.beats, c.t);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(got->interval, c.expected->first);
            EXPECT_DOUBLE_EQ(got->phase, c.expected->second);
        }
    }
}

TEST(BeatContext, PhaseIsExactOnABeatGrid)
{
    // Beat-phase seeking compares two phases; both must be exact, not merely close.
    std::vector<double> beats;
    for (int i = 0; i <= 100; ++i)
        beats.push_back(i * 0.5);
    for (int i = 0; i < 100; ++i) {
        const auto got = beat_context(beats, i * 0.5 + 0.125);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->interval, 0.5);
        EXPECT_EQ(got->phase, 0.25);
    }
}

} // namespace
