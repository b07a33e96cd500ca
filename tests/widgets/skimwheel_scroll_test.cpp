// The sidebar router's wheel input, headless: a notch's time is when it came, not when a late frame
// read it.
#include "tk/headless.h"
#include "widgets/skimwheel_scroll.h"

#include <SDL.h>
#include <chrono>
#include <gtest/gtest.h>
#include <imgui.h>
#include <thread>

namespace {

TEST(SkimwheelScroll, ANotchReadLateKeepsTheTimeItCame)
{
    tk::Headless h;
    widgets::skimwheel_scroll::SidebarScrollInput input;
    double frame_time = 0;
    const auto frame = [&] {
        h.frame([&](tk::Context& ctx) {
            input = widgets::skimwheel_scroll::read_input(ctx);
            frame_time = ImGui::GetTime();
        });
    };
    frame();
    EXPECT_FALSE(input.wheel_moved);
    EXPECT_EQ(input.time, frame_time) << "no wheel: the frame's time";

    h.wheel(0, -1); // no timestamp, as headless events have
    frame();
    EXPECT_TRUE(input.wheel_moved);
    EXPECT_EQ(input.time, frame_time);

    // A notch 300 ms old when its frame reads it, after a notch of no time in the same frame.
    if (SDL_GetTicks() < 400) // SDL's clock starts with SDL: let it pass 300 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(400 - SDL_GetTicks()));
    const std::uint32_t now = SDL_GetTicks();
    h.wheel(0, -1);
    h.wheel(0, -1, KMOD_NONE, now - 300);
    frame();
    EXPECT_TRUE(input.wheel_moved);
    EXPECT_NEAR(frame_time - input.time, 0.3, 0.1);
}

} // namespace
