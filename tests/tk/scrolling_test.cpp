/*
 * Feeds synthetic wheel events through FrameInput and checks what Scrolling::apply makes of them.
 * Events go in first, then apply drops or turns an axis and raises the default line speed, and
 * scroll_delta is read last. In the axis cases each frame has a fresh input, while one Scrolling
 * object carries the lock from frame to frame. Time is a plain number passed to apply, so expiry
 * needs no waiting. The last case takes the wheel through a headless ImGui window to a scroll
 * area.
 */
#include "tk/headless.h"
#include "tk/scroll.h"

#include <gtest/gtest.h>

namespace {

// Wheel events straight into a frame input, as SDL delivers them.
void wheel(tk::FrameInput& input, float x, float y, std::uint16_t mods = KMOD_NONE)
{
    SDL_Event event {};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.preciseX = x;
    event.wheel.preciseY = y;
    event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    // The modifiers reach the input through SDL's global state, so they are set before handle and
    // reset afterwards; otherwise Shift would carry over to later events.
    SDL_SetModState(static_cast<SDL_Keymod>(mods));
    ImGuiIO io;
    input.handle(event, io);
    SDL_SetModState(KMOD_NONE);
}

struct Frame {
    tk::FrameInput input;
    ImGuiIO io;
    Frame() { input.begin_batch(io); }
};

TEST(Scrolling, ATouchpadSwipeStaysOnTheAxisItStartedOn)
{
    tk::Scrolling scrolling;
    double t = 1.0;
    // The third step leans sideways (5.2 against 2.1) but comes 0.016 s after the second, so the
    // vertical lock holds and y still gives 2.1 × 120 = 252 points.
    const float swipe[][2] = { { 3.2f, 10.1f }, { 4.1f, 9.3f }, { 5.2f, 2.1f } };
    for (const auto& d : swipe) {
        Frame f;
        wheel(f.input, d[0], d[1]);
        scrolling.apply(f.input, t);
        EXPECT_EQ(scrolling.axis_lock, tk::Scrolling::Axis::Vertical);
        EXPECT_EQ(f.input.scroll_delta().x, 0) << "horizontal motion removed";
        EXPECT_FLOAT_EQ(f.input.scroll_delta().y, d[1] * 120);
        t += 0.016;
    }
    EXPECT_FALSE(scrolling.momentum_active);
}

TEST(Scrolling, ALineEventDecidesAnewAndModifiersForceTheAxis)
{
    tk::Scrolling scrolling;
    {
        Frame f;
        wheel(f.input, 0, 1);
        scrolling.apply(f.input, 1.0);
        EXPECT_EQ(scrolling.axis_lock, tk::Scrolling::Axis::Vertical);
    }
    {
        Frame f;
        wheel(f.input, 2, 1); // 2 > 1.2 × 1, 0.05 s later
        scrolling.apply(f.input, 1.05);
        EXPECT_EQ(scrolling.axis_lock, tk::Scrolling::Axis::Horizontal);
        EXPECT_EQ(f.input.scroll_delta().x, 240);
        EXPECT_EQ(f.input.scroll_delta().y, 0);
    }
    {
        // 0.95 s have passed since the last wheel input, so the old lock has run out and Shift
        // alone decides the axis.
        Frame f;
        wheel(f.input, 0, -1, KMOD_LSHIFT);
        scrolling.apply(f.input, 2.0);
        EXPECT_EQ(scrolling.axis_lock, tk::Scrolling::Axis::Horizontal);
        EXPECT_EQ(f.input.scroll_delta().x, -120) << "Shift turns the wheel horizontal";
        EXPECT_EQ(f.input.scroll_delta().y, 0);
    }
    {
        Frame f;
        wheel(f.input, 1, 0, KMOD_LALT);
        scrolling.apply(f.input, 3.0);
        EXPECT_EQ(scrolling.axis_lock, tk::Scrolling::Axis::Vertical);
        EXPECT_EQ(f.input.scroll_delta().y, 120) << "Alt turns it vertical";
    }
}

TEST(Scrolling, TheLockExpires150MillisecondsAfterTheLastWheelInput)
{
    tk::Scrolling scrolling;
    {
        Frame f;
        wheel(f.input, 0.2f, 3.5f);
        scrolling.apply(f.input, 1.0);
    }
    {
        // A frame without wheel input does not extend the lock: 1.16 is only 0.06 s after this one
        // but 0.16 s after the wheel event, and by then the lock is gone.
        Frame f;
        scrolling.apply(f.input, 1.1);
        EXPECT_EQ(scrolling.axis_lock, tk::Scrolling::Axis::Vertical) << "kept within 0.15 s";
    }
    {
        Frame f;
        scrolling.apply(f.input, 1.16);
        EXPECT_EQ(scrolling.axis_lock, tk::Scrolling::Axis::None);
        EXPECT_EQ(scrolling.axis_lock_time, 0);
    }
    {
        Frame f;
        wheel(f.input, 3.5f, 0.2f);
        scrolling.apply(f.input, 1.2);
        EXPECT_EQ(scrolling.axis_lock, tk::Scrolling::Axis::Horizontal) << "the next swipe decides anew";
    }
}

TEST(Scrolling, TheLineSpeedChangesOnceFromTheDefault)
{
    tk::Scrolling scrolling;
    Frame f;
    EXPECT_EQ(f.input.line_scroll_speed, 40);
    scrolling.apply(f.input, 0);
    EXPECT_EQ(f.input.line_scroll_speed, 120);
    // A speed other than the default 40 is the caller's choice, and a later apply must leave it
    // alone.
    f.input.line_scroll_speed = 60;
    scrolling.apply(f.input, 0.1);
    EXPECT_EQ(f.input.line_scroll_speed, 60);
}

TEST(Scrolling, AScrollAreaMoves120PointsPerNotchInTheFrameOfTheWheel)
{
    tk::Headless h;
    tk::Scrolling scrolling;
    tk::ScrollOutput out;
    const auto run = [&] {
        h.frame([&](tk::Context& ctx) {
            scrolling.apply(ctx);
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(600, 400));
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            out = tk::ScrollArea(tk::id("list")).show(ctx, [&](const tk::ScrollView&) {
                ImGui::Dummy(ImVec2(10, 5000));
            });
            ImGui::End();
        });
    };
    h.move_pointer(100, 100);
    // Two frames come first because ImGui looks for the hovered window among those already
    // submitted, so the page has to exist before the wheel turns.
    run();
    run();
    h.wheel(0, -1);
    run();
    // A wheel step of -1 moves the offset by +120, and the 5000-point content in a 400-point
    // window leaves room for it.
    EXPECT_EQ(out.offset, 120);
}

} // namespace
