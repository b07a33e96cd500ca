#pragma once

#include "tk/context.h"
#include "tk/function_ref.h"
#include "tk/interact.h"
#include "tk/region.h"

#include <imgui.h>
#include <string_view>

// The program's own dark menus on ImGui popups. UI thread, inside the frame.
namespace widgets::menu {

struct MenuFrame {
    ImU32 fill = 0;
    ImU32 stroke = 0;
    float stroke_width = 0;
    float inner_margin = 0;
    float outer_margin = 0;
    float radius = 0;
};

MenuFrame menu_frame();

// A context menu of `response`: opens at the pointer on a secondary click; closes on Escape, a press
// outside it, a primary click on `response`, or an item's activation. `body` draws the items into a
// region `width` points wide and returns true when an item was activated. Returns true while the
// menu is open.
bool context(tk::Context& ctx, const tk::Response& response, float width, tk::FunctionRef<bool(tk::Region&)> body);

// A menu item with a check-mark column, the full width of `ui` and at least 22 pt high; senses clicks.
tk::Response check_item(tk::Context& ctx, tk::Region& ui, std::string_view label, bool checked);

} // namespace widgets::menu
