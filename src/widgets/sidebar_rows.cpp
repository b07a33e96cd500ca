/*
 * Draws the sidebar as a run of fixed-height items placed at the cursor of the current ImGui
 * window. A row first takes its space, then tests itself against the window's clip rectangle, and
 * only a row that meets it is sensed and painted. Its state goes through row_look, a pure
 * function, and the resulting colours, weight and symbol name feed the painting. Labels are tried
 * with the native text renderer first and fall back to the toolkit's text. Measured widths and
 * symbol textures are kept in the context's memory, so later frames reuse them.
 */
#include "widgets/sidebar_rows.h"

#include "platform/native_fonts.h"
#include "platform/native_render.h"
#include "tk/colors.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/text.h"
#include "widgets/native_text.h"
#include "widgets/tooltip.h"

#include <algorithm>
#include <cmath>
#include <imgui.h>
#include <imgui_internal.h>

namespace widgets::sidebar {
namespace {

    using system_symbol::Rgba;

    constexpr Rgba WHITE { 255, 255, 255, 255 };
    constexpr Rgba ACCENT { 240, 194, 46, 255 };

    // Channels go over one by one because IM_COL32 decides the byte order of an ImU32.
    ImU32 imgui_colour(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

    // Takes `size` at the cursor as one item; returns its rectangle.
    tk::Rect allocate(ImVec2 size)
    {
        // The position is read before ItemSize, which moves the cursor to the next line and would
        // otherwise shift the rectangle by one item.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::ItemSize(size);
        return tk::Rect::from_size(at, size);
    }

    tk::Rect window_clip()
    {
        // With no clip rectangle pushed, an area of ±1e9 stands in, so that intersection tests
        // pass for ordinary coordinates.
        const ImDrawList* list = ImGui::GetWindowDrawList();
        const ImVec4 clip
            = list->_ClipRectStack.empty() ? ImVec4(-1e9f, -1e9f, 1e9f, 1e9f) : list->_ClipRectStack.back();
        return tk::Rect { ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w) };
    }

    // The full width of a native label, as the renderer measures it (cached for the run).
    float native_width(tk::Context& ui, std::string_view text, bool semibold, float font_size)
    {
        const ImGuiID key = tk::id_with(tk::id_with(tk::id("sorvane-sidebar-label-width"), text), semibold ? "s" : "r");
        if (const float* cached = ui.memory().get<float>(key))
            return *cached;
        // A text with a NUL would be measured only up to it as a C string, so it is not measured
        // and keeps width 0, as does a result that is not finite. The 0 is cached too, so the
        // measurement is not repeated.
        float width = 0;
        const std::string c_text(text);
        if (c_text.find('\0') == std::string::npos)
            width = static_cast<float>(sv_sidebar_text_width(c_text.c_str(), semibold ? 2 : 0, font_size, 1e6));
        if (!std::isfinite(width))
            width = 0;
        ui.memory().insert(key, width);
        return width;
    }

    // A row's symbol, looked up by its look's raw values (rows meet only a handful of them).
    tk::Texture row_symbol(tk::Context& ui, const RowLook& look)
    {
        // Hashed as raw bytes, so it must have no padding: four one-byte channels are followed
        // directly by an unsigned. A member that opened a gap would bring indeterminate bytes into
        // the id and make cached symbols miss.
        struct Key {
            system_symbol::Rgba colour;
            unsigned scale;
        };
        static const ImGuiID base = tk::id("sorvane-sidebar-row-symbol");
        const Key key { look.symbol, system_symbol::display_scale(ui.pixels_per_point()) };
        const ImGuiID id = ImHashData(&key, sizeof(Key), tk::id_with(base, look.symbol_name));
        if (const tk::Texture* cached = ui.memory().get<tk::Texture>(id))
            return *cached;
        // Weight, upscale flag, point size 21 and side 24 are the same for every row, which is why
        // the key leaves them out. If one of them comes to vary, it must join the key.
        const tk::Texture symbol = system_symbol::texture(
            ui, look.symbol_name, system_symbol::SymbolWeight::Medium, look.symbol, true, 21, 24);
        ui.memory().insert(id, symbol);
        return symbol;
    }

} // namespace

// The views point at string literals and stay valid for the whole run, so a RowLook may hold one
// without owning it.
std::string_view symbol_name(std::uint8_t icon, bool playing)
{
    switch (icon) {
    case 0:
        return "music.note.list";
    case 1:
        return playing ? "heart.fill" : "heart";
    case 2:
        return playing ? "clock.fill" : "clock";
    case 3:
        return playing ? "play.circle.fill" : "play.circle";
    default:
        return "dot.radiowaves.left.and.right";
    }
}

// The states have an order of precedence: dimmed beats selected, and selected beats playing. A
// selected row in a dimmed sidebar thus gets the grey fill, a grey symbol and a grey label, yet
// stays semibold, since the weight depends on `selected` alone. Playing alone colours the symbol
// with the accent and leaves the label as it is.
RowLook row_look(std::uint8_t icon, bool selected, bool playing, bool dimmed)
{
    RowLook look;
    if (selected)
        look.fill = dimmed ? Rgba { 48, 48, 51, 255 } : Rgba { 143, 102, 32, 255 };
    if (dimmed)
        look.symbol = { 104, 104, 109, 255 };
    else if (selected)
        look.symbol = WHITE;
    else if (playing)
        look.symbol = ACCENT;
    else
        look.symbol = { 125, 125, 130, 255 };
    if (dimmed)
        look.label = { 115, 115, 120, 255 };
    else if (selected)
        look.label = WHITE;
    else
        look.label = { 242, 242, 244, 255 };
    look.weight = selected ? SystemWeight::Semibold : SystemWeight::Regular;
    look.symbol_name = symbol_name(icon, playing);
    return look;
}

Rgba heading_colour(bool dimmed) { return dimmed ? Rgba { 103, 103, 108, 255 } : Rgba { 112, 112, 117, 255 }; }

// Space is taken before visibility is tested, so a scrolled-away row still counts towards the
// content height. With 240 pt available the row is 230 wide; below 10 pt the width stops at 0
// instead of turning negative.
tk::Response SidebarRow::show(tk::Context& ui, ImGuiID id) const
{
    const float width = std::max(ImGui::GetContentRegionAvail().x - 10, 0.0f);
    const tk::Rect row = allocate(ImVec2(width, ROW_HEIGHT));
    const tk::Rect clip = window_clip();
    if (!row.intersects(clip)) {
        // Scrolled away, but still a row for assistive tools, which may activate it.
        tk::Response outside;
        // No pointer interaction runs here: the click can come only from a pending accessibility
        // activation, and callers handle it like a click on a visible row.
        outside.id = id;
        outside.rect = row;
        outside.clicked = ui.accessibility().take_activation(id);
        tk::accessibility::describe_button(ui, id, label, row, true, selected);
        return outside;
    }

    const tk::Response response = tk::interact(ui, row, id, tk::Sense::click_only());
    tk::accessibility::describe_button(ui, id, label, row, true, selected);
    const RowLook look = row_look(icon, selected, playing, dimmed);
    // The fill, the symbol and a native label lie inside the row: drawn under the area's own clip
    // rectangle, they share its draw commands.
    const tk::Painter painter = tk::Painter::current();
    if (look.fill)
        painter.rect_filled(row, imgui_colour(*look.fill), 8);

    // The symbol fills a 20-pt square centred on the row, from 6 to 26 pt below the top of a 32-pt
    // row, and the label starts 10 pt to its right.
    const float cy = row.center().y;
    const tk::Texture symbol = row_symbol(ui, look);
    if (symbol)
        painter.image(symbol->id, tk::Rect { ImVec2(row.min.x + 10, cy - 10), ImVec2(row.min.x + 30, cy + 10) });

    const float text_x = row.min.x + 40;
    const bool semibold = look.weight == SystemWeight::Semibold;
    const tk::TextStyle style { semibold ? platform::native_fonts::SEMIBOLD : tk::PROPORTIONAL, 13,
        imgui_colour(look.label), 0 };
    // False means that nothing native was painted, and the toolkit's text below takes over. The
    // two paths exclude each other, so both can use the same "label" tooltip id.
    const bool native = native_text::paint(ui, label, row, semibold, look.label, text_x, 13);
    if (!native && !label.empty()) {
        // The toolkit's text, cut at the row's end; a cut label shows all of it when hovered.
        ImGui::PushClipRect(row.min, row.max, true);
        tooltip::truncated_label(
            ui, tk::Rect { ImVec2(text_x, row.min.y), row.max }, tk::id_with(id, "label"), style, label, label);
        ImGui::PopClipRect();
    }
    // The width is measured only for a hovered row, which spares the others the lookup. In a
    // 230-pt row the label has 230 − 40 = 190 pt, and a wider one gets the tooltip.
    if (native && response.hovered) {
        // The renderer cut the label at the row's end with an ellipsis: the tooltip shows it whole.
        const float space = row.max.x - text_x;
        if (tooltip::is_cut(native_width(ui, label, semibold, 13), space)) {
            const float line = ui.fonts().font(style.family, style.points).size;
            tooltip::show_anchored(ui, tk::id_with(id, "label"),
                tk::Rect { ImVec2(text_x, cy - line / 2), ImVec2(row.max.x, cy + line / 2) }, label);
        }
    }
    return response;
}

// The three items add up to HEADING_HEIGHT only where the style's vertical item spacing is 0,
// because ImGui adds that spacing after each one. They are laid out even when the band is clipped
// away, so scrolling does not change the height.
void SidebarSectionHeading::show(tk::Context& ui) const
{
    ImGui::Dummy(ImVec2(0, 8));
    const tk::Rect band = allocate(ImVec2(ImGui::GetContentRegionAvail().x, 14));
    if (band.intersects(window_clip())) {
        const Rgba colour = heading_colour(dimmed);
        // The fallback text is clipped by this painter and the native text by the pushed
        // rectangle, which is popped again before the fallback draws.
        const tk::Painter painter = tk::Painter::current().with_clip(band);
        ImGui::PushClipRect(band.min, band.max, true);
        const bool native = native_text::paint(ui, title, band, true, colour, band.min.x, 11);
        ImGui::PopClipRect();
        if (!native) {
            const tk::TextStyle style { tk::PROPORTIONAL, 11, imgui_colour(colour), 0 };
            tk::Text::draw(ui, painter, style, band.min, title);
        }
    }
    ImGui::Dummy(ImVec2(0, 3));
}

void skip(float height)
{
    // Zero, negative and NaN heights are passed over entirely, since even an empty item would
    // advance the cursor by the item spacing. Five hidden rows of 32 pt are skipped as one item of
    // 160.
    if (height > 0)
        ImGui::ItemSize(ImVec2(0, height));
}

} // namespace widgets::sidebar
