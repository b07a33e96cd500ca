/*
 * Exercises the functions that draw symbols and labels into a caller's RGBA buffer, measure labels
 * and format short dates. Drawn buffers are mostly reduced to an Ink, the box and summed alpha of
 * the pixels that are not transparent, so the tests can state size, centring and weight without
 * fixing single pixels. Failing calls are checked on buffers filled with a known value. The date
 * test works through process-wide locale variables, so its steps depend on what earlier ones left
 * set.
 */
#include "platform/native_render.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Ink {
    // The start values are beyond any image, so the first inked pixel replaces all four; max_x
    // still at -1 means no ink, for which width gives 0.
    int min_x = 1 << 30, min_y = 1 << 30, max_x = -1, max_y = -1;
    long coverage = 0;
    int width() const { return max_x < 0 ? 0 : max_x - min_x + 1; }
};

Ink ink_of(const std::vector<std::uint8_t>& rgba, std::size_t width)
{
    Ink ink;
    for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
        const int a = rgba[i * 4 + 3];
        if (a == 0)
            continue;
        // Pixels run row by row: index 85 in an image 40 wide is x 5, y 2.
        const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
        ink.min_x = std::min(ink.min_x, x);
        ink.max_x = std::max(ink.max_x, x);
        ink.min_y = std::min(ink.min_y, y);
        ink.max_y = std::max(ink.max_y, y);
        ink.coverage += a;
    }
    return ink;
}

TEST(NativeRender, SymbolsRenderKnownNamesOnlyAndFitTheirBox)
{
    std::vector<std::uint8_t> rgba(40 * 40 * 4, 7);
    EXPECT_FALSE(sv_system_symbol_render("no.such.symbol", 1, false, 255, 0, 0, 255, rgba.data(), 14, 1, 40, 40));
    EXPECT_FALSE(sv_system_symbol_render(nullptr, 1, false, 255, 0, 0, 255, rgba.data(), 14, 1, 40, 40));
    EXPECT_FALSE(sv_system_symbol_render("heart", 1, false, 255, 0, 0, 255, rgba.data(), 14, 1, 0, 40));
    EXPECT_EQ(rgba, std::vector<std::uint8_t>(40 * 40 * 4, 7)) << "failures leave the buffer untouched";
    EXPECT_FALSE(sv_system_symbol_render("heart", 1, false, 255, 0, 0, 255, nullptr, 14, 1, 40, 40));

    ASSERT_TRUE(sv_system_symbol_render("heart.fill", 1, false, 10, 20, 30, 255, rgba.data(), 14, 1, 40, 40));
    const Ink natural = ink_of(rgba, 40);
    EXPECT_EQ(rgba[(20 * 40 + 20) * 4 + 0], 10);
    EXPECT_EQ(rgba[(20 * 40 + 20) * 4 + 2], 30);
    EXPECT_LT(natural.width(), 20) << "natural size, not upscaled";
    // Columns are 0 to 39, so ink from 13 to 26, say, adds up to 39 when it sits in the middle.
    EXPECT_NEAR(natural.min_x + natural.max_x, 39, 2) << "centred";

    ASSERT_TRUE(sv_system_symbol_render("heart.fill", 1, true, 255, 255, 255, 255, rgba.data(), 14, 1, 40, 40));
    EXPECT_GE(ink_of(rgba, 40).width(), 38) << "upscaled to the box";

    std::vector<std::uint8_t> half(40 * 40 * 4), one(40 * 40 * 4);
    ASSERT_TRUE(sv_system_symbol_render("info", 1, false, 255, 255, 255, 255, half.data(), 14, 0.5, 40, 40));
    ASSERT_TRUE(sv_system_symbol_render("info", 1, false, 255, 255, 255, 255, one.data(), 14, 1, 40, 40));
    EXPECT_EQ(half, one) << "a scale below 1 counts as 1";

    std::vector<std::uint8_t> semibold(40 * 40 * 4);
    ASSERT_TRUE(sv_system_symbol_render("info", 2, false, 255, 255, 255, 255, semibold.data(), 14, 1, 40, 40));
    // A heavier stroke puts more alpha into the same symbol; the box alone might not grow.
    EXPECT_GT(ink_of(semibold, 40).coverage, ink_of(one, 40).coverage);
}

TEST(NativeRender, TextWidthIsTheCeilingPlusOneUpToTheMaximum)
{
    const double width = sv_sidebar_text_width("All Songs", 0, 13, 500);
    EXPECT_GT(width, 50);
    EXPECT_EQ(width, std::ceil(width));
    EXPECT_EQ(sv_sidebar_text_width("All Songs", 0, 13, 20), 20);
    EXPECT_GE(sv_sidebar_text_width("All Songs", 2, 13, 500), width) << "semibold is wider";
    // The variable counts as set even when empty. The widths below hold only when Inter is the
    // face: 56.99 rounds up to 57 and the extra 1 makes 58.
    if (const char* face = std::getenv("SORVANE_SKIP_INTER_WIDTHS"); !face) {
        // Inter's unhinted advances: 56.99 regular, 58.95 semibold, "Recently Played" 100.95.
        EXPECT_EQ(width, 58);
        EXPECT_EQ(sv_sidebar_text_width("All Songs", 2, 13, 500), 60);
        EXPECT_EQ(sv_sidebar_text_width("Recently Played", 2, 13, 500), 102);
    }
    EXPECT_EQ(sv_sidebar_text_width("bad \xff utf-8", 0, 13, 500), 0);
    EXPECT_EQ(sv_sidebar_text_width(nullptr, 0, 13, 500), 0);
    EXPECT_EQ(sv_sidebar_text_width("All Songs", 0, 13, 0), 0);
}

TEST(NativeRender, TextRendersCutAtTheTailAndAlphaScalesCoverage)
{
    const std::size_t w = 120, h = 24;
    std::vector<std::uint8_t> full(w * h * 4), half(w * h * 4);
    ASSERT_TRUE(sv_sidebar_text_render("Recently Played", 0, 255, 255, 255, 255, full.data(), w, h, 13, 1));
    ASSERT_TRUE(sv_sidebar_text_render("Recently Played", 0, 255, 255, 255, 128, half.data(), w, h, 13, 1));
    const Ink a = ink_of(full, w), b = ink_of(half, w);
    // Summed alpha follows the colour's alpha: 128 of 255 keeps about 0.502 of the ink.
    EXPECT_NEAR(static_cast<double>(b.coverage) / static_cast<double>(a.coverage), 128.0 / 255.0, 0.01);
    EXPECT_NEAR(a.min_y + a.max_y, static_cast<int>(h) - 1, 4) << "centred vertically";

    std::vector<std::uint8_t> cut(40 * h * 4);
    ASSERT_TRUE(sv_sidebar_text_render("A very long playlist name", 0, 255, 255, 255, 255, cut.data(), 40, h, 13, 1));
    EXPECT_LE(ink_of(cut, 40).max_x, 39);

    std::vector<std::uint8_t> untouched(w * h * 4, 9);
    EXPECT_FALSE(sv_sidebar_text_render("   ", 0, 255, 255, 255, 255, untouched.data(), w, h, 13, 1))
        << "spaces give no ink";
    std::vector<std::uint8_t> kept(w * h * 4, 9);
    EXPECT_FALSE(sv_sidebar_text_render("x", 0, 255, 255, 255, 255, kept.data(), w, 0, 13, 1));
    EXPECT_EQ(kept, std::vector<std::uint8_t>(w * h * 4, 9));
}

// A name in a script the UI face lacks is drawn by a fallback face, as in the tables: not as the
// missing-glyph boxes that a code point no face has gives.
TEST(NativeRender, TextTheUiFaceLacksIsDrawnByAFallbackFace)
{
    const std::size_t w = 160, h = 24;
    const auto render = [&](const char* text) {
        std::vector<std::uint8_t> rgba(w * h * 4);
        // EXPECT, as ASSERT cannot return out of a lambda that yields a value.
        EXPECT_TRUE(sv_sidebar_text_render(text, 0, 255, 255, 255, 255, rgba.data(), w, h, 13, 1)) << text;
        return rgba;
    };
    // Two code points, a space and two more, like the first sample, so that its picture differs by
    // the glyphs and not by the count.
    const auto boxes = render("\u0378\u0379 \u0378\u0379");
    for (const char* text : { "東京 夜曲", "שלום سلام" }) {
        const auto drawn = render(text);
        EXPECT_NE(drawn, boxes) << text;
        EXPECT_GT(ink_of(drawn, w).coverage, 0) << text;
        EXPECT_GT(sv_sidebar_text_width(text, 0, 13, 500), 20) << text;
    }
}

// Sets LC_ALL and leaves it set for the caller. Should the call write nothing, "junk" comes back
// and fails the comparison.
std::string short_date(const char* lc_all, int y = 2024, int m = 3, int d = 7)
{
    setenv("LC_ALL", lc_all, 1);
    char buf[128] = "junk";
    sorvane_short_date(y, m, d, buf, sizeof(buf));
    return buf;
}

TEST(NativeRender, ShortDatesFollowTheLocaleWithTwoDigitGregorianYears)
{
    const char* saved = std::getenv("LC_ALL");
    // A copy, because later setenv calls may invalidate the pointer getenv returned.
    const std::string keep = saved ? saved : "";
    EXPECT_EQ(short_date("en_US.UTF-8"), "3/7/24");
    EXPECT_EQ(short_date("de_DE.UTF-8"), "7.3.24");
    // The Buddhist year for 2024 is 2567, which would show as 67.
    EXPECT_EQ(short_date("th_TH.UTF-8"), "7/3/24") << "Gregorian, not Buddhist years";
    EXPECT_EQ(short_date("C"), "3/7/24");
    const std::string persian = short_date("fa_IR");
    EXPECT_NE(persian.find("24"), std::string::npos) << persian;
    // Besides ASCII this allows only the bytes of the UTF-8 direction marks E2 80 8E and E2 80 8F.
    // A Persian digit begins with DB and is caught.
    for (unsigned char c : persian)
        EXPECT_TRUE(c < 0x80 || c == 0xE2 || c == 0x80 || c == 0x8E || c == 0x8F) << "Latin digits: " << persian;

    setenv("LC_ALL", "en_US", 1);
    // One byte has room for the terminator alone; with a size of 0 below, nothing may be written
    // at all.
    char one[1] = { 'x' };
    sorvane_short_date(2024, 3, 7, one, 1);
    EXPECT_EQ(one[0], '\0');
    char none[1] = { 'x' };
    sorvane_short_date(2024, 3, 7, none, 0);
    EXPECT_EQ(none[0], 'x');

    // LC_ALL, then LC_TIME, then LANG.
    unsetenv("LC_ALL");
    setenv("LC_TIME", "de_DE.UTF-8", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    char buf[64];
    sorvane_short_date(2024, 3, 7, buf, sizeof(buf));
    EXPECT_STREQ(buf, "7.3.24");
    unsetenv("LC_TIME");
    sorvane_short_date(2024, 3, 7, buf, sizeof(buf));
    EXPECT_STREQ(buf, "3/7/24");
    if (saved)
        setenv("LC_ALL", keep.c_str(), 1);
}

} // namespace
