#include "widgets/system_symbol.h"

#include "platform/native_render.h"
#include "tk/memory.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace widgets::system_symbol {

tk::Texture texture(tk::Context& ctx, std::string_view name, SymbolWeight weight, tk::Premultiplied colour,
    bool allow_upscale, float point_size, float size)
{
    assert(name.find('\0') == std::string_view::npos && "SF Symbol names cannot contain NUL");
    const unsigned scale = ctx.pixels_per_point() >= 1.5f ? 2 : 1;
    const auto pixels = static_cast<std::size_t>(std::ceil(size * static_cast<float>(scale)));
    const std::string key_text = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}-{}-{}-{}\x1f{:08x}\x1f{}", name, scale,
        weight == SymbolWeight::Semibold, allow_upscale, colour.r, colour.g, colour.b, colour.a,
        std::bit_cast<std::uint32_t>(point_size), pixels);
    const ImGuiID key = tk::id_with(tk::id("sorvane-system-symbol"), key_text);
    if (const auto* cached = ctx.memory().get<tk::Texture>(key))
        return *cached;
    if (pixels == 0)
        return nullptr;
    std::vector<std::uint8_t> rgba(pixels * pixels * 4, 0);
    const std::string name_text(name);
    if (!sv_system_symbol_render(name_text.c_str(), weight == SymbolWeight::Semibold ? 2 : 1, allow_upscale, colour.r,
            colour.g, colour.b, colour.a, rgba.data(), point_size, scale, pixels, pixels))
        std::fill(rgba.begin(), rgba.end(), 0);
    tk::Texture handle = ctx.textures().load(
        fmt::format("system-symbol-{}-{}-{}-{}-{}-{}x", name, colour.r, colour.g, colour.b, colour.a, scale),
        static_cast<int>(pixels), static_cast<int>(pixels), rgba);
    ctx.memory().insert(key, handle);
    return handle;
}

} // namespace widgets::system_symbol
