#pragma once

#include "tk/context.h"
#include "tk/function_ref.h"
#include "tk/painter.h"
#include "tk/rect.h"

#include <imgui.h>

namespace tk {

// A foreground area: a window of its own at a fixed rectangle, without decoration, background,
// padding, saved settings, focus on appearing or navigation, brought to the front of the display
// every frame under the open popups (a pinned header above a scrolled page). Its items hover and press on their own;
// items of the page below do not hover under it. The body draws with a painter clipped to `clip` (the rectangle when
// none is given) and lays out from the window's cursor at rect.min.
void show_area(Context& ctx, ImGuiID id, const Rect& rect, FunctionRef<void(const Painter&)> body);
void show_area(Context& ctx, ImGuiID id, const Rect& rect, const Rect& clip, FunctionRef<void(const Painter&)> body);
// The same with a hole: where `hole` (within `rect`) lies the pointer passes through the area to what is below, as if
// the area were two beside each other (one window instead of two). Its offset and size from `rect` are whole points.
void show_area(Context& ctx, ImGuiID id, const Rect& rect, const Rect& clip, const Rect& hole,
    FunctionRef<void(const Painter&)> body);

} // namespace tk
