/*
 * Drives the playback overlays and the menu bookkeeping around them with a clock the tests own, so
 * time passes by adding to now and nothing waits. An overlay first needs a window, then takes its
 * geometry through update; paint draws it into an ImGui draw list, and next_change says how long
 * the picture stands still. SeekOverlay also reads a frame counter and drops what it was given
 * once that number moves on. The last tests cover menu rectangles: how they are grown and merged,
 * flattened to plain numbers, and carried from one frame to the next.
 */
#include "platform/native_playback_effects.h"
#include "platform/playback_overlay.h"
#include "tk/headless.h"

#include <gtest/gtest.h>

namespace {

namespace po = platform::playback_overlay;
namespace npe = platform::native_playback_effects;

// Holds a ring that has its window but no geometry yet, so exists() stays false until a visible
// update.
struct RingFixture : ::testing::Test {
    double now = 100.0;
    po::PlayRing ring { [this] { return now; } };
    void SetUp() override { ring.set_window(ImVec2(1100, 720)); }
    bool show(bool pulse, double radius = 23, double width = 4)
    {
        return ring.update(true, pulse, 400, 600, radius, width);
    }
};

TEST(PlayRingPulse, FollowsTheSmoothstepCurveBetweenDimAndBaseGreen)
{
    // The phase runs up and back down once: 0.25 is halfway up, where smoothstep(0.5) = 0.5 gives
    // 0.65 + 0.175 = 0.825, and 0.75 is the same height on the way down.
    EXPECT_DOUBLE_EQ(po::pulse_green(0), 0.65);
    EXPECT_DOUBLE_EQ(po::pulse_green(0.25), 0.65 + 0.35 * 0.5);
    EXPECT_DOUBLE_EQ(po::pulse_green(0.5), 1.0);
    EXPECT_DOUBLE_EQ(po::pulse_green(0.75), 1.0 - 0.35 * 0.5);
    EXPECT_NEAR(po::pulse_green(0.999999), 0.65, 1e-6);
}

TEST_F(RingFixture, NoWindowOrNoRingYetAnswersFailure)
{
    po::PlayRing lonely { [this] { return now; } };
    EXPECT_FALSE(lonely.update(true, true, 1, 1, 10, 3));
    EXPECT_EQ(lonely.suspend(), -1.0);
    EXPECT_EQ(ring.suspend(), -1.0); // window, no ring
    EXPECT_FALSE(ring.update(false, true, 1, 1, 10, 3)); // a hidden first update creates nothing
    EXPECT_FALSE(ring.exists());
}

TEST_F(RingFixture, PulseRequestedWhileInvisibleAttachesNothing)
{
    // The ring has to exist first: a hidden update on a missing ring returns false, while on an
    // existing one it succeeds and hides it.
    ASSERT_TRUE(show(false));
    EXPECT_TRUE(ring.update(false, true, 400, 600, 23, 4));
    EXPECT_FALSE(ring.shown());
    EXPECT_FALSE(ring.pulsing());
    EXPECT_EQ(ring.green(), 1.0); // never pulsed: base green
}

TEST_F(RingFixture, InvalidGeometryOnlyHidesTheRing)
{
    // NaN compares false with every number, so a plain radius <= 0 check would let it through; it
    // stands here as a case of its own.
    for (double radius : { 0.0, -3.0, std::nan("") }) {
        EXPECT_TRUE(show(true, radius));
        EXPECT_FALSE(ring.shown()) << radius;
        EXPECT_FALSE(ring.pulsing()) << radius;
        EXPECT_TRUE(show(true));
        EXPECT_TRUE(ring.shown());
    }
}

TEST_F(RingFixture, SuspendFreezesTheOnScreenGreenAndResumeKeepsThePhase)
{
    ASSERT_TRUE(show(true));
    // One pulse takes a second, so ten whole ones drop out and 0.3 is left.
    now += 10.3; // phase 0.3
    const double expected = po::pulse_green(0.3);
    const double green = ring.suspend();
    EXPECT_NEAR(green, expected, 1e-9);
    EXPECT_FALSE(ring.shown());
    now += 5.45; // frozen: time passes without the pulse moving
    EXPECT_EQ(ring.suspend(), green);
    ASSERT_TRUE(show(true));
    EXPECT_TRUE(ring.shown());
    // The 5.45 s spent suspended are left out: counted in, the phase would be 0.75.
    EXPECT_NEAR(ring.phase(), 0.3, 1e-9);
    now += 0.2;
    EXPECT_NEAR(ring.phase(), 0.5, 1e-9);
}

TEST_F(RingFixture, LineWidthChangesBelowTheToleranceAreKept)
{
    ASSERT_TRUE(show(true, 23, 4));
    show(true, 23, 4.005);
    EXPECT_EQ(ring.line_width(), 4);
    show(true, 23, 4.5);
    EXPECT_EQ(ring.line_width(), 4.5);
}

TEST_F(RingFixture, SameOcclusionsDoNotRebuildAResizeDoes)
{
    ASSERT_TRUE(show(true));
    // Occlusions are flat groups of four: x, y, width, height.
    const double rects[] = { 380, 560, 40, 30 };
    ring.set_occlusions(rects);
    ring.set_occlusions(rects);
    EXPECT_EQ(ring.occlusion_rebuilds(), 1);
    // The result depends on the window size too, so equal rectangles are worked out again after a
    // resize.
    ring.set_window(ImVec2(1200, 720));
    ring.set_occlusions(rects);
    EXPECT_EQ(ring.occlusion_rebuilds(), 2);
    ring.set_occlusions({});
    EXPECT_EQ(ring.occlusion_rebuilds(), 3);
}

TEST_F(RingFixture, OcclusionsCutTheRingBoundsIntoClipPieces)
{
    // The bounds reach 23 from the centre: radius 20, half the line width 2, and 1 more.
    ASSERT_TRUE(show(true, 20, 4)); // bounds 377..423 × 577..623
    EXPECT_EQ(ring.visible_pieces().size(), 1u);
    // Covers x from 400 to 900 over the full height of the ring, which leaves the single piece
    // 377..400.
    const double right_half[] = { 400, 0, 500, 1000 };
    ring.set_occlusions(right_half);
    const auto pieces = ring.visible_pieces();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].max.x, 400);
    // The hole 390..410 × 590..610 lies inside the bounds, so what is left splits into four
    // rectangles around it.
    const double middle[] = { 390, 590, 20, 20 };
    ring.set_occlusions(middle);
    EXPECT_EQ(ring.visible_pieces().size(), 4u);
}

TEST(PlayRingPaint, DrawsOnePieceEachInsideItsRegionAndChangesEvery33msWhilePulsing)
{
    tk::Headless h;
    double now = 0;
    po::PlayRing ring { [&] { return now; } };
    ring.set_window(ImVec2(1100, 720));
    ring.update(true, true, 400, 600, 20, 4);
    const double middle[] = { 390, 590, 20, 20 };
    ring.set_occlusions(middle);
    ASSERT_EQ(ring.regions().size(), 1u);
    const tk::Rect region = ring.regions()[0];
    int commands = 0;
    bool inside = true;
    h.frame([&](tk::Context&) {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        const int before = fg->CmdBuffer.Size;
        ring.paint(*fg);
        commands = fg->CmdBuffer.Size - before;
        for (int i = before; i < fg->CmdBuffer.Size; ++i) {
            // ImGui can leave an empty command behind when a clip rectangle is popped; it draws
            // nothing, so its clip is not checked.
            if (fg->CmdBuffer[i].ElemCount == 0)
                continue;
            const ImVec4 c = fg->CmdBuffer[i].ClipRect;
            // ClipRect holds corners, not a size: z and w are the right and bottom edges.
            inside = inside && c.x >= region.min.x && c.y >= region.min.y && c.z <= region.max.x && c.w <= region.max.y;
        }
    });
    EXPECT_GE(commands, 4);
    EXPECT_TRUE(inside);
    EXPECT_EQ(ring.next_change(), std::optional<tk::FrameClock::duration>(std::chrono::milliseconds(33)));
    ring.update(true, false, 400, 600, 20, 4);
    EXPECT_FALSE(ring.next_change().has_value()) << "a steady ring stands still";
    ring.suspend();
    EXPECT_TRUE(ring.regions().empty()) << "a frozen ring paints nothing";
}

TEST(NativePlaybackEffects, MergesGrownMenuRectangles)
{
    using R = tk::Rect;
    struct Case {
        const char* name;
        std::vector<R> in;
        std::vector<R> out;
    };
    // Each rectangle grows by 24 on every side before merging, so a gap of up to 48 closes: at 48
    // apart both edges land on 124, and touching is enough to merge.
    const Case cases[] = {
        { "none", {}, {} },
        { "40 apart merge", { R { { 0, 0 }, { 100, 100 } }, R { { 140, 0 }, { 200, 100 } } },
            { R { { -24, -24 }, { 224, 124 } } } },
        { "60 apart stay", { R { { 0, 0 }, { 100, 100 } }, R { { 160, 0 }, { 200, 100 } } },
            { R { { -24, -24 }, { 124, 124 } }, R { { 136, -24 }, { 224, 124 } } } },
        { "48 apart touch", { R { { 0, 0 }, { 100, 100 } }, R { { 148, 0 }, { 200, 100 } } },
            { R { { -24, -24 }, { 224, 124 } } } },
        // The first and third merge; their box then reaches the second.
        { "rescan", { R { { 0, 0 }, { 10, 10 } }, R { { 150, -10 }, { 160, -5 } }, R { { 0, 50 }, { 200, 60 } } }, {} },
    };
    for (const Case& c : cases) {
        const auto got = npe::merged_occlusions(c.in);
        // The table leaves this case's out empty; its box is checked here. Grown, the first spans
        // y -24..34 and the third 26..84, so they merge. Only their common box, x -24..224,
        // overlaps the second at x 126..184 and y -34..19, so the search has to start again after
        // a merge.
        if (std::string(c.name) == "rescan") {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], (R { { -24, -34 }, { 224, 84 } }));
            continue;
        }
        ASSERT_EQ(got.size(), c.out.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], c.out[i]) << c.name;
    }
}

// The seek bar's fill: 46 bars 6 points apart over a 300 × 36 bar at (100, 600), a 100-s track.
struct SeekFixture : ::testing::Test {
    double now = 50.0;
    int frame = 1;
    po::SeekOverlay overlay { [this] { return now; }, [this] { return frame; } };
    std::vector<double> centres;
    std::vector<std::uint8_t> marks = std::vector<std::uint8_t>(46, 0);

    void SetUp() override
    {
        overlay.set_window(ImVec2(1100, 720));
        // Centres run from 15 to 285, measured from the bar's left edge, so 45 steps span progress
        // 0 to 1.
        for (int i = 0; i < 46; ++i)
            centres.push_back(15 + 6.0 * i);
    }
    // Hands over a full frame's state with only the fields a test varies; a paused call also
    // lowers the opacity to 0.45. The result says whether the overlay took the bar over, not
    // whether anything is visible.
    bool call(double progress, bool playing = true, double rate = 1, double hover = -1, bool enabled = true,
        double duration = 100)
    {
        return overlay.update(centres, marks, 7, enabled, playing, tk::Rect::from_size({ 100, 600 }, { 300, 36 }), 8,
            20, 3, progress, duration, rate, playing ? 1.0 : 0.45, hover, 1);
    }
    // The vertices the overlay paints now.
    int painted_vertices()
    {
        tk::Headless h;
        int vertices = 0;
        h.frame([&](tk::Context&) {
            ImDrawList* fg = ImGui::GetForegroundDrawList();
            const int before = fg->VtxBuffer.Size;
            overlay.paint(*fg);
            vertices = fg->VtxBuffer.Size - before;
        });
        return vertices;
    }
};

TEST_F(SeekFixture, LightsTheBarsAlongThePredictedPlayhead)
{
    ASSERT_TRUE(call(0.5)); // 22.5 bar steps in: bar i lights by smoothstep(1 + 22.5 − i)
    EXPECT_NEAR(overlay.bar_opacity(22), 1.0, 1e-9);
    EXPECT_NEAR(overlay.bar_opacity(23), 0.5, 1e-9);
    EXPECT_NEAR(overlay.bar_opacity(24), 0.0, 1e-9);
    // Half a bar step later (1.11 s of the 100-s track), with no frame in between.
    const double half_step = 100.0 / 45 / 2;
    now += half_step;
    EXPECT_NEAR(overlay.bar_opacity(23), 1.0, 1e-9);
    EXPECT_NEAR(overlay.bar_opacity(24), 0.0, 1e-9);
    now += half_step;
    EXPECT_NEAR(overlay.bar_opacity(24), 0.5, 1e-9);
    EXPECT_EQ(overlay.next_change(), std::optional<tk::FrameClock::duration>(std::chrono::milliseconds(33)));

    // A frame within 0.06 s of the prediction keeps it; a seek of 0.1 s replaces it.
    const double predicted = overlay.progress();
    ASSERT_TRUE(call(predicted - 0.05 / 100));
    EXPECT_NEAR(overlay.progress(), predicted, 1e-9);
    ASSERT_TRUE(call(predicted + 0.1 / 100));
    EXPECT_NEAR(overlay.progress(), predicted + 0.001, 1e-9);

    // Twice the rate: twice the way in the same time.
    ASSERT_TRUE(call(0.2, true, 2));
    now += 1;
    EXPECT_NEAR(overlay.progress(), 0.22, 1e-9);
}

TEST_F(SeekFixture, PausedDisabledStaleOrInvalidShowsNoMotion)
{
    // Progress 0.66 is 29.7 steps in, so the curve alone would light bar 30 to smoothstep(0.7) =
    // 0.784 of its full value; the mark lifts it to the whole 0.45.
    marks[30] = 1;
    ASSERT_TRUE(call(0.66, false, 1, 40));
    EXPECT_DOUBLE_EQ(overlay.bar_opacity(30), 0.45) << "a boundary bar, once reached, lights fully";
    EXPECT_FALSE(overlay.next_change().has_value()) << "paused: static";
    now += 10;
    EXPECT_DOUBLE_EQ(overlay.progress(), 0.66);
    ASSERT_EQ(overlay.regions().size(), 1u);

    EXPECT_GT(painted_vertices(), 0) << "the lit bars and the hover marker";

    ++frame; // a frame whose seek bar did not call: nothing of the old fill shows
    EXPECT_TRUE(overlay.regions().empty());
    EXPECT_FALSE(overlay.shown());

    EXPECT_TRUE(call(0.5, true, 1, -1, false)) << "disabled: taken over, nothing shown";
    EXPECT_FALSE(overlay.shown());
    // A zero duration, like a disabled bar, still returns true; false is the answer to a missing
    // window, an empty width or too many bars.
    EXPECT_TRUE(call(0.5, true, 1, -1, true, 0));
    EXPECT_FALSE(overlay.shown());
    EXPECT_TRUE(call(0.5));
    EXPECT_TRUE(overlay.hide());
    EXPECT_FALSE(overlay.shown());

    po::SeekOverlay windowless { [this] { return now; }, [this] { return frame; } };
    EXPECT_FALSE(windowless.update(centres, marks, 7, true, true, tk::Rect::from_size({ 100, 600 }, { 300, 36 }), 8, 20,
        3, 0.5, 100, 1, 1, -1, 1));
    EXPECT_FALSE(windowless.hide());
    EXPECT_FALSE(overlay.update(
        centres, marks, 7, true, true, tk::Rect::from_size({ 100, 600 }, { 0, 36 }), 8, 20, 3, 0.5, 100, 1, 1, -1, 1))
        << "no width";
    centres.resize(257, 1);
    marks.resize(257, 0);
    EXPECT_FALSE(call(0.5)) << "more than 256 bars";
}

TEST_F(SeekFixture, ThePendingWaveMovesTheUnlitBarsOnTheFramesTime)
{
    EXPECT_FLOAT_EQ(po::pending_wave(1.55), 1) << "the pulse's top, every 5 s";
    EXPECT_LT(po::pending_wave(0), 0.04f) << "its trough";
    EXPECT_FLOAT_EQ(po::pending_wave(-5), po::pending_wave(0));
    EXPECT_FLOAT_EQ(po::pending_factor(0), 1) << "no wave: the bars' own white";
    // 0.18 encoded as sRGB is 1.055 * 0.18^(1/2.4) - 0.055 = 0.461, and 0.461 * 255 rounds to 118.
    EXPECT_EQ(po::unlit_bar(1, 1), IM_COL32(118, 118, 118, 255)) << "white × 0.18 in linear light";
    EXPECT_LT(po::unlit_bar(1, 0.04f) & 0xFF, 118u);

    // The last two arguments ask for the wave and give the frame's own time; call leaves them at
    // their defaults, which means no wave.
    const auto pending = [&](double frame_time, bool enabled) {
        return overlay.update(centres, marks, 7, enabled, true, tk::Rect::from_size({ 100, 600 }, { 300, 36 }), 8, 20,
            3, 0.1, 100, 1, 1, -1, 1, true, frame_time);
    };
    // The frame's time runs 40 s behind the clock: the wave follows the frame's, between frames too.
    ASSERT_TRUE(pending(10.0, false));
    EXPECT_TRUE(overlay.waving()) << "a disabled bar waves as well";
    EXPECT_FALSE(overlay.shown());
    EXPECT_EQ(overlay.regions().size(), 1u);
    // The update pairs clock time 50 with frame time 10, and later readings subtract that 40: at
    // 50.8 the wave stands at 10.8.
    EXPECT_FLOAT_EQ(overlay.wave(), po::pending_wave(10.0));
    now += 0.8;
    EXPECT_FLOAT_EQ(overlay.wave(), po::pending_wave(10.8));
    EXPECT_EQ(overlay.next_change(), std::optional<tk::FrameClock::duration>(std::chrono::milliseconds(33)));
    // 10.82 is 0.02 s ahead of the running 10.8; taking it over would make the wave jump, so the
    // old offset stays.
    ASSERT_TRUE(pending(10.82, true)) << "a frame's time a little off keeps the running wave";
    EXPECT_FLOAT_EQ(overlay.wave(), po::pending_wave(10.8));

    const int vertices = painted_vertices();
    EXPECT_GT(vertices, 46 * 8) << "the black, then 46 unlit bars and the fill";

    ++frame;
    EXPECT_FALSE(overlay.waving()) << "only what the latest frame asked for";
    ASSERT_TRUE(call(0.1));
    EXPECT_FALSE(overlay.waving()) << "ready: the frame draws the bars";
    ASSERT_TRUE(pending(10.9, true));
    EXPECT_TRUE(overlay.hide());
    EXPECT_FALSE(overlay.waving());
    EXPECT_TRUE(overlay.regions().empty());
}

TEST_F(SeekFixture, TheAnalysisFadesInOnTheClockBetweenFrames)
{
    const tk::Premultiplied shade = tk::opaque(157, 157, 157);
    const std::vector<tk::Premultiplied> shades(46, shade);
    const ImU32 base = tk::rgb(118, 118, 118);
    EXPECT_EQ(po::fading_bar(shade, 0, 1, base), base) << "at its start the bars are the unlit ones";
    EXPECT_EQ(po::fading_bar(shade, 1, 1, base), tk::over(shade, base));
    EXPECT_EQ(po::fading_bar(shade, 1, 0.45f, base), tk::over(po::faded(shade, 0.45f), base));
    EXPECT_EQ(po::fading_dot(0), tk::rgb(0, 0, 0));
    EXPECT_EQ(po::fading_dot(1), tk::rgb(173, 173, 173));
    // The values fit a straight ramp of 0.14 s: 0.07 / 0.14 = 0.5, and later times stay at 1.
    EXPECT_FLOAT_EQ(po::analysis_fade(0.07), 0.5f);
    EXPECT_FLOAT_EQ(po::analysis_fade(1), 1);

    // fade_in adds to the update of the same frame, so it must come after it and needs as many
    // shades as there are centres.
    EXPECT_FALSE(overlay.fade_in(shades, base, 1, 4, 10.0, 10.0)) << "no update this frame";
    ASSERT_TRUE(call(0.1, false));
    EXPECT_FALSE(overlay.fade_in(std::vector<tk::Premultiplied>(45, shade), base, 1, 4, 10.0, 10.0))
        << "one shade per bar";
    // Ready at the frame's time 10.0, drawn at 10.035; the clock runs 40 s ahead of the frame's time.
    ASSERT_TRUE(overlay.fade_in(shades, base, 1, 4, 10.0, 10.035));
    EXPECT_TRUE(overlay.fading());
    EXPECT_FLOAT_EQ(overlay.fade(), 0.25f);
    EXPECT_EQ(overlay.next_change(), std::optional<tk::FrameClock::duration>(std::chrono::milliseconds(16)))
        << "paused: only the fade moves";
    now += 0.035;
    EXPECT_FLOAT_EQ(overlay.fade(), 0.5f) << "between frames, on the clock";
    now += 0.2;
    EXPECT_FLOAT_EQ(overlay.fade(), 1);
    EXPECT_EQ(overlay.next_change(), std::nullopt) << "faded in: it stands still";

    const int vertices = painted_vertices();
    EXPECT_GT(vertices, 46 * 8) << "the black, then 46 fading bars and the fill";

    ++frame;
    EXPECT_FALSE(overlay.fading()) << "only what the latest frame asked for";
    ASSERT_TRUE(call(0.1, false));
    EXPECT_FALSE(overlay.fading()) << "a frame that does not hand it over draws the bars itself";
    ASSERT_TRUE(overlay.update(centres, marks, 7, true, true, tk::Rect::from_size({ 100, 600 }, { 300, 36 }), 8, 20, 3,
        0.1, 100, 1, 1, -1, 1, true, 10.5));
    EXPECT_FALSE(overlay.fade_in(shades, base, 1, 4, 10.0, 10.5)) << "pending: the wave, no fade";
}

TEST(NativePlaybackEffects, FlattensAtTheZoomFactor)
{
    // The rectangle is 30 × 40 at (10, 20); flatten writes position, then size, each times the
    // zoom.
    const tk::Rect rects[] = { tk::Rect { { 10, 20 }, { 40, 60 } } };
    EXPECT_EQ(po::flatten(rects, 2), (std::vector<double> { 20, 40, 60, 80 }));
    // A zoom of 0 counts as 0.01. The expected products use the float 0.01f because the comparison
    // is exact and 0.01 as a double differs.
    EXPECT_EQ(po::flatten(rects, 0), (std::vector<double> { 10 * 0.01f, 20 * 0.01f, 30 * 0.01f, 40 * 0.01f }));
}

TEST(NativePlaybackEffects, MenuRecordsLiveOneFrameInTemporaryMemory)
{
    tk::Headless h;
    h.frame([](tk::Context& ctx) {
        EXPECT_FALSE(npe::menu_was_open(ctx));
        EXPECT_TRUE(npe::previous_menu_rects(ctx).empty());
        npe::reset_frame(ctx);
        const tk::Rect menu { { 10, 10 }, { 50, 50 } };
        npe::mark_menu_open(ctx, menu);
        npe::mark_menu_open(ctx, menu); // marked twice: one rectangle
        npe::insert_menu_rect(ctx.memory(), tk::Rect { { 100, 10 }, { 150, 50 } });
    });
    h.frame([](tk::Context& ctx) {
        EXPECT_TRUE(npe::menu_was_open(ctx));
        EXPECT_EQ(npe::previous_menu_rects(ctx).size(), 2u);
        // reset_frame ends the life of the last frame's records even within the same frame, so a
        // reader has to ask before it runs.
        npe::reset_frame(ctx);
        EXPECT_FALSE(npe::menu_was_open(ctx));
        EXPECT_TRUE(npe::previous_menu_rects(ctx).empty());
    });
}

} // namespace
