#pragma once

#include "tk/context.h"
#include "tk/scroll_route.h"

// The window's wheel router as the frame drives it: reads the frame's wheel input and the layer
// under the pointer, and takes a diverted vertical delta from the toolkit. UI thread, after
// `Scrolling::apply` and before any scroll area.
namespace widgets::sidebar_scroll_route {

// The layer of ImGui's hovered window: the panels ("sidebar", "main") are the background,
// popups, tooltips, modals and foreground areas float.
tk::PointerLayer pointer_layer();

void begin_frame(tk::SidebarScrollRoute& route, tk::Context& ctx, bool momentum_active);

} // namespace widgets::sidebar_scroll_route
