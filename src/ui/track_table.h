#pragma once

#include "app/app.h"
#include "tk/context.h"
#include "ui/track_table_requests.h"
#include "widgets/playlist_table_layout.h"
#include "widgets/track_table.h"

#include <array>
#include <cstddef>
#include <imgui.h>
#include <optional>
#include <string>
#include <string_view>

// The track table of a library or playlist page: columns, header, the rows of the selected view
// (or the generated library while no view is selected), the end row and the retry line. What the
// user asks for is left in the frame's requests. UI thread, inside the frame.
namespace ui::track_table {

// What every row of one table shares in a frame.
struct TrackRowInputs {
    bool remote = false; // a view is selected: the server's rows, else the generated library's
    std::array<bool, widgets::playlist_table_layout::LAYOUT_COUNT> visible {};
    ImU32 odd_row_fill = 0;
    std::string_view playlist_name; // the selected playlist's name; empty for library views
    bool interactive = false; // the rows on screen belong to the selected view
    bool browse_view = false; // the view lists albums or artists
    TrackTableRequests* requests = nullptr;
    // The rows' symbols in the font atlas, found once for the frame.
    widgets::track_table::HeartImages hearts;
    std::optional<tk::AtlasImages::Image> actions_symbol;
};

// The table step's inputs from its page.
struct TableInputs {
    widgets::playlist_table_layout::StoredWidths* widths = nullptr; // changed by the resize handles
    widgets::playlist_table_layout::StoredWidths read {}; // as they were read this frame
    ImGuiID widths_id = 0;
    std::size_t row_count = 0;
    bool view_selected = false;
    bool can_load_more = false;
    bool page_pending = false;
    std::optional<std::string_view> failure; // the load-more error of the selected view
    bool* retry = nullptr; // set when the retry line was clicked
    TrackRowInputs rows;
};

// The retry line's text.
std::string retry_text(std::string_view message);

// Whether the retry line shows: an error, more rows to load and no page request in flight.
inline bool retry_line_shown(const TableInputs& in)
{
    return in.failure.has_value() && in.can_load_more && !in.page_pending;
}

// Draws the table from the current window's cursor, 8 points further left and 16 short of the
// right edge of the width still available.
void show(tk::Context& ctx, app::App& app, TableInputs& in);

} // namespace ui::track_table
