#pragma once

#include "tk/context.h"

#include <imgui.h>
#include <span>

// Tab, Shift+Tab and Enter over a fixed list of focusable items: text fields (which take ImGui's
// keyboard focus) and our own buttons (whose focus the chain keeps in memory under `key`). UI thread,
// inside a frame, before the items are drawn.
namespace tk {

class FocusChain {
public:
    struct Item {
        ImGuiID id = 0; // a field's ImGui id; a button's own id
        bool field = false;
        bool enabled = true; // disabled items are skipped
    };

    // Reads this frame's Tab, Shift+Tab and Enter (consumed) and moves the focus.
    FocusChain(Context& ctx, ImGuiID key, std::span<const Item> items);

    // The field at `index` is to take the keyboard focus now: call ImGui::SetKeyboardFocusHere
    // (or `Context::focus_next_item`) right before drawing it.
    bool take_field(int index) const { return m_take_field == index; }
    // The button at `index` holds the chain's focus (draw its ring).
    bool focused(int index) const { return m_focus == index && !m_items[static_cast<std::size_t>(index)].field; }
    // Enter was pressed while the button at `index` held the focus.
    bool activated(int index) const { return m_activated == index; }
    // The focused index (-1 for none).
    int focus() const { return m_focus; }
    // A click elsewhere (or on a button) moves the focus there; -1 clears it.
    void set_focus(int index);

private:
    Context& m_ctx;
    ImGuiID m_key;
    std::span<const Item> m_items;
    int m_focus = -1;
    int m_take_field = -1;
    int m_activated = -1;
};

} // namespace tk
