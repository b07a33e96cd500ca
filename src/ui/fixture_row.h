#pragma once

#include "app/app.h"
#include "tk/context.h"
#include "tk/painter.h"
#include "tk/rect.h"
#include "widgets/playlist_table_layout.h"
#include "widgets/table_view.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>

// One row of the generated offline library in the track table: stripes, the hover test and its
// cells. Only the NAME cell reacts: its title selects tracks (Ctrl toggles) and has a "Copy title"
// menu. UI thread, inside the frame.
namespace ui::fixture_row {

inline constexpr ImU32 ODD_ROW_FILL = IM_COL32(21, 21, 24, 255);

struct Inputs {
    std::span<const widgets::playlist_table_layout::ColumnSlot> slots; // the visible data columns in order
    bool heart = false; // the heart column is visible
    ImU32 odd_row_fill = ODD_ROW_FILL;
};

// The row's background: rgb(20,20,20) for a track in a selection of two or more, else the stripe
// of its parity.
ImU32 background(
    const std::set<std::uint64_t>& selection, std::uint64_t track_index, std::size_t row, ImU32 odd_row_fill);

// The id of a track's cut label ("title" or "artist"): its tooltip is kept under it.
ImGuiID label_id(std::uint64_t track_index, std::string_view cell);

// What a click on a title does to the selection: alone, or toggled with Ctrl.
void apply_title_click(std::set<std::uint64_t>& selection, std::uint64_t track_index, bool ctrl);

void show(app::App& app, tk::Context& ctx, widgets::table_view::TableRow& row, std::size_t index,
    const tk::Rect& visible, const tk::Painter& table_painter, const Inputs& inputs);

} // namespace ui::fixture_row
