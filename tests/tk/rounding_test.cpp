#include "tk/rounding.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

// The halves, the floats just beside them and beside the whole numbers, the sign of a zero, the end
// of the fractions at 2^23, and a sweep of quarter and 1/64 steps.
std::vector<float> edge_values()
{
    std::vector<float> values { 0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f,
        0.50000006f, 8388607.5f, -8388607.5f, 8388608.0f, 16777217.0f, 1e30f, -1e30f,
        std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() };
    for (int k = -70000; k <= 70000; ++k) {
        values.push_back(static_cast<float>(k) / 64.0f);
        values.push_back(static_cast<float>(k) * 119.25f);
    }
    for (float half = 0.5f; half < 1e7f; half = half * 2 + 0.5f) {
        values.push_back(std::nextafter(half, 0.0f));
        values.push_back(std::nextafter(half, 1e9f));
        values.push_back(-std::nextafter(half, 0.0f));
    }
    for (float whole = 1; whole < 1e7f; whole = whole * 3 + 1) {
        values.push_back(std::nextafter(whole, 0.0f));
        values.push_back(-std::nextafter(whole, 0.0f));
        values.push_back(-std::nextafter(whole, 1e9f));
    }
    return values;
}

// Bit for bit what std::round gives.
TEST(RoundHalfAway, GivesStdRoundsBits)
{
    for (const float v : edge_values())
        ASSERT_EQ(std::bit_cast<std::uint32_t>(tk::round_half_away(v)), std::bit_cast<std::uint32_t>(std::round(v)))
            << v;
    EXPECT_TRUE(std::isnan(tk::round_half_away(std::numeric_limits<float>::quiet_NaN())));
}

// Bit for bit what std::floor gives.
TEST(FloorDown, GivesStdFloorsBits)
{
    for (const float v : edge_values())
        ASSERT_EQ(std::bit_cast<std::uint32_t>(tk::floor_down(v)), std::bit_cast<std::uint32_t>(std::floor(v))) << v;
    EXPECT_TRUE(std::isnan(tk::floor_down(std::numeric_limits<float>::quiet_NaN())));
}

} // namespace
