/*
 * Turns premultiplied colours into the packed values ImGui takes, either straight or composited
 * onto an opaque background, and dims them in linear light. Small helpers do the rounding and
 * clamping of one channel at a time.
 */
#include "tk/colors.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tk {
namespace {

    // Alpha must not be zero; straight returns before calling this in that case. Channel 64 at
    // alpha 128 gives 127.5, rounded to 128.
    std::uint8_t unpremultiply(std::uint8_t channel, std::uint8_t alpha)
    {
        const double value = std::round(channel * 255.0 / alpha);
        return static_cast<std::uint8_t>(std::min(value, 255.0));
    }

    // Channel 64 at alpha 128 over a background of 100 gives 64 + 49.8, rounded to 114.
    std::uint8_t composite(std::uint8_t channel, std::uint8_t alpha, std::uint8_t background)
    {
        const double value = std::round(channel + background * (1.0 - alpha / 255.0));
        return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }

    double to_linear(double s) { return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); }
    double to_srgb(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055; }

    // Decoded once: the widgets dim colours every frame.
    const std::array<double, 256>& linear_table()
    {
        static const std::array<double, 256> table = [] {
            std::array<double, 256> t {};
            for (int i = 0; i < 256; ++i)
                t[static_cast<std::size_t>(i)] = to_linear(i / 255.0);
            return t;
        }();
        return table;
    }

    // Halving 255 gives 188, while alpha 255 halves to 128; this is how channels end up above
    // alpha.
    std::uint8_t scale_channel(std::uint8_t channel, double f)
    {
        if (channel == 0)
            return 0;
        const double value = std::round(to_srgb(linear_table()[channel] * f) * 255.0);
        return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }

} // namespace

Premultiplied linear_multiply(Premultiplied c, float f)
{
    // A factor that is not finite counts as 0 and gives transparent black.
    const double factor = std::isfinite(f) ? std::clamp(static_cast<double>(f), 0.0, 1.0) : 0.0;
    if (factor == 1.0)
        return c;
    const double alpha = std::round(c.a * factor);
    return { scale_channel(c.r, factor), scale_channel(c.g, factor), scale_channel(c.b, factor),
        static_cast<std::uint8_t>(std::clamp(alpha, 0.0, 255.0)) };
}

ImU32 straight(Premultiplied c)
{
    if (c.a == 0)
        return IM_COL32(0, 0, 0, 0);
    return IM_COL32(unpremultiply(c.r, c.a), unpremultiply(c.g, c.a), unpremultiply(c.b, c.a), c.a);
}

ImU32 over(Premultiplied c, ImU32 background)
{
    // The shifts follow ImGui's packed channel order, which its build settings can change.
    const auto channel = [&](int shift) { return static_cast<std::uint8_t>((background >> shift) & 0xFF); };
    return IM_COL32(composite(c.r, c.a, channel(IM_COL32_R_SHIFT)), composite(c.g, c.a, channel(IM_COL32_G_SHIFT)),
        composite(c.b, c.a, channel(IM_COL32_B_SHIFT)), 255);
}

} // namespace tk
