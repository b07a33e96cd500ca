/*
 * Checks the track table's calculations and the radio artwork without drawing a frame: column
 * widths for a given room, the stored column flags, edge dragging, the track-change motion, cell
 * texts, and the artwork's colours and initials. Widths travel as ten slots, the last a filler,
 * while the choice of columns is nine flags in a different order. layout::calculate turns stored
 * widths and flags into slot widths, and tt::resize_widths moves room between such slots during a
 * drag. The flags reach the layout as text kept in tk::Memory. Many expected numbers are golden
 * values, so a changed formula shows up here first.
 */
#include "tk/memory.h"
#include "widgets/playlist_table_layout.h"
#include "widgets/radio_artwork.h"
#include "widgets/track_table.h"
#include "widgets/track_table_header.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

namespace layout = widgets::playlist_table_layout;
namespace tt = widgets::track_table;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

layout::ChosenFlags all_chosen() { return { true, true, true, true, true, true, true, true, true }; }

TEST(PlaylistTableLayout, DefaultColumnsAtTheWidthsOfTheDesign)
{
    struct Case {
        float available;
        std::array<float, 10> widths;
    };
    // Slots: NAME ARTIST PLAYLIST KBPS BPM PLAYED ADDED TIME heart filler.
    const Case cases[] = {
        { 1000, { 522, 232, 0, 0, 0, 0, 0, 48, 40, 0 } },
        { 838, { 360, 232, 0, 0, 0, 0, 0, 48, 40, 0 } },
        { 700, { 297.27f, 160.91f, 0, 0, 0, 0, 0, 43.82f, 40, 0 } },
        { 574, { 240, 96, 0, 0, 0, 0, 0, 40, 40, 0 } },
        { 500, { 259.69f, 118.31f, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { 300, { 196, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { 100, { 40, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { NaN, { 40, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { std::numeric_limits<float>::infinity(), { 40, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
    };
    for (const Case& c : cases) {
        const auto result = layout::calculate(layout::DEFAULT_WIDTHS, layout::DEFAULT_FLAGS, c.available);
        for (std::size_t i = 0; i < 10; ++i) {
            EXPECT_NEAR(result.widths[i], c.widths[i], 0.01) << "available " << c.available << " slot " << i;
            // NAME and the filler count as visible at any width, even the filler's 0, so the rule
            // "visible means wider than 0" holds only for the slots between.
            if (i == 0 || i == 9)
                EXPECT_TRUE(result.visible[i]);
            else
                EXPECT_EQ(result.visible[i], c.widths[i] > 0) << "available " << c.available << " slot " << i;
        }
    }
}

TEST(PlaylistTableLayout, AllNineColumnsDropBpmFirstAndGrowTowardsTheirWidths)
{
    // 984 is the exact room in which all nine columns fit at their minimums.
    auto at = layout::calculate(layout::DEFAULT_WIDTHS, all_chosen(), 984);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(at.widths[i], layout::MIN_WIDTHS[i]) << i;

    auto narrower = layout::calculate(layout::DEFAULT_WIDTHS, all_chosen(), 983);
    EXPECT_FALSE(narrower.visible[4]);
    EXPECT_EQ(narrower.widths[4], 0);
    float sum = 0;
    // Dropping BPM frees 66 points, its minimum and its gap. One makes up for the narrower room
    // and the other 65 widen the remaining columns. BPM itself adds 0 to the sum.
    for (std::size_t i = 0; i < 9; ++i)
        sum += narrower.widths[i] - (narrower.visible[i] ? layout::MIN_WIDTHS[i] : 0);
    EXPECT_NEAR(sum, 65, 0.01);

    // Once every column has its stored width, the surplus goes to NAME alone: 488 instead of its
    // stored 360.
    auto wide = layout::calculate(layout::DEFAULT_WIDTHS, all_chosen(), 1500);
    EXPECT_NEAR(wide.widths[0], 488, 0.01);
    for (std::size_t i = 1; i < 9; ++i)
        EXPECT_FLOAT_EQ(wide.widths[i], layout::DEFAULT_WIDTHS[i]) << i;
}

TEST(PlaylistTableLayout, SanitisesWidthsAndNeverHidesName)
{
    layout::StoredWidths stored = layout::DEFAULT_WIDTHS;
    // 10 is raised to NAME's minimum of 240, and the NaN falls back to ARTIST's default of 232.
    stored[0] = 10;
    stored[1] = NaN;
    auto small = layout::calculate(stored, layout::DEFAULT_FLAGS, 574 + 200);
    EXPECT_NEAR(small.widths[0], 240 + 200 - 136 - 8, 0.01); // ARTIST grows to 232, TIME to 48, the rest to NAME
    EXPECT_NEAR(small.widths[1], 232, 0.01);

    // 5000 is cut to a maximum before the room is shared. Uncut, it would take a proportional part
    // of the 4426 spare points and end near 4536, with ARTIST and TIME short of their widths; cut,
    // NAME gets the whole rest, 4522.
    stored[0] = 5000;
    auto big = layout::calculate(stored, layout::DEFAULT_FLAGS, 5000);
    EXPECT_NEAR(big.widths[0], 5000 - 574 + 240 - 136 - 8, 0.01);

    layout::ChosenFlags flags = layout::DEFAULT_FLAGS;
    flags[0] = false;
    const auto copy = flags;
    auto shown = layout::calculate(layout::DEFAULT_WIDTHS, flags, 1000);
    // The layout overrides a hidden NAME for its own result and leaves the caller's flags as they
    // were.
    EXPECT_TRUE(shown.visible[0]);
    EXPECT_EQ(flags, copy);
}

TEST(PlaylistTableLayout, FlagsTextRoundTripsAndMalformedTextIsAbsent)
{
    // Flag positions are not slot positions: the default flags are on at 0, 1, 6 and 7, while the
    // default layout fills slots 0, 1, 7 and 8. Never index one with the other.
    EXPECT_EQ(layout::format_flags(layout::DEFAULT_FLAGS), "1,1,0,0,0,0,1,1,0");
    EXPECT_EQ(layout::parse_flags("1,1,0,0,0,0,1,1,0"), layout::DEFAULT_FLAGS);
    // Too few or too many entries, a digit other than 0 or 1, a wrong separator, words and a
    // trailing space: one bad spot rejects the whole text, with no partial result.
    for (const char* bad : { "", "1,1,0", "1,1,0,0,0,0,1,1,0,1", "1,1,0,0,0,0,1,1,2", "1;1,0,0,0,0,1,1,0", "true,true",
             "1,1,0,0,0,0,1,1,0 " })
        EXPECT_FALSE(layout::parse_flags(bad).has_value()) << bad;

    tk::Memory memory;
    EXPECT_EQ(tt::chosen_flags(memory), layout::DEFAULT_FLAGS);
    memory.set_persisted(std::string(layout::VISIBLE_COLUMNS_KEY), "garbage");
    EXPECT_EQ(tt::chosen_flags(memory), layout::DEFAULT_FLAGS);
    // "Like" (entry 7) shown → hidden; a stored Name of 0 comes back on.
    memory.set_persisted(std::string(layout::VISIBLE_COLUMNS_KEY), "0,1,0,0,0,0,1,1,0");
    // The last argument is whether the column is shown now, and the opposite is stored. The other
    // entries come from the stored text, so the second toggle builds on the first.
    tt::toggle_chosen_flag(memory, 7, true);
    EXPECT_EQ(memory.persisted(layout::VISIBLE_COLUMNS_KEY), "1,1,0,0,0,0,1,0,0");
    tt::toggle_chosen_flag(memory, 2, false);
    EXPECT_EQ(memory.persisted(layout::VISIBLE_COLUMNS_KEY), "1,1,1,0,0,0,1,0,0");
}

TEST(ResizeWidths, WideningTakesFromTheFollowingColumnsAndTravellingBackRestores)
{
    // NAME, ARTIST 30 above its minimum, PLAYLIST 50 above, heart 40, spare 40.
    const tt::LayoutWidths origin { 300, 126, 146, 0, 0, 0, 0, 0, 40, 40 };
    // The 100 points come from the columns to the right in order: ARTIST gives 30, PLAYLIST 50,
    // and the spare width the last 20. In the next call all of them together have only 120, so
    // NAME stops at 420.
    auto plus100 = tt::resize_widths(origin, 0, 1, 240, 96, 100);
    EXPECT_FLOAT_EQ(plus100[0], 400);
    EXPECT_FLOAT_EQ(plus100[1], 96);
    EXPECT_FLOAT_EQ(plus100[2], 96);
    EXPECT_FLOAT_EQ(plus100[8], 40); // the heart column never gives
    EXPECT_FLOAT_EQ(plus100[9], 20);

    auto plus200 = tt::resize_widths(origin, 0, 1, 240, 96, 200);
    EXPECT_FLOAT_EQ(plus200[0], 420);
    EXPECT_FLOAT_EQ(plus200[9], 0);

    // Offsets count from the widths at the drag's start, not from the last step, which is why
    // going back to 0 restores them exactly.
    EXPECT_EQ(tt::resize_widths(origin, 0, 1, 240, 96, 0), origin);

    // Left past the minimum stops there; the first giver takes all of it.
    auto left = tt::resize_widths(origin, 0, 1, 240, 96, -500);
    EXPECT_FLOAT_EQ(left[0], 240);
    EXPECT_FLOAT_EQ(left[1], 186);
    EXPECT_FLOAT_EQ(left[2], 146);
    EXPECT_FLOAT_EQ(left[9], 40);
}

TEST(ResizeWidths, WithoutVisibleGiversOnlyTheNextSlotIsUsed)
{
    // TIME's edge with only the heart after it (slot 8 is skipped, the spare width is empty).
    const tt::LayoutWidths origin { 300, 0, 0, 0, 0, 0, 0, 60, 40, 0 };
    // Nothing to the right can give, so widening does nothing. Narrowing by 30 stops at the
    // minimum of 40, and the 20 points released go to slot 9.
    auto widened = tt::resize_widths(origin, 7, 9, 40, 0, 30);
    EXPECT_EQ(widened, origin);
    auto narrowed = tt::resize_widths(origin, 7, 9, 40, 0, -30);
    EXPECT_FLOAT_EQ(narrowed[7], 40);
    EXPECT_FLOAT_EQ(narrowed[9], 20);
    // A next slot past the end changes only the column itself.
    auto beyond = tt::resize_widths(origin, 7, 12, 40, 0, -10);
    EXPECT_FLOAT_EQ(beyond[7], 50);
}

TEST(TrackChangeMotion, StartsSquashedAndTiltedContinuesAtThePhaseChangeAndSettles)
{
    auto idle = tt::track_change_motion(false, 0.1f, 1);
    EXPECT_EQ(idle, std::make_pair(1.0f, 0.0f));
    // The pair is a scale and a tilt in proportion to the last argument: 1 gives 15 and -2 gives
    // -30, so it is not cut to a sign. A negative time counts as 0.
    auto start = tt::track_change_motion(true, 0, 1);
    EXPECT_NEAR(start.first, 0.86, 1e-5);
    EXPECT_NEAR(start.second, 15, 1e-4);
    auto negative = tt::track_change_motion(true, -1, -2);
    EXPECT_NEAR(negative.second, -30, 1e-4);
    // 0.18 is where one phase hands over to the next; the values on both sides must meet or the
    // artwork would jump.
    auto before = tt::track_change_motion(true, 0.18f - 1e-5f, 1);
    auto after = tt::track_change_motion(true, 0.18f, 1);
    EXPECT_NEAR(before.first, after.first, 1e-3);
    EXPECT_NEAR(before.second, after.second, 1e-2);
    auto late = tt::track_change_motion(true, 3, 1);
    EXPECT_NEAR(late.first, 1, 1e-6);
    EXPECT_NEAR(late.second, 0, 1e-6);
}

TEST(TrackTableText, PlayedAndDateAddedTexts)
{
    EXPECT_EQ(tt::played_text(std::nullopt), "—");
    EXPECT_EQ(tt::played_text(0), "0");
    // One more than 32 bits can hold, so the count must stay 64 bits wide on its way to the text.
    EXPECT_EQ(tt::played_text(4294967296u), "4294967296");

    // A fixed format in place of the system's, so the expected texts do not depend on the
    // machine's locale. The year is cut to two digits without padding: 2000 prints as 0.
    const tt::ShortDateFormatter fake
        = [](std::int32_t y, std::int32_t m, std::int32_t d, char* buffer, std::size_t size) {
              return std::snprintf(buffer, size, "%d/%d/%d", m, d, y % 100) > 0;
          };
    struct Case {
        const char* text;
        const char* expected;
    };
    // Only the first ten bytes are read, and a shorter text gives nothing. A leading plus is
    // accepted but uses up one of the ten: "+2024-3-07" just fits. Days are checked against the
    // calendar, so 29 February passes in 2000 and 2024 but not in 1900 or 2023.
    const Case cases[] = {
        { "2024-02-29T10:00:00Z", "2/29/24" }, { "2000-02-29", "2/29/0" }, { "+2024-3-07", "3/7/24" },
        { "+024-01-05", "1/5/24" }, { "+12345-3-7", "3/7/45" }, // a year above 9999
        { "+2024-03-07", "" }, // the tenth byte cuts the day to 0
        { "2023-02-29", "" }, { "1900-02-29", "" }, { "2024-13-01", "" }, { "2024-00-10", "" }, { "2024-04-31", "" },
        { "2024-4-1", "" }, { "2024-1-1xyz", "" }, { "abcd-01-01", "" }, { "", "" }, { "2024--1-01", "" },
        { "9999999999", "" }, { "99999999999-01-01", "" },
        { "2024-01-1\xC3\xA9", "" }, // the tenth byte starts a two-byte character
    };
    for (const Case& c : cases)
        EXPECT_EQ(tt::date_added_text(c.text, fake), c.expected) << c.text;

    // A formatter that reports failure gives an empty text, even for a valid date.
    const tt::ShortDateFormatter silent = [](auto, auto, auto, char*, std::size_t) { return false; };
    EXPECT_EQ(tt::date_added_text("2024-03-07", silent), "");
    // Writes no terminator, so the result is right only if the buffer was zeroed before the call.
    // The byte 0xFF can't occur in UTF-8 and comes back as the replacement character.
    const tt::ShortDateFormatter invalid = [](auto, auto, auto, char* buffer, std::size_t) {
        buffer[0] = 'a';
        buffer[1] = '\xFF';
        return true;
    };
    EXPECT_EQ(tt::date_added_text("2024-03-07", invalid), "a\xEF\xBF\xBD");
}

TEST(RadioArtwork, HashesHuesAndGoldenPixels)
{
    namespace ra = widgets::radio_artwork;
    EXPECT_EQ(ra::name_hash("Radio One"), 1032159361u);
    // The last character lies outside the 16-bit range and takes four bytes in UTF-8, which pins
    // how the hash walks through such text.
    EXPECT_EQ(ra::name_hash("Café \xF0\x9D\x84\x9E"), 2213175721u);

    const auto jazz = ra::palette("Radio One", "Jazz");
    EXPECT_EQ(jazz.h0, 38);
    EXPECT_NEAR(jazz.saturation, 0.225060, 1e-6);
    EXPECT_NEAR(jazz.lightness, 0.476800, 1e-6);

    const auto image = ra::pixels("Radio One", "Jazz");
    ASSERT_EQ(image.size(), 128u * 128u * 4u);
    const auto px = [&](const std::vector<std::uint8_t>& img, int x, int y) {
        // Rows run from the top with four bytes a pixel: (64, 63) starts at (63 * 128 + 64) * 4 =
        // 32512.
        const std::size_t at = (static_cast<std::size_t>(y) * 128 + static_cast<std::size_t>(x)) * 4;
        return std::array<int, 4> { img[at], img[at + 1], img[at + 2], img[at + 3] };
    };
    EXPECT_EQ(px(image, 0, 0), (std::array<int, 4> { 131, 121, 92, 255 }));
    EXPECT_EQ(px(image, 64, 63), (std::array<int, 4> { 106, 83, 66, 255 }));
    EXPECT_EQ(px(image, 127, 127), (std::array<int, 4> { 78, 38, 45, 255 }));
    EXPECT_EQ(image, ra::pixels("Radio One", "Jazz"));

    EXPECT_EQ(ra::palette("Bass Station", "Drum & Bass").h0, 114);
    EXPECT_EQ(px(ra::pixels("Bass Station", "Drum & Bass"), 0, 0), (std::array<int, 4> { 102, 132, 94, 255 }));
    // The genre sets the band of hues and the name picks a place in it, so each of these names,
    // the empty one included, must stay within 105 to 145.
    for (const char* name : { "", "a", "Zed FM", "Ночная музыка", "Café \xF0\x9D\x84\x9E", "x y z w" }) {
        const int hue = ra::palette(name, "Drum & Bass").h0;
        EXPECT_GE(hue, 105) << name;
        EXPECT_LE(hue, 145) << name;
    }
}

TEST(RadioArtwork, InitialsOfTheFirstTwoWords)
{
    namespace ra = widgets::radio_artwork;
    EXPECT_EQ(ra::initials("Radio One Two"), "RO");
    EXPECT_EQ(ra::initials("tokyo jazz station"), "TJ");
    EXPECT_EQ(ra::initials("  solo  "), "S");
    EXPECT_EQ(ra::initials("   "), "");
    EXPECT_EQ(ra::initials(""), "");
    // Initials are taken and capitalised by character, not by byte, or the two-byte letters would
    // be cut in half.
    EXPECT_EQ(ra::initials("ärger über"), "ÄÜ");
    EXPECT_EQ(ra::initials("radio one", false), "ro");
}

} // namespace
