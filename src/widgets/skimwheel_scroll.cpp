#include "widgets/skimwheel_scroll.h"

namespace widgets::skimwheel_scroll {

SidebarScrollInput read_input(tk::Context& ctx)
{
    SidebarScrollInput input;
    input.time = ImGui::GetTime();
    const ImVec2 pointer = ImGui::GetIO().MousePos;
    if (ImGui::IsMousePosValid(&pointer))
        input.pointer = pointer;
    for (const tk::WheelEvent& event : ctx.input().wheel_events())
        input.wheel_moved |= event.dx != 0 || event.dy != 0;
    input.scroll_delta_y = ctx.input().scroll_delta().y;
    return input;
}

} // namespace widgets::skimwheel_scroll
