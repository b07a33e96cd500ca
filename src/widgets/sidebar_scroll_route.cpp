/*
 * Feeds the wheel router once a frame with the wheel input and the layer under the pointer, and
 * withholds the vertical scroll from the toolkit when the router claims it.
 */
#include "widgets/sidebar_scroll_route.h"

#include "widgets/skimwheel_scroll.h"

#include <cstring>
#include <imgui.h>
#include <imgui_internal.h>

namespace widgets::sidebar_scroll_route {

tk::PointerLayer pointer_layer()
{
    const ImGuiWindow* hovered = GImGui->HoveredWindow;
    if (!hovered)
        return tk::PointerLayer::None;
    // Child windows count as the panel they lie in, hence the root. Names are compared whole.
    const ImGuiWindow* root = hovered->RootWindow ? hovered->RootWindow : hovered;
    if (std::strcmp(root->Name, "sidebar") == 0 || std::strcmp(root->Name, "main") == 0)
        return tk::PointerLayer::Background;
    return tk::PointerLayer::Floating;
}

void begin_frame(tk::SidebarScrollRoute& route, tk::Context& ctx, bool momentum_active)
{
    const skimwheel_scroll::SidebarScrollInput wheel = skimwheel_scroll::read_input(ctx);
    tk::ScrollRouteInput input;
    input.time = wheel.time;
    input.pointer = wheel.pointer;
    input.wheel_moved = wheel.wheel_moved;
    input.wheel_ended = wheel.wheel_gesture_ended;
    input.smooth_y = wheel.scroll_delta_y;
    input.layer = pointer_layer();
    // True means the route took the vertical movement; the horizontal part stays for the scroll
    // areas.
    if (route.begin_frame(input, momentum_active)) {
        const ImVec2 delta = ctx.input().scroll_delta();
        ctx.input().set_scroll_delta(ImVec2(delta.x, 0));
    }
}

} // namespace widgets::sidebar_scroll_route
