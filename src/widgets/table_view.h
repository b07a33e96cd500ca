#pragma once

#include "tk/context.h"
#include "tk/function_ref.h"
#include "tk/painter.h"
#include "tk/rect.h"
#include "tk/region.h"
#include "tk/visuals.h"
#include "widgets/track_table_header.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// One table routine for the track and radio tables: our own grid of fixed-width columns, a 28-pt
// header on a dark band, and a virtualised body of 66-pt rows inside the page's scroll area, with a
// pinned copy of the header while the table's own header is scrolled away. Cells are regions of the
// page's window, never windows of their own. UI thread, inside the frame.
namespace widgets::table_view {

struct TableColumn {
    enum Kind : std::uint32_t { Exact = 0, Remainder = 1 };
    Kind kind = Exact;
    float width = 0;

    static constexpr TableColumn exact(float width) { return { Exact, width }; }
    static constexpr TableColumn remainder(float width) { return { Remainder, width }; }
};

enum class RowSense { Click, Hover };

struct TableSpec {
    std::string_view id;
    std::span<const TableColumn> columns;
    std::span<const track_table::TableHeaderColumn> header;
    tk::Visuals visuals;
    std::size_t row_count = 0;
    playlist_table_layout::StoredWidths* stored_widths = nullptr;
    track_table::LayoutWidths* layout_widths = nullptr;
    bool column_chooser = false;
    bool loading_more = false;
    RowSense row_sense = RowSense::Hover;
};

inline constexpr float HEADER_HEIGHT = 28;
inline constexpr float SPACER_HEIGHT = 8;
inline constexpr float ROW_HEIGHT = 66;
inline constexpr float COLUMN_GAP = 18;
inline constexpr std::size_t MAX_COLUMNS = 16;

// The table row under construction: cells are taken left to right, one per column.
class TableRow {
public:
    TableRow(tk::Context& ctx, ImGuiID id, const tk::Rect& rect, std::span<const float> widths, const tk::Rect& visible,
        ImU32 selection_fill = 0)
        : m_ctx(ctx)
        , m_id(id)
        , m_rect(rect)
        , m_widths(widths)
        , m_visible(visible)
        , m_selection_fill(selection_fill)
        , m_x(rect.min.x)
    {
    }

    // While selected, every cell taken is first filled with the table's selection fill, under
    // whatever the row draws on it afterwards.
    void set_selected(bool selected) { m_selected = selected; }
    bool selected() const { return m_selected; }

    // The next column's cell: its rectangle, the cursor at its left edge, clipped to cell ∩ visible.
    // Past the last column the cell is empty.
    tk::Region cell(tk::RegionLayout layout = tk::RegionLayout::LeftToRight);
    // The id of the cell taken last (widgets of the cell extend it).
    ImGuiID cell_id() const;
    std::size_t cells_taken() const { return m_next; }

    tk::Context& ctx() const { return m_ctx; }
    ImGuiID id() const { return m_id; }
    const tk::Rect& rect() const { return m_rect; }
    const tk::Rect& visible() const { return m_visible; }

private:
    tk::Context& m_ctx;
    ImGuiID m_id;
    tk::Rect m_rect;
    std::span<const float> m_widths;
    tk::Rect m_visible;
    ImU32 m_selection_fill;
    float m_x;
    std::size_t m_next = 0;
    bool m_selected = false;
};

// row_fn(row, index, visible rectangle V, table painter clipped to V).
using RowFn = tk::FunctionRef<void(TableRow&, std::size_t, const tk::Rect&, const tk::Painter&)>;

// Draws the table from the current window's cursor over the width still available.
void show_table_in_current_area(tk::Context& ctx, const TableSpec& spec, RowFn row_fn);
// The same in a child region 8 pt wider on the left and 16 pt narrower on the right.
void show_table(tk::Context& ctx, const TableSpec& spec, RowFn row_fn);

// The area's visuals without strokes, hover fills or a selection fill (radii kept).
tk::Visuals table_visuals(tk::Context& ctx);

// Which optional columns fit after the fixed ones; the first optional column is hidden first.
std::vector<bool> fit_optional_columns(std::span<const float> fixed, std::span<const float> optional, float available);

// --- The geometry, pure.

// Column widths of a frame: exact columns as given, remainder columns an equal share of what the
// exact columns and the gaps leave, but at least their own width. Returns the count written.
std::size_t column_widths(std::span<const TableColumn> columns, float available, std::span<float> out);

// The data and end rows laid out: [first, last) of row_count + 1 rows, for the visible top at
// `from_top` points below the rows' top and a visible height.
struct RowRange {
    std::size_t first = 0;
    std::size_t last = 0;
};
RowRange visible_rows(double from_top, double visible_height, std::size_t row_count);

// The end row's spinner shows when its 27-pt square around `centre` lies within V horizontally and
// between V.top and max(V.bottom − 88, V.top) vertically.
bool spinner_fits(const tk::Rect& visible, ImVec2 centre);

// The pinned header shows while the table's own top lies above the visible top.
inline bool sticky_header_shown(double table_top, float visible_top) { return visible_top > table_top; }

// The pinned header's right edge: as far as the rows beneath it reach (V's right), but short of the
// scroll bar, which floats `bar_reserve` (its width and outer margin) inside the area's right edge.
float sticky_header_right(const tk::Rect& visible, float area_right, float bar_reserve);

} // namespace widgets::table_view
