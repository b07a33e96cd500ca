/*
 * Checks pure helpers (symbol scale and names, knob cap points, spinner angles and radii) against
 * hand-worked values, and runs the painting and texture calls inside headless frames. The frame
 * tests carry results out of the frame lambda through captured variables, then read the repaint
 * deadline or the backend's upload list once the frame is over. Caching is shown by repeating the
 * same requests for three frames and counting uploads over the whole run, so such a test needs a
 * tk::Headless of its own.
 */
#include "platform/native_fonts.h"
#include "tk/headless.h"
#include "tk/painter.h"
#include "widgets/circular_knob.h"
#include "widgets/loading_spinner.h"
#include "widgets/native_text.h"
#include "widgets/system_symbol.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace {

namespace sym = widgets::system_symbol;

TEST(SystemSymbol, ScaleSidesAndNames)
{
    EXPECT_EQ(sym::display_scale(1.0f), 1u);
    EXPECT_EQ(sym::display_scale(1.25f), 1u);
    // The scale goes to the nearest whole number with halves up: 1.49 stays 1 and 1.5 becomes 2.
    EXPECT_EQ(sym::display_scale(1.49f), 1u);
    EXPECT_EQ(sym::display_scale(1.5f), 2u);
    EXPECT_EQ(sym::display_scale(2.0f), 2u);
    // Sides round up, not to the nearest: 14.2 × 2 = 28.4 gives 29, so the texture is not smaller
    // than the area it covers.
    EXPECT_EQ(sym::pixel_side(14.2f, 2), 29);
    EXPECT_EQ(sym::pixel_side(14.0f, 1), 14);
    EXPECT_EQ(sym::texture_name("info", sym::Rgba { 0, 0, 0, 255 }, 2), "system-symbol-info-0-0-0-255-2x");
}

TEST(CircularKnob, ARoundCapIsAHalfCircleBulgingAlongU)
{
    // The nine points run from centre − v·r through centre + u·r at index 4 to centre + v·r.
    const auto p = widgets::circular_knob::round_cap_points(ImVec2(0, 0), ImVec2(1, 0), ImVec2(0, 1), 1);
    EXPECT_NEAR(p[0].x, 0, 1e-6);
    EXPECT_NEAR(p[0].y, -1, 1e-6);
    EXPECT_NEAR(p[4].x, 1, 1e-6);
    EXPECT_NEAR(p[4].y, 0, 1e-6);
    EXPECT_NEAR(p[8].x, 0, 1e-6);
    EXPECT_NEAR(p[8].y, 1, 1e-6);
    // A moved centre, turned axes and radius 2 at once: the tip is (10, 5) + 2 × (0, −1) = (10,
    // 3).
    const auto q = widgets::circular_knob::round_cap_points(ImVec2(10, 5), ImVec2(0, -1), ImVec2(1, 0), 2);
    EXPECT_NEAR(q[4].x, 10, 1e-5);
    EXPECT_NEAR(q[4].y, 3, 1e-5);
}

TEST(LoadingSpinner, AnglesEasingAndDot)
{
    namespace ls = widgets::loading_spinner;
    EXPECT_DOUBLE_EQ(ls::arc_start(0, 0.45), 0);
    // A whole period wraps to 0 instead of reaching 2π.
    EXPECT_NEAR(ls::arc_start(0.45, 0.45), 0, 1e-9);
    EXPECT_NEAR(ls::arc_start(0.45, 0.8), 2 * std::numbers::pi * 0.5625, 1e-9);
    // −0.2 / 0.8 is −0.25 of a turn, which has to come out as 0.75.
    EXPECT_NEAR(ls::arc_start(-0.2, 0.8), 2 * std::numbers::pi * 0.75, 1e-9) << "negative times wrap forward";
    EXPECT_NEAR(ls::ease_in_out(0.5), 0.5, 1e-4);
    EXPECT_LT(ls::ease_in_out(0.25), 0.25) << "slow start";
    // The radius swings between 0.44 of its peak at time 0 and the full 4.5 × 27 / 24 = 5.0625 at
    // 0.6, and is back at the start after 1.2.
    EXPECT_NEAR(ls::dot_radius(0, 27), 4.5 * 27 / 24 * 0.44, 1e-3);
    EXPECT_NEAR(ls::dot_radius(0.6, 27), 4.5 * 27 / 24, 1e-3);
    EXPECT_NEAR(ls::dot_radius(1.2, 27), ls::dot_radius(0, 27), 1e-3);
}

TEST(LoadingSpinner, OffTheClipItDrawsNothingAndAsksNoRepaint)
{
    tk::Headless h;
    // Starts at −1 so that a frame body that did not run cannot pass for zero vertices.
    int vertices = -1;
    h.frame([&](tk::Context& ctx) {
        ImGui::Begin("page");
        tk::Painter p = tk::Painter::current();
        // The clip ends at 100 and the spinner is centred on 300, well beyond its own radius from
        // the edge.
        p.clip = tk::Rect { ImVec2(0, 0), ImVec2(100, 100) };
        // Other drawing in the window shares this list, so only the growth across paint counts.
        const int before = p.list->VtxBuffer.Size;
        widgets::loading_spinner::paint(ctx, p, ImVec2(300, 300), true);
        vertices = p.list->VtxBuffer.Size - before;
        ImGui::End();
    });
    EXPECT_EQ(vertices, 0);
    EXPECT_FALSE(h.repaint().deadline());
    h.frame([&](tk::Context& ctx) {
        ImGui::Begin("page");
        tk::Painter p = tk::Painter::current();
        widgets::loading_spinner::paint(ctx, p, p.clip.center(), true);
        ImGui::End();
    });
    EXPECT_TRUE(h.repaint().deadline()) << "a visible spinner animates";
}

tk::Headless::Options native_fonts_options()
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& context) { platform::native_fonts::configure(context); };
    return options;
}

TEST(SystemSymbol, EachAppearanceIsRenderedAndUploadedOnce)
{
    tk::Headless h;
    const sym::Rgba white { 255, 255, 255, 255 }, red { 255, 0, 0, 255 };
    tk::Texture a, b, c, missing, missing_again;
    // Twelve requests in all, four in each frame; a and c ask for the same appearance and must
    // share one texture.
    for (int frame = 0; frame < 3; ++frame) {
        h.frame([&](tk::Context& ctx) {
            a = sym::texture(ctx, "heart.fill", sym::SymbolWeight::Medium, white, false, 14, 16);
            b = sym::texture(ctx, "heart.fill", sym::SymbolWeight::Medium, red, false, 14, 16);
            c = sym::texture(ctx, "heart.fill", sym::SymbolWeight::Medium, white, false, 14, 16);
            missing = sym::texture(ctx, "no.such.symbol", sym::SymbolWeight::Medium, white, false, 14, 16);
        });
    }
    // Stops here on a null texture, since the checks below dereference a and b. The unknown symbol
    // also has to yield a texture, which is why it accounts for one of the three uploads.
    ASSERT_TRUE(a && b && missing);
    EXPECT_EQ(a, c);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->name, "system-symbol-heart.fill-255-255-255-255-1x");
    EXPECT_EQ(b->name, "system-symbol-heart.fill-255-0-0-255-1x");
    EXPECT_EQ(h.texture_backend().uploads.size(), 3u) << "two colours and one failure, each once";

    h.set_pixels_per_point(2);
    // The same symbol at a new scale is another texture, with the scale in its name and its side
    // rounded up from 28.4 to 29.
    h.frame([&](tk::Context& ctx) {
        a = sym::texture(ctx, "heart.fill", sym::SymbolWeight::Medium, white, false, 14.2f, 14.2f);
    });
    EXPECT_EQ(a->name, "system-symbol-heart.fill-255-255-255-255-2x");
    EXPECT_EQ(a->width, 29);
}

TEST(NativeText, WidthsAndTexturesAreCachedFailuresToo)
{
    tk::Headless h(native_fonts_options());
    const widgets::system_symbol::Rgba white { 255, 255, 255, 255 };
    const tk::Rect row { ImVec2(0, 0), ImVec2(200, 28) };
    // Both flags start at the opposite of what is expected, so paint itself has to set them.
    bool drawn = false, outside = true;
    std::vector<bool> blank; // the spaces: measured wide, but their render has no ink
    for (int frame = 0; frame < 3; ++frame) {
        h.frame([&](tk::Context& ctx) {
            ImGui::Begin("sidebar");
            drawn = widgets::sidebar::native_text::paint(ctx, "All Songs", row, false, white, 20, 13);
            // Differs from the call above only in 200 for 20, which is the row's right edge.
            outside = widgets::sidebar::native_text::paint(ctx, "All Songs", row, false, white, 200, 13);
            // Collected for each frame, where drawn and outside keep just the last one: a
            // remembered failure must not turn into a success on a later frame.
            blank.push_back(widgets::sidebar::native_text::paint(ctx, "   ", row, false, white, 20, 13));
            ImGui::End();
        });
    }
    EXPECT_TRUE(drawn);
    EXPECT_FALSE(outside);
    EXPECT_EQ(blank, std::vector<bool>(3, false)) << "a failed render leaves the text to the caller, every frame";
    // "All Songs" once, whatever the frames; nothing for the failed render.
    EXPECT_EQ(h.texture_backend().uploads.size(), 1u);
}

} // namespace
