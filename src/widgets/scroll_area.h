#pragma once

#include "tk/context.h"
#include "tk/scroll.h"

#include <imgui.h>

// The one look of every vertical scroll area of the window.
namespace widgets::scroll_area {

// The floating bar's style: 11 points wide at 1.5 pixels per point and more, else 12; a 6-point
// handle while the pointer is in the area, the track at 0.7 while the bar is used.
tk::ScrollBarStyle vertical_style(float pixels_per_point);

// A vertical scroll area with that bar style (the caller shows its contents in it).
tk::ScrollArea vertical(tk::Context& ui, ImGuiID id);

} // namespace widgets::scroll_area
