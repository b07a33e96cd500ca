#pragma once

#include <functional>
#include <imgui.h>
#include <string_view>

namespace ui {

// The look of a panel: an opaque fill, inner margins in points and an optional stroke.
struct PanelLook {
    ImU32 fill;
    float margin_left = 0;
    float margin_right = 0;
    float margin_top = 0;
    float margin_bottom = 0;
    float stroke_width = 0;
    ImU32 stroke = 0;
};

// The sidebar: fill rgb(33,33,35), 1-point stroke rgb(42,42,44), margins 10/0/14/14.
extern const PanelLook SIDEBAR_PANEL;
// Its width: 250 by default, resizable between 150 and 320, kept in persisted memory.
inline constexpr float SIDEBAR_DEFAULT_WIDTH = 250;
inline constexpr float SIDEBAR_MIN_WIDTH = 150;
inline constexpr float SIDEBAR_MAX_WIDTH = 320;
inline constexpr std::string_view SIDEBAR_WIDTH_KEY = "sidebar-width";
// The main central panel: fill rgb(18,18,20), margins 20/0/8/8.
extern const PanelLook MAIN_PANEL;
// The login central panel: fill rgb(18,18,20), no margins.
extern const PanelLook LOGIN_PANEL;

// Shows a panel at a fixed rectangle of the window: not movable, never brought to the front, kept
// out of the saved settings, drawn opaque without rounding or border, and runs `body` inside its
// margins. Returns the panel's rectangle (min, max).
struct PanelRect {
    ImVec2 min;
    ImVec2 max;
};
PanelRect show_panel(
    const char* id, ImVec2 position, ImVec2 size, const PanelLook& look, const std::function<void()>& body);

// The central panel fills the whole display.
PanelRect show_central_panel(const char* id, const PanelLook& look, const std::function<void()>& body);

} // namespace ui
