/*
 * Paints the single cells of a track row and supplies the texts, colours and ids they use. Each
 * painter puts its content into the given region through a left-aligned or centred layout, and
 * text colours come from one rule in which the current track outranks hovering. Clicks are passed
 * on rather than carried out: the heart fills a request slot, and the actions button marks the
 * row's state and opens its menu. Ids built from fixed names are kept in statics, so they are not
 * hashed again for each row.
 */
#include "ui/track_cells.h"

#include "app/performance_probe.h"
#include "tk/colors.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "widgets/menu.h"
#include "widgets/system_symbol.h"
#include "widgets/tooltip.h"
#include "widgets/track_table.h"
#include "widgets/track_table_style.h"

#include <fmt/format.h>
#include <imgui.h>

namespace ui {
namespace {

    namespace tt = widgets::track_table;
    namespace style = widgets::track_table_style;

    constexpr ImU32 CURRENT = tk::rgb(240, 194, 46);
    constexpr tk::Premultiplied ACTIONS_IDLE { 152, 152, 153, 158 };
    // The label of a row's title, artist or playlist: taller than the line (the accents of capitals,
    // "É", "Ü", reach above it), with the line where a label of the line's height puts it.
    constexpr float LABEL_HEIGHT = 18;

    // A one-line text cut at the region's free width; hovering a cut text shows all of it in the
    // program's tooltip above it.
    void fitted(tk::Context& ctx, tk::Region& ui, ImGuiID id, const tk::TextStyle& text_style, std::string_view text,
        float height)
    {
        // Takes all the width that is left, so the label's area reaches the region's end even when
        // the text is short. Anything placed after it in the same region would find no room.
        const tk::Rect rect = ui.allocate(ImVec2(ui.available_width(), height));
        widgets::tooltip::truncated_label(ctx, ui.painter(tk::Painter::current()), rect, id, text_style, text, text);
    }

} // namespace

// Returns the response of a 28 by 28 hit area around a 16 by 16 symbol. The symbol comes from the
// atlas, else from the frame's texture, else as drawn dots, so the button is visible in each case.
tk::Response track_actions_button(
    tk::Context& ctx, tk::Region& ui, ImGuiID id, bool enabled, const tk::AtlasImages::Image* symbol_image)
{
    const tk::Rect rect = ui.allocate(ImVec2(28, 28));
    // A disabled button still senses hovering, but it neither lights up nor reports a click.
    const tk::Response response = tk::interact(ctx, rect, id, enabled ? tk::Sense::click_only() : tk::Sense::hover());
    tk::accessibility::describe_button(ctx, response.id, "Track Actions", rect, enabled);
    const bool lit = enabled && response.hovered;
    const tk::Painter painter = ui.painter(tk::Painter::current());
    // Centred in the hit area: with the area from 100 to 128, the centre is 114 and the symbol
    // runs from 106 to 122.
    const tk::Rect square = tk::Rect::from_size(ImVec2(rect.center().x - 8, rect.center().y - 8), ImVec2(16, 16));
    // Converted once from premultiplied to straight alpha: 152 at alpha 158 becomes about 245,
    // since 152 * 255 / 158 is 245.3.
    static const ImU32 idle = tk::straight(ACTIONS_IDLE);
    const ImU32 tint = lit ? IM_COL32_WHITE : idle;
    // Every row draws it: from the font atlas, it stays in the texts' draw command; until the atlas
    // has it, the frame's copy of the texture, found without hashing its name.
    if (symbol_image) {
        tk::AtlasImages::draw(painter, *symbol_image, square, tint);
    } else if (const tk::Texture& symbol
        = tt::frame_symbol(ctx, "ellipsis", widgets::system_symbol::SymbolWeight::Medium, {}, true, 13, 16);
        symbol && symbol->id && symbol->width > 0) {
        painter.image(symbol->id, square, ImVec2(0, 0), ImVec2(1, 1), tint);
    } else {
        // Without the symbol: three dots.
        const ImU32 colour = lit ? IM_COL32_WHITE : idle;
        // The dots sit at -5, 0 and +5 from the centre.
        for (int i = -1; i <= 1; ++i)
            painter.circle_filled(
                ImVec2(rect.center().x + 5.0f * static_cast<float>(i), rect.center().y), 1.6f, colour, 8);
    }
    if (!enabled) {
        // Only the click fields are cleared; hovering and the id survive, so callers can test
        // clicked without knowing whether the button was enabled.
        tk::Response inert = response;
        inert.clicked = inert.pointer_clicked = inert.secondary_clicked = inert.double_clicked = false;
        return inert;
    }
    return response;
}

namespace track_cells {

    // The three usual names have prepared ids; another name is hashed on the spot by the same
    // rule, so both ways agree. The index goes in last and separates the rows.
    ImGuiID label_id(std::size_t track_index, std::string_view cell)
    {
        static const ImGuiID base = tk::id("track-cell-label");
        static const ImGuiID title = tk::id_with(base, "title");
        static const ImGuiID artist = tk::id_with(base, "artist");
        static const ImGuiID playlist = tk::id_with(base, "playlist");
        const ImGuiID cell_id = cell == "title" ? title
            : cell == "artist"                  ? artist
            : cell == "playlist"                ? playlist
                                                : tk::id_with(base, cell);
        return tk::id_with_index(cell_id, track_index);
    }

    tk::TextStyle row_style(tk::TextStyle text_style, bool is_current, bool hovered)
    {
        if (is_current)
            text_style.colour = CURRENT;
        else if (hovered)
            text_style.colour = IM_COL32_WHITE;
        return text_style;
    }

    std::string_view playlist_text(const app::track_display::TrackDisplay& display, std::string_view playlist_name)
    {
        // The display's own playlists text wins; the given name is used only when there is none.
        return display.playlists().value_or(playlist_name);
    }

    std::string bpm_text(
        const app::track_display::TrackDisplay& display, bool is_current, std::optional<std::uint16_t> current_bpm)
    {
        // A measured value for the current track replaces the display's text. Other rows ignore
        // current_bpm, and a current row without one falls back to the display.
        if (is_current && current_bpm)
            return fmt::format("{}", *current_bpm);
        return std::string(display.bpm());
    }

    void name(tk::Context& ctx, tk::Region& cell, ImGuiID cell_id, const track_row::TrackRowState& row)
    {
        tt::left_centered_cell(cell, [&](tk::Region& ui) {
            ui.spacing = 14;
            {
                // Optional, so that no timer is made while the probe is inactive. The inner block
                // ends its life before the title is drawn, which keeps the text out of the
                // measurement.
                std::optional<app::performance_probe::Timer> timer;
                if (app::performance_probe::active())
                    timer.emplace("artwork_paint", 0);
                static const ImGuiID artwork_scope = tk::id("artwork");
                // Senses hovering only, so the artwork reports no click of its own.
                tt::artwork_with_sense(
                    ctx, ui, tk::id_with_index(cell_id, artwork_scope), row.artwork, tk::Sense::hover());
            }
            // A track twice in a playlist has two entries: each row gets its own scope.
            ImGui::PushID(static_cast<int>(
                row.entry_id ? tk::id_with(cell_id, *row.entry_id) : tk::id_with_index(cell_id, row.item_key)));
            fitted(ctx, ui, label_id(row.track_index, "title"),
                row_style(style::title_text(), row.is_current, row.hovered), row.title, LABEL_HEIGHT);
            ImGui::PopID();
        });
    }

    void truncated(
        tk::Context& ctx, tk::Region& cell, ImGuiID id, const tk::TextStyle& text_style, std::string_view text)
    {
        tt::left_centered_cell(cell, [&](tk::Region& ui) {
            // At least LABEL_HEIGHT, but never less than the style's line: a line of 15 gets 18,
            // one of 22 keeps 22.
            fitted(ctx, ui, id, text_style, text, std::max(LABEL_HEIGHT, tk::Text::line_height(ctx, text_style)));
        });
    }

    void technical(tk::Context& ctx, tk::Region& cell, std::string_view text, bool is_current, bool hovered,
        float lead_in, bool centred)
    {
        const tk::TextStyle text_style = row_style(style::technical_text(), is_current, hovered);
        // The lead-in is applied first, and only when positive; an empty text then ends the cell
        // without allocating anything.
        auto contents = [&](tk::Region& ui) {
            if (lead_in > 0)
                ui.cursor.x += lead_in;
            if (text.empty())
                return;
            const ImVec2 size = tk::Text::measure(ctx, text_style, text);
            // A text 60 wide with 40 free gets a rectangle of 40. The full width of 60 is still
            // passed on below, so the drawing need not measure the text again to know that it must
            // be cut.
            const tk::Rect rect = ui.allocate(ImVec2(std::min(size.x, ui.available_width()), size.y));
            tk::Text::draw_fitted_measured(ctx, ui.painter(tk::Painter::current()), text_style, rect, text, size.x);
        };
        if (centred)
            tt::centered_cell(cell, contents);
        else
            tt::left_centered_cell(cell, contents);
    }

    void heart(tk::Context& ctx, tk::Region& cell, ImGuiID cell_id, const track_row::TrackRowState& row,
        const track_table::TrackRowInputs& in)
    {
        // Both conditions are needed: a browse view's rows keep the heart disabled even in an
        // interactive table. The actions button follows the same rule.
        const bool enabled = in.interactive && !in.browse_view;
        static const ImGuiID heart_scope = tk::id("heart");
        tt::centered_cell(cell, [&](tk::Region& ui) {
            const tk::Response response = tt::favorite_button(ctx, ui, tk::id_with_index(cell_id, heart_scope),
                row.is_favorite, enabled, row.hovered, row.is_current, &in.hearts);
            // Without a request sink the click is dropped. The slot holds one id, so a later click
            // in the same frame would replace it.
            if (response.clicked && in.requests)
                in.requests->favorite_item = std::string(row.item_id);
        });
    }

    void actions(tk::Context& ctx, tk::Region& cell, track_row::TrackRowState& row,
        const track_table::TrackRowInputs& in, ImGuiID menu_owner)
    {
        const bool enabled = in.interactive && !in.browse_view;
        static const ImGuiID actions_scope = tk::id("track-actions");
        tt::centered_cell(cell, [&](tk::Region& ui) {
            // A null symbol makes the button fall back to the frame's texture. The id is built on
            // the row's item key, not on a cell id as for the heart.
            const tk::Response response
                = track_actions_button(ctx, ui, tk::id_with_index(row.item_key, actions_scope), enabled,
                    in.actions_symbol ? &*in.actions_symbol : nullptr);
            if (!response.clicked)
                return;
            // The reason the row is taken by non-const reference: the click is left in its state
            // for the caller to read.
            row.actions_clicked = true;
            // The popup of the row's context menu at the pointer, as after a secondary click on the row.
            widgets::menu::open_context(ctx, menu_owner, response.pointer);
            // The popup was opened in the middle of this frame; the repaint makes sure another one
            // follows to show it.
            ctx.request_repaint();
        });
    }

} // namespace track_cells
} // namespace ui
