/*
 * Checks an on/off animation, first as a plain step function and then through headless frames that
 * keep its value under a key, and checks how a mesh is copied into an ImGui draw list. The frames
 * have a fixed length, so each animated value can be worked out by hand.
 */
#include "tk/animation.h"
#include "tk/headless.h"
#include "tk/memory.h"
#include "tk/mesh.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace {

TEST(BoolAnimation, RisesAndFallsAtTheirOwnSpeeds)
{
    struct Case {
        float value;
        bool target;
        float elapsed;
        float expected;
    };
    // Rise 0.08 s, fall 0.3 s.
    const Case cases[] = {
        { 0, true, 0.04f, 0.5f }, { 0, true, 1.0f, 1.0f }, { 1, false, 0.15f, 0.5f }, { 1, false, 0.6f, 0.0f },
        { 0.5f, true, -1.0f, 0.5f }, // time never runs backwards
    };
    // A step moves by elapsed time over the duration of its direction: 0.04 / 0.08 rises by 0.5,
    // and 0.15 / 0.3 falls by 0.5. Longer times stop at 1 or 0.
    for (const Case& c : cases)
        EXPECT_NEAR(tk::step_bool_animation(c.value, c.target, c.elapsed, 0.08f, 0.3f), c.expected, 1e-6f)
            << c.value << " " << c.target << " " << c.elapsed;
    // A duration of 0 jumps straight to the target.
    EXPECT_EQ(tk::step_bool_animation(0, true, 0.01f, 0, 0.3f), 1.0f);
}

TEST(BoolAnimation, StartsAtItsTargetThenMovesFrameByFrame)
{
    tk::Headless h;
    h.set_frame_seconds(0.02f);
    const ImGuiID key = tk::id("animation-test");
    // Starts outside 0 to 1, so the 0 checked below can only come from the call.
    float value = -1;
    h.frame([&](tk::Context& ctx) { value = tk::animate_bool(ctx, key, false, 0.08f, 0.3f); });
    EXPECT_EQ(value, 0.0f);
    h.frame([&](tk::Context& ctx) { value = tk::animate_bool(ctx, key, true, 0.08f, 0.3f); });
    // One frame of 0.02 s out of 0.08 s is a quarter of the way.
    EXPECT_NEAR(value, 0.25f, 1e-4f);
    EXPECT_TRUE(h.repaint().deadline().has_value()); // still moving
    // Three more quarters complete the rise, and the value must then be exactly 1.
    for (int i = 0; i < 3; ++i)
        h.frame([&](tk::Context& ctx) { value = tk::animate_bool(ctx, key, true, 0.08f, 0.3f); });
    EXPECT_EQ(value, 1.0f);
    h.frame([&](tk::Context& ctx) { value = tk::animate_bool(ctx, key, false, 0.08f, 0.3f); });
    EXPECT_NEAR(value, 1.0f - 0.02f / 0.3f, 1e-4f);
}

TEST(Mesh, UntexturedVerticesSampleTheWhitePixel)
{
    tk::Headless h;
    ImVec2 white;
    h.frame([&](tk::Context&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(200, 200));
        ImGui::Begin("mesh", nullptr, ImGuiWindowFlags_NoDecoration);
        tk::Mesh mesh;
        // The quad's two triangles share a diagonal, so four vertices serve six indices.
        mesh.quad(ImVec2(10, 10), ImVec2(30, 10), ImVec2(30, 30), ImVec2(10, 30), IM_COL32(255, 0, 0, 255),
            IM_COL32(255, 0, 0, 255), IM_COL32(255, 0, 0, 255), IM_COL32(255, 0, 0, 255));
        EXPECT_EQ(mesh.vertex_count(), 4u);
        EXPECT_EQ(mesh.index_count(), 6u);
        tk::Painter painter = tk::Painter::current();
        // The window may have drawn its background already, so the mesh's vertices are found
        // relative to this count.
        const int before = painter.list->VtxBuffer.Size;
        mesh.paint(painter);
        white = painter.list->_Data->TexUvWhitePixel;
        ASSERT_EQ(painter.list->VtxBuffer.Size, before + 4);
        for (int i = before; i < before + 4; ++i) {
            EXPECT_EQ(painter.list->VtxBuffer[i].uv.x, white.x);
            EXPECT_EQ(painter.list->VtxBuffer[i].uv.y, white.y);
        }
        // Indices are offset by the list's vertices already written.
        const ImDrawIdx* last = painter.list->IdxBuffer.Data + painter.list->IdxBuffer.Size - 6;
        EXPECT_EQ(last[0], before);
        EXPECT_EQ(last[5], before + 3);
        ImGui::End();
    });
    // If the white pixel were at (0, 0), vertices with uv left at zero would pass the checks
    // above.
    EXPECT_FALSE(white.x == 0 && white.y == 0);
}

} // namespace
