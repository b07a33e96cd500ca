/*
 * Checks colour arithmetic with premultiplied alpha, where each channel is already scaled by its
 * coverage. A colour with no channel above its alpha can be turned into the straight form that
 * ImGui colours use; any other has to be laid over a known opaque background. Dimming in linear
 * light produces the second kind, so the later tests feed its results back into that path.
 * Expected bytes are exact, so rounding is part of what is tested.
 */
#include "tk/colors.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

struct Rgba {
    int r, g, b, a;
};

// The shifts come from ImGui's own macros, so the tests hold whichever byte order ImGui is
// configured for.
Rgba channels(ImU32 c)
{
    return { static_cast<int>((c >> IM_COL32_R_SHIFT) & 0xFF), static_cast<int>((c >> IM_COL32_G_SHIFT) & 0xFF),
        static_cast<int>((c >> IM_COL32_B_SHIFT) & 0xFF), static_cast<int>((c >> IM_COL32_A_SHIFT) & 0xFF) };
}

void expect_rgba(ImU32 actual, Rgba expected)
{
    const Rgba got = channels(actual);
    EXPECT_EQ(got.r, expected.r);
    EXPECT_EQ(got.g, expected.g);
    EXPECT_EQ(got.b, expected.b);
    EXPECT_EQ(got.a, expected.a);
}

TEST(Colors, OpaqueRgbKeepsItsBytes) { expect_rgba(tk::rgb(18, 18, 20), { 18, 18, 20, 255 }); }

TEST(Colors, RepresentablePremultipliedColoursBecomeStraight)
{
    struct Case {
        tk::Premultiplied in;
        Rgba out;
    };
    // Going straight divides by alpha: with alpha 60, 10 becomes 10 · 255 / 60 = 42.5, rounded to
    // 43, and 20 becomes 85. The last row has alpha 0, where there is nothing to divide by, and
    // must stay all zero.
    const Case cases[] = {
        { { 26, 26, 26, 26 }, { 255, 255, 255, 26 } },
        { { 0, 0, 0, 77 }, { 0, 0, 0, 77 } }, // the menu shadow
        { { 50, 50, 50, 50 }, { 255, 255, 255, 50 } },
        { { 10, 20, 30, 60 }, { 43, 85, 128, 60 } },
        { { 245, 192, 66, 255 }, { 245, 192, 66, 255 } },
        { { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            testing::Message() << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b) << "," << int(c.in.a));
        EXPECT_TRUE(tk::representable(c.in));
        expect_rgba(tk::straight(c.in), c.out);
    }
}

// Colours dimmed in linear light keep channels above their alpha: they add light and have no
// straight form. Each is precomposed over the opaque surface it is drawn on.
TEST(Colors, UnrepresentableColoursArePrecomposedOverTheirBackground)
{
    struct Case {
        const char* use;
        tk::Premultiplied in;
        ImU32 background;
        Rgba out;
    };
    const ImU32 panel = tk::rgb(18, 18, 20); // track-table header over the content page
    const ImU32 toolbar = tk::rgb(42, 41, 42); // knobs on the floating toolbar body
    // Each channel is the colour plus what the background lets through. In the first row, 229 + 18
    // · (255 − 199) / 255 is about 232.95, so 233. The result is opaque because the background is.
    const Case cases[] = {
        { "active sort column tint", { 229, 229, 229, 199 }, panel, { 233, 233, 233, 255 } },
        { "sort column tint", { 184, 184, 184, 122 }, panel, { 193, 193, 194, 255 } },
        { "knob ring", { 111, 111, 111, 41 }, toolbar, { 146, 145, 146, 255 } },
        { "disabled knob ring", { 70, 70, 70, 16 }, toolbar, { 109, 108, 109, 255 } },
        { "disabled knob arc", { 156, 125, 26, 97 }, toolbar, { 182, 150, 52, 255 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.use);
        EXPECT_FALSE(tk::representable(c.in));
        expect_rgba(tk::over(c.in, c.background), c.out);
    }
}

// Both routes must meet for a colour that has a straight form. Here that form is white at alpha
// 26, and over the red 18 it gives 26 + 18 · (1 − 26 / 255), about 42.2, so 42.
TEST(Colors, OverAgreesWithStraightBlendingForRepresentableColours)
{
    const tk::Premultiplied c { 26, 26, 26, 26 };
    const ImU32 straight = tk::straight(c);
    const Rgba s = channels(straight);
    // straight blend: src·a + dst·(1 − a) over rgb(18,18,20)
    const double a = s.a / 255.0;
    const Rgba blended { static_cast<int>(std::lround(s.r * a + 18 * (1 - a))),
        static_cast<int>(std::lround(s.g * a + 18 * (1 - a))), static_cast<int>(std::lround(s.b * a + 20 * (1 - a))),
        255 };
    expect_rgba(tk::over(c, tk::rgb(18, 18, 20)), blended);
}

} // namespace

namespace {

TEST(Colors, LinearMultiplyDimsAllFourChannelsInLinearLight)
{
    struct Case {
        tk::Premultiplied in;
        float f;
        Rgba out;
    };
    // Alpha scales directly while the colour channels are scaled in linear light and encoded
    // again. White at 0.16 therefore has alpha 41 but channels of 111, well above it. Factors over
    // 1 act as 1, so nothing gets brighter.
    const Case cases[] = {
        { tk::opaque(255, 255, 255), 0.16f, { 111, 111, 111, 41 } }, // knob ring
        { tk::opaque(255, 255, 255), 0.16f * 0.38f, { 70, 70, 70, 16 } }, // disabled ring
        { tk::opaque(240, 194, 46), 0.38f, { 156, 125, 26, 97 } }, // disabled accent
        { tk::opaque(255, 255, 255), 0.18f, { 118, 118, 118, 46 } }, // seek base
        { tk::opaque(240, 194, 46), 0.45f, { 168, 135, 29, 115 } }, // paused fill
        { tk::opaque(10, 20, 30), 1.0f, { 10, 20, 30, 255 } }, { tk::opaque(10, 20, 30), 0.0f, { 0, 0, 0, 0 } },
        { tk::opaque(10, 20, 30), 7.0f, { 10, 20, 30, 255 } }, // clamped
    };
    for (const Case& c : cases) {
        const tk::Premultiplied got = tk::linear_multiply(c.in, c.f);
        EXPECT_EQ(got.r, c.out.r) << c.f;
        EXPECT_EQ(got.g, c.out.g) << c.f;
        EXPECT_EQ(got.b, c.out.b) << c.f;
        EXPECT_EQ(got.a, c.out.a) << c.f;
    }
}

TEST(Colors, LinearlyMultipliedColoursAreComposedNotStraightened)
{
    // The seek bar's base over black is 118, where the straight form would read back 46.
    const tk::Premultiplied base = tk::linear_multiply(tk::opaque(255, 255, 255), 0.18f);
    // Channels of 118 exceed the alpha of 46, which rules out the straight form.
    EXPECT_FALSE(tk::representable(base));
    expect_rgba(tk::over(base, tk::rgb(0, 0, 0)), { 118, 118, 118, 255 });
    // Joins the two steps tested apart above: the dimmed white is 111 with alpha 41, and over the
    // toolbar colour it must give the same bytes as the "knob ring" row.
    expect_rgba(
        tk::over(tk::linear_multiply(tk::opaque(255, 255, 255), 0.16f), tk::rgb(42, 41, 42)), { 146, 145, 146, 255 });
}

} // namespace
