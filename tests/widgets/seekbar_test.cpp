/*
 * Drives the seek bar through SeekHarness: a test changes input, moves or presses the pointer on h
 * and calls frame(), which overwrites out, tooltip and colours with what that one frame produced.
 * Results must therefore be read before the next frame() call, a commit above all, as it lasts a
 * single frame. The fill, boundary and hash helpers are called directly with worked values. The
 * last test needs no harness and compares copied bar geometry with ImGui's own in one draw list.
 */
#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/headless.h"
#include "widgets/seekbar.h"
#include "widgets/tooltip.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <set>

namespace {

namespace sb = widgets::seekbar;

// Holds one headless window and one bar for a test. The gesture tests keep a single harness over
// several frames, because the bar remembers where a press began; cases that must not affect each
// other build a new one.
struct SeekHarness {
    tk::Headless h { options() };
    static tk::Headless::Options options()
    {
        tk::Headless::Options o;
        o.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        return o;
    }
    // The tests' y of 118 is the middle of this height and x 250 the middle of its width.
    const tk::Rect rect { ImVec2(100, 100), ImVec2(400, 136) };
    // A playing, enabled 200-second track at its start; tests change single fields before calling
    // frame().
    sb::Input input = [] {
        sb::Input in;
        in.item_id = "track-a";
        in.duration = 200;
        in.position = 0;
        in.playing = true;
        in.enabled = true;
        in.tooltip_top_y = 70;
        return in;
    }();
    sb::Output out;
    std::optional<std::string> tooltip;
    std::set<ImU32> colours;

    void frame()
    {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("toolbar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            tk::Painter painter = tk::Painter::current();
            // Taken right before show, so that the colours come from the bar's vertices and not
            // from the window's.
            const int before = painter.list->VtxBuffer.Size;
            out = sb::show(ctx, painter, rect, input);
            colours.clear();
            for (int i = before; i < painter.list->VtxBuffer.Size; ++i)
                if ((painter.list->VtxBuffer[i].col >> IM_COL32_A_SHIFT) == 255)
                    colours.insert(painter.list->VtxBuffer[i].col);
            ImGui::End();
            // Read inside the frame, after the bar has had its chance to show a tooltip. The text
            // is copied, so the tests can compare it once the frame is over.
            const auto* shown = widgets::tooltip::shown(ctx, sb::interaction_id());
            tooltip = shown ? std::optional<std::string>(shown->text) : std::nullopt;
        });
    }
    float x_at(float fraction) const
    {
        // Uses the widget's own geometry, so fraction 0 is the first bar's position and 1 the last
        // one's, wherever they lie inside rect.
        const sb::Geometry g = sb::geometry(rect, 1);
        return g.first + fraction * (g.last - g.first);
    }
    // Press at a, move to b, release; returns the commit of the release frame.
    std::optional<float> gesture(ImVec2 a, ImVec2 b)
    {
        // Each step gets its own frame: the hover is established before the press, and the press
        // is seen before the pointer moves on.
        h.move_pointer(a.x, a.y);
        frame();
        h.press_button();
        frame();
        h.move_pointer(b.x, b.y);
        frame();
        h.release_button();
        frame();
        return out.commit;
    }
};

TEST(Seekbar, AClickOnTheBarCommitsItsTime)
{
    SeekHarness s;
    // Without this frame the press could not count as begun on an enabled bar.
    s.frame(); // the bar has been enabled for a frame
    const auto commit = s.gesture(ImVec2(s.x_at(0.75f), 118), ImVec2(s.x_at(0.75f), 118));
    ASSERT_TRUE(commit);
    // 0.75 of 200 seconds is 150.
    EXPECT_NEAR(*commit, 150, 0.5); // the pointer sits on whole pixels
}

TEST(Seekbar, GesturesNotBegunOnTheEnabledBarOfThisTrackAreIgnored)
{
    struct Case {
        const char* name;
        bool enabled_before = true;
        ImVec2 press;
        bool change_track = false;
    };
    const Case cases[] = {
        { "press outside, release inside", true, ImVec2(50, 118) },
        { "press while disabled", false, ImVec2(250, 118) },
        { "track changed before release", true, ImVec2(250, 118), true },
    };
    for (const Case& c : cases) {
        SeekHarness s;
        s.input.enabled = c.enabled_before;
        s.h.move_pointer(c.press.x, c.press.y);
        s.frame();
        s.h.press_button();
        s.frame();
        // From here on each case is enabled, and the release lands inside the bar at x 250. Only
        // the way the gesture began, or the changed track, can be the reason for no commit.
        s.input.enabled = true;
        if (c.change_track)
            s.input.item_id = "track-b";
        s.h.move_pointer(250, 118);
        s.frame();
        s.h.release_button();
        s.frame();
        EXPECT_FALSE(s.out.commit) << c.name;
    }
}

TEST(Seekbar, ADragPreviewsAndAReleaseOutsideCommitsTheClampedTime)
{
    SeekHarness s;
    s.frame();
    s.h.move_pointer(200, 118);
    s.frame();
    s.h.press_button();
    s.frame();
    s.h.move_pointer(s.x_at(0.5f), 118);
    s.frame();
    // One more pixel while the button is held: the preview follows the pointer, and a pixel is
    // worth 200 / (last − first) seconds.
    s.h.move_pointer(s.x_at(0.5f) + 1, 118);
    s.frame();
    ASSERT_TRUE(s.out.preview);
    EXPECT_NEAR(*s.out.preview, 100 + 200.0f / (s.x_at(1) - s.x_at(0)), 1);
    s.h.move_pointer(600, 300); // far right of and below the bar
    s.frame();
    // An exact comparison, because clamping gives the duration itself. Leaving the bar, even
    // vertically, does not end the drag.
    EXPECT_EQ(s.out.preview, 200.0f);
    s.h.release_button();
    s.frame();
    EXPECT_EQ(s.out.commit, 200.0f);
    // The next frame must not repeat the commit, or the caller would seek twice.
    s.h.move_pointer(0, 300);
    s.frame();
    EXPECT_FALSE(s.out.commit);
}

TEST(Seekbar, TooltipShowsPointerTimeAndDuration)
{
    struct Case {
        float duration;
        float fraction;
        const char* text;
    };
    // 0.3875 × 200 = 77.5 seconds reads 1:17, so fractions are dropped. 3601 seconds reads 60:01,
    // as minutes run on without an hours field, and a zero duration shows zeros even with the
    // pointer halfway along.
    const Case cases[] = { { 0, 0.5f, "0:00 / 0:00" }, { 200, 0.3875f, "1:17 / 3:20" }, { 3601, 1, "60:01 / 60:01" } };
    for (const Case& c : cases) {
        SeekHarness s;
        s.input.duration = c.duration;
        s.h.move_pointer(s.x_at(c.fraction), 118);
        s.frame();
        s.frame(); // hover needs the window of the frame before
        EXPECT_EQ(s.tooltip, std::optional<std::string>(c.text)) << c.duration;
    }
    SeekHarness away;
    away.h.move_pointer(20, 20);
    away.frame();
    away.frame();
    EXPECT_FALSE(away.tooltip);
}

TEST(Seekbar, BarsAreOpaqueAmberBehindTheProgressAndGrayAfterIt)
{
    SeekHarness s;
    // 150 of 200 seconds puts the progress at three quarters, leaving bars on both sides of it to
    // give both colours.
    s.input.position = 150;
    s.frame();
    EXPECT_TRUE(s.colours.contains(tk::rgb(240, 194, 46)));
    EXPECT_TRUE(s.colours.contains(tk::rgb(118, 118, 118)));
    s.input.playing = false; // paused: × 0.45
    s.frame();
    // The dimmed fill (168,135,29,115) lies over the dimmed base, as the layers are painted.
    EXPECT_TRUE(s.colours.contains(tk::rgb(212, 179, 73)));
    // This 80 is also the base under the dimmed fill: 80 × (255 − 115) / 255 ≈ 44, and adding 44
    // to 168, 135 and 29 gives the 212, 179 and 73 above. Both results stay opaque, otherwise
    // frame() would not collect them.
    EXPECT_TRUE(s.colours.contains(tk::rgb(80, 80, 80)));
    EXPECT_FALSE(s.colours.contains(tk::rgb(240, 194, 46)));
}

TEST(Seekbar, BarILightsOnceProgressReachesIt)
{
    EXPECT_EQ(sb::fill_amount(0, 0), 1.0f);
    EXPECT_EQ(sb::fill_amount(1, 0), 0.0f);
    for (int i = 1; i < sb::BAR_COUNT; ++i) {
        // Bar i is full at i / 45 and fades in over the one step before it. Bar 9 is full at 0.2,
        // partly lit half a step earlier and dark a little more than a whole step earlier.
        const float p = static_cast<float>(i) / 45;
        EXPECT_EQ(sb::fill_amount(i, p), 1.0f) << i;
        EXPECT_LT(sb::fill_amount(i, p - 0.5f / 45), 1.0f) << i;
        EXPECT_EQ(sb::fill_amount(i, p - 1.01f / 45), 0.0f) << i;
    }
}

TEST(Seekbar, BoundaryMarks)
{
    struct Case {
        const char* name;
        std::vector<double> boundaries;
        double analysis_duration;
        std::vector<int> marked;
    };
    // A boundary lands on bar time / duration × 45, rounded: 30 and 30.5 of 90 give 15 and 15.25,
    // both bar 15, and 1 of 90 gives 0.5, so bar 1. With NaN the track's 200 seconds are used: 50
    // / 200 × 45 = 11.25, bar 11. 95 is clamped to 90, the end, which stays unmarked like the
    // start.
    const Case cases[] = {
        { "start and end mark nothing", { 0, 90 }, 90, {} },
        { "two boundaries on one bar", { 30, 30.5 }, 90, { 15 } },
        { "halves away from zero", { 1 }, 90, { 1 } }, // 0.5 bars
        { "bad analysis duration uses the track's", { 50 }, std::nan(""), { 11 } },
        { "beyond the end clamps to it", { 95 }, 90, {} },
    };
    for (const Case& c : cases) {
        const auto marks = sb::boundary_marks(c.boundaries, c.analysis_duration, 200);
        std::vector<int> got;
        for (int i = 0; i < sb::BAR_COUNT; ++i)
            if (marks[static_cast<std::size_t>(i)])
                got.push_back(i);
        EXPECT_EQ(got, c.marked) << c.name;
    }
}

TEST(Seekbar, HashesMatchTheirReferenceVectors)
{
    // Fixed values: a change to how the input is fed into the hash shows up here. No boundaries
    // and no track each have a defined result, and the two differ.
    EXPECT_EQ(sb::boundary_hash({}), 0xd1fba762150c532cULL);
    const double two[] = { 30.5, 61.0 };
    EXPECT_EQ(sb::boundary_hash(two), 0xe6ce0eb1e5c0eb98ULL);
    EXPECT_EQ(sb::track_key("0e924d07d94c48c230c50e88b960e04c"), 0xd07e43a6288b8ef0ULL);
    EXPECT_EQ(sb::track_key(std::nullopt), 0xcbf29ce484222325ULL);
}

} // namespace

namespace {

// The bars are drawn once and copied: the copies must be the triangles ImGui would have drawn, at
// half-pixel, fractional and two-pixel-scale positions, with a colourless (skipped) entry between.
TEST(SeekbarBars, CopiedBarsAreTheTrianglesImGuiDraws)
{
    tk::Headless h;
    h.frame([](tk::Context&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("bars", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImDrawList* list = ImGui::GetWindowDrawList();
        const std::vector<ImVec2> mins { ImVec2(112, 312), ImVec2(118, 312), ImVec2(124.5f, 312),
            ImVec2(130.25f, 313.5f), ImVec2(700, 40), ImVec2(1.5f, 0.5f) };
        const std::vector<ImU32> colours { IM_COL32(46, 46, 46, 255), 0, IM_COL32(240, 194, 46, 255),
            IM_COL32(94, 94, 94, 255), IM_COL32(10, 20, 30, 128), IM_COL32(255, 255, 255, 255) };
        // Widths 3 and 2.5 have no room for two corners of radius 2, while 40 × 6 has, so both
        // limited and full rounding are compared.
        for (const ImVec2 size : { ImVec2(3, 12), ImVec2(2.5f, 12), ImVec2(40, 6) }) {
            const int v0 = list->VtxBuffer.Size, i0 = list->IdxBuffer.Size;
            // Indices hold absolute vertex numbers, so each batch needs its own base to be
            // subtracted before the two can be compared.
            const unsigned int base0 = list->_VtxCurrentIdx;
            widgets::seekbar::paint_same_size_rects(*list, mins, size, colours, 2);
            const int v1 = list->VtxBuffer.Size, i1 = list->IdxBuffer.Size;
            const unsigned int base1 = list->_VtxCurrentIdx;
            for (std::size_t k = 0; k < mins.size(); ++k)
                list->AddRectFilled(mins[k], ImVec2(mins[k].x + size.x, mins[k].y + size.y), colours[k], 2);
            // Equal counts are a precondition of the loops below, which use one k for both
            // batches.
            ASSERT_EQ(list->VtxBuffer.Size - v1, v1 - v0) << size.x;
            ASSERT_EQ(list->IdxBuffer.Size - i1, i1 - i0) << size.x;
            for (int k = 0; k < v1 - v0; ++k) {
                // References into the buffer stay valid here because nothing is drawn during the
                // comparison.
                const ImDrawVert& copied = list->VtxBuffer[v0 + k];
                const ImDrawVert& drawn = list->VtxBuffer[v1 + k];
                // Positions get a small tolerance, as moving a finished shape rounds differently
                // from building it in place; texture coordinates and colours must match exactly.
                EXPECT_NEAR(copied.pos.x, drawn.pos.x, 1e-3f) << k;
                EXPECT_NEAR(copied.pos.y, drawn.pos.y, 1e-3f) << k;
                EXPECT_EQ(copied.uv.x, drawn.uv.x);
                EXPECT_EQ(copied.uv.y, drawn.uv.y);
                EXPECT_EQ(copied.col, drawn.col) << k;
            }
            for (int k = 0; k < i1 - i0; ++k)
                EXPECT_EQ(list->IdxBuffer[i0 + k] - base0, list->IdxBuffer[i1 + k] - base1) << k;
        }
        ImGui::End();
    });
}

} // namespace
