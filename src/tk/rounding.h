#pragma once

#include <cmath>
#include <cstdint>

namespace tk {

// std::round of a float (halves away from zero, the sign of a zero kept) without the library call
// it compiles to on this target: layout code rounds a coordinate for every item it places.
inline float round_half_away(float v)
{
    if (!(std::fabs(v) < 8388608.0f)) // 2^23 and up are whole; infinities and NaN stay
        return v;
    const float whole = static_cast<float>(static_cast<std::int32_t>(v)); // towards zero
    const float rest = v - whole; // exact
    const float rounded = rest >= 0.5f ? whole + 1 : rest <= -0.5f ? whole - 1 : whole;
    return std::copysign(rounded, v);
}

// std::floor of a float, bit for bit, without the library call: for the same reason.
inline float floor_down(float v)
{
    if (!(std::fabs(v) < 8388608.0f)) // as above
        return v;
    const float whole = static_cast<float>(static_cast<std::int32_t>(v)); // towards zero
    const float floored = whole > v ? whole - 1 : whole;
    return std::copysign(floored, v); // -0.0 stays -0.0; (-1, 0) gives -1 either way
}

} // namespace tk
