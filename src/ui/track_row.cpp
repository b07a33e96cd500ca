/*
 * Draws one row of the track table and turns clicks on it into requests. A row number is resolved
 * through the App's row order to a track in the snapshot, and a TrackRowState gathers what the
 * cells, the menu and the click handling share. Cells are taken from the row strictly from left to
 * right, in the order in which the table's columns were built. The interaction over the data cells
 * comes after their drawing but before the actions button, which needs its id, and the row click
 * is judged last.
 */
#include "ui/track_row.h"

#include "app/performance_probe.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "ui/fixture_row.h"
#include "ui/track_cells.h"
#include "ui/track_menu.h"
#include "widgets/menu.h"
#include "widgets/track_table.h"
#include "widgets/track_table_style.h"

#include <imgui.h>

namespace ui::track_row {
namespace {

    namespace tt = widgets::track_table;
    namespace layout_ns = widgets::playlist_table_layout;
    using layout_ns::ColumnSlot;

    constexpr ImU32 EVEN_ROW_FILL = tk::rgb(18, 18, 20);

} // namespace

// A pending wish wins over the server's record, so a track just unfavorited shows as such while
// its user data still says true. Missing user data, or a missing flag in it, counts as not
// favorite.
bool shown_favorite(const app::App& app, const jellyfin::model::RemoteTrack& track)
{
    if (!app.favorite_desired_states.empty())
        if (auto it = app.favorite_desired_states.find(track.id); it != app.favorite_desired_states.end())
            return it->second;
    return track.user_data && track.user_data->is_favorite.value_or(false);
}

// Returns early at several points: for the generated library, for a row number or index out of
// range, and for a track without a display row. Only the last of these has already drawn
// something.
void show(tk::Context& ctx, app::App& app, widgets::table_view::TableRow& row, std::size_t row_number,
    const tk::Rect& visible, const tk::Painter& background, std::span<const ColumnSlot> slots,
    const track_table::TrackRowInputs& in)
{
    // While no view is selected the table shows the generated library, whose rows are simpler.
    if (!in.remote) {
        fixture_row::Inputs fixture;
        fixture.slots = slots;
        fixture.heart = in.visible[layout_ns::HEART];
        fixture.odd_row_fill = in.odd_row_fill;
        fixture_row::show(app, ctx, row, row_number, visible, background, fixture);
        return;
    }

    // Resolving the row.
    if (row_number >= app.row_order.size())
        return;
    // The row number is a position on screen and the track index a position in the snapshot. With
    // a row order of 4, 1, 7, row 2 shows track 7, and a click on it requests 7. Both are checked,
    // because the order could name an index the snapshot does not hold.
    const std::size_t track_index = app.row_order[row_number];
    const auto& tracks = *app.snapshot.tracks;
    if (track_index >= tracks.size())
        return;
    const jellyfin::model::RemoteTrack& track = tracks[track_index];
    TrackRowState state;
    state.track_index = track_index;
    state.item_id = track.id;
    state.item_key = tk::text_key(state.item_id);
    state.selected = app.selected_track_id && *app.selected_track_id == state.item_id;
    row.set_selected(state.selected);
    state.is_current = app.now_playing_item && *app.now_playing_item == state.item_id;
    state.is_loading = app.is_loading_track(track.id);
    // The visible horizontal range with the row's full height; hover and background use it, so
    // they do not stop at a single cell.
    const tk::Rect span { ImVec2(visible.min.x, row.rect().min.y), ImVec2(visible.max.x, row.rect().max.y) };

    // "#": the artwork lookup, the background, the hover, then the indicator.
    tk::Region number = row.cell(tk::RegionLayout::Centered);
    {
        // The timer exists only while probing is active, and the enclosing block ends its life
        // right after the lookup, so the drawing below is not measured.
        std::optional<app::performance_probe::Timer> timer;
        if (app::performance_probe::active())
            timer.emplace("artwork_lookup", 0);
        if (auto texture = app.artwork_texture(ctx, state.item_id))
            state.artwork = std::move(*texture);
    }
    // Rows count from 0, so the first one gets the even fill and the second the one from the
    // inputs.
    const ImU32 fill = row_number % 2 == 1 ? in.odd_row_fill : EVEN_ROW_FILL;
    // Needed before any text is drawn, as the text colours depend on it.
    state.hovered = widgets::track_table_style::row_is_hovered(ctx, number.rect, span);
    tt::paint_row_background(background, row.rect(), fill, span.min.x, span.max.x);
    tt::number_or_playing(ctx, number, state.is_current, state.is_loading, span);

    const auto& rows = *app.snapshot.rows;
    if (track_index >= rows.size() || !rows[track_index])
        return; // no display row: the first cell and the background only
    const app::track_display::TrackDisplay& display = *rows[track_index];
    state.title = track.name;
    if (track.playlist_item_id)
        state.entry_id = *track.playlist_item_id;
    state.is_favorite = shown_favorite(app, track);

    const tk::TextStyle body
        = track_cells::row_style(widgets::track_table_style::body_text(), state.is_current, state.hovered);
    // Starts at the right edge of "#" and moves with each data cell, so it ends at the last
    // visible one. With no data slots the pressable area is just the "#" cell.
    const float data_left = number.rect.max.x;
    float data_right = data_left;
    // The slots have to be the same list, in the same order, as the one the columns were built
    // from, because each pass takes the next cell of the row.
    for (ColumnSlot slot : slots) {
        tk::Region cell = row.cell();
        const ImGuiID cell_id = row.cell_id();
        data_right = cell.rect.max.x;
        namespace cells = track_cells;
        switch (slot) {
        case ColumnSlot::Name:
            cells::name(ctx, cell, cell_id, state);
            break;
        case ColumnSlot::Artist:
            cells::truncated(ctx, cell, cells::label_id(track_index, "artist"), body, display.artists());
            break;
        case ColumnSlot::Playlist:
            cells::truncated(ctx, cell, cells::label_id(track_index, "playlist"), body,
                cells::playlist_text(display, in.playlist_name));
            break;
        case ColumnSlot::Kbps:
            // The 7 repeats the lead-in of the KBPS header; change both together.
            cells::technical(ctx, cell, display.kbps(), state.is_current, state.hovered, 7);
            break;
        case ColumnSlot::Bpm:
            cells::technical(ctx, cell, cells::bpm_text(display, state.is_current, app.analysis_bpm), state.is_current,
                state.hovered);
            break;
        case ColumnSlot::Played:
            cells::technical(ctx, cell, display.played(), state.is_current, state.hovered, 0, true);
            break;
        case ColumnSlot::Added:
            cells::technical(ctx, cell, display.added(), state.is_current, state.hovered);
            break;
        case ColumnSlot::Time:
            cells::technical(ctx, cell, display.duration(), state.is_current, state.hovered);
            break;
        }
    }

    // The response of the cells "#" to TIME: the pointer, the menu and the row click.
    const tk::Rect pressable { row.rect().min, ImVec2(std::max(data_right, data_left), row.rect().max.y) };
    // The hash of the fixed text is computed once; combining it with the row's id gives each row
    // its own id.
    static const ImGuiID cells_scope = tk::id("cells");
    const ImGuiID row_id = tk::id_with_index(row.id(), cells_scope);
    const tk::Response response = tk::interact(
        ctx, pressable.intersect(visible), row_id, in.interactive ? tk::Sense::click_only() : tk::Sense::hover());
    if (response.hovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Album and artist rows of a browse view get no context menu, and without a place for requests
    // the menu could not report anything.
    if (in.interactive && !in.browse_view && in.requests) {
        track_menu::RowMenuInputs menu_row;
        menu_row.is_current = state.is_current;
        menu_row.item_id = state.item_id;
        menu_row.title = state.title;
        menu_row.track_index = state.track_index;
        menu_row.is_favorite = state.is_favorite;
        menu_row.track = &track;
        widgets::menu::context(
            ctx, response, [&] { return track_menu::width(ctx, app, menu_row); },
            [&](tk::Region& ui) { return track_menu::body(ctx, ui, app, menu_row, *in.requests); });
    }

    // The result is dropped on purpose: the call moves past the filler column, and without it the
    // heart and the actions button would land one column too early.
    row.cell(); // the filler
    // Has to use the same flag as the column builder, or the actions button would take the wrong
    // cell.
    if (in.visible[layout_ns::HEART]) {
        tk::Region cell = row.cell(tk::RegionLayout::Centered);
        track_cells::heart(ctx, cell, row.cell_id(), state, in);
    }
    {
        tk::Region cell = row.cell(tk::RegionLayout::Centered);
        // Passes the id of the row's response so that the button opens the same menu as the row.
        track_cells::actions(ctx, cell, state, in, response.id);
    }

    // A click on the row: open the album or artist, or play the track.
    if (in.interactive && response.clicked && !state.actions_clicked && in.requests) {
        // The id and title are copied into the request as owned strings.
        if (in.browse_view)
            in.requests->open_item = std::make_pair(std::string(state.item_id), std::string(state.title));
        else
            in.requests->play_row = state.track_index;
    }
}

} // namespace ui::track_row
