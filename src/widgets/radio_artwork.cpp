/*
 * Turns a station's name and style into a square gradient image, and shortens a label to at most
 * two initials. The name is hashed once; the hash and the style give a base hue, and other bits of
 * the hash give saturation and lightness. From these come three neighbouring colours, which are
 * blended along the diagonal. No state is kept between calls, so equal inputs give equal pixels.
 */
#include "widgets/radio_artwork.h"

#include <algorithm>
#include <cmath>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace widgets::radio_artwork {
namespace {

    // Expects a hue of 0 or more, since the sector is picked by truncating hue / 60. Channels come
    // back as unrounded doubles, so that blending rounds only once.
    std::array<double, 3> hsl(double hue, double s, double l)
    {
        const double k = s * (1 - std::abs(2 * l - 1));
        const double h = hue / 60;
        const double x = k * (1 - std::abs(std::fmod(h, 2.0) - 1));
        std::array<double, 3> rgb {};
        switch (static_cast<int>(h)) {
        case 0: rgb = { k, x, 0 }; break;
        case 1: rgb = { x, k, 0 }; break;
        case 2: rgb = { 0, k, x }; break;
        case 3: rgb = { 0, x, k }; break;
        case 4: rgb = { x, 0, k }; break;
        default: rgb = { k, 0, x }; break;
        }
        for (double& channel : rgb)
            channel = 0.8 * 255 * (channel + l - k / 2);
        return rgb;
    }

    double wrap_hue(double hue)
    {
        // fmod keeps the sign of its argument, so -5 stays -5 and becomes 355 here.
        hue = std::fmod(hue, 360.0);
        return hue < 0 ? hue + 360 : hue;
    }

    std::uint8_t channel(double from, double to, double f)
    {
        const double value = std::round(from + (to - from) * f); // halves away from zero
        // Clamped before the cast, because converting an out-of-range double to an integer is
        // undefined.
        return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }

} // namespace

std::uint32_t name_hash(std::string_view name)
{
    std::uint32_t h = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Moves i past at least one byte even on invalid input, so the loop ends.
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            c = 0xFFFD;
        if (c > 0xFFFF) {
            h = 31 * h + static_cast<std::uint32_t>(U16_LEAD(c));
            h = 31 * h + static_cast<std::uint32_t>(U16_TRAIL(c));
        } else {
            h = 31 * h + static_cast<std::uint32_t>(c);
        }
    }
    return h;
}

int base_hue(std::uint32_t hash, std::string_view style)
{
    // The comparison is exact and case-sensitive; other spellings fall through to the full circle.
    if (style == "Jazz" || style == "Swing" || style == "Traditional Jazz" || style == "Vintage Jazz")
        return static_cast<int>(22 + hash % 21);
    if (style == "Drum & Bass")
        return static_cast<int>(105 + hash % 41);
    return static_cast<int>(hash % 360);
}

Palette palette(std::string_view name, std::string_view style)
{
    const std::uint32_t h = name_hash(name);
    Palette p;
    p.h0 = base_hue(h, style);
    // The clamps leave about 0.157 to 0.228 for s and 0.439 to 0.522 for l.
    const double s = std::clamp(((h >> 8) % 22 / 100.0 + 0.46) * 0.62, 0.22, 0.62) * 0.55;
    const double l = std::clamp(((h >> 16) % 12 / 100.0 + 0.38) * 0.76 + 0.15, 0.38, 0.60);
    p.saturation = s;
    p.lightness = l;
    // Towards the warm hue 48°.
    const int d = ((48 - p.h0 + 540) % 360 + 360) % 360 - 180;
    // d is the shorter signed turn to 48°: a base of 300 gives 108 (upwards through 360), a base
    // of 100 gives -52. The first colour moves that way, the third the opposite way.
    const double sigma = d < 0 ? -1 : 1;
    const double hue_a = wrap_hue(p.h0 + sigma * std::clamp(8 - 3 * s, 4.0, 7.0));
    const double hue_c = wrap_hue(p.h0 - sigma * std::clamp(14 - 4 * s, 8.0, 13.0));
    p.a = hsl(hue_a, 0.94 * s, l + 0.07);
    p.b = hsl(p.h0, s, l);
    p.c = hsl(hue_c, 1.04 * s, l - 0.055);
    return p;
}

std::vector<std::uint8_t> pixels(std::string_view name, std::string_view style)
{
    const Palette p = palette(name, style);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(SIZE) * SIZE * 4);
    std::size_t at = 0;
    for (int y = 0; y < SIZE; ++y)
        for (int x = 0; x < SIZE; ++x) {
            const double u = 2.0 * (x + y) / 254.0;
            const bool first = u <= 0.54;
            const auto& from = first ? p.a : p.b;
            const auto& to = first ? p.b : p.c;
            const double f = first ? u / 0.54 : (u - 0.54) / 0.46;
            // Both legs meet in p.b at 0.54, so the gradient has no step there.
            for (int i = 0; i < 3; ++i)
                rgba[at++] = channel(from[i], to[i], f);
            rgba[at++] = 255;
        }
    return rgba;
}

std::string initials(std::string_view label, bool upper_case)
{
    std::string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(label.data());
    const auto length = static_cast<std::int32_t>(label.size());
    std::int32_t i = 0;
    int words = 0;
    bool in_word = false;
    while (i < length && words < 2) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            c = 0xFFFD;
        if (u_isUWhiteSpace(c)) {
            in_word = false;
            continue;
        }
        // Only a word's first character is kept: "Radio paradise fm" gives "RP", and a blank label
        // gives an empty string.
        if (in_word)
            continue;
        in_word = true;
        ++words;
        const UChar32 upper = upper_case ? u_toupper(c) : c;
        char buffer[4];
        std::int32_t n = 0;
        // Four bytes are the longest UTF-8 sequence, so the buffer holds any code point.
        U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), n, upper);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace widgets::radio_artwork
