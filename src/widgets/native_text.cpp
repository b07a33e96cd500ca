/*
 * Draws a label as a texture rendered by the platform, going through three caches in the toolkit's
 * memory. A label already drawn in the same appearance is found by one look-up and painted at
 * once. Otherwise its width is found first, because that sets the pixel size under which the
 * texture is then looked up or rendered. Success ends with an entry for the quick path; a failure
 * stores none there, so later calls stop at the cached width or the empty texture.
 */
#include "widgets/native_text.h"

#include "platform/native_render.h"
#include "tk/memory.h"
#include "tk/painter.h"

#include <cmath>
#include <fmt/format.h>
#include <imgui_internal.h>
#include <string>
#include <vector>

namespace widgets::sidebar::native_text {
namespace {

    // Cache keys: the text's hash seeded with the values as raw bytes (no formatting per frame).
    struct WidthKey {
        int tag = 1;
        float font_size;
        int semibold;
        float max_width;
    };
    // Holds the pixel size instead of the available width, so a label that fits keeps one texture
    // while its row is resized.
    struct TextureKey {
        int tag = 2;
        int width;
        int height;
        float font_size;
        int semibold;
        system_symbol::Rgba colour;
        unsigned scale;
    };

    // A label drawn before in the same appearance: its texture and size in points, one look-up.
    struct DrawnKey {
        int tag = 3;
        float font_size;
        int semibold;
        float max_width;
        system_symbol::Rgba colour;
        unsigned scale;
    };
    struct Drawn {
        tk::Texture texture;
        ImVec2 size;
    };

    // Centres by the texture's height, which may exceed the row's: 24 pt in a 22-pt row starts 1
    // pt above it.
    void draw(const Drawn& drawn, const tk::Rect& rect, float left)
    {
        const float top = rect.min.y + (rect.height() - drawn.size.y) / 2;
        tk::Painter::current().image(
            drawn.texture->id, tk::Rect { ImVec2(left, top), ImVec2(left + drawn.size.x, top + drawn.size.y) });
    }

    ImGuiID text_hash(std::string_view text)
    {
        static const ImGuiID base = tk::id("sorvane-sidebar-native-text");
        return tk::id_with(base, text);
    }

    // Hashes the whole object, so padding bytes in a key would make equal keys differ. The leading
    // tag sets the three kinds apart.
    template <typename Key> ImGuiID key_id(ImGuiID text, const Key& key) { return ImHashData(&key, sizeof(Key), text); }

} // namespace

bool paint(tk::Context& ui, std::string_view text, const tk::Rect& rect, bool semibold, system_symbol::Rgba colour,
    float left, float font_size)
{
    const float max_width = rect.max.x - left;
    if (max_width <= 0)
        return false;
    const int weight = semibold ? 2 : 0;
    const ImGuiID hashed = text_hash(text);
    const unsigned s = system_symbol::display_scale(ui.pixels_per_point());
    const ImGuiID drawn_id = key_id(hashed, DrawnKey { 3, font_size, semibold ? 1 : 0, max_width, colour, s });
    if (const Drawn* drawn = ui.memory().get<Drawn>(drawn_id)) {
        draw(*drawn, rect, left);
        return true;
    }
    const ImGuiID wid = key_id(hashed, WidthKey { 1, font_size, semibold ? 1 : 0, max_width });
    float width = 0;
    if (const float* cached = ui.memory().get<float>(wid)) {
        width = *cached;
    } else {
        const std::string c_text(text);
        // A C string ends at its first NUL, so such a text would be measured short; its width
        // stays 0 instead.
        if (c_text.find('\0') == std::string::npos)
            width = static_cast<float>(sv_sidebar_text_width(c_text.c_str(), weight, font_size, max_width));
        ui.memory().insert(wid, width);
    }
    // Written as a negation so that NaN fails too; the width must be finite before the conversion
    // to int below.
    if (!(width > 0) || !std::isfinite(width))
        return false;

    // Rounds up so that no partial pixel is cut off: at scale 2, a width of 40.3 gives 81 pixels,
    // and font size 13 gives 24 pt, or 48 pixels, of height.
    const int pw = static_cast<int>(std::ceil(static_cast<float>(s) * std::min(width, max_width)));
    const int ph = static_cast<int>(std::ceil(static_cast<float>(s) * std::ceil(font_size * 1.8f)));
    const ImGuiID tid = key_id(hashed, TextureKey { 2, pw, ph, font_size, semibold ? 1 : 0, colour, s });
    tk::Texture texture;
    if (const tk::Texture* cached = ui.memory().get<tk::Texture>(tid)) {
        texture = *cached;
    } else {
        // A failed render (no ink, a NUL in the text) is kept as an empty texture: the renderer is
        // deterministic, so the caller draws the toolkit's text from then on without asking again.
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph) * 4, 0);
        const std::string c_text(text);
        if (c_text.find('\0') == std::string::npos
            && sv_sidebar_text_render(c_text.c_str(), weight, colour.r, colour.g, colour.b, colour.a, rgba.data(),
                static_cast<std::size_t>(pw), static_cast<std::size_t>(ph), font_size, s))
            texture = ui.textures().load(fmt::format("sidebar-native-text-{}-{}x", text, s), pw, ph, rgba);
        ui.memory().insert(tid, texture);
    }
    if (!texture)
        return false;
    // The size comes from the rounded pixels, not the measured width, so the image isn't squeezed:
    // 81 pixels at scale 2 are 40.5 pt.
    const Drawn drawn { texture,
        ImVec2(static_cast<float>(pw) / static_cast<float>(s), static_cast<float>(ph) / static_cast<float>(s)) };
    ui.memory().insert(drawn_id, drawn);
    draw(drawn, rect, left);
    return true;
}

} // namespace widgets::sidebar::native_text
