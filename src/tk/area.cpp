/*
 * Opens an undecorated ImGui window at a given rectangle, raises it to the front, and hands the
 * body a painter on that window's draw list. The public overloads differ only in the clip and hole
 * they pass on to one shared helper. Inside it the order matters: position, size and styles are
 * set before Begin, and the hole, the stacking and the clip after it, while the window is current.
 */
#include "tk/area.h"

#include <imgui_internal.h>

namespace tk {

void show_area(Context& ctx, ImGuiID id, const Rect& rect, FunctionRef<void(const Painter&)> body)
{
    show_area(ctx, id, rect, rect, body);
}

namespace {

    void area_window(ImGuiID id, const Rect& rect, const Rect& clip, const Rect* hole,
        FunctionRef<void(const Painter&)> body)
    {
        if (!rect.is_positive())
            return;
        char name[24];
        id_name(name, "##area-", id);
        ImGui::SetNextWindowPos(rect.min);
        ImGui::SetNextWindowSize(rect.size());
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
        const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove
            | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav
            | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse;
        const bool open = ImGui::Begin(name, nullptr, flags);
        // Begin has already taken these styles, so popping them here keeps them from reaching what
        // the body draws.
        ImGui::PopStyleVar(3);
        if (open) {
            ImGuiWindow* window = ImGui::GetCurrentWindow();
            // Used by the next frame's hover test; Begin cleared the last one.
            if (hole && hole->is_positive())
                ImGui::SetWindowHitTestHole(window, hole->min, hole->size());
            ImGui::BringWindowToDisplayFront(window);
            // Above the page, not above its menus: open popups stay in front.
            for (const ImGuiPopupData& popup : GImGui->OpenPopupStack)
                if (popup.Window && popup.Window != window)
                    ImGui::BringWindowToDisplayFront(popup.Window);
            const Rect painted = clip.intersect(rect);
            ImGui::PushClipRect(painted.min, painted.max, false);
            body(Painter { window->DrawList, painted });
            ImGui::PopClipRect();
        }
        // ImGui wants End after each Begin, even one that returned false.
        ImGui::End();
    }

} // namespace

void show_area(Context&, ImGuiID id, const Rect& rect, const Rect& clip, FunctionRef<void(const Painter&)> body)
{
    area_window(id, rect, clip, nullptr, body);
}

void show_area(Context&, ImGuiID id, const Rect& rect, const Rect& clip, const Rect& hole,
    FunctionRef<void(const Painter&)> body)
{
    area_window(id, rect, clip, &hole, body);
}

} // namespace tk
