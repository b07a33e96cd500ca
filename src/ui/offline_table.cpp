/*
 * Shows the library rows as a table inside a vertical scroll area. Scroll input from the probe, a
 * pending jump to the top and the routed scroll amount are all collected before the area runs, so
 * they act in the same frame. Inside the area the stored column widths become a layout, the layout
 * becomes column lists, and the table calls back for its rows. Afterwards the viewport is
 * registered for scroll routing and the offset is reported to the probe.
 */
#include "ui/offline_table.h"

#include "app/performance_probe.h"
#include "tk/colors.h"
#include "tk/scroll.h"
#include "tk/text.h"
#include "ui/fixture_row.h"
#include "ui/track_columns.h"
#include "widgets/playlist_table_layout.h"
#include "widgets/scroll_area.h"
#include "widgets/table_view.h"
#include "widgets/track_table.h"
#include "widgets/track_table_header.h"
#include "widgets/track_table_style.h"

namespace ui::offline_table {
namespace {

    namespace layout_ns = widgets::playlist_table_layout;
    namespace tt = widgets::track_table;
    using layout_ns::ColumnSlot;

} // namespace

void show(app::App& app, tk::Context& ctx)
{
    if (app::performance_probe::active()) {
        const float probe = app::performance_probe::scroll_delta(ctx);
        if (probe != 0) {
            // Adds the probe's movement to the real vertical delta, so the scroll area below
            // handles both as one input.
            const ImVec2 delta = ctx.input().scroll_delta();
            ctx.input().set_scroll_delta(ImVec2(delta.x, delta.y + probe));
        }
    }

    const ImGuiID area_id = tk::id("offline-page");
    // The flag is cleared once used; otherwise every frame would jump back to the top.
    if (app.scroll_to_top_pending) {
        tk::ScrollArea::scroll_to(ctx, area_id, 0);
        app.scroll_to_top_pending = false;
    }
    const float routed = app.scroll_route.take_pending(tk::ScrollRegion::Content);
    tk::ScrollArea page = widgets::scroll_area::vertical(ctx, area_id);
    const tk::ScrollOutput output = page.scroll_by(routed).show(ctx, [&](const tk::ScrollView&) {
        tk::Memory& memory = ctx.memory();
        const ImGuiID widths_id = tk::id(layout_ns::COLUMN_WIDTHS_KEY);
        layout_ns::StoredWidths widths = memory.get_or(widths_id, layout_ns::DEFAULT_WIDTHS);
        // A copy from before the table runs. The table gets a pointer to widths, and the
        // comparison at the end shows whether it changed them.
        const layout_ns::StoredWidths read = widths;
        const layout_ns::ChosenFlags flags = tt::chosen_flags(memory);
        // Has to be computed inside the scroll area, where the available width is that of the
        // area's content.
        layout_ns::PlaylistTableLayout layout
            = layout_ns::calculate(widths, flags, ImGui::GetContentRegionAvail().x);

        // Rebuilt only when the layout changes: a frame like the last one allocates nothing.
        static ui::PlaylistColumns lists;
        lists.update(layout);
        const auto headers = lists.headers();
        const auto columns = lists.columns();
        const auto slots = lists.slots();
        fixture_row::Inputs inputs;
        inputs.slots = slots;
        inputs.heart = layout.visible[layout_ns::HEART];

        widgets::table_view::TableSpec spec;
        spec.id = "track-table";
        spec.columns = columns;
        spec.header = headers;
        spec.visuals = widgets::table_view::table_visuals(ctx);
        spec.row_count = app.fixture_order.size();
        // Both pointers refer to locals of this callback, which is enough because the table is
        // shown before they go out of scope.
        spec.stored_widths = &widths;
        spec.layout_widths = &layout.widths;
        spec.column_chooser = true;
        spec.row_sense = widgets::table_view::RowSense::Hover;
        widgets::table_view::show_table_in_current_area(ctx, spec,
            [&](widgets::table_view::TableRow& row, std::size_t index, const tk::Rect& visible,
                const tk::Painter& painter) { fixture_row::show(app, ctx, row, index, visible, painter, inputs); });

        // Writes back only real changes. The layout above was computed from the old widths, so the
        // stored ones enter calculate in the next frame.
        if (widths != read)
            memory.insert(widths_id, widths);
    });
    app.scroll_route.register_region(tk::ScrollRegion::Content, output.viewport);
    app::performance_probe::scroll_position(static_cast<float>(output.offset));
}

} // namespace ui::offline_table
