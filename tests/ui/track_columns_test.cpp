/*
 * Checks how a calculated playlist table layout becomes the header and column lists of the track
 * table, and which resize limits the headers carry. Each test calculates a layout from the default
 * widths, a set of column flags and an available width, then hands it to the functions under test
 * and compares slots, widths and handles with fixed numbers. No window or drawing context is
 * involved.
 */
#include "ui/track_columns.h"

#include <gtest/gtest.h>

namespace {

namespace layout_ns = widgets::playlist_table_layout;
using widgets::track_table::TableHeaderColumn;

layout_ns::PlaylistTableLayout layout_of(const layout_ns::ChosenFlags& flags, float available)
{
    return layout_ns::calculate(layout_ns::DEFAULT_WIDTHS, flags, available);
}

TEST(TrackColumns, DefaultHeadersAndColumnsMatchInLengthAndOrder)
{
    const auto layout = layout_of(layout_ns::DEFAULT_FLAGS, 1000);
    const auto headers = ui::playlist_table_headers(layout);
    const auto columns = ui::playlist_table_columns(layout);
    // Fatal on purpose: the lines below index both lists by position.
    ASSERT_EQ(headers.size(), columns.size());
    // #, NAME, ARTIST, TIME, filler, heart, trailing.
    ASSERT_EQ(headers.size(), 7u);
    EXPECT_EQ(headers[0].kind, TableHeaderColumn::Index);
    EXPECT_EQ(headers[1].label, "NAME");
    EXPECT_EQ(headers[1].next_slot, 1u);
    EXPECT_EQ(headers[1].next_min_width, 96);
    EXPECT_EQ(headers[2].label, "ARTIST");
    // Slots are fixed numbers and not positions in the drawn row. The next slot after ARTIST at 1
    // is 7, as the hidden columns between are passed over.
    EXPECT_EQ(headers[2].next_slot, 7u);
    EXPECT_EQ(headers[3].label, "TIME");
    EXPECT_EQ(headers[3].next_slot, 9u);
    EXPECT_EQ(headers[3].next_min_width, 0);
    EXPECT_TRUE(headers[3].resize_id.has_value());
    EXPECT_FALSE(headers[4].resize_id.has_value());
    EXPECT_EQ(headers[5].kind, TableHeaderColumn::Favorite);
    EXPECT_FLOAT_EQ(columns[0].width, 22);
    EXPECT_FLOAT_EQ(columns[1].width, 522);
    EXPECT_FLOAT_EQ(columns[5].width, 40);
    EXPECT_FLOAT_EQ(columns[6].width, 28);
}

TEST(TrackColumns, WithoutTheHeartTheLastTwoDataColumnsLoseTheirHandles)
{
    auto flags = layout_ns::DEFAULT_FLAGS;
    flags[7] = false; // Like
    flags[2] = true; // KBPS
    const auto layout = layout_of(flags, 1200);
    const auto headers = ui::playlist_table_headers(layout);
    // #, NAME, ARTIST, KBPS, TIME, filler, trailing.
    ASSERT_EQ(headers.size(), 7u);
    EXPECT_TRUE(headers[1].resize_id.has_value());
    EXPECT_TRUE(headers[2].resize_id.has_value());
    // KBPS and TIME are the last two data columns here. TIME does have a handle in the test above,
    // where the heart is shown.
    EXPECT_FALSE(headers[3].resize_id.has_value());
    EXPECT_FALSE(headers[4].resize_id.has_value());
    EXPECT_EQ(headers[3].label, "KBPS");
    EXPECT_FLOAT_EQ(headers[3].lead_in, 7);
    EXPECT_EQ(ui::playlist_table_columns(layout).size(), headers.size());
}

TEST(TrackColumns, NarrowNameAndArtistTakeTheSmallMinimums)
{
    const auto narrow = layout_of(layout_ns::DEFAULT_FLAGS, 300); // NAME alone at 196
    const auto name = ui::playlist_header_column(layout_ns::ColumnSlot::Name, narrow);
    EXPECT_EQ(name.min_width, 40);
    EXPECT_EQ(name.next_slot, 9u);
    // The calculated layout is changed by hand to set exact widths. The minimum follows the
    // column's present width: NAME gets 40 at 196 wide but 240 at 300, and ARTIST at 90 wide gets
    // 32 where the default layout gives 96.
    auto wide = narrow;
    wide.widths[0] = 300;
    wide.visible[1] = true;
    wide.widths[1] = 90;
    const auto with_artist = ui::playlist_header_column(layout_ns::ColumnSlot::Name, wide);
    EXPECT_EQ(with_artist.min_width, 240);
    EXPECT_EQ(with_artist.next_min_width, 32);
}

} // namespace
