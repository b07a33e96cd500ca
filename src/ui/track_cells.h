#pragma once

#include "app/track_display.h"
#include "tk/context.h"
#include "tk/interact.h"
#include "tk/region.h"
#include "tk/text.h"
#include "ui/track_row.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What each cell of a server track row draws. UI thread, inside the frame.
namespace ui {

// The trailing "…" button of a row; senses clicks only when enabled. The symbol is drawn from the
// font atlas's `symbol_image` when given, else from its own texture.
tk::Response track_actions_button(
    tk::Context& ctx, tk::Region& ui, ImGuiID id, bool enabled, const tk::AtlasImages::Image* symbol_image);

namespace track_cells {

    // A row text's colour: gold for the current track, white while hovered, else the style's own.
    tk::TextStyle row_style(tk::TextStyle style, bool is_current, bool hovered);

    // The PLAYLIST cell's text: the track's playlists when known, else the selected playlist's name.
    std::string_view playlist_text(const app::track_display::TrackDisplay& display, std::string_view playlist_name);

    // The BPM cell's text: the analysed tempo of the current track when known, else the stored one.
    std::string bpm_text(
        const app::track_display::TrackDisplay& display, bool is_current, std::optional<std::uint16_t> current_bpm);

    // The id of a row's cut label ("title", "artist" or "playlist") by the track's index in the
    // snapshot: its tooltip is kept under it.
    ImGuiID label_id(std::size_t track_index, std::string_view cell);

    void name(tk::Context& ctx, tk::Region& cell, ImGuiID cell_id, const track_row::TrackRowState& row);
    // ARTIST and PLAYLIST: a label cut to the cell (under `id`), its full text as the tooltip.
    void truncated(tk::Context& ctx, tk::Region& cell, ImGuiID id, const tk::TextStyle& style, std::string_view text);
    // KBPS, BPM, ADDED, TIME (left) and Played (centred): a plain label.
    void technical(tk::Context& ctx, tk::Region& cell, std::string_view text, bool is_current, bool hovered,
        float lead_in = 0, bool centred = false);
    // The heart; leaves the item id in the requests when clicked.
    void heart(tk::Context& ctx, tk::Region& cell, ImGuiID cell_id, const track_row::TrackRowState& row,
        const track_table::TrackRowInputs& in);
    // The actions button; sets `actions_clicked` and opens the row's menu (`menu_owner` is the id of
    // the response the menu is attached to).
    void actions(tk::Context& ctx, tk::Region& cell, track_row::TrackRowState& row,
        const track_table::TrackRowInputs& in, ImGuiID menu_owner);

} // namespace track_cells
} // namespace ui
