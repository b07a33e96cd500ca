#pragma once

#include "widgets/playlist_table_layout.h"
#include "widgets/table_view.h"
#include "widgets/track_table_header.h"

#include <span>
#include <vector>

// The track table's columns and header records for a frame's layout.
namespace ui {

// The visible data slots (0–7) in slot order.
std::vector<widgets::playlist_table_layout::ColumnSlot> playlist_data_slots(
    const widgets::playlist_table_layout::PlaylistTableLayout& layout);

// The header record of a visible data slot.
widgets::track_table::TableHeaderColumn playlist_header_column(
    widgets::playlist_table_layout::ColumnSlot slot, const widgets::playlist_table_layout::PlaylistTableLayout& layout);

// "#", the visible data slots, the filler, the heart when shown, and the trailing column.
std::vector<widgets::track_table::TableHeaderColumn> playlist_table_headers(
    const widgets::playlist_table_layout::PlaylistTableLayout& layout);

// The exact columns in the same order as the headers.
std::vector<widgets::table_view::TableColumn> playlist_table_columns(
    const widgets::playlist_table_layout::PlaylistTableLayout& layout);

// The three lists of one table kept between frames: rebuilt in place only when the layout (widths or
// visible columns) changed since the last `update`, so a frame like the last one allocates nothing.
// The spans stay valid until the next `update` with another layout.
class PlaylistColumns {
public:
    void update(const widgets::playlist_table_layout::PlaylistTableLayout& layout);

    std::span<const widgets::playlist_table_layout::ColumnSlot> slots() const { return m_slots; }
    std::span<const widgets::track_table::TableHeaderColumn> headers() const { return m_headers; }
    std::span<const widgets::table_view::TableColumn> columns() const { return m_columns; }

private:
    bool m_built = false;
    widgets::playlist_table_layout::PlaylistTableLayout m_layout;
    std::vector<widgets::playlist_table_layout::ColumnSlot> m_slots;
    std::vector<widgets::track_table::TableHeaderColumn> m_headers;
    std::vector<widgets::table_view::TableColumn> m_columns;
};

} // namespace ui
