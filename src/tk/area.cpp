#include "tk/area.h"

#include <imgui_internal.h>

namespace tk {

void show_area(Context& ctx, ImGuiID id, const Rect& rect, FunctionRef<void(const Painter&)> body)
{
    show_area(ctx, id, rect, rect, body);
}

void show_area(Context&, ImGuiID id, const Rect& rect, const Rect& clip, FunctionRef<void(const Painter&)> body)
{
    if (!rect.is_positive())
        return;
    char name[24];
    ImFormatString(name, sizeof(name), "##area-%08X", id);
    ImGui::SetNextWindowPos(rect.min);
    ImGui::SetNextWindowSize(rect.size());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove
        | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav
        | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse;
    const bool open = ImGui::Begin(name, nullptr, flags);
    ImGui::PopStyleVar(3);
    if (open) {
        ImGuiWindow* window = ImGui::GetCurrentWindow();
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
    ImGui::End();
}

} // namespace tk
