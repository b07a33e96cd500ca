#pragma once

#include "tk/colors.h"
#include "tk/context.h"
#include "tk/textures.h"

#include <string_view>

// Symbols rendered once per name, weight, colour, size and display scale into a texture kept in
// temporary memory. UI thread, inside a frame.
namespace widgets::system_symbol {

enum class SymbolWeight { Medium, Semibold };

// The texture of `name` in a square of `size` points (pixels: ⌈size × scale⌉, scale 2 on displays
// of 1.5 pixels per point or more). A symbol that cannot be rendered gives a blank texture. Names
// never contain NUL.
tk::Texture texture(tk::Context& ctx, std::string_view name, SymbolWeight weight, tk::Premultiplied colour,
    bool allow_upscale, float point_size, float size);

} // namespace widgets::system_symbol
