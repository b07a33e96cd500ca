/*
 * Drives the transport toolbar headlessly: a harness feeds pointer, button and key events into a
 * headless context, draws the toolbar once per frame and keeps the action that frame returned. The
 * clicks aim at x positions computed by the toolbar's own layout function. Geometry and the
 * substitute ring are checked as plain function results, while the press animation is measured
 * from the vertices in ImGui's draw data. Input has to be queued before the frame that should see
 * it.
 */
#include "tk/headless.h"
#include "widgets/floating_toolbar.h"
#include "widgets/tooltip.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace {

namespace ft = widgets::floating_toolbar;

// Starts with a playing track and both directions enabled, so a case only switches off what it is
// about. The window focus is not set here; tests that depend on modifiers set it themselves. The
// rect is 500 × 56 with its centre at y 628.
struct ToolbarHarness {
    tk::Headless h;
    const tk::Rect rect { ImVec2(20, 600), ImVec2(520, 656) };
    ft::TransportInput input = [] {
        ft::TransportInput in;
        in.playing = true;
        in.has_track = true;
        in.can_next = true;
        in.can_previous = true;
        in.artwork_slot_width = 42;
        in.ring_scale = 1;
        return in;
    }();
    std::uint8_t action = ft::ACTION_NONE;

    void frame()
    {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("toolbar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            // Overwritten by each frame, so an action can be read only until the next call of
            // frame().
            action = ft::show(ctx, rect, input);
            ImGui::End();
        });
    }
    std::uint8_t click(float x, std::uint16_t mods = KMOD_NONE)
    {
        const float y = rect.center().y;
        const SDL_Keycode modifier = (mods & KMOD_SHIFT) ? SDLK_LSHIFT : SDLK_LALT;
        if (mods != KMOD_NONE) {
            // The modifier gets a frame of its own, so it is already held when the mouse button
            // goes down.
            h.key_down(modifier, mods);
            frame();
        }
        h.move_pointer(x, y);
        frame();
        frame();
        h.press_button();
        frame();
        h.release_button();
        frame();
        // Taken from the frame of the release, because the key-up frame below overwrites the
        // action.
        const std::uint8_t result = action;
        if (mods != KMOD_NONE) {
            h.key_up(modifier);
            frame();
        }
        return result;
    }
};

TEST(FloatingToolbar, ButtonsReportTheirActions)
{
    struct Case {
        const char* name;
        bool focused;
        std::uint16_t mods;
        bool can_next;
        bool can_previous;
        bool on_play;
        std::uint8_t action;
    };
    const Case cases[] = {
        { "play", true, KMOD_NONE, true, true, true, ft::ACTION_PLAY_PAUSE },
        { "shift on play stays play", true, KMOD_LSHIFT, true, true, true, ft::ACTION_PLAY_PAUSE },
        { "next", true, KMOD_NONE, true, true, false, ft::ACTION_NEXT },
        { "alt: previous", true, KMOD_LALT, true, true, false, ft::ACTION_PREVIOUS },
        { "shift: previous", true, KMOD_LSHIFT, true, true, false, ft::ACTION_PREVIOUS },
        { "alt without focus stays next", false, KMOD_LALT, true, true, false, ft::ACTION_NEXT },
        { "shift without focus stays next", false, KMOD_LSHIFT, true, true, false, ft::ACTION_NEXT },
        { "disabled next", true, KMOD_NONE, false, true, false, ft::ACTION_NONE },
        { "disabled previous", true, KMOD_LALT, true, false, false, ft::ACTION_NONE },
        { "disabled previous under shift", true, KMOD_LSHIFT, true, false, false, ft::ACTION_NONE },
    };
    for (const Case& c : cases) {
        ToolbarHarness t;
        t.input.window_focused = c.focused;
        t.input.can_next = c.can_next;
        t.input.can_previous = c.can_previous;
        // The slot width must match the harness's artwork_slot_width, or the clicks would miss the
        // buttons.
        const auto [play_x, skip_x] = ft::button_centres_x(t.rect, 42);
        EXPECT_EQ(t.click(c.on_play ? play_x : skip_x, c.mods), c.action) << c.name;
    }
}

TEST(FloatingToolbar, SkipTooltipNamesTheModifiersForPrevious)
{
    ToolbarHarness t;
    t.input.window_focused = true;
    const auto skip_x = ft::button_centres_x(t.rect, 42).second;
    const ImGuiID id = tk::id_pair("floating-toolbar", "skip-tooltip");
    std::string shown;
    // Not the harness's frame(): the tooltip has to be looked up with the context of the running
    // frame, after the toolbar was shown.
    const auto frame = [&] {
        t.h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("toolbar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ft::show(ctx, t.rect, t.input);
            ImGui::End();
            const auto* tip = widgets::tooltip::shown_anchored(ctx, id);
            shown = tip ? tip->text : "";
        });
    };
    t.h.move_pointer(skip_x, t.rect.center().y);
    frame();
    frame();
    EXPECT_EQ(shown, "Next (Shift+click: Previous)");
    // The pointer stays where it is, so the text must change under a resting hover.
    t.h.key_down(SDLK_LSHIFT, KMOD_LSHIFT);
    frame();
    EXPECT_EQ(shown, "Previous Track");
}

TEST(FloatingToolbar, ButtonCentresFollowTheArtworkSlot)
{
    const tk::Rect rect { ImVec2(20, 600), ImVec2(520, 656) };
    // The sums come to 418 and 474. Without artwork the first centre is 368: the 42 of the slot
    // and the 8 beside it both drop out.
    EXPECT_EQ(ft::button_centres_x(rect, 42),
        std::make_pair(20 + 42 + 10 + 8 + 2 + 312 + 24.0f, 20 + 42 + 10 + 8 + 2 + 312 + 80.0f));
    EXPECT_EQ(ft::button_centres_x(rect, 0).first, 20 + 10 + 2 + 312 + 24.0f);
}

TEST(FloatingToolbar, SubstituteRing)
{
    ft::TransportInput in;
    in.ring_scale = 0.5f;
    in.playing = false;
    auto ring = ft::substitute_ring(in, 1);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->radius, 11);
    EXPECT_EQ(ring->width, 1.5f);
    EXPECT_EQ(ring->colour, IM_COL32(0, 255, 0, 197));

    in.ring_scale = 0;
    EXPECT_FALSE(ft::substitute_ring(in, 1));
    // Back to 1, so that the native ring alone accounts for the empty result.
    in.ring_scale = 1;
    in.native_ring = true;
    EXPECT_FALSE(ft::substitute_ring(in, 1));
    in.native_ring = false;
    in.playing = true;
    EXPECT_FALSE(ft::substitute_ring(in, 1)); // playing with nothing current
    in.has_track = true;
    in.ring_suspended = true;
    // The green channel follows this value: 0.8 × 255 = 204.
    in.ring_suspended_green = 0.8f;
    ring = ft::substitute_ring(in, 2);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->radius, 22.5f);
    EXPECT_EQ(ring->width, 3.5f);
    EXPECT_EQ(ring->colour, IM_COL32(0, 204, 0, 255));
}

TEST(FloatingToolbar, SpaceShowsThePlayButtonPressedThenReleases)
{
    ToolbarHarness t;
    // Four frames of 0.02 s make up the 0.08 s of the press.
    t.h.set_frame_seconds(0.02f);
    t.frame();
    const auto circle_radius = [&] {
        // The play button's fill is the first white circle drawn: its radius from the vertex spread.
        ImDrawList* list = ImGui::GetDrawData()->CmdLists[0];
        // Inverted start values: if no vertex matches, the result is hugely negative and the
        // comparisons fail.
        float min_x = 1e9f, max_x = -1e9f;
        for (const ImDrawVert& v : list->VtxBuffer)
            if (v.col == IM_COL32(255, 255, 255, 44) || v.col == IM_COL32(255, 255, 255, 12)
                || v.col == IM_COL32(255, 255, 255, 24)) {
                // The skip button's centre is 56 away, so a reach of 25 holds the play circle and
                // not its neighbour's middle.
                const float cx = ft::button_centres_x(t.rect, 42).first;
                if (std::abs(v.pos.x - cx) < 25) {
                    min_x = std::min(min_x, v.pos.x);
                    max_x = std::max(max_x, v.pos.x);
                }
            }
        return (max_x - min_x) / 2;
    };
    const float rest = circle_radius();
    EXPECT_NEAR(rest, 20.25f, 0.6f);
    t.h.frame([](tk::Context& ctx) { ft::trigger_keyboard_play_press(ctx); });
    for (int i = 0; i < 4; ++i)
        t.frame();
    EXPECT_NEAR(circle_radius(), 20.25f * 0.88f, 0.6f); // fully pressed within 0.08 s
    for (int i = 0; i < 20; ++i)
        t.frame();
    EXPECT_NEAR(circle_radius(), rest, 0.01f);
}

} // namespace
