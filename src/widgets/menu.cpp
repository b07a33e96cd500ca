#include "widgets/menu.h"

#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/painter.h"
#include "tk/text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace widgets::menu {
namespace {

    constexpr ImU32 TEXT_COLOUR = tk::rgb(243, 243, 245);
    constexpr ImU32 HIGHLIGHT = tk::rgb(143, 102, 32);

    tk::TextStyle menu_text() { return { platform::native_fonts::SEMIBOLD, 13, TEXT_COLOUR, 0 }; }

} // namespace

MenuFrame menu_frame() { return { tk::rgb(48, 48, 51), tk::rgb(71, 71, 73), 1, 7, 0, 7 }; }

bool context(tk::Context& ctx, const tk::Response& response, float width, tk::FunctionRef<bool(tk::Region&)> body)
{
    ImGui::PushID(static_cast<int>(response.id));
    if (response.secondary_clicked) {
        ImGui::SetNextWindowPos(ImGui::GetIO().MousePos);
        ImGui::OpenPopup("context-menu");
        // ImGui measures a new popup hidden for one frame: ask for the frames that show it.
        ctx.request_repaint();
    }
    const MenuFrame frame = menu_frame();
    ImGui::SetNextWindowSize(ImVec2(width, 0));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, frame.fill);
    ImGui::PushStyleColor(ImGuiCol_Border, frame.stroke);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, frame.stroke_width);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, frame.radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(frame.inner_margin, frame.inner_margin));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    const bool open = ImGui::BeginPopup("context-menu", ImGuiWindowFlags_NoMove);
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
    if (open) {
        const ImVec2 start = ImGui::GetCursorScreenPos();
        const float inner = std::max(width - 2 * frame.inner_margin, 1.0f);
        tk::Region ui = tk::Region::make(tk::Rect::from_size(start, ImVec2(inner, 100000)),
            tk::Rect { ImGui::GetWindowPos(), ImVec2(ImGui::GetWindowPos().x + width, 1e9f) });
        const bool activated = body(ui);
        ImGui::SetCursorScreenPos(start);
        ImGui::Dummy(ImVec2(inner, std::max(ui.cursor.y - start.y, 1.0f)));
        if (ImGui::IsWindowAppearing())
            ctx.request_repaint();
        if (activated || response.pointer_clicked || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
            ImGui::CloseCurrentPopup();
            ctx.request_repaint();
        }
        ImGui::EndPopup();
    }
    ImGui::PopID();
    return open;
}

tk::Response check_item(tk::Context& ctx, tk::Region& ui, std::string_view label, bool checked)
{
    const float height = std::max(ImGui::GetFrameHeight(), 22.0f);
    const tk::Rect rect = tk::Rect::from_size(ImVec2(ui.rect.min.x, ui.cursor.y), ImVec2(ui.rect.width(), height));
    ui.cursor.y += height;
    const tk::Response response = tk::interact(ctx, rect, tk::id_with(ImGui::GetID("check-item"), label), tk::Sense::click_only());
    const tk::Painter painter = tk::Painter::current();
    if (response.hovered || response.held)
        painter.rect_filled(rect, HIGHLIGHT, 4);
    const float cy = rect.center().y;
    if (checked) {
        constexpr std::string_view MARK = "\xE2\x9C\x93"; // U+2713
        const ImVec2 size = tk::Text::measure(ctx, menu_text(), MARK);
        tk::Text::draw(ctx, painter, menu_text(),
            ImVec2(std::round(rect.min.x + 15 - size.x / 2), std::round(cy - size.y / 2)), MARK);
    }
    const tk::Rect text_rect { ImVec2(rect.min.x + 29, rect.min.y), rect.max };
    tk::Text::draw_fitted(ctx, painter, menu_text(), text_rect, label);
    return response;
}

} // namespace widgets::menu
