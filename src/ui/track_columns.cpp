/*
 * Turns the layout of a frame into three matching lists: the visible data slots, the header
 * records and the exact column widths. The slot list is built first and drives the other two,
 * which wrap it in the same leading, filler, optional heart and trailing entries, so position i
 * means the same column in both. The free functions return fresh vectors, while PlaylistColumns
 * keeps its own three and refills them when the layout differs. A column added to one builder has
 * to be added at the same place in the other.
 */
#include "ui/track_columns.h"

#include <cassert>

namespace ui {
namespace {

    namespace layout_ns = widgets::playlist_table_layout;
    using widgets::playlist_table_layout::ColumnSlot;
    using widgets::playlist_table_layout::PlaylistTableLayout;
    using widgets::track_table::TableHeaderColumn;

    struct SlotHeader {
        TableHeaderColumn::Kind kind;
        const char* label;
        const char* resize_id;
        float min_width;
        float lead_in;
    };
    // Indexed by slot number, so the order here has to follow ColumnSlot. The minimums of the
    // first two entries are not read from here: slot_min_width has its own numbers for them. The
    // KBPS lead-in of 7 is the same value the row code passes when it draws that cell, which keeps
    // label and text aligned.
    constexpr SlotHeader SLOT_HEADERS[8] = {
        { TableHeaderColumn::Text, "NAME", "playlist-title", 240, 0 },
        { TableHeaderColumn::Text, "ARTIST", "playlist-artist", 96, 0 },
        { TableHeaderColumn::Text, "PLAYLIST", "playlist-playlist", 96, 0 },
        { TableHeaderColumn::Text, "KBPS", "playlist-kbps", 56, 7 },
        { TableHeaderColumn::Text, "BPM", "playlist-bpm", 48, 0 },
        { TableHeaderColumn::Played, "", "playlist-play", 48, 0 },
        { TableHeaderColumn::Text, "ADDED", "playlist-added", 72, 0 },
        { TableHeaderColumn::Text, "TIME", "playlist-time", 40, 0 },
    };

    // NAME and ARTIST accept a smaller minimum when the layout already gave them less.
    float slot_min_width(std::size_t slot, const PlaylistTableLayout& layout)
    {
        // A NAME width of 240 or more keeps the 240 minimum, while a width of 200 drops it to 40,
        // so the minimum never exceeds a width of 40 or more that the layout chose.
        if (slot == 0)
            return layout.widths[0] >= 240 ? 240 : 40;
        if (slot == 1)
            return layout.widths[1] >= 96 ? 96 : 32;
        return SLOT_HEADERS[slot].min_width;
    }

    // A header without label or resize id for the columns that are not data slots; FILLER as its
    // slot keeps it from being taken for one of the eight.
    TableHeaderColumn plain(TableHeaderColumn::Kind kind)
    {
        TableHeaderColumn column;
        column.kind = kind;
        column.slot = layout_ns::FILLER;
        return column;
    }

} // namespace

namespace {

    // Clears and refills the caller's vector instead of returning a new one, so its capacity is
    // reused. The loop runs in slot order, which later fixes the order of headers, columns and row
    // cells.
    void build_slots(const PlaylistTableLayout& layout, std::vector<ColumnSlot>& slots)
    {
        slots.clear();
        slots.reserve(layout_ns::FILLER);
        for (std::size_t s = 0; s < 8; ++s)
            if (layout.visible[s])
                slots.push_back(static_cast<ColumnSlot>(s));
    }

    void build_headers(
        const PlaylistTableLayout& layout, std::span<const ColumnSlot> slots, std::vector<TableHeaderColumn>& headers)
    {
        headers.clear();
        headers.reserve(layout_ns::FILLER + 4);
        headers.push_back(plain(TableHeaderColumn::Index));
        for (ColumnSlot slot : slots)
            headers.push_back(playlist_header_column(slot, layout));
        const bool heart = layout.visible[layout_ns::HEART];
        // Without the heart the last two data columns lose their resize id. With NAME, ARTIST and
        // TIME visible, the list holds four headers here and entries 3 and 2 (TIME and ARTIST) are
        // reset. This has to run before the filler is pushed, because it counts from the end; the
        // bound on slots.size() keeps "#" out of it.
        if (!heart)
            for (std::size_t i = 0; i < 2 && i < slots.size(); ++i)
                headers[headers.size() - 1 - i].resize_id.reset();
        headers.push_back(plain(TableHeaderColumn::Text));
        if (heart)
            headers.push_back(plain(TableHeaderColumn::Favorite));
        headers.push_back(plain(TableHeaderColumn::Text));
    }

    // Has to push in exactly the order of build_headers.
    void build_columns(const PlaylistTableLayout& layout, std::span<const ColumnSlot> slots,
        std::vector<widgets::table_view::TableColumn>& columns)
    {
        using widgets::table_view::TableColumn;
        columns.clear();
        columns.reserve(layout_ns::FILLER + 4);
        columns.push_back(TableColumn::exact(22));
        for (ColumnSlot slot : slots)
            columns.push_back(TableColumn::exact(layout.widths[static_cast<std::size_t>(slot)]));
        columns.push_back(TableColumn::exact(layout.widths[layout_ns::FILLER]));
        if (layout.visible[layout_ns::HEART])
            columns.push_back(TableColumn::exact(layout.widths[layout_ns::HEART]));
        columns.push_back(TableColumn::exact(28));
    }

} // namespace

std::vector<ColumnSlot> playlist_data_slots(const PlaylistTableLayout& layout)
{
    std::vector<ColumnSlot> slots;
    build_slots(layout, slots);
    return slots;
}

TableHeaderColumn playlist_header_column(ColumnSlot slot, const PlaylistTableLayout& layout)
{
    const auto s = static_cast<std::size_t>(slot);
    assert(s < 8 && "only data slots have header columns");
    const SlotHeader& h = SLOT_HEADERS[s];
    TableHeaderColumn column;
    column.kind = h.kind;
    column.label = h.label;
    column.resize_id = std::string(h.resize_id);
    column.slot = s;
    column.min_width = slot_min_width(s, layout);
    column.lead_in = h.lead_in;
    column.next_slot = layout_ns::FILLER;
    // Finds the nearest visible slot to the right, skipping hidden ones. For PLAYLIST (2) with
    // KBPS hidden and BPM shown, next_slot becomes 4 and next_min_width 48. The last visible slot
    // keeps FILLER and gets a next minimum of 0.
    for (std::size_t next = s + 1; next < 8; ++next)
        if (layout.visible[next]) {
            column.next_slot = next;
            break;
        }
    column.next_min_width = column.next_slot == layout_ns::FILLER ? 0 : slot_min_width(column.next_slot, layout);
    return column;
}

std::vector<TableHeaderColumn> playlist_table_headers(const PlaylistTableLayout& layout)
{
    std::vector<TableHeaderColumn> headers;
    build_headers(layout, playlist_data_slots(layout), headers);
    return headers;
}

std::vector<widgets::table_view::TableColumn> playlist_table_columns(const PlaylistTableLayout& layout)
{
    std::vector<widgets::table_view::TableColumn> columns;
    build_columns(layout, playlist_data_slots(layout), columns);
    return columns;
}

void PlaylistColumns::update(const PlaylistTableLayout& layout)
{
    // m_built forces the first build even if the first layout equals the default one. Only widths
    // and visible are compared, so a further layout field read by the builders would have to join
    // this test.
    if (m_built && m_layout.widths == layout.widths && m_layout.visible == layout.visible)
        return;
    m_built = true;
    m_layout = layout;
    // The slots come first because the next two calls read m_slots.
    build_slots(layout, m_slots);
    build_headers(layout, m_slots, m_headers);
    build_columns(layout, m_slots, m_columns);
}

} // namespace ui
