/*
 * Draws fixed, undecorated panels as ImGui windows that paint their own fill and border and run
 * the caller's body in an inset child window. show_central_panel passes the main viewport's
 * rectangle to show_panel, which does all the drawing. Both return the outer rectangle, margins
 * included.
 */
#include "ui/panels.h"

#include "tk/colors.h"

namespace ui {

const PanelLook SIDEBAR_PANEL { tk::rgb(33, 33, 35), 10, 0, 14, 14, 1, tk::rgb(42, 42, 44) };
const PanelLook MAIN_PANEL { tk::rgb(18, 18, 20), 20, 0, 8, 8 };
const PanelLook LOGIN_PANEL { tk::rgb(18, 18, 20) };

PanelRect show_panel(
    const char* id, ImVec2 position, ImVec2 size, const PanelLook& look, const std::function<void()>& body)
{
    // Keeps a click from raising the panel above other windows and keeps ImGui from storing its
    // position and size.
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove
        | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus
        | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::SetNextWindowPos(position);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    // The dark theme's window background is translucent; the panel paints its own opaque fill.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    ImGui::Begin(id, nullptr, flags);
    // Begin has already used these styles. Popping them before the body runs keeps the zero
    // padding and clear background out of windows the body opens.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);

    const PanelRect rect { position, ImVec2(position.x + size.x, position.y + size.y) };
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(rect.min, rect.max, look.fill);
    if (look.stroke_width > 0) {
        // Strokes are centred half a pixel in: keep the line inside the panel.
        const float d = look.stroke_width / 2;
        draw->AddRect(ImVec2(rect.min.x + d - 0.5f, rect.min.y + d - 0.5f),
            ImVec2(rect.max.x - d - 0.5f, rect.max.y - d - 0.5f), look.stroke, 0.0f, 0, look.stroke_width);
    }
    // Clamped because BeginChild reads a negative size as a distance from the far edge. A panel
    // 200 wide with side margins of 10 and 0 leaves 190.
    const ImVec2 inner(std::max(size.x - look.margin_left - look.margin_right, 0.0f),
        std::max(size.y - look.margin_top - look.margin_bottom, 0.0f));
    ImGui::SetCursorPos(ImVec2(look.margin_left, look.margin_top));
    ImGui::BeginChild("##body", inner, false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse);
    body();
    // EndChild and End are called whatever BeginChild and Begin return, as ImGui requires for
    // both.
    ImGui::EndChild();
    ImGui::End();
    return rect;
}

PanelRect show_central_panel(const char* id, const PanelLook& look, const std::function<void()>& body)
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    return show_panel(id, viewport->Pos, viewport->Size, look, body);
}

} // namespace ui
