/*
 * Draws a single row of the generated library's table and turns clicks on its title into selection
 * changes. show() looks up the track through the app's shown order, paints the row fill, works out
 * one hover flag for the row and then takes the cells from left to right. The selection set in the
 * app is the shared state: background() reads it for the fill, and title() changes it through
 * apply_title_click(). Cells must be taken in column order, because each row.cell() call moves on
 * to the next column.
 */
#include "ui/fixture_row.h"

#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/text.h"
#include "widgets/menu.h"
#include "widgets/tooltip.h"
#include "widgets/track_table.h"
#include "widgets/track_table_style.h"

#include <algorithm>
#include <imgui.h>
#include <imgui_internal.h>
#include <string>
#include <string_view>

namespace ui::fixture_row {
namespace {

    namespace tt = widgets::track_table;
    namespace style = widgets::track_table_style;
    using widgets::playlist_table_layout::ColumnSlot;

    constexpr ImU32 EVEN_ROW = tk::rgb(18, 18, 20);
    constexpr ImU32 SELECTED_ROW = tk::rgb(20, 20, 20);
    constexpr std::string_view COPY_TITLE = "Copy title";
    // The items of a cell, under the cell's id.
    constexpr std::uint64_t ARTWORK_ITEM = 1;
    constexpr std::uint64_t HEART_ITEM = 2;

    tk::TextStyle row_style(tk::TextStyle text, bool hovered)
    {
        // The style is a by-value copy, so only this row's text turns white and its size and font
        // stay as they were.
        if (hovered)
            text.colour = IM_COL32_WHITE;
        return text;
    }

    void fitted_label(tk::Context& ctx, tk::Region& cell, const tk::TextStyle& text, std::string_view label)
    {
        const tk::Rect rect { ImVec2(cell.cursor.x, cell.rect.min.y), cell.rect.max };
        tk::Text::draw_fitted(ctx, cell.painter(tk::Painter::current()), text, rect, label);
    }

    // A text cut at `rect`'s end, shown whole in a tooltip while hovered, clipped to the cell (under
    // the list's clip where that shows the same pixels).
    void cut_label(tk::Context& ctx, const tk::Region& cell, const tk::Rect& rect, ImGuiID id,
        const tk::TextStyle& text, std::string_view label)
    {
        // A label wholly outside the clip is dropped here, before its text is laid out or its
        // tooltip considered.
        if (!rect.intersect(cell.clip).is_positive())
            return;
        widgets::tooltip::truncated_label(ctx, cell.painter(tk::Painter::current()), rect, id, text, label, label);
    }

    bool copy_item(tk::Context& ctx, tk::Region& ui)
    {
        const float height = 22;
        const tk::Rect rect = tk::Rect::from_size(ImVec2(ui.rect.min.x, ui.cursor.y), ImVec2(ui.rect.width(), height));
        // The cursor moves past the item first, so an item added after this one would be placed
        // below it.
        ui.cursor.y += height;
        const tk::Response response = tk::interact(ctx, rect, ImGui::GetID("copy-title"), tk::Sense::click_only());
        const tk::Painter painter = tk::Painter::current();
        // The fill goes down before the text, which would otherwise be covered. It also stays
        // while the button is held.
        if (response.hovered || response.held)
            painter.rect_filled(rect, tk::rgb(143, 102, 32), 4);
        tk::Text::draw_fitted(ctx, painter, { platform::native_fonts::SEMIBOLD, 13, tk::rgb(243, 243, 245), 0 },
            tk::Rect { ImVec2(rect.min.x + 8, rect.min.y), rect.max }, COPY_TITLE);
        return response.clicked;
    }

    // The "Copy title" menu's width, measured once for the run.
    float menu_width(tk::Context& ctx)
    {
        static const ImGuiID key = tk::id("fixture-row-menu-width");
        if (const float* cached = ctx.memory().get<float>(key))
            return *cached;
        // The font and size must match those in copy_item(), or the label could be cut. The 16 is
        // its 8 pt left inset plus the same on the right; the margin counts once per side. A 61.3
        // pt text with a 6 pt margin gives 61.3 + 16 + 12 = 89.3, rounded up to 90.
        const float width = std::ceil(
            tk::Text::measure(ctx, { platform::native_fonts::SEMIBOLD, 13, IM_COL32_WHITE, 0 }, COPY_TITLE).x + 16
            + 2 * widgets::menu::menu_frame().inner_margin);
        ctx.memory().insert(key, width);
        return width;
    }

    // The title as ImGui's selectable at the cell's cursor (18 pt high, the width left), with its menu.
    void title(app::App& app, tk::Context& ctx, tk::Region& ui, const local::FixtureTrack& track, bool hovered)
    {
        const std::uint64_t index = track.index;
        const bool selected = app.selected_fixture_tracks.contains(index);
        const tk::TextStyle text = row_style(style::title_text(), hovered);
        const float width = ui.available_width();
        // Half of the 18 pt height above the middle: in a cell from y 100 to 140 the title runs
        // from 111 to 129.
        const ImVec2 at(ui.cursor.x, ui.rect.center().y - 9);
        // This must come before PushID, so that the early return leaves ImGui's id stack balanced.
        // A width of 0 would also make the selectable choose its own width.
        if (width <= 0)
            return;

        // The id comes from the track and not from the row, so it stays with the title when the
        // shown order changes.
        ImGui::PushID(static_cast<int>(index));
        const ImVec2 saved = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(at);
        // Intersected with the clip already in force, so a partly hidden title cannot be hovered
        // or clicked outside the visible part of its cell.
        ImGui::PushClipRect(ui.clip.min, ui.clip.max, true);
        // The table's visuals have no hover or selection fill; the title is drawn with the
        // table's own text (its fonts grow with the code points they meet). The selectable fills
        // only while selected, hovered or held: never with the pointer outside the cell and no
        // item held (nor hovered through the keyboard), so then its colours need no change.
        const ImGuiContext& g = *GImGui;
        const bool may_fill = selected || g.ActiveId != 0 || g.NavDisableMouseHover
            || ImGui::IsMouseHoveringRect(ui.clip.min, ui.clip.max, false);
        if (may_fill) {
            ImGui::PushStyleColor(ImGuiCol_Header, IM_COL32(0, 0, 0, 0));
            ImGui::PushStyleColor(ImGuiCol_HeaderHovered, IM_COL32(0, 0, 0, 0));
            ImGui::PushStyleColor(ImGuiCol_HeaderActive, IM_COL32(0, 0, 0, 0));
        }
        const bool clicked = ImGui::Selectable("##title", selected, 0, ImVec2(width, 18));
        if (may_fill)
            ImGui::PopStyleColor(3);
        ImGui::PopClipRect();

        tk::Response response;
        // ImGui's last item is still the selectable here. These values are read before cut_label()
        // and the menu run, as either may submit items of its own.
        response.id = ImGui::GetItemID();
        response.rect = tk::Rect { GImGui->LastItemData.Rect.Min, GImGui->LastItemData.Rect.Max };
        response.hovered = ImGui::IsItemHovered();
        response.clicked = response.pointer_clicked = clicked;
        response.secondary_clicked = response.hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right);
        // The selectable advanced ImGui's layout cursor; putting it back keeps this cell from
        // shifting what is laid out next.
        ImGui::SetCursorScreenPos(saved);
        cut_label(
            ctx, ui, tk::Rect { at, ImVec2(at.x + width, at.y + 18) }, label_id(index, "title"), text, track.title);
        ui.cursor.x += width;

        if (clicked) {
            // The row's fill was painted before this click was known, so the new selection shows
            // only in the repainted frame.
            apply_title_click(app.selected_fixture_tracks, index, ImGui::GetIO().KeyCtrl);
            ctx.request_repaint();
        }
        widgets::menu::context(ctx, response, menu_width(ctx), [&](tk::Region& menu) {
            if (!copy_item(ctx, menu))
                return false;
            ImGui::SetClipboardText(track.title.c_str());
            return true;
        });
        ImGui::PopID();
    }

} // namespace

ImGuiID label_id(std::uint64_t track_index, std::string_view cell)
{
    static const ImGuiID base = tk::id("fixture-row-label");
    // The rows' two cells, hashed once.
    static const ImGuiID title = tk::id_with(base, "title");
    static const ImGuiID artist = tk::id_with(base, "artist");
    const ImGuiID cell_id = cell == "title" ? title : cell == "artist" ? artist : tk::id_with(base, cell);
    // Mixing in the track's index gives each track its own id: "title" of track 3 and "title" of
    // track 4 differ, as do the two cells of one track.
    return tk::id_with_index(cell_id, track_index);
}

ImU32 background(
    const std::set<std::uint64_t>& selection, std::uint64_t track_index, std::size_t row, ImU32 odd_row_fill)
{
    // With {3, 7} selected, track 7 gets the selected fill; with only {7} it keeps its stripe. The
    // stripe follows the shown row and not the track's index, so it still alternates in a filtered
    // list.
    if (selection.size() >= 2 && selection.contains(track_index))
        return SELECTED_ROW;
    return row % 2 == 0 ? EVEN_ROW : odd_row_fill;
}

void apply_title_click(std::set<std::uint64_t>& selection, std::uint64_t track_index, bool ctrl)
{
    // A plain click leaves exactly this track selected, even if it was one of several. With Ctrl,
    // a click on 7 turns {3, 7} into {3}, and a second click brings 7 back; toggling the last one
    // leaves the set empty.
    if (!ctrl) {
        selection.clear();
        selection.insert(track_index);
    } else if (!selection.erase(track_index)) {
        selection.insert(track_index);
    }
}

void show(app::App& app, tk::Context& ctx, widgets::table_view::TableRow& row, std::size_t index,
    const tk::Rect& visible, const tk::Painter& table_painter, const Inputs& inputs)
{
    if (index >= app.fixture_order.size())
        return;
    const std::size_t position = app.fixture_order[index];
    // `index` counts shown rows, while the order's entry is a position in the track list. Both are
    // checked before any cell is taken. The selection holds neither of them but track.index.
    if (position >= app.fixture_tracks.size())
        return;
    const local::FixtureTrack& track = app.fixture_tracks[position];
    const tk::Rect span { ImVec2(visible.min.x, row.rect().min.y), ImVec2(visible.max.x, row.rect().max.y) };

    // "#": the row's background and hover; nothing else shows.
    tk::Region number = row.cell(tk::RegionLayout::Centered);
    tt::paint_row_background(table_painter,
        tk::Rect { ImVec2(span.min.x, number.rect.min.y), ImVec2(span.max.x, number.rect.max.y) },
        background(app.selected_fixture_tracks, track.index, index, inputs.odd_row_fill), span.min.x, span.max.x);
    // Tested once for the whole span, so the texts and the heart of a row change together.
    const bool hovered = style::row_is_hovered(ctx, number.rect, span);
    tt::number_or_playing(ctx, number, false, false, span);

    for (ColumnSlot slot : inputs.slots) {
        tk::Region cell = row.cell();
        switch (slot) {
        case ColumnSlot::Name:
            tt::left_centered_cell(cell, [&, cell_id = row.cell_id()](tk::Region& ui) {
                ui.spacing = 14;
                // The artwork goes first because title() takes all the width that is left. It
                // senses only hovering, so it claims no click.
                tt::artwork_with_sense(ctx, ui, tk::id_with_index(cell_id, ARTWORK_ITEM), nullptr, tk::Sense::hover());
                title(app, ctx, ui, track, hovered);
            });
            break;
        case ColumnSlot::Artist:
            tt::left_centered_cell(cell, [&](tk::Region& ui) {
                cut_label(ctx, ui, ui.available(), label_id(track.index, "artist"),
                    row_style(style::body_text(), hovered), track.artist);
            });
            break;
        case ColumnSlot::Time:
            // The same dash stands in every row; no duration is read from the track.
            tt::left_centered_cell(cell,
                [&](tk::Region& ui) { fitted_label(ctx, ui, row_style(style::technical_text(), hovered), "\u2014"); });
            break;
        default:
            break; // PLAYLIST, KBPS, BPM, Played and ADDED are blank here
        }
    }
    // Blank columns still have to be taken, or the cells after them would land one column too far
    // left.
    row.cell(); // the filler column
    // The flag must agree with the table's columns: set without a heart column, the button would
    // take the trailing column's place.
    if (inputs.heart) {
        tk::Region cell = row.cell(tk::RegionLayout::Centered);
        tt::favorite_button(ctx, cell, tk::id_with_index(row.cell_id(), HEART_ITEM), false, false, hovered, false);
    }
    row.cell(); // the trailing column
}

} // namespace ui::fixture_row
