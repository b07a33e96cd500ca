#pragma once

#include "tk/context.h"
#include "tk/rect.h"

#include <imgui.h>
#include <optional>

namespace tk {

// What an item reacts to. Hover is always sensed.
struct Sense {
    bool click = false;
    bool drag = false;

    static constexpr Sense hover() { return {}; }
    static constexpr Sense click_only() { return { true, false }; }
    static constexpr Sense drag_only() { return { false, true }; }
    static constexpr Sense click_and_drag() { return { true, true }; }
};

// What the pointer did to an item this frame.
struct Response {
    ImGuiID id = 0;
    Rect rect;
    // The pointer is over the item, no other item holds the pointer, and the window under the
    // pointer belongs to the item's root window (a popup or a pinned copy above it hides it).
    bool hovered = false;
    // A primary-button press and release on the item without a drag, or an assistive tool's
    // activation of the item (tk/accessibility), which `pointer_clicked` leaves out.
    bool clicked = false;
    bool pointer_clicked = false;
    bool secondary_clicked = false;
    bool middle_clicked = false;
    // The release that ends the second click of a double click.
    bool double_clicked = false;
    // A button went down on the item this frame / is held since a press on it.
    bool pressed = false;
    bool held = false;
    // Dragging with the primary button: starts once the pointer moved past ImGui's threshold and
    // keeps going wherever the pointer goes until release.
    bool drag_started = false;
    bool dragged = false;
    bool drag_stopped = false;
    ImVec2 drag_delta { 0, 0 }; // pointer motion since the previous frame while dragged
    std::optional<ImVec2> press_origin; // where the button went down, while held or on release
    std::optional<ImVec2> pointer; // the latest pointer position, when the pointer is in the window
};

// Registers an item with ImGui (KeepAliveID, ItemAdd, ButtonBehavior) and reports what the pointer
// did to it; an item away from the pointer that no press holds is only kept alive (ImGui's item
// queries such as IsItemHovered then do not describe it). The caller lays it out: nothing advances
// the cursor. An item keeps the pointer it was pressed with until release, also when it is drawn
// in another window the next frame (a pinned header copy) under the same id.
Response interact(Context& ctx, const Rect& rect, ImGuiID id, Sense sense);

// The hover rule alone: the pointer is inside `rect` (clipped to the current clip rectangle) and the
// hovered window shares the current window's root.
bool pointer_over(const Rect& rect);

// Whether any item holds the pointer (a drag or press in progress).
bool any_item_active();

} // namespace tk

namespace tk {

// The id of the item that holds the keyboard or the pointer (a focused text field), or 0.
ImGuiID active_item_id();
// Lets go of the active item: a focused text field loses the keyboard focus.
void clear_active_item();
// Overwrites and frees what ImGui keeps of the last edited text field (its text, its text before the
// edit), which it holds on to after the field lost the focus. Outside a frame is fine; no-op without
// a context.
void forget_text_field_edits();

// A plain button item: lays out `rect` at the window's cursor and reports a click (press and
// release on it), as ImGui's own buttons do.
bool button_item(const Rect& rect, ImGuiID id);

// Items inside the scope take their ids from `seed` instead of the window's id stack.
class IdSeedScope {
public:
    explicit IdSeedScope(ImGuiID seed);
    ~IdSeedScope();
    IdSeedScope(const IdSeedScope&) = delete;
    IdSeedScope& operator=(const IdSeedScope&) = delete;
};

} // namespace tk
