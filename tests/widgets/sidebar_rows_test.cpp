// The sidebar rows' looks by state and kind.
#include "widgets/sidebar_rows.h"

#include <gtest/gtest.h>
#include <tuple>

namespace {

using widgets::sidebar::row_look;
using widgets::system_symbol::Rgba;

// The alpha is dropped here, so the colour checks below compare red, green and blue alone.
auto channels(Rgba c) { return std::make_tuple(c.r, c.g, c.b); }

TEST(SidebarRows, ColoursBySelectedDimmedAndPlaying)
{
    struct Case {
        bool selected, dimmed, playing;
        std::optional<std::tuple<int, int, int>> fill;
        std::tuple<int, int, int> symbol, label;
        bool semibold;
    };
    using T = std::tuple<int, int, int>;
    // The rows fix which state wins. Selection beats playing: the symbol is white, not the yellow
    // of 240, 194, 46. Dimming beats playing too, so a dimmed playing row keeps the grey 104, 104,
    // 109. A dimmed selected row changes its fill from 143, 102, 32 to 48, 48, 51 but stays
    // semibold.
    const Case cases[] = {
        { false, false, false, std::nullopt, T { 125, 125, 130 }, T { 242, 242, 244 }, false },
        { true, false, false, T { 143, 102, 32 }, T { 255, 255, 255 }, T { 255, 255, 255 }, true },
        { false, false, true, std::nullopt, T { 240, 194, 46 }, T { 242, 242, 244 }, false },
        { true, false, true, T { 143, 102, 32 }, T { 255, 255, 255 }, T { 255, 255, 255 }, true },
        { false, true, false, std::nullopt, T { 104, 104, 109 }, T { 115, 115, 120 }, false },
        { true, true, false, T { 48, 48, 51 }, T { 104, 104, 109 }, T { 115, 115, 120 }, true },
        { false, true, true, std::nullopt, T { 104, 104, 109 }, T { 115, 115, 120 }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << "selected " << c.selected << " dimmed " << c.dimmed << " playing " << c.playing);
        // row_look takes playing before dimmed, while Case holds dimmed before playing. All three
        // are bools, so a swap would compile without a word.
        const auto look = row_look(1, c.selected, c.playing, c.dimmed);
        // Must be an ASSERT: the block below dereferences look.fill on the strength of the case's
        // fill alone.
        ASSERT_EQ(look.fill.has_value(), c.fill.has_value());
        if (c.fill) {
            const auto [r, g, b] = channels(*look.fill);
            EXPECT_EQ(T(r, g, b), *c.fill);
        }
        const auto [sr, sg, sb] = channels(look.symbol);
        EXPECT_EQ(T(sr, sg, sb), c.symbol);
        const auto [lr, lg, lb] = channels(look.label);
        EXPECT_EQ(T(lr, lg, lb), c.label);
        EXPECT_EQ(look.weight == widgets::sidebar::SystemWeight::Semibold, c.semibold);
    }
}

TEST(SidebarRows, SymbolsByKindFilledWhilePlaying)
{
    struct Case {
        std::uint8_t icon;
        const char* idle;
        const char* playing;
    };
    // Icons 0 and 4 keep one symbol whether playing or not. 200 stands for a number with no entry
    // of its own: it gets the same symbol as 4, not an empty name.
    const Case cases[] = {
        { 0, "music.note.list", "music.note.list" },
        { 1, "heart", "heart.fill" },
        { 2, "clock", "clock.fill" },
        { 3, "play.circle", "play.circle.fill" },
        { 4, "dot.radiowaves.left.and.right", "dot.radiowaves.left.and.right" },
        { 200, "dot.radiowaves.left.and.right", "dot.radiowaves.left.and.right" },
    };
    for (const Case& c : cases) {
        // The cast makes a failure print the icon as a number; a std::uint8_t would print as a
        // character.
        EXPECT_EQ(widgets::sidebar::symbol_name(c.icon, false), c.idle) << int(c.icon);
        EXPECT_EQ(widgets::sidebar::symbol_name(c.icon, true), c.playing) << int(c.icon);
    }
}

} // namespace
