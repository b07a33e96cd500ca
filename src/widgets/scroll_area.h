#pragma once

#include "tk/context.h"
#include "tk/scroll.h"

#include <imgui.h>

// The one look of every vertical scroll area of the window.
namespace widgets::scroll_area {

// The floating bar's style: 11 points wide at 1.5 pixels per point and more, else 12; a 6-point
// handle while the pointer is in the area, the track at 0.7 while the bar is used.
tk::ScrollBarStyle vertical_style(float pixels_per_point);

// `base` restyled for a scroll area's contents: the scroll track's extreme background
// rgb(44,44,46), the foreground stroke rgb(233,237,239) in every widget state, and corners of 6 for
// the inactive, hovered and active states.
tk::Visuals vertical_visuals(const tk::Visuals& base);

// A vertical scroll area with that bar style, whose contents draw with `vertical_visuals` of the
// visuals in effect (the caller shows its contents in it). At least 64 × 64 points.
tk::ScrollArea vertical(tk::Context& ui, ImGuiID id);

} // namespace widgets::scroll_area
