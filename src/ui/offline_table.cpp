#include "ui/offline_table.h"

#include "app/performance_probe.h"
#include "tk/colors.h"
#include "tk/scroll.h"
#include "tk/text.h"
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

    constexpr ImU32 STRIPE = tk::rgb(21, 21, 24);

    tk::TextStyle row_style(tk::TextStyle style, bool hovered)
    {
        if (hovered)
            style.colour = IM_COL32_WHITE;
        return style;
    }

    void fitted_label(tk::Context& ctx, tk::Region& cell, const tk::TextStyle& style, std::string_view text)
    {
        const tk::Rect rect { ImVec2(cell.cursor.x, cell.rect.min.y), cell.rect.max };
        tk::Text::draw_fitted(ctx, cell.painter(tk::Painter::current()), style, rect, text);
    }

    void fixture_row(app::App& app, tk::Context& ctx, widgets::table_view::TableRow& row, std::size_t index,
        const tk::Rect& visible, const tk::Painter& table_painter, std::span<const ColumnSlot> slots, bool heart)
    {
        const std::size_t position = index < app.fixture_order.size() ? app.fixture_order[index] : 0;
        if (position >= app.fixture_tracks.size())
            return;
        const local::FixtureTrack& track = app.fixture_tracks[position];
        const tk::Rect span { ImVec2(visible.min.x, row.rect().min.y), ImVec2(visible.max.x, row.rect().max.y) };

        // "#": the row's background and hover.
        tk::Region number = row.cell(tk::RegionLayout::Centered);
        if (index % 2 == 1)
            tt::paint_row_background(table_painter, row.rect(), STRIPE, visible.min.x, visible.max.x);
        const bool hovered = widgets::track_table_style::row_is_hovered(ctx, number.rect, span);
        tt::number_or_playing(ctx, number, false, false, visible);

        for (ColumnSlot slot : slots) {
            tk::Region cell = row.cell();
            const ImGuiID cell_id = row.cell_id();
            switch (slot) {
            case ColumnSlot::Name:
                tt::left_centered_cell(cell, [&](tk::Region& ui) {
                    ui.spacing = 14;
                    tt::artwork_with_sense(ctx, ui, tk::id_with(cell_id, "artwork"), nullptr, tk::Sense::hover());
                    fitted_label(ctx, ui, row_style(widgets::track_table_style::title_text(), hovered), track.title);
                });
                break;
            case ColumnSlot::Artist:
                tt::left_centered_cell(cell, [&](tk::Region& ui) {
                    fitted_label(ctx, ui, row_style(widgets::track_table_style::body_text(), hovered), track.artist);
                });
                break;
            case ColumnSlot::Time:
                tt::left_centered_cell(cell, [&](tk::Region& ui) {
                    fitted_label(ctx, ui, row_style(widgets::track_table_style::technical_text(), hovered), "—");
                });
                break;
            default:
                break; // PLAYLIST, KBPS, BPM, Played and ADDED are blank here
            }
        }
        row.cell(); // the filler column
        if (heart) {
            tk::Region cell = row.cell(tk::RegionLayout::Centered);
            tt::favorite_button(ctx, cell, tk::id_with(row.cell_id(), "heart"), false, false, hovered, false);
        }
        row.cell(); // the trailing column
    }

} // namespace

void show(app::App& app, tk::Context& ctx)
{
    if (app::performance_probe::active()) {
        const float probe = app::performance_probe::scroll_delta(ctx);
        if (probe != 0) {
            const ImVec2 delta = ctx.input().scroll_delta();
            ctx.input().set_scroll_delta(ImVec2(delta.x, delta.y + probe));
        }
    }

    tk::ScrollArea page = widgets::scroll_area::vertical(ctx, tk::id("offline-page"));
    const tk::ScrollOutput output = page.show(ctx, [&](const tk::ScrollView&) {
        tk::Memory& memory = ctx.memory();
        const ImGuiID widths_id = tk::id(layout_ns::COLUMN_WIDTHS_KEY);
        layout_ns::StoredWidths widths = memory.get_or(widths_id, layout_ns::DEFAULT_WIDTHS);
        const layout_ns::StoredWidths read = widths;
        const layout_ns::ChosenFlags flags = tt::chosen_flags(memory);
        layout_ns::PlaylistTableLayout layout
            = layout_ns::calculate(widths, flags, ImGui::GetContentRegionAvail().x);

        const auto headers = ui::playlist_table_headers(layout);
        const auto columns = ui::playlist_table_columns(layout);
        const auto slots = ui::playlist_data_slots(layout);
        const bool heart = layout.visible[layout_ns::HEART];

        widgets::table_view::TableSpec spec;
        spec.id = "track-table";
        spec.columns = columns;
        spec.header = headers;
        spec.visuals = widgets::table_view::table_visuals(ctx);
        spec.row_count = app.fixture_order.size();
        spec.stored_widths = &widths;
        spec.layout_widths = &layout.widths;
        spec.column_chooser = true;
        spec.row_sense = widgets::table_view::RowSense::Hover;
        widgets::table_view::show_table_in_current_area(ctx, spec,
            [&](widgets::table_view::TableRow& row, std::size_t index, const tk::Rect& visible,
                const tk::Painter& painter) { fixture_row(app, ctx, row, index, visible, painter, slots, heart); });

        if (widths != read)
            memory.insert(widths_id, widths);
    });
    app::performance_probe::scroll_position(static_cast<float>(output.offset));
}

} // namespace ui::offline_table
