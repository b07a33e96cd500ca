#pragma once

#include "tk/context.h"
#include "tk/scroll.h"

#include <imgui.h>
#include <optional>

// Wheel input as the sidebar's scroll router reads it. The per-frame tuning itself (`Scrolling`)
// lives in tk, because the application state, below the widgets, owns it.
namespace widgets::skimwheel_scroll {

using Scrolling = tk::Scrolling;

struct SidebarScrollInput {
    double time = 0; // the frame's input time in seconds (of its latest notch when the wheel moved)
    std::optional<ImVec2> pointer; // the latest pointer position
    bool wheel_moved = false; // some wheel event of the frame moved
    // SDL2 reports no wheel phases: a gesture never reports its end.
    bool wheel_gesture_ended = false;
    float scroll_delta_y = 0; // the vertical part of the frame's scroll delta
};

SidebarScrollInput read_input(tk::Context& ctx);

} // namespace widgets::skimwheel_scroll
