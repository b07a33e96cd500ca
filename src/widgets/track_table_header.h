#pragma once

#include "widgets/playlist_table_layout.h"

#include "local/table_sort.h"
#include "tk/context.h"
#include "tk/region.h"
#include "tk/visuals.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace widgets::table_view {
class TableRow;
}

// The track table's header row: sortable labels with tint and chevron, dividers, the column
// resize handles and the column chooser.
namespace widgets::track_table {

struct TableHeaderColumn {
    enum Kind { Index, Text, Played, Favorite };
    Kind kind = Text;
    std::string label;
    std::optional<std::string> resize_id;
    std::size_t slot = 0;
    std::size_t next_slot = playlist_table_layout::FILLER;
    float min_width = 0;
    float next_min_width = 0;
    float lead_in = 0;
};

using LayoutWidths = std::array<float, playlist_table_layout::LAYOUT_COUNT>;

// The minimum a column keeps when it gives width to the one being widened (slot 8 uses the
// record's next_min_width, the spare width 9 has none).
inline constexpr LayoutWidths GIVING_MIN_WIDTHS { 240, 96, 96, 56, 48, 48, 72, 40, 0, 0 };

// A running column drag: the widths when it began.
struct HeaderResizeOrigin {
    std::size_t slot = 0;
    std::size_t next_slot = 0;
    LayoutWidths widths {};
};

// The layout widths after dragging the edge of `slot` by dx from `origin`: the column grows by what
// the following visible columns (nearest first, the spare width last; the heart column is never a
// giver) can give above their minimums, and shrinks to `min_width` at most, handing all freed width
// to the first giver. Depends only on the total travel, so travelling back restores the origin.
LayoutWidths resize_widths(const LayoutWidths& origin, std::size_t slot, std::size_t next_slot, float min_width,
    float next_min_width, float dx);

// The columns that give width when `next_slot`'s left neighbour widens: the visible slots from
// `next_slot` to 9 (the heart column skipped), or `next_slot` alone when none is visible.
struct GivingSlots {
    std::array<std::size_t, playlist_table_layout::LAYOUT_COUNT> slots {};
    std::size_t count = 0;
    std::span<const std::size_t> view() const { return { slots.data(), count }; }
};
GivingSlots giving_slots(const LayoutWidths& origin, std::size_t next_slot);

// The chosen-columns flags as stored ("1,1,0,…"), or the default when absent or malformed.
playlist_table_layout::ChosenFlags chosen_flags(const tk::Memory& memory);
// Activating a chooser entry: Name forced on, the entry's flag flipped from `shown`, all stored.
void toggle_chosen_flag(tk::Memory& memory, std::size_t entry, bool shown);

// --- The header row's widgets. UI thread, inside the frame.

// One cell per record, in order, into the header row the table hands in.
void table_header(table_view::TableRow& row, std::span<const TableHeaderColumn> header, const tk::Visuals& visuals,
    playlist_table_layout::StoredWidths* stored_widths, LayoutWidths* layout_widths, bool column_chooser);

// A label (or a symbol: name and box size) tinted by whether `key` is the published sort, with the
// chevron of its order when it is.
void sortable_header(tk::Context& ctx, tk::Region& ui, std::string_view label, local::table_sort::SortKey key,
    std::optional<std::pair<std::string_view, float>> symbol);
// The heart column's header: the heart and, when sorting by favourites, the chevron left of it.
void favorite_header(tk::Context& ctx, const tk::Region& ui);
// The drag strip at the cell's right edge that resizes `slot` against the columns after it.
void header_resize_handle(tk::Context& ctx, const tk::Region& cell, std::string_view resize_id,
    playlist_table_layout::StoredWidths& stored_widths, LayoutWidths& layout_widths, std::size_t slot,
    std::size_t next_slot, float min_width, float next_min_width);

} // namespace widgets::track_table
