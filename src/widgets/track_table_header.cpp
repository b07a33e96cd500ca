/*
 * Draws the header row and turns the pointer's actions on it into new column widths, a sort
 * request or a change of the shown columns. For each column table_header takes the next cell,
 * paints it, runs the resize handle and then senses clicks on the rest of the cell. A drag is
 * always computed from the widths saved when it began, with the space moved between the column and
 * those to its right. The sort preference is read once and passed to the cells, and a click only
 * queues a new key. The chosen columns live in persisted memory.
 */
#include "widgets/track_table_header.h"

#include "app/table_sort_memory.h"
#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/painter.h"
#include "tk/popup.h"
#include "tk/text.h"
#include "widgets/menu.h"
#include "widgets/system_symbol.h"
#include "widgets/table_view.h"
#include "widgets/track_table.h"
#include "widgets/track_table_style.h"

#include <array>
#include <cmath>
#include <cstring>

#include <algorithm>

namespace widgets::track_table {

namespace layout = playlist_table_layout;

// Lists the columns that give up or receive space when their left neighbour is resized, nearest
// first: those from `next_slot` to the filler that have a width, except the heart. A width of 0 in
// `origin` leaves a column out, so hidden columns are never squeezed.
GivingSlots giving_slots(const LayoutWidths& origin, std::size_t next_slot)
{
    GivingSlots giving;
    if (next_slot <= layout::FILLER)
        for (std::size_t s = next_slot; s <= layout::FILLER; ++s)
            if (s != layout::HEART && origin[s] > 0)
                giving.slots[giving.count++] = s;
    // Keeps the list from being empty. `next_slot` is then taken even if it is the heart or lies
    // past the filler, so users of the list must check the range.
    if (giving.count == 0)
        giving.slots[giving.count++] = next_slot;
    return giving;
}

// Works out every width from `origin` and the whole drag distance. The total stays the same as
// long as some giver is in range. With a column of 200 (minimum 120) and givers of 150 (minimum
// 100) and 90 (minimum 60), a drag of 70 gives 270, 100 and 70; a drag of -30 gives 170, 180 and
// 90.
LayoutWidths resize_widths(const LayoutWidths& origin, std::size_t slot, std::size_t next_slot, float min_width,
    float next_min_width, float dx)
{
    LayoutWidths widths = origin;
    if (slot >= widths.size())
        return widths;
    const GivingSlots giving = giving_slots(origin, next_slot);
    const auto givers = giving.view();

    // The heart gives only when nothing else can, and then keeps the minimum passed in by the
    // caller; other columns use the table of giving minimums.
    const auto minimum = [&](std::size_t s) { return s == layout::HEART ? next_min_width : GIVING_MIN_WIDTHS[s]; };
    float grow = 0;
    for (std::size_t s : givers)
        if (s < widths.size())
            grow += origin[s] - minimum(s);
    // Givers already below their minimum count negatively in the sum. Holding both limits at 0 or
    // more keeps the bounds of the clamp below in order, which std::clamp requires, and lets a
    // column that is too narrow stay as it is.
    grow = std::max(grow, 0.0f);
    const float shrink = std::max(origin[slot] - min_width, 0.0f);

    float change = std::clamp(dx, -shrink, grow);
    widths[slot] = origin[slot] + change;
    for (std::size_t s : givers) {
        if (s >= widths.size())
            continue;
        // When growing, each giver yields what it has above its minimum and the next covers the
        // rest. When shrinking, `change` is negative, so the first giver receives all of it and
        // the later ones 0.
        const float taken = change > 0 ? std::min(change, std::max(origin[s] - minimum(s), 0.0f)) : change;
        widths[s] = origin[s] - taken;
        change -= taken;
    }
    return widths;
}

// Falls back to the default flags both when nothing is stored and when the stored text does not
// parse, so callers always get a full set.
layout::ChosenFlags chosen_flags(const tk::Memory& memory)
{
    if (auto stored = memory.persisted(layout::VISIBLE_COLUMNS_KEY))
        if (auto flags = layout::parse_flags(*stored))
            return *flags;
    return layout::DEFAULT_FLAGS;
}

// `shown` is the state before the click, and the opposite is stored. An entry out of range changes
// no flag of its own, but the set is still written.
void toggle_chosen_flag(tk::Memory& memory, std::size_t entry, bool shown)
{
    layout::ChosenFlags flags = chosen_flags(memory);
    // The chooser offers entries from 1 on, so a stored set with entry 0 off could not be put
    // right there.
    flags[0] = true;
    if (entry < flags.size())
        flags[entry] = !shown;
    memory.set_persisted(std::string(layout::VISIBLE_COLUMNS_KEY), layout::format_flags(flags));
}

} // namespace widgets::track_table

namespace widgets::track_table {
namespace {

    using local::table_sort::SortKey;
    using local::table_sort::SortOrder;

    // White × 0.78 and × 0.48 in linear light, precomposed over the header band.
    constexpr ImU32 TINT_ACTIVE = tk::rgb(233, 233, 233);
    constexpr ImU32 TINT_INACTIVE = tk::rgb(193, 193, 194);
    constexpr ImU32 DIVIDER = tk::rgb(58, 58, 61);
    constexpr ImU32 DIVIDER_HIGHLIGHT = tk::rgb(90, 90, 94);
    // The sort and chooser area of a header cell, under the cell's id.
    constexpr std::uint64_t CHOOSER_ITEM = 1;

    // `make()`, a pure function of `text`, remembered for the last few texts: both header copies
    // ask for the same labels and handle ids every frame.
    template <typename T, typename F> T recent_value(std::string_view text, F&& make)
    {
        // The text is copied because the view passed in may not outlive the call. Up to 32 bytes
        // fit, with the length kept apart.
        struct Recent {
            char text[32] {};
            std::size_t size = 0;
            bool used = false;
            T value {};
        };
        // Each lambda has its own type, so each place that calls this has its own table and ids
        // cannot mix with sort keys. The statics have no lock: UI thread only.
        static std::array<Recent, 16> recent {};
        static std::size_t next = 0;
        for (const Recent& r : recent)
            if (r.used && r.size == text.size() && std::memcmp(r.text, text.data(), text.size()) == 0)
                return r.value;
        T value = make();
        // A longer text is computed on every call. Otherwise the 16 slots are overwritten in turn,
        // oldest first.
        if (text.size() <= sizeof(Recent::text)) {
            Recent& r = recent[next];
            next = (next + 1) % recent.size();
            std::memcpy(r.text, text.data(), text.size());
            r.size = text.size();
            r.used = true;
            r.value = value;
        }
        return value;
    }

    // With no preference given, the default one counts as active, so its column is highlighted.
    // The favourite header asks for the optional itself to tell the two cases apart.
    local::table_sort::SortPreference active_sort(tk::Context& ctx)
    {
        return app::table_sort_memory::header_preference(ctx).value_or(local::table_sort::SortPreference {});
    }

    // A vertical 1-pt line centred on x.
    void vertical_line(const tk::Painter& painter, float x, float top, float bottom, ImU32 colour)
    {
        painter.rect_filled(tk::Rect { ImVec2(x - 0.5f, top), ImVec2(x + 0.5f, bottom) }, colour);
    }

    // A white symbol rendered at `point_size` in a `box`-point texture, painted into the `side`-point
    // square centred at `centre`, tinted. A missing texture draws nothing.
    void paint_symbol(tk::Context& ctx, const tk::Painter& painter, std::string_view name,
        system_symbol::SymbolWeight weight, float point_size, float box, ImVec2 centre, float side, ImU32 tint)
    {
        // The reference may lead to a slot that the next frame_symbol call reuses, so it is tested
        // and painted before another symbol is asked for.
        const tk::Texture& texture
            = track_table::frame_symbol(ctx, name, weight, system_symbol::Rgba {}, false, point_size, box);
        if (!texture)
            return;
        const float h = side / 2;
        painter.image(texture->id, tk::Rect { ImVec2(centre.x - h, centre.y - h), ImVec2(centre.x + h, centre.y + h) },
            ImVec2(0, 0), ImVec2(1, 1), tint);
    }

    // The sort chevron in the 8-pt square centred at `centre`: up for descending, down for ascending.
    void chevron(tk::Context& ctx, const tk::Painter& painter, ImVec2 centre, bool descending, ImU32 tint)
    {
        paint_symbol(ctx, painter, descending ? "chevron.up" : "chevron.down", system_symbol::SymbolWeight::Semibold, 8,
            10, centre, 8, tint);
    }

    // Takes exactly the measured size from the region, so whatever follows in the cell starts
    // after the text. The measured width is passed on to the drawing.
    void label_item(tk::Context& ctx, tk::Region& ui, const tk::TextStyle& style, std::string_view label)
    {
        const ImVec2 size = tk::Text::measure(ctx, style, label);
        const tk::Rect placed = ui.allocate(size);
        tk::Text::draw_measured(ctx, ui.painter(tk::Painter::current()), style, placed.min, label, size.x);
    }

    // Lets the user switch columns from a menu attached to `area`. A click is stored at once, and
    // the callback tells the menu whether an item was activated.
    void chooser_menu(tk::Context& ctx, const tk::Response& area)
    {
        bool changed = false;
        menu::context(ctx, area, 136, [&](tk::Region& ui) {
            bool activated = false;
            for (std::size_t entry = 1; entry < layout::STORED_COUNT; ++entry) {
                // Read from memory for each item, so an item drawn after a toggle in the same pass
                // already sees the new set.
                const bool shown = chosen_flags(ctx.memory())[entry];
                if (menu::check_item(ctx, ui, layout::CHOOSER_LABELS[entry], shown).clicked) {
                    toggle_chosen_flag(ctx.memory(), entry, shown);
                    changed = activated = true;
                }
            }
            return activated;
        });
        // Asks for another frame so that the changed columns appear without waiting for further
        // input.
        if (changed)
            ctx.request_repaint();
    }

    void sortable_header_with(tk::Context& ctx, tk::Region& ui, std::string_view label, SortKey key,
        std::optional<std::pair<std::string_view, float>> symbol, const local::table_sort::SortPreference& preference);
    void favorite_header_with(
        tk::Context& ctx, const tk::Region& ui, const std::optional<local::table_sort::SortPreference>& shown);

} // namespace

void sortable_header(tk::Context& ctx, tk::Region& ui, std::string_view label, SortKey key,
    std::optional<std::pair<std::string_view, float>> symbol)
{
    sortable_header_with(ctx, ui, label, key, symbol, active_sort(ctx));
}

void favorite_header(tk::Context& ctx, const tk::Region& ui)
{
    favorite_header_with(ctx, ui, app::table_sort_memory::header_preference(ctx));
}

namespace {

    // Places its items through the region, so the order of the allocations is the order on screen.
    // When `symbol` is given it replaces the label, which is then not drawn.
    void sortable_header_with(tk::Context& ctx, tk::Region& ui, std::string_view label, SortKey key,
        std::optional<std::pair<std::string_view, float>> symbol, const local::table_sort::SortPreference& preference)
    {
        const bool active = preference.key == key;
        const ImU32 tint = active ? TINT_ACTIVE : TINT_INACTIVE;
        const tk::Painter painter = ui.painter(tk::Painter::current());
        // Set before the first allocation so that the gap between the text or symbol and the
        // chevron is 5 pt.
        ui.spacing = 5;
        const auto draw_chevron = [&] {
            const tk::Rect box = ui.allocate(ImVec2(10, 10));
            chevron(ctx, painter, box.center(), preference.descending(), tint);
        };
        // The chevron comes before the content for the favourite column and after it for the
        // others, hence the two tests around the drawing.
        if (active && key == SortKey::Favorite)
            draw_chevron();
        if (symbol) {
            const std::string_view symbol_name = symbol->first;
            const tk::Rect box = ui.allocate(ImVec2(symbol->second, symbol->second));
            // Painted 18 pt wide whatever space was taken: the play symbol takes 16, so it reaches
            // 1 pt over each side without widening the layout.
            paint_symbol(
                ctx, painter, symbol_name, system_symbol::SymbolWeight::Medium, 13, 18, box.center(), 18, tint);
        } else {
            tk::TextStyle style = track_table_style::header_text();
            style.colour = tint;
            label_item(ctx, ui, style, label);
        }
        if (active && key != SortKey::Favorite)
            draw_chevron();
    }

    void favorite_header_with(
        tk::Context& ctx, const tk::Region& ui, const std::optional<local::table_sort::SortPreference>& shown)
    {
        const auto preference = shown.value_or(local::table_sort::SortPreference {});
        // Without a stated preference the heart stays inactive, even if the default one should
        // name this column.
        const bool active = shown.has_value() && preference.key == SortKey::Favorite;
        const ImU32 tint = active ? TINT_ACTIVE : TINT_INACTIVE;
        const tk::Painter painter = ui.painter(tk::Painter::current());
        const ImVec2 c = ui.rect.center();
        paint_symbol(ctx, painter, "heart.fill", system_symbol::SymbolWeight::Medium, 13, 18, c, 18, tint);
        // Placed from the centre instead of through the layout, so the heart does not move when
        // sorting starts. The 8-pt chevron ends 11 pt left of the centre and the heart's square
        // begins at 9, which leaves 2 pt between them.
        if (active)
            chevron(ctx, painter, ImVec2(c.x - 15, c.y), preference.descending(), tint);
    }

} // namespace

// Turns a drag on the strip at the cell's right edge into widths for this column and its givers.
// The widths at the start of the drag are kept in memory under the handle's id until the drag
// ends.
void header_resize_handle(tk::Context& ctx, const tk::Region& cell, std::string_view resize_id,
    layout::StoredWidths& stored_widths, LayoutWidths& layout_widths, std::size_t slot, std::size_t next_slot,
    float min_width, float next_min_width)
{
    // 12 pt wide: for a cell ending at x = 300 it runs from 287.5 to 299.5. The click area of
    // table_header ends where it begins.
    const tk::Rect strip { ImVec2(cell.rect.max.x - 12.5f, cell.rect.min.y), ImVec2(cell.rect.max.x - 0.5f, cell.rect.max.y) };
    static const ImGuiID base = tk::id("track-table-column-resize");
    const ImGuiID id = recent_value<ImGuiID>(resize_id, [&] { return tk::id_with(base, resize_id); });
    const tk::Response response = tk::interact(ctx, strip, id, tk::Sense::drag_only());
    tk::Memory& memory = ctx.memory();
    const auto origin_id = [&] { return tk::id_with(id, "origin"); };
    if (response.dragged || response.drag_started) {
        float dx = 0;
        // The distance from the press, not from the last frame. With the fixed origin widths, a
        // pointer that overshoots a limit and comes back meets the edge again where it left it.
        if (response.pointer && response.press_origin)
            dx = response.pointer->x - response.press_origin->x;
        const HeaderResizeOrigin* stored = memory.get<HeaderResizeOrigin>(origin_id());
        HeaderResizeOrigin origin;
        // The saved widths hold only for the same pair of columns. If the columns beside the
        // handle change during a drag, the current widths become the new origin.
        if (response.drag_started || !stored || stored->slot != slot || stored->next_slot != next_slot)
            origin = HeaderResizeOrigin { slot, next_slot, layout_widths };
        else
            origin = *stored;
        memory.insert(origin_id(), origin);
        layout_widths = resize_widths(origin.widths, slot, next_slot, min_width, next_min_width, dx);
        // The stored widths cover fewer slots than the layout, so slots from STORED_COUNT on
        // change only in `layout_widths`.
        if (slot < layout::STORED_COUNT)
            stored_widths[slot] = layout_widths[slot];
        // Named: a temporary in the range expression would end before the loop (C++20).
        const GivingSlots giving = giving_slots(origin.widths, next_slot);
        // The list is built from the origin widths, as in resize_widths, so it names the same
        // columns that were changed there.
        for (std::size_t s : giving.view())
            if (s < layout::STORED_COUNT)
                stored_widths[s] = layout_widths[s];
    }
    if (response.drag_stopped)
        memory.remove(origin_id());
    // The drag is tested too because the pointer may leave the narrow strip while it is held.
    if (response.hovered || response.dragged) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        vertical_line(cell.painter(tk::Painter::current()), cell.rect.max.x - 0.5f, cell.rect.min.y,
            cell.rect.max.y, DIVIDER_HIGHLIGHT);
    }
}

// Handles the cells in the order of `header`, taking one cell of the row for each. Resizing needs
// both width tables; without them the handles are left out while sorting still works.
void table_header(table_view::TableRow& row, std::span<const TableHeaderColumn> header, const tk::Visuals& visuals,
    layout::StoredWidths* stored_widths, LayoutWidths* layout_widths, bool column_chooser)
{
    tk::Context& ctx = row.ctx();
    const std::optional<local::table_sort::SortPreference> shown_sort = app::table_sort_memory::header_preference(ctx);
    const local::table_sort::SortPreference preference = shown_sort.value_or(local::table_sort::SortPreference {});
    // A copy scrolled out of sight still takes the pointer (a drag may have begun on it) but
    // paints nothing: its labels and symbols are not laid out. The pointer cannot reach it, so
    // while nothing is held and no popup (its chooser) is open it has nothing to do at all.
    const bool painted = row.rect().intersects(row.visible());
    if (!painted && !tk::any_item_active() && ctx.interact_state().id == 0 && !tk::popup::any_open())
        return;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const TableHeaderColumn& column = header[i];
        tk::Region cell = row.cell();
        const ImGuiID cell_id = row.cell_id();
        tk::VisualsScope scope(ctx, visuals);
        const tk::Rect& r = cell.rect;
        const tk::Painter row_painter = tk::Painter::current().with_clip(row.visible());

        // Dividers, in the gap left of the cell.
        if (painted && i > 0) {
            // Beside a resizable column the divider appears only while the pointer is over the
            // zone around this cell. Otherwise it is permanent, but only before the favourite and
            // "TIME" columns, and brightens when the pointer is within 3 pt.
            const bool previous_resizable = header[i - 1].resize_id.has_value();
            const float x = r.min.x - 18.5f;
            if (previous_resizable) {
                const tk::Rect zone = tk::Rect { ImVec2(r.min.x - 30, r.min.y), r.max }.intersect(row.visible());
                if (zone.is_positive() && tk::pointer_over(zone))
                    vertical_line(row_painter, x, r.min.y, r.max.y, DIVIDER);
            } else if (column.kind == TableHeaderColumn::Favorite
                || (column.kind == TableHeaderColumn::Text && column.label == "TIME")) {
                const ImVec2 pointer = ImGui::GetIO().MousePos;
                const bool near = std::abs(pointer.x - x) <= 3 && pointer.y >= r.min.y && pointer.y <= r.max.y;
                vertical_line(row_painter, x, r.min.y, r.max.y, near ? DIVIDER_HIGHLIGHT : DIVIDER);
            }
        }

        // Rounded to 1/32 pt, so a lead-in of 0.3 becomes 10 / 32 = 0.3125.
        cell.cursor.x += std::round(column.lead_in * 32) / 32;

        std::optional<SortKey> key;
        // The key is set even when nothing is painted, because the click test below needs it. The
        // index column sorts by natural order and draws no label.
        switch (column.kind) {
        case TableHeaderColumn::Index:
            key = SortKey::Natural;
            break;
        case TableHeaderColumn::Text: {
            // A label that names no sort key is remembered as such. It is drawn as plain text, and
            // a click on it queues no sort.
            key = recent_value<std::optional<SortKey>>(
                column.label, [&] { return local::table_sort::sort_key_from_header(column.label); });
            if (!painted)
                break;
            tk::Region content = cell.child(tk::RegionLayout::LeftToRight);
            if (key)
                sortable_header_with(ctx, content, column.label, *key, std::nullopt, preference);
            else if (!column.label.empty())
                label_item(ctx, content, track_table_style::header_text(), column.label);
            break;
        }
        case TableHeaderColumn::Played: {
            key = SortKey::Played;
            if (!painted)
                break;
            tk::Region content = cell.child(tk::RegionLayout::Centered);
            sortable_header_with(ctx, content, "play.fill", SortKey::Played,
                std::pair<std::string_view, float>("play.fill", 16), preference);
            break;
        }
        case TableHeaderColumn::Favorite:
            key = SortKey::Favorite;
            if (painted)
                favorite_header_with(ctx, cell, shown_sort);
            break;
        }

        if (stored_widths && layout_widths && column.resize_id)
            header_resize_handle(ctx, cell, *column.resize_id, *stored_widths, *layout_widths, column.slot,
                column.next_slot, column.min_width, column.next_min_width);

        // Leaves the handle's strip out, so that a press there starts a drag and does not also
        // sort the table.
        tk::Rect area = r;
        if (column.resize_id)
            area.max.x -= 12.5f;
        const tk::Response response
            = tk::interact(ctx, area, tk::id_with_index(cell_id, CHOOSER_ITEM), tk::Sense::click_only());
        // The sort is queued and not applied here, so the rest of this header is still drawn with
        // the preference read at the top.
        if (response.pointer_clicked && key)
            app::table_sort_memory::queue_header_sort(ctx, *key);
        // The menu does nothing without a click on the area or an open popup.
        if (column_chooser && (response.secondary_clicked || response.pointer_clicked || tk::popup::any_open()))
            chooser_menu(ctx, response);
    }
}

} // namespace widgets::track_table
