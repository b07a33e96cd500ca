#pragma once

#include "tk/atlas_images.h"
#include "tk/context.h"
#include "tk/textures.h"

#include <cstdint>
#include <string>
#include <string_view>

// Symbols (hearts, chevrons, play buttons) rendered once per appearance into textures.
namespace widgets::system_symbol {

enum class SymbolWeight { Medium, Semibold };

struct Rgba {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// 2 at 1.5 pixels per point and above, else 1.
unsigned display_scale(float pixels_per_point);
// The bitmap's side in pixels: ⌈size × scale⌉.
int pixel_side(float size, unsigned scale);
// "system-symbol-info-0-0-0-255-2x".
std::string texture_name(std::string_view name, Rgba colour, unsigned scale);

// The symbol as a `size`-point square texture, rendered on the first request with this name,
// weight, colour, upscale flag, point size and display scale and cached for the run in the
// context's temporary memory. An unknown name gives a cached transparent texture (no retry).
// A name holding a NUL stops the program.
tk::Texture texture(tk::Context& ui, std::string_view name, SymbolWeight weight, Rgba colour, bool allow_upscale,
    float point_size, float size);

// The same symbol in white as a coverage image of the font atlas, to be tinted: the pixels of
// `texture` in white, drawn without leaving the texts' texture. Null until the atlas has been built
// with it (asked for on the first call) and for an unknown name.
const tk::AtlasImages::Image* atlas_image(
    tk::Context& ui, std::string_view name, SymbolWeight weight, bool allow_upscale, float point_size, float size);

} // namespace widgets::system_symbol
