#include "platform/native_fonts.h"
#include "support/drawn_frame.h"
#include "tk/headless.h"
#include "tk/memory.h"
#include "widgets/circular_knob.h"
#include "widgets/tooltip.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

namespace {

namespace ck = widgets::circular_knob;

struct KnobHarness {
    tk::Headless h { options() };
    static tk::Headless::Options options()
    {
        tk::Headless::Options o;
        o.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        return o;
    }
    std::string id_text = "vl";
    bool centred = false;
    float value = 0.3f;
    float reset = 0;
    bool enabled = true;
    ck::KnobOutput out;
    std::optional<std::string> tooltip;
    bool drag_flag = false;

    void frame()
    {
        h.frame([&](tk::Context& ctx) {
            ctx.memory().remove(tk::id("knob-drag-active"));
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("toolbar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            out = ck::show(ctx, id_text, centred, 200, 200, value, reset, enabled, 150);
            ImGui::End();
            drag_flag = ctx.memory().get_or(tk::id("knob-drag-active"), false);
            const auto* shown = widgets::tooltip::shown(ctx, ck::knob_id(id_text));
            tooltip = shown ? std::optional<std::string>(shown->text) : std::nullopt;
        });
        // The caller applies what the knob reports.
        if (out.new_value)
            value = *out.new_value;
    }
    void at(float x, float y)
    {
        h.move_pointer(x, y);
        frame();
    }
    void press()
    {
        h.press_button();
        frame();
    }
    void release()
    {
        h.release_button();
        frame();
    }
};

TEST(CircularKnob, DraggingUpTwelvePointsRaisesTheValueByATenth)
{
    KnobHarness k;
    k.at(200, 200);
    k.press();
    k.at(200, 192); // past the drag threshold
    k.at(200, 188);
    ASSERT_TRUE(k.out.new_value);
    EXPECT_NEAR(*k.out.new_value, 0.4f, 1e-6);
    EXPECT_TRUE(k.drag_flag);
    EXPECT_EQ(k.tooltip, std::optional<std::string>("35%")); // 100·x²(3 − 2x) at 0.4
    k.at(200, 400); // far down: stops at 0
    EXPECT_EQ(k.out.new_value, 0.0f);
    k.release();
    EXPECT_EQ(k.out.new_value, 0.0f);
    EXPECT_TRUE(k.out.finished_change);
    k.frame();
    EXPECT_FALSE(k.out.new_value);
    EXPECT_FALSE(k.drag_flag);
}

TEST(CircularKnob, DragEndings)
{
    struct Case {
        const char* name;
        float back_y; // where the pointer ends before release
        float back_x;
        bool finished;
    };
    const Case cases[] = {
        { "moved and back", 200, 200, true }, { "never changed", 200, 230, false }, // sideways only
    };
    for (const Case& c : cases) {
        KnobHarness k;
        k.at(200, 200);
        k.press();
        if (c.finished) {
            k.at(200, 188);
            k.at(200, 176);
        } else {
            k.at(215, 200);
        }
        k.at(c.back_x, c.back_y);
        k.release();
        EXPECT_EQ(k.out.finished_change, c.finished) << c.name;
        EXPECT_NEAR(*k.out.new_value, 0.3f, 1e-6) << c.name;
    }
}

TEST(CircularKnob, FocusLossEndsTheDragWithItsLastValue)
{
    KnobHarness k;
    k.at(200, 200);
    k.press();
    k.at(200, 188);
    k.at(200, 176);
    k.h.set_focused(false);
    k.frame();
    EXPECT_TRUE(k.out.finished_change);
    EXPECT_NEAR(*k.out.new_value, 0.5f, 1e-6);
    EXPECT_FALSE(k.drag_flag);
}

TEST(CircularKnob, CentredKnobSnapsToTheMiddle)
{
    KnobHarness k;
    k.id_text = "sp";
    k.centred = true;
    k.value = 0.5f;
    k.at(200, 200);
    k.press();
    k.at(200, 192);
    k.at(200, 198); // +2/120 ≈ 0.0167: snapped
    EXPECT_EQ(k.out.new_value, 0.5f);
    EXPECT_EQ(k.tooltip, std::optional<std::string>("0%"));
    k.release();
    EXPECT_EQ(k.out.new_value, 0.5f);
    EXPECT_TRUE(k.out.finished_change); // it passed 0.567 on the way
}

TEST(CircularKnob, DoubleClickResetsAtTheSecondRelease)
{
    KnobHarness k;
    k.value = 0.6f;
    k.at(200, 200);
    k.press();
    k.release();
    EXPECT_FALSE(k.out.new_value);
    k.press();
    EXPECT_FALSE(k.out.new_value); // not on the press
    k.release();
    EXPECT_EQ(k.out.new_value, 0.0f);
    EXPECT_TRUE(k.out.finished_change);
    for (int i = 0; i < 30; ++i)
        k.frame(); // past the double-click time
    k.press();
    k.release();
    k.press();
    k.release();
    EXPECT_EQ(k.out.new_value, 0.0f);
    EXPECT_FALSE(k.out.finished_change); // already at the reset value
}

TEST(CircularKnob, ArrowKeysStepTheFocusedKnob)
{
    KnobHarness k;
    k.id_text = "fx";
    k.value = 1;
    k.at(200, 200);
    k.h.tap_key(SDLK_UP); // not focused yet
    k.frame();
    EXPECT_FALSE(k.out.new_value);
    k.press();
    k.release(); // a click gives the knob the keyboard
    k.h.key_down(SDLK_UP);
    k.frame();
    EXPECT_EQ(k.out.new_value, 1.0f);
    EXPECT_FALSE(k.out.finished_change);
    k.h.key_up(SDLK_UP);
    k.frame();
    k.h.key_down(SDLK_DOWN);
    k.frame();
    EXPECT_NEAR(*k.out.new_value, 0.95f, 1e-6);
    EXPECT_TRUE(k.out.finished_change);
    k.h.key_up(SDLK_DOWN);
    k.frame();
    k.at(500, 500);
    k.press(); // a click elsewhere drops the focus
    k.release();
    k.h.key_down(SDLK_DOWN);
    k.frame();
    EXPECT_FALSE(k.out.new_value);
}

TEST(CircularKnob, DisabledKnobOnlySensesHover)
{
    KnobHarness k;
    k.enabled = false;
    k.at(200, 200);
    k.frame();
    EXPECT_TRUE(k.out.hovered);
    EXPECT_FALSE(k.tooltip);
    k.press();
    k.at(200, 180);
    k.at(200, 160);
    EXPECT_FALSE(k.out.new_value);
    k.release();
    k.press();
    k.release();
    EXPECT_FALSE(k.out.new_value);
    EXPECT_FALSE(k.drag_flag);
}

TEST(CircularKnob, TooltipTexts)
{
    struct Case {
        const char* id;
        bool centred;
        float v;
        const char* text;
    };
    const Case cases[] = {
        { "vl", false, 0.5f, "50%" }, { "vl", false, 0.25f, "16%" }, // 15.625
        { "vl", false, std::nanf(""), "100%" }, { "vl", false, 1.7f, "100%" }, { "fx", false, 0.37f, "37%" },
        { "fx", false, 0.125f, "13%" }, // halves away from zero
        { "sp", true, 1.0f, "+8.0%" }, { "sp", true, 0.0f, "-8.0%" }, { "sp", true, 0.5f, "0%" },
        { "sp", true, 0.515625f, "+0.2%" }, // 0.25 rounds to even
    };
    for (const Case& c : cases)
        EXPECT_EQ(ck::tooltip_text(c.id, c.centred, c.v), c.text) << c.id << " " << c.v;
}

// Every vertex and index of the last frame, in draw order.
std::vector<std::string> drawn(const tk::Headless& h) { return test_support::drawn_frame(h, false); }

// The knob keeps its meshes between frames; whatever changed, a frame draws exactly what a knob
// without a kept mesh draws.
TEST(CircularKnob, AKeptMeshDrawsWhatAFreshOneDraws)
{
    struct Step {
        const char* what;
        const char* id;
        bool centred;
        float value;
        bool enabled;
        float pixels_per_point;
    };
    const Step steps[] = {
        { "first frame", "vl", false, 0.3f, true, 1 },
        { "unchanged", "vl", false, 0.3f, true, 1 },
        { "new value", "vl", false, 0.7f, true, 1 },
        { "value 0: no fill arc", "vl", false, 0.0f, true, 1 },
        { "disabled", "vl", false, 0.7f, false, 1 },
        { "display scale 2", "vl", false, 0.7f, true, 2 },
        { "centred at the middle", "sp", true, 0.5f, true, 1 },
        { "centred below", "sp", true, 0.2f, true, 1 },
        { "back to the volume", "vl", false, 0.3f, true, 1 },
    };
    KnobHarness k;
    k.h.move_pointer(600, 600); // no hover, no tooltip
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        k.id_text = step.id;
        k.centred = step.centred;
        k.value = step.value;
        k.enabled = step.enabled;
        k.h.set_pixels_per_point(step.pixels_per_point);
        k.frame();
        const auto kept = drawn(k.h);
        k.h.context().memory().remove(ck::mesh_cache_id(step.id));
        k.frame();
        EXPECT_EQ(kept, drawn(k.h));
    }
}

TEST(CircularKnob, RoundCapPointsSweepAHalfDisc)
{
    const auto points = ck::round_cap_points(ImVec2(10, 10), ImVec2(1, 0), ImVec2(0, 1), 2);
    EXPECT_NEAR(points[0].x, 10, 1e-5);
    EXPECT_NEAR(points[0].y, 8, 1e-5);
    EXPECT_NEAR(points[4].x, 12, 1e-5); // the tip, along the direction
    EXPECT_NEAR(points[4].y, 10, 1e-5);
    EXPECT_NEAR(points[8].y, 12, 1e-5);
}

} // namespace
