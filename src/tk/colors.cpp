#include "tk/colors.h"

#include <algorithm>
#include <cmath>

namespace tk {
namespace {

    std::uint8_t unpremultiply(std::uint8_t channel, std::uint8_t alpha)
    {
        const double value = std::round(channel * 255.0 / alpha);
        return static_cast<std::uint8_t>(std::min(value, 255.0));
    }

    std::uint8_t composite(std::uint8_t channel, std::uint8_t alpha, std::uint8_t background)
    {
        const double value = std::round(channel + background * (1.0 - alpha / 255.0));
        return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }

} // namespace

ImU32 straight(Premultiplied c)
{
    if (c.a == 0)
        return IM_COL32(0, 0, 0, 0);
    return IM_COL32(unpremultiply(c.r, c.a), unpremultiply(c.g, c.a), unpremultiply(c.b, c.a), c.a);
}

ImU32 over(Premultiplied c, ImU32 background)
{
    const auto channel = [&](int shift) { return static_cast<std::uint8_t>((background >> shift) & 0xFF); };
    return IM_COL32(composite(c.r, c.a, channel(IM_COL32_R_SHIFT)), composite(c.g, c.a, channel(IM_COL32_G_SHIFT)),
        composite(c.b, c.a, channel(IM_COL32_B_SHIFT)), 255);
}

} // namespace tk
