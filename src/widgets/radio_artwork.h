#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The generated artwork of a radio station: a diagonal three-colour gradient whose hues come from
// the station's name and style. Pure and deterministic; the cached widget is
// widgets::track_table::radio_artwork.
namespace widgets::radio_artwork {

inline constexpr int SIZE = 128;

// 31·h + u over the UTF-16 code units of the name, wrapping (characters above U+FFFF as their
// surrogate pair). Invalid UTF-8 bytes count as U+FFFD.
std::uint32_t name_hash(std::string_view name);

// The base hue in degrees: jazz styles keep to 22–42, "Drum & Bass" to 105–145, others anywhere.
int base_hue(std::uint32_t hash, std::string_view style);

struct Palette {
    int h0 = 0;
    double saturation = 0;
    double lightness = 0;
    std::array<double, 3> a {}, b {}, c {}; // channels scaled to 0.8 × 255
};
Palette palette(std::string_view name, std::string_view style);

// 128 × 128 straight RGBA pixels, rows top to bottom.
std::vector<std::uint8_t> pixels(std::string_view name, std::string_view style);

// The first character of each of the first two whitespace-separated words (upper-cased by default).
std::string initials(std::string_view label, bool upper_case = true);

} // namespace widgets::radio_artwork
