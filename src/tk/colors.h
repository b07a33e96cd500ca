#pragma once

#include <cstdint>
#include <imgui.h>

// Colours as the widgets name them, converted once for ImGui.
//
// ImGui stores straight (unpremultiplied) alpha and blends src·a + dst·(1 − a) in gamma space. The
// widget colours are written rgb(r,g,b) (opaque) or as premultiplied bytes (r,g,b,a), where the
// on-screen result is c + dst·(1 − a/255). A premultiplied colour whose channels do not exceed its
// alpha has an exact straight form; one with a channel above alpha adds light, which straight alpha
// cannot express: precompose it over the opaque colour it is drawn on.
namespace tk {

struct Premultiplied {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

constexpr ImU32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return IM_COL32(r, g, b, 255); }

// True when the straight form reproduces the colour exactly on any background.
constexpr bool representable(Premultiplied c) { return c.r <= c.a && c.g <= c.a && c.b <= c.a; }

// Straight-alpha form, round(c·255/a) per channel; channels above alpha saturate at 255 (use `over`
// for those). A fully transparent colour stays transparent black.
ImU32 straight(Premultiplied c);

// The opaque colour seen when `c` is drawn over the opaque `background` (the compositor's result).
ImU32 over(Premultiplied c, ImU32 background);

// An opaque rgb(r,g,b) as premultiplied bytes.
constexpr Premultiplied opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return { r, g, b, 255 }; }

// Dims `c` by `f`: every channel, alpha included, is multiplied by f in linear light (sRGB decoded,
// scaled, encoded again; alpha round(a·f)). The colour channels usually end above alpha, so the
// result is drawn with `over`, not `straight`. f is clamped to 0..1.
Premultiplied linear_multiply(Premultiplied c, float f);

} // namespace tk
