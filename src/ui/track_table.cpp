/*
 * Draws one frame of the track table: fits the columns to the width, hands the table widget a spec
 * and a callback for row bodies, then adds the retry line when loading more failed. show fills the
 * shared part of in.rows before the widget runs, because the callback passes it to the rows. A
 * retry click and changed widths leave through the pointers in the inputs, and changed widths also
 * go to the UI memory.
 */
#include "ui/track_table.h"

#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/text.h"
#include "ui/track_columns.h"
#include "ui/track_row.h"
#include "widgets/playlist_table_layout.h"
#include "widgets/table_view.h"
#include "widgets/track_table_header.h"

#include <fmt/format.h>
#include <imgui.h>

namespace ui::track_table {
namespace {

    namespace layout_ns = widgets::playlist_table_layout;
    constexpr ImU32 RETRY_COLOUR = IM_COL32(174, 174, 178, 255);

    // The retry line under the table; true when clicked.
    bool retry_line(tk::Context& ctx, std::string_view message)
    {
        ImGui::Dummy(ImVec2(0, 12));
        const std::string text = retry_text(message);
        const tk::TextStyle style { tk::PROPORTIONAL, 13, RETRY_COLOUR, 0 };
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        // At least 1, so that the text is never wrapped to a zero or negative width.
        const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
        // A long reason wraps rather than run off the page.
        const ImVec2 size = tk::Text::measure_wrapped(ctx, style, text, width);
        const tk::Rect rect = tk::Rect::from_size(pos, ImVec2(std::min(size.x, width), size.y));
        const tk::Response response = tk::interact(ctx, rect, tk::id("track-table-retry"), tk::Sense::click_only());
        tk::Text::draw_wrapped(ctx, tk::Painter::current(), style, pos, text, width);
        if (response.hovered)
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::Dummy(ImVec2(width, size.y));
        return response.clicked;
    }

} // namespace

std::string retry_text(std::string_view message)
{
    return fmt::format("Couldn't load more tracks: {}. Click to retry", message);
}

void show(tk::Context& ctx, app::App& app, TableInputs& in)
{
    tk::Memory& memory = ctx.memory();
    const layout_ns::ChosenFlags flags = widgets::track_table::chosen_flags(memory);
    // Clamped because less than 8 of width would turn negative: 808 available gives 800, 5 gives
    // 0.
    layout_ns::PlaylistTableLayout layout
        = layout_ns::calculate(*in.widths, flags, std::max(ImGui::GetContentRegionAvail().x - 8, 0.0f));
    // Rebuilt only when the layout changes: a frame like the last one allocates nothing.
    static ui::PlaylistColumns lists;
    lists.update(layout);
    const auto headers = lists.headers();
    const auto columns = lists.columns();
    const auto slots = lists.slots();
    in.rows.visible = layout.visible;
    in.rows.hearts = widgets::track_table::heart_images(ctx);
    in.rows.actions_symbol = widgets::track_table::actions_symbol(ctx);

    widgets::table_view::TableSpec spec;
    spec.id = "track-table";
    spec.columns = columns;
    spec.header = headers;
    spec.visuals = widgets::table_view::table_visuals(ctx);
    spec.row_count = in.row_count;
    spec.stored_widths = in.widths;
    spec.layout_widths = &layout.widths;
    spec.column_chooser = true;
    // Excludes the retry line: this needs a pending page, retry_line_shown needs none.
    spec.loading_more = in.can_load_more && in.page_pending;
    spec.row_sense = in.view_selected ? widgets::table_view::RowSense::Click : widgets::table_view::RowSense::Hover;
    // Stays pushed past the table so that the retry line gets no vertical gap beyond its own
    // spacer of 12.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(18, 0));
    widgets::table_view::show_table(ctx, spec,
        [&](widgets::table_view::TableRow& row, std::size_t index, const tk::Rect& visible,
            const tk::Painter& painter) { track_row::show(ctx, app, row, index, visible, painter, slots, in.rows); });

    // The order matters: retry_line_shown vouches that failure holds a value before it is read,
    // and in.retry is tested last so that the line is drawn even without a flag to set.
    if (retry_line_shown(in) && retry_line(ctx, *in.failure) && in.retry)
        *in.retry = true;
    ImGui::PopStyleVar();

    // The table gets *in.widths through stored_widths; comparing with this frame's reading avoids
    // a store when nothing was resized.
    if (*in.widths != in.read)
        memory.insert(in.widths_id, *in.widths);
}

} // namespace ui::track_table
