#pragma once

#include "tk/context.h"
#include "tk/rect.h"

#include <imgui.h>
#include <optional>

// Popups under our own ids (never ImGui's window-stack ids), so a popup can be opened by one widget
// and shown by another at the same popup depth. ImGui shows a newly opened popup hidden for one
// frame while it measures it; `open` asks for the frames that show it. UI thread, inside a frame.
namespace tk::popup {

// A shadow drawn as one mesh: the rectangle moved by `offset` at `alpha`, fading to nothing over
// `blur` points around it.
struct Shadow {
    ImVec2 offset { 0, 0 };
    float blur = 0;
    std::uint8_t alpha = 0;
};

// How a popup's window is painted: the fill, an outline lying outside its edge, a shadow.
struct Frame {
    ImU32 fill = 0;
    ImU32 stroke = 0;
    float stroke_width = 0;
    float radius = 0;
    ImVec2 padding { 0, 0 };
    Shadow shadow;
};

// Where and how wide a popup is shown: `pivot` is the corner of the popup placed at `pos` ((0,0)
// top-left, (1,1) bottom-right). A height of 0 lets the content decide.
struct Placement {
    ImVec2 pos { 0, 0 };
    ImVec2 pivot { 0, 0 };
    float width = 0;
    float max_height = 0; // 0: no cap
    Frame frame;
};

// Opens the popup at the current popup depth, keeping `anchor` (for instance the pointer).
void open(Context& ctx, ImGuiID id, std::optional<ImVec2> anchor = std::nullopt);
// The anchor stored by `open`.
std::optional<ImVec2> anchor(Context& ctx, ImGuiID id);
// Open at the current popup depth.
bool is_open(ImGuiID id);
// Any popup (menu or modal) is open.
bool any_open();
// Begins the popup's window when it is open; call `end` only when it returned true.
bool begin(Context& ctx, ImGuiID id, const Placement& placement);
// Ends it and records the content's height (taken in the hidden first frame too).
void end(Context& ctx, ImGuiID id);
// The content height recorded by the last `end` (padding included), when known.
std::optional<float> measured_height(Context& ctx, ImGuiID id);
// The popup being shown is in its hidden measuring frame.
bool current_is_appearing();
// The rectangle of the popup being shown.
Rect current_rect();
void close_current();
// Closes every open popup but modals (and what is open above them stays).
void close_all_except_modals();
// Closes every popup.
void close_all();

// For menus drawn inside a popup's window (or any window being drawn):
// The id of the window being drawn (a key for the menu's own memory).
ImGuiID current_window_id();
// The pointer is over the window being drawn, not over a window above it.
bool pointer_over_current_window();
// A popup opened from inside the current one (a submenu) is open.
bool child_open();
// Closes the popups opened from inside the current one. With `focus_current` the current window
// takes ImGui's focus back (an open child holds it, and the current window's items get no hover
// while it does); without it ImGui gives the focus back as it does for any closed popup.
void close_children(bool focus_current);
// Puts the window being drawn in front of or behind every other window.
void bring_current_to_front();
void send_current_to_back();

// Paints a popup frame on `list` around `rect`: shadow mesh, fill, outline outside the edge.
void paint_frame(ImDrawList& list, const Rect& rect, const Frame& frame);

} // namespace tk::popup
