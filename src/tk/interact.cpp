#include "tk/interact.h"

#include <cstring>
#include <imgui_internal.h>
#include <string.h>

namespace tk {
namespace {

    bool root_window_hovered(ImGuiWindow* window)
    {
        ImGuiContext& g = *GImGui;
        return g.HoveredWindow && window && g.HoveredWindow->RootWindow == window->RootWindow;
    }

} // namespace

bool pointer_over(const Rect& rect)
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    return ImGui::IsMouseHoveringRect(rect.min, rect.max, true) && root_window_hovered(window);
}

bool any_item_active() { return GImGui->ActiveId != 0; }

Response interact(Context& ctx, const Rect& rect, ImGuiID id, Sense sense)
{
    ImGuiContext& g = *GImGui;
    ImGuiWindow* window = g.CurrentWindow;
    InteractState& state = ctx.interact_state();
    Response response;
    response.id = id;
    response.rect = rect;
    if (const ImVec2 p = g.IO.MousePos; ImGui::IsMousePosValid(&p))
        response.pointer.emplace(p);

    // Ids made from text are not on the window's id stack: without this an active drag dies once
    // the pointer leaves the item.
    ImGui::KeepAliveID(id);
    const ImRect bb(rect.min, rect.max);
    const bool hover_only = !sense.click && !sense.drag;
    if (hover_only && g.Style.TouchExtraPadding.x == 0 && g.Style.TouchExtraPadding.y == 0) {
        // Never pressed, so no ImGui item: the pointer inside the rectangle clipped to the window
        // is what ItemAdd's clip test would have let through.
        response.hovered = ImGui::IsMouseHoveringRect(bb.Min, bb.Max, true) && root_window_hovered(window)
            && (g.ActiveId == 0 || g.ActiveId == id);
        return response;
    }
    // Away from the pointer, neither held nor ours: ItemAdd would find it not hovered and
    // ButtonBehavior would do nothing (these items take no keyboard navigation), so a table's rows
    // away from the pointer skip both. Only an assistive tool's activation can reach it.
    if (g.ActiveId != id && g.ActiveIdPreviousFrame != id && state.id != id
        && !ImGui::IsMouseHoveringRect(bb.Min, bb.Max, true)) {
        if (sense.click && ctx.accessibility().take_activation(id))
            response.clicked = true;
        return response;
    }
    const bool added = ImGui::ItemAdd(bb, id, nullptr, ImGuiItemFlags_NoNav);
    const bool was_active = g.ActiveId == id;

    // ItemAdd tested the pointer against the clipped rectangle already.
    const bool geometric
        = (g.LastItemData.StatusFlags & ImGuiItemStatusFlags_HoveredRect) != 0 && root_window_hovered(window);
    response.hovered = added && geometric && (g.ActiveId == 0 || g.ActiveId == id);

    if (hover_only)
        return response;

    bool hovered = false;
    bool held = false;
    ImGuiButtonFlags flags = ImGuiButtonFlags_MouseButtonLeft;
    flags |= ImGuiButtonFlags_NoNavFocus;
    if (sense.click)
        flags |= ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle;
    bool released_on_item = false;
    if (added || was_active)
        released_on_item = ImGui::ButtonBehavior(bb, id, &hovered, &held, flags);
    // ButtonBehavior uses the window under the pointer; a popup above the item blocks it there too.
    const bool is_active = g.ActiveId == id;

    if (is_active && !was_active) {
        state = InteractState {};
        state.id = id;
        state.button = g.ActiveIdMouseButton;
        state.press_origin = g.IO.MouseClickedPos[std::max(0, g.ActiveIdMouseButton)];
        response.pressed = true;
        // A drag begun on one window must survive that window going away (a pinned copy).
        g.ActiveIdNoClearOnFocusLoss = true;
    }
    const bool ours = state.id == id;
    response.held = held && is_active;
    if (ours && (is_active || was_active))
        response.press_origin = state.press_origin;

    if (sense.drag && ours && state.button == 0) {
        if (is_active && !state.dragging && ImGui::IsMouseDragging(0)) {
            state.dragging = true;
            response.drag_started = true;
        }
        if (state.dragging && is_active) {
            response.dragged = true;
            response.drag_delta = g.IO.MouseDelta;
        }
        if (state.dragging && !is_active) {
            response.drag_stopped = true;
            response.dragged = false;
        }
    }

    if (ours && was_active && !is_active) {
        const bool dragged = state.dragging;
        const int button = state.button;
        state = InteractState {};
        if (released_on_item && !dragged && sense.click) {
            switch (button) {
            case 0:
                response.clicked = response.pointer_clicked = true;
                response.double_clicked = g.IO.MouseClickedLastCount[0] == 2;
                break;
            case 1:
                response.secondary_clicked = true;
                break;
            case 2:
                response.middle_clicked = true;
                break;
            default:
                break;
            }
        }
    }
    // An assistive tool's activation counts as a click (not as a pointer click).
    if (sense.click && ctx.accessibility().take_activation(id))
        response.clicked = true;
    return response;
}

} // namespace tk

namespace tk {

ImGuiID active_item_id() { return ImGui::GetActiveID(); }

void clear_active_item() { ImGui::ClearActiveID(); }

namespace {

    template <class T> void wipe(ImVector<T>& buffer)
    {
        if (buffer.Data && buffer.Capacity > 0)
            explicit_bzero(buffer.Data, static_cast<std::size_t>(buffer.Capacity) * sizeof(T));
    }

} // namespace

void forget_text_field_edits()
{
    ImGuiContext* imgui = ImGui::GetCurrentContext();
    if (!imgui)
        return;
    ImGuiInputTextState& state = imgui->InputTextState;
    wipe(state.TextW);
    wipe(state.TextA);
    wipe(state.InitialTextA);
    state.ClearFreeMemory();
}

bool button_item(const Rect& rect, ImGuiID id)
{
    const ImRect r(rect.min, rect.max);
    ImGui::SetCursorScreenPos(rect.min);
    ImGui::ItemSize(r);
    // As in `interact`: a hashed id is on no id stack, and a press held over a frame would die.
    ImGui::KeepAliveID(id);
    if (!ImGui::ItemAdd(r, id))
        return false;
    bool hovered = false, held = false;
    return ImGui::ButtonBehavior(r, id, &hovered, &held);
}

IdSeedScope::IdSeedScope(ImGuiID seed) { ImGui::PushOverrideID(seed); }

IdSeedScope::~IdSeedScope() { ImGui::PopID(); }

} // namespace tk
