/*
 * Opens, begins and frames a centred ImGui modal, and reports backdrop clicks and Escape without
 * closing anything itself. `begin` runs each frame the dialog is wanted; as it opens a modal that
 * is not open, calling it again after `close_current` brings the dialog back.
 */
#include "tk/modal.h"

#include <imgui_internal.h>

namespace tk::modal {

Result begin(Context& ctx, ImGuiID id, const Options& options)
{
    Result result;
    if (!popup::is_open(id)) {
        ImGui::OpenPopupEx(id, ImGuiPopupFlags_None);
        ctx.request_repaint();
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (options.width > 0)
        ImGui::SetNextWindowSize(ImVec2(options.width, 0));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
    // ImGui paints the backdrop in Render, after every style push was popped: set it in the style.
    ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg]
        = ImGui::ColorConvertU32ToFloat4(IM_COL32(0, 0, 0, options.backdrop_alpha));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, options.frame.radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, options.frame.padding);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_Modal | ImGuiWindowFlags_NoDecoration
        | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
    result.shown = ImGui::BeginPopupEx(id, flags);
    // The window has read these styles by now, so the content gets the caller's own. Popping
    // before the early return keeps the stacks balanced.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    if (!result.shown)
        return result;
    ImGuiContext& g = *GImGui;
    // ImGui fades the backdrop in over ten frames; an idle window would freeze it part-way.
    g.DimBgRatio = 1;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DrawList->PushClipRectFullScreen();
    popup::paint_frame(*window->DrawList, popup::current_rect(), options.frame);
    window->DrawList->PopClipRect();
    // Until the window is measured its rectangle is not final, and the press that opened the
    // dialog would count as one outside it.
    const bool hidden = window->Appearing || window->Hidden || window->HiddenFramesCannotSkipItems > 0;
    if (!hidden && ImGui::IsMouseClicked(ImGuiMouseButton_Left)
        && !popup::current_rect().contains(ImGui::GetIO().MouseClickedPos[0]))
        result.backdrop_clicked = true;
    // Inside the modal both stacks hold one entry when it stands alone; a menu opened over it
    // makes that 2 against 1. Escape is then left unconsumed.
    const bool topmost = g.OpenPopupStack.Size <= g.BeginPopupStack.Size;
    if (topmost && ctx.input().consume_key(SDLK_ESCAPE, MOD_NONE, MOD_CTRL))
        result.escape = true;
    return result;
}

void end() { ImGui::EndPopup(); }

void close_current() { ImGui::CloseCurrentPopup(); }

} // namespace tk::modal
