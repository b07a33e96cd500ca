#include "widgets/native_text.h"

#include "platform/native_render.h"
#include "tk/memory.h"
#include "tk/painter.h"

#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace widgets::sidebar::native_text {
namespace {

    ImGuiID width_id(std::string_view text, float font_size, bool semibold, float max_width)
    {
        char values[64];
        std::snprintf(values, sizeof(values), "%a|%d|%a", static_cast<double>(font_size), semibold,
            static_cast<double>(max_width));
        return tk::id_with(tk::id_with(tk::id("sorvane-sidebar-text-width"), text), values);
    }

    ImGuiID texture_id(std::string_view text, int width, int height, float font_size, bool semibold,
        system_symbol::Rgba colour, unsigned scale)
    {
        char values[96];
        std::snprintf(values, sizeof(values), "%d|%d|%a|%d|%u-%u-%u-%u|%u", width, height,
            static_cast<double>(font_size), semibold, colour.r, colour.g, colour.b, colour.a, scale);
        return tk::id_with(tk::id_with(tk::id("sorvane-sidebar-native-text"), text), values);
    }

} // namespace

bool paint(tk::Context& ui, std::string_view text, const tk::Rect& rect, bool semibold, system_symbol::Rgba colour,
    float left, float font_size)
{
    const float max_width = rect.max.x - left;
    if (max_width <= 0)
        return false;
    const int weight = semibold ? 2 : 0;
    const ImGuiID wid = width_id(text, font_size, semibold, max_width);
    float width = 0;
    if (const float* cached = ui.memory().get<float>(wid)) {
        width = *cached;
    } else {
        const std::string c_text(text);
        if (c_text.find('\0') == std::string::npos)
            width = static_cast<float>(sv_sidebar_text_width(c_text.c_str(), weight, font_size, max_width));
        ui.memory().insert(wid, width);
    }
    if (!(width > 0) || !std::isfinite(width))
        return false;

    const unsigned s = system_symbol::display_scale(ui.pixels_per_point());
    const int pw = static_cast<int>(std::ceil(static_cast<float>(s) * std::min(width, max_width)));
    const int ph = static_cast<int>(std::ceil(static_cast<float>(s) * std::ceil(font_size * 1.8f)));
    const ImGuiID tid = texture_id(text, pw, ph, font_size, semibold, colour, s);
    tk::Texture texture;
    if (const tk::Texture* cached = ui.memory().get<tk::Texture>(tid)) {
        texture = *cached;
    } else {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph) * 4, 0);
        const std::string c_text(text);
        // A render without ink stays a transparent texture, cached like any other.
        sv_sidebar_text_render(c_text.c_str(), weight, colour.r, colour.g, colour.b, colour.a, rgba.data(),
            static_cast<std::size_t>(pw), static_cast<std::size_t>(ph), font_size, s);
        texture = ui.textures().load(fmt::format("sidebar-native-text-{}-{}x", text, s), pw, ph, rgba);
        ui.memory().insert(tid, texture);
    }
    if (!texture)
        return false;
    const float w = static_cast<float>(pw) / static_cast<float>(s);
    const float h = static_cast<float>(ph) / static_cast<float>(s);
    const float top = rect.min.y + (rect.height() - h) / 2;
    tk::Painter::current().image(texture->id, tk::Rect { ImVec2(left, top), ImVec2(left + w, top + h) });
    return true;
}

} // namespace widgets::sidebar::native_text
