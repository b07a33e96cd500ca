/*
 * Draws a table of equally high rows inside the current ImGui window and calls the row function
 * only for rows at or next to the visible part. Column widths are settled once per frame and
 * shared by the header, the rows and the pinned header, which keeps them aligned. Each row hands
 * out its cells from left to right through TableRow, and a single item then reserves the height of
 * the entire table, drawn or not. The pinned copy of the header comes last, in an area of its own.
 */
#include "widgets/table_view.h"

#include "app/performance_probe.h"
#include "tk/area.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/scroll.h"
#include "widgets/loading_spinner.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>

namespace widgets::table_view {
namespace {

    constexpr ImU32 BAND = tk::rgb(18, 18, 20);
    constexpr ImU32 BAND_LINE = tk::rgb(42, 42, 44);

    ImGuiID index_id(ImGuiID base, std::size_t index) { return tk::id_with_index(base, index); }

    // The band reaches 12 pt left and 16 pt right of the columns, as far as the painter's clip
    // allows, with a 1-pt line directly beneath it.
    void paint_band(const tk::Painter& painter, float x0, float x1, float top)
    {
        painter.rect_filled(tk::Rect { ImVec2(x0 - 12, top), ImVec2(x1 + 16, top + HEADER_HEIGHT) }, BAND);
        painter.rect_filled(
            tk::Rect { ImVec2(x0 - 12, top + HEADER_HEIGHT), ImVec2(x1 + 16, top + HEADER_HEIGHT + 1) }, BAND_LINE);
    }

    // Gaps lie between columns, so three columns have two. The empty case is tested first because
    // size() − 1 would wrap around.
    float total_width(std::span<const float> widths)
    {
        float total = 0;
        for (float w : widths)
            total += w;
        return total + COLUMN_GAP * static_cast<float>(widths.empty() ? 0 : widths.size() - 1);
    }

    void header_row(tk::Context& ctx, const TableSpec& spec, ImGuiID base, std::span<const float> widths, float x0,
        float top, const tk::Rect& visible)
    {
        TableRow row(ctx, base, tk::Rect { ImVec2(x0, top), ImVec2(x0 + total_width(widths), top + HEADER_HEIGHT) },
            widths, visible);
        track_table::table_header(
            row, spec.header, spec.visuals, spec.stored_widths, spec.layout_widths, spec.column_chooser);
    }

} // namespace

// Each call moves on to the next column, so cells must be requested in column order. A call past
// the last column returns a region of zero width and still counts, which gives the surplus cells
// ids of their own.
tk::Region TableRow::cell(tk::RegionLayout layout)
{
    if (m_next >= m_widths.size()) {
        const tk::Rect empty { ImVec2(m_x, m_rect.min.y), ImVec2(m_x, m_rect.max.y) };
        ++m_next;
        return tk::Region::make(empty, empty, layout);
    }
    const float width = m_widths[m_next];
    const tk::Rect rect { ImVec2(m_x, m_rect.min.y), ImVec2(m_x + width, m_rect.max.y) };
    m_x += width + COLUMN_GAP;
    ++m_next;
    // The selection is filled cell by cell, so the gaps between columns stay unfilled. A fully
    // transparent colour, as table_visuals sets it, skips the drawing.
    if (m_selected && (m_selection_fill & IM_COL32_A_MASK) != 0)
        tk::Painter { ImGui::GetWindowDrawList(), m_visible }.rect_filled(rect, m_selection_fill);
    return tk::Region::make(rect, m_visible, layout);
}

// Belongs to the cell handed out last, since m_next already points one further. Before the first
// cell it gives index 0, the same id as for the first cell.
ImGuiID TableRow::cell_id() const { return index_id(m_id, m_next == 0 ? 0 : m_next - 1); }

// Exact columns keep their width; the others share the rest equally, with their own width as a
// minimum. With 300 pt free and two such columns of minimum 100 and 200, the share is 150 and the
// results are 150 and 200. The table may therefore grow wider than `available`. Columns beyond the
// size of `out` are dropped, and the return value tells how many were written.
std::size_t column_widths(std::span<const TableColumn> columns, float available, std::span<float> out)
{
    const std::size_t n = std::min(columns.size(), out.size());
    float exact = 0;
    int remainders = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (columns[i].kind == TableColumn::Exact)
            exact += columns[i].width;
        else
            ++remainders;
    }
    const float gaps = COLUMN_GAP * static_cast<float>(n > 0 ? n - 1 : 0);
    float free = available - exact - gaps;
    // Infinite or NaN space counts as none, so the sharing columns fall back to their minimum.
    free = std::isfinite(free) ? std::max(free, 0.0f) : 0.0f;
    const float share = free / static_cast<float>(std::max(remainders, 1));
    for (std::size_t i = 0; i < n; ++i)
        out[i] = columns[i].kind == TableColumn::Exact ? columns[i].width : std::max(share, columns[i].width);
    return n;
}

// Returns the half-open range of rows to draw, with one row to spare at the end. Scrolled 2.5 rows
// down with a view 3 rows high, first is 2 and the end is ceil(5.5) + 1 = 7, so rows 2 to 6 are
// drawn.
RowRange visible_rows(double from_top, double visible_height, std::size_t row_count)
{
    // One extra row follows the data and holds the loading spinner. At the largest size_t the
    // addition would wrap to 0, so it is left out there.
    const std::size_t rows = row_count == std::numeric_limits<std::size_t>::max() ? row_count : row_count + 1;
    const double body = static_cast<double>(ROW_HEIGHT) * static_cast<double>(rows);
    double d = std::min(from_top, body);
    // Written as a negation so that NaN becomes 0 too, along with the negative offsets that occur
    // while the rows start below the top of the view.
    if (!(d > 0))
        d = 0;
    RowRange range;
    range.first = static_cast<std::size_t>(std::floor(d / ROW_HEIGHT));
    const double end = std::ceil((d + std::max(visible_height, 0.0)) / ROW_HEIGHT) + 1;
    range.last = end >= static_cast<double>(rows) ? rows : static_cast<std::size_t>(end);
    range.first = std::min(range.first, range.last);
    return range;
}

// The spinner is shown whole or not at all, and it stays clear of the lowest 88 pt. In a view from
// 0 to 600 that leaves 512, so its centre may lie at 498.5 at most.
bool spinner_fits(const tk::Rect& visible, ImVec2 centre)
{
    constexpr float HALF = 13.5f;
    const float bottom = std::max(visible.max.y - 88, visible.min.y);
    return centre.x - HALF >= visible.min.x && centre.x + HALF <= visible.max.x && centre.y - HALF >= visible.min.y
        && centre.y + HALF <= bottom;
}

// Starts from the context's visuals and removes strokes, hover fill and selection fill, so a table
// using them shows no row highlight of its own.
tk::Visuals table_visuals(tk::Context& ctx)
{
    tk::Visuals v = tk::visuals(ctx);
    for (tk::WidgetVisuals* w : { &v.noninteractive, &v.hovered, &v.active }) {
        w->bg_stroke_width = 0;
        w->bg_stroke_colour = IM_COL32(0, 0, 0, 0);
    }
    v.hovered.bg_fill = IM_COL32(0, 0, 0, 0);
    v.selection_fill = IM_COL32(0, 0, 0, 0);
    return v;
}

// Hides optional columns from the front of the list until the rest fits, so callers put the most
// dispensable first. Fixed columns are counted but not hidden, even if they alone are too wide.
std::vector<bool> fit_optional_columns(std::span<const float> fixed, std::span<const float> optional, float available)
{
    std::vector<bool> shown(optional.size(), true);
    float total = 0;
    for (float w : fixed)
        total += w;
    for (float w : optional)
        total += w;
    const std::size_t gaps = fixed.empty() ? optional.size() : fixed.size() - 1 + optional.size();
    total += COLUMN_GAP * static_cast<float>(gaps);
    // Each hidden column gives back its width and one gap. The negated comparison makes a NaN
    // width hide every optional column.
    for (std::size_t i = 0; i < optional.size() && !(available >= total); ++i) {
        shown[i] = false;
        total -= optional[i] + COLUMN_GAP;
    }
    return shown;
}

namespace {

    void draw_table(tk::Context& ctx, const TableSpec& spec, RowFn row_fn, float x0, float x1)
{
    std::optional<app::performance_probe::Timer> table_timer;
    if (app::performance_probe::active())
        table_timer.emplace("table", spec.row_count);

    assert(!spec.columns.empty() && "a table needs at least one column");
    assert(spec.header.size() <= spec.columns.size() && "table header cannot have more cells than the table");

    // The table's top in double: the window's scroll offset is a whole number of pixels, so only
    // values near the screen are rounded to float.
    const double y0 = static_cast<double>(ImGui::GetWindowPos().y) + ImGui::GetCursorPosY() - ImGui::GetScrollY();
    const float top = static_cast<float>(y0);

    const tk::Painter painter = tk::Painter::current();
    const tk::Rect visible = painter.clip;
    paint_band(painter, x0, x1, top);

    // Fixed storage avoids an allocation per frame; columns past MAX_COLUMNS are not laid out.
    float width_storage[MAX_COLUMNS];
    const std::size_t n = column_widths(spec.columns, x1 - x0, width_storage);
    const std::span<const float> widths(width_storage, n);
    const float width = total_width(widths);

    // Stays in force until the function returns, so the pinned header is drawn with the same
    // visuals.
    tk::VisualsScope scope(ctx, spec.visuals);
    const ImGuiID table_id = tk::id(spec.id);
    header_row(ctx, spec, tk::id_with(table_id, "header"), widths, x0, top, visible);

    const double rows_top = y0 + HEADER_HEIGHT + SPACER_HEIGHT;
    // The distance from the first row's top to the top of the view is negative until the header
    // has scrolled out.
    const RowRange range = visible_rows(static_cast<double>(visible.min.y) - rows_top,
        static_cast<double>(visible.height()), spec.row_count);
    const tk::Sense sense = spec.row_sense == RowSense::Click ? tk::Sense::click_only() : tk::Sense::hover();
    for (std::size_t i = range.first; i < range.last; ++i) {
        // The row's offset is added in double and rounded once. A float holds whole numbers
        // exactly only up to 16,777,216, so in a very long table rows would otherwise drift or
        // overlap.
        const auto row_top = static_cast<float>(rows_top + static_cast<double>(ROW_HEIGHT) * static_cast<double>(i));
        const tk::Rect rect { ImVec2(x0, row_top), ImVec2(x0 + width, row_top + ROW_HEIGHT) };
        const ImGuiID row_id = index_id(table_id, i);
        TableRow row(ctx, row_id, rect, widths, visible, spec.visuals.selection_fill);
        if (i < spec.row_count) {
            std::optional<app::performance_probe::Timer> row_timer;
            if (app::performance_probe::active())
                row_timer.emplace("row", spec.row_count);
            row_fn(row, i, visible, painter);
            // After the cells, so that a cell's own widget wins the press.
            tk::interact(ctx, rect, row_id, sense);
        } else if (spec.loading_more) {
            // Reached only for the extra row at index row_count, and only while more rows are
            // loading.
            const ImVec2 centre(visible.center().x, rect.center().y);
            if (spinner_fits(visible, centre)) {
                const tk::Rect band_free { visible.min,
                    ImVec2(visible.max.x, std::max(visible.max.y - 88, visible.min.y)) };
                loading_spinner::paint(ctx, painter.with_clip(band_free), centre, true);
            }
        }
    }

    // The whole body as one item: header, spacer and row_count + 1 rows.
    const double body = HEADER_HEIGHT + SPACER_HEIGHT + static_cast<double>(ROW_HEIGHT) * (static_cast<double>(spec.row_count) + 1);
    // Rows are placed by computed coordinates, so this item tells the window the full height,
    // including rows that were not drawn. The height always includes the extra row, so it does not
    // jump when loading starts or ends.
    ImGui::Dummy(ImVec2(std::max(width, 1.0f), static_cast<float>(body)));

    if (sticky_header_shown(y0, visible.min.y)) {
        const tk::ScrollBarStyle bar;
        const float reserve = bar.bar_width + bar.outer_margin;
        // The band's line lies just below the band: the area holds it too.
        const tk::Rect area { ImVec2(x0, visible.min.y), ImVec2(x1, visible.min.y + HEADER_HEIGHT + 1) };
        const float area_right = ImGui::GetCurrentWindowRead()->InnerClipRect.Max.x;
        // Ends the pinned header short of the scroll bar, so that it neither covers the bar nor
        // takes its clicks.
        const tk::Rect clip { visible.min,
            ImVec2(sticky_header_right(visible, area_right, reserve), visible.max.y) };
        // Both headers can be submitted in one frame, so the pinned one needs ids different from
        // those of the scrolling one.
        const ImGuiID sticky_id = tk::id_pair(spec.id, "sticky-header");
        tk::show_area(ctx, sticky_id, area, clip, [&](const tk::Painter& pinned) {
            paint_band(pinned, x0, x1, visible.min.y);
            header_row(ctx, spec, sticky_id, widths, x0, visible.min.y, pinned.clip);
        });
    }
}

} // namespace

float sticky_header_right(const tk::Rect& visible, float area_right, float bar_reserve)
{
    // For a view from 0 to 800, an area ending at 790 and a reserve of 10, the edge is 780. It
    // does not fall left of the view, which keeps the clip's width from turning negative.
    return std::max(std::min(visible.max.x, area_right - bar_reserve), visible.min.x);
}

void show_table_in_current_area(tk::Context& ctx, const TableSpec& spec, RowFn row_fn)
{
    const float x0 = ImGui::GetCursorScreenPos().x;
    draw_table(ctx, spec, row_fn, x0, x0 + ImGui::GetContentRegionAvail().x);
}

// Widens the table 8 pt to the left and ends it 16 pt before the right edge: a cursor at x 20 with
// 800 pt available gives 12 to 804.
void show_table(tk::Context& ctx, const TableSpec& spec, RowFn row_fn)
{
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float x0 = cursor.x - 8;
    const float x1 = cursor.x + available.x - 16;
    // Only the sides: in a scrolled area the table's top and the space left below it say nothing
    // about what is visible.
    const ImDrawList* list = ImGui::GetWindowDrawList();
    ImGui::PushClipRect(ImVec2(x0, list->GetClipRectMin().y), ImVec2(x1, list->GetClipRectMax().y), true);
    // Only x changes. draw_table takes the table's top from the cursor, so y must stay where the
    // caller left it.
    ImGui::SetCursorScreenPos(ImVec2(x0, cursor.y));
    draw_table(ctx, spec, row_fn, x0, x1);
    ImGui::PopClipRect();
}

} // namespace widgets::table_view
