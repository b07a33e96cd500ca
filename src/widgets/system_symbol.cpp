/*
 * Turns named system symbols into pixels in two forms: a coloured texture per appearance, and a
 * white coverage image inside the font atlas that is tinted when drawn. Both derive the pixel size
 * from the display scale and build their id with cache_id. The texture path renders at once and
 * caches the result, even a failed one. The atlas path files a request and returns null until a
 * later call finds the image, so its callers must cope with a missing symbol.
 */
#include "widgets/system_symbol.h"

#include "platform/native_render.h"
#include "tk/memory.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace widgets::system_symbol {
namespace {

    ImGuiID cache_id(std::string_view name, SymbolWeight weight, Rgba colour, bool allow_upscale, float point_size,
        unsigned scale, int pixels)
    {
        // The values as bytes, not as text: this runs for every symbol drawn in every frame.
        static const ImGuiID base = tk::id("sorvane-system-symbol");
        // The sizes follow the order of the put calls below and add up to 18 bytes without
        // padding. A value added to the key needs its room here as well.
        char values[4 + 1 + 1 + 4 + 4 + 4];
        char* at = values;
        const auto put = [&at](const void* value, std::size_t size) {
            std::memcpy(at, value, size);
            at += size;
        };
        const std::uint32_t scale32 = scale;
        const std::int32_t pixels32 = pixels;
        const char flags[2] = { weight == SymbolWeight::Semibold ? '1' : '0', allow_upscale ? '1' : '0' };
        const std::uint8_t rgba[4] = { colour.r, colour.g, colour.b, colour.a };
        put(&scale32, sizeof scale32);
        put(flags, sizeof flags);
        put(rgba, sizeof rgba);
        put(&point_size, sizeof point_size);
        put(&pixels32, sizeof pixels32);
        // The view carries an explicit length because the packed bytes may include zeros.
        return tk::id_with(tk::id_with(base, name), std::string_view(values, static_cast<std::size_t>(at - values)));
    }

    // A small ring of recent lookups that maps the request's values to their id. An id of 0 marks
    // a free slot, and `next` is the slot overwritten next. Losing an entry costs no more than
    // hashing again, as the images themselves live in the atlas.
    struct AtlasKeys {
        struct Entry {
            char name[24] {};
            std::size_t size = 0;
            SymbolWeight weight {};
            bool allow_upscale = false;
            float point_size = 0;
            unsigned scale = 0;
            int pixels = 0;
            ImGuiID id = 0;
        };
        std::array<Entry, 8> entries;
        std::size_t next = 0;
    };

} // namespace

unsigned display_scale(float pixels_per_point) { return pixels_per_point >= 1.5f ? 2 : 1; }

// Rounds up so that a fractional size is not cropped: 13.5 pt at scale 1 gives 14 pixels, 24 pt at
// scale 2 gives 48.
int pixel_side(float size, unsigned scale) { return static_cast<int>(std::ceil(size * static_cast<float>(scale))); }

std::string texture_name(std::string_view name, Rgba colour, unsigned scale)
{
    return fmt::format("system-symbol-{}-{}-{}-{}-{}-{}x", name, colour.r, colour.g, colour.b, colour.a, scale);
}

tk::Texture texture(tk::Context& ui, std::string_view name, SymbolWeight weight, Rgba colour, bool allow_upscale,
    float point_size, float size)
{
    // The renderer takes a C string, which would end at the NUL and name a different symbol.
    if (name.find('\0') != std::string_view::npos) {
        std::fputs("SF Symbol names cannot contain NUL\n", stderr);
        std::abort();
    }
    const unsigned scale = display_scale(ui.pixels_per_point());
    // At least one pixel, so a size of 0 still makes a valid bitmap.
    const int pixels = std::max(pixel_side(size, scale), 1);
    const ImGuiID id = cache_id(name, weight, colour, allow_upscale, point_size, scale, pixels);
    if (const tk::Texture* cached = ui.memory().get<tk::Texture>(id))
        return *cached;

    const auto side = static_cast<std::size_t>(pixels);
    std::vector<std::uint8_t> rgba(side * side * 4, 0);
    const std::string c_name(name);
    // A failed render may have left pixels behind, so the buffer is cleared. The transparent
    // texture is then cached like any other, which keeps the failure from being repeated every
    // frame.
    if (!sv_system_symbol_render(c_name.c_str(), weight == SymbolWeight::Semibold ? 2 : 1, allow_upscale, colour.r,
            colour.g, colour.b, colour.a, rgba.data(), point_size, scale, side, side))
        std::fill(rgba.begin(), rgba.end(), 0);
    tk::Texture handle = ui.textures().load(texture_name(name, colour, scale), pixels, pixels, rgba);
    ui.memory().insert(id, handle);
    return handle;
}

const tk::AtlasImages::Image* atlas_image(
    tk::Context& ui, std::string_view name, SymbolWeight weight, bool allow_upscale, float point_size, float size)
{
    const unsigned scale = display_scale(ui.pixels_per_point());
    const int pixels = std::max(pixel_side(size, scale), 1);
    // The ids found last: every row asks for its heart, and hashing the name each time shows.
    static const ImGuiID keys_id = tk::id("sorvane-system-symbol-atlas-keys");
    // The ring is created on first use and fetched again after the insert, so that changes go to
    // the stored copy.
    AtlasKeys* keys = ui.memory().get<AtlasKeys>(keys_id);
    if (!keys) {
        ui.memory().insert(keys_id, AtlasKeys {});
        keys = ui.memory().get<AtlasKeys>(keys_id);
    }
    ImGuiID id = 0;
    for (const AtlasKeys::Entry& e : keys->entries)
        if (e.id && e.weight == weight && e.allow_upscale == allow_upscale && e.point_size == point_size
            && e.scale == scale && e.pixels == pixels && std::string_view(e.name, e.size) == name) {
            id = e.id;
            break;
        }
    if (!id) {
        // The default Rgba is opaque white, the colour rendered below. The "atlas" suffix keeps
        // this id apart from that of a white texture with the same values.
        id = tk::id_with(cache_id(name, weight, Rgba {}, allow_upscale, point_size, scale, pixels), "atlas");
        // Names of up to 24 bytes fit, stored without a terminator and compared by `size`. Longer
        // ones still work but are hashed on each call.
        if (name.size() <= sizeof(AtlasKeys::Entry::name)) {
            AtlasKeys::Entry& e = keys->entries[keys->next];
            keys->next = (keys->next + 1) % keys->entries.size();
            std::memcpy(e.name, name.data(), name.size());
            e.size = name.size();
            e.weight = weight;
            e.allow_upscale = allow_upscale;
            e.point_size = point_size;
            e.scale = scale;
            e.pixels = pixels;
            e.id = id;
        }
    }
    tk::AtlasImages& images = ui.fonts().images();
    if (const tk::AtlasImages::Image* image = images.find(id))
        return image;
    // A request already made is not filed again, even if its render failed.
    if (images.requested(id) || name.find('\0') != std::string_view::npos)
        return nullptr;
    // The callback can run after this call has returned, so it owns a copy of the name and
    // captures the other values by value.
    images.request(id, pixels, pixels,
        [name = std::string(name), weight, allow_upscale, point_size, scale](
            std::span<std::uint8_t> coverage, int width, int height) {
            std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
            if (!sv_system_symbol_render(name.c_str(), weight == SymbolWeight::Semibold ? 2 : 1, allow_upscale, 255,
                    255, 255, 255, rgba.data(), point_size, scale, width, height))
                return false;
            // Only alpha matters for tinting: it is the fourth byte of each RGBA pixel, so pixel 5
            // reads byte 23.
            for (std::size_t i = 0; i < coverage.size(); ++i)
                coverage[i] = rgba[i * 4 + 3];
            return true;
        });
    return nullptr;
}

} // namespace widgets::system_symbol
