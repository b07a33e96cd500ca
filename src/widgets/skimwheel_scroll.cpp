#include "widgets/skimwheel_scroll.h"

#include <SDL.h>
#include <algorithm>
#include <cstdint>

namespace widgets::skimwheel_scroll {

SidebarScrollInput read_input(tk::Context& ctx)
{
    SidebarScrollInput input;
    input.time = ImGui::GetTime();
    const ImVec2 pointer = ImGui::GetIO().MousePos;
    if (ImGui::IsMousePosValid(&pointer))
        input.pointer = pointer;
    std::uint32_t latest = 0;
    for (const tk::WheelEvent& event : ctx.input().wheel_events())
        if (event.dx != 0 || event.dy != 0) {
            input.wheel_moved = true;
            latest = std::max(latest, event.timestamp_ms);
        }
    // A gesture is judged by when its notches came, not by when a late frame read them: the
    // frame's time less the age of its latest notch.
    if (const std::uint32_t now = SDL_GetTicks(); latest != 0 && now >= latest)
        input.time -= static_cast<double>(now - latest) / 1000.0;
    input.scroll_delta_y = ctx.input().scroll_delta().y;
    return input;
}

} // namespace widgets::skimwheel_scroll
