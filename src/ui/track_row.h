#pragma once

#include "app/app.h"
#include "tk/context.h"
#include "tk/painter.h"
#include "tk/rect.h"
#include "tk/textures.h"
#include "ui/track_table.h"
#include "widgets/playlist_table_layout.h"
#include "widgets/table_view.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The row body of the track table: a server track's row while a view is selected, else a row of the
// generated library (ui/fixture_row). It reads the App and leaves what a click asks for in the
// frame's requests. UI thread, inside the frame.
namespace ui::track_row {

// What a row derives once per frame before its cells.
struct TrackRowState {
    std::size_t track_index = 0;
    std::string_view item_id; // the track's own, for the frame
    ImGuiID item_key = 0; // tk::text_key(item_id): the rows' scopes are made from it
    std::string_view title;
    std::optional<std::string_view> entry_id;
    bool selected = false;
    bool is_current = false;
    bool is_loading = false;
    bool is_favorite = false;
    bool hovered = false;
    tk::Texture artwork;
    bool actions_clicked = false;
};

// The favourite state shown for a track: the wish while one is pending, else the server's.
bool shown_favorite(const app::App& app, const jellyfin::model::RemoteTrack& track);

// The body of visible row `row_number`.
void show(tk::Context& ctx, app::App& app, widgets::table_view::TableRow& row, std::size_t row_number,
    const tk::Rect& visible, const tk::Painter& background,
    std::span<const widgets::playlist_table_layout::ColumnSlot> slots, const track_table::TrackRowInputs& in);

} // namespace ui::track_row
