/*
 * Runs the small menu button under the echo knob: it decides from this frame's clicks whether to
 * open the popup, places it near the pointer, and draws one check row per preset. The click
 * position is kept in the context's memory, so the menu stays where it was opened while the
 * pointer moves over it. A choice is written straight to app.audio_preset, and the returned flags
 * tell the caller what follows from it. The line under the label is drawn last and does not depend
 * on the popup.
 */
#include "ui/audio_effect_menu.h"

#include "platform/native_fonts.h"
#include "platform/native_playback_effects.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/region.h"
#include "tk/text.h"
#include "widgets/menu.h"

#include <algorithm>
#include <imgui.h>
#include <imgui_internal.h>

namespace ui::audio_effect_menu {
namespace {

    constexpr const char* POPUP = "echo-preset-menu";
    // Goes into the expected height for placement alone; the window itself fits its height to the
    // rows. If the rows' real height differs, the menu lands off its anchor when it opens upwards.
    constexpr float ROW_HEIGHT = 22;
    // The menu item's text starts after its check-mark column.
    constexpr float CHECK_COLUMN = 29;

    // Used to measure the word "echo", so that the line under it is as wide as the word.
    const tk::TextStyle LABEL_STYLE { tk::PROPORTIONAL, 8, IM_COL32_WHITE, 0 };

    // The widest label with the item's check column, plus the menu's 15-point allowance.
    float body_width(tk::Context& ctx)
    {
        const tk::TextStyle item_text { platform::native_fonts::SEMIBOLD, 13, IM_COL32_WHITE, 0 };
        float widest = 0;
        for (const Preset& preset : PRESETS)
            widest = std::max(widest, tk::Text::measure(ctx, item_text, preset.label).x);
        // A widest label of 85.3 points gives 29 + 86 + 15 = 130.
        return CHECK_COLUMN + std::ceil(widest) + 15;
    }

} // namespace

// With low 4, high 600 and an anchor at 500, a size of 150 does not fit in the 98 points after it
// but does in the 494 before, so the result is 500 - 2 - 150 = 348.
float place(float anchor, float size, float low, float high)
{
    const float after = high - (anchor + 2);
    const float before = (anchor - 2) - low;
    if (size <= after)
        return anchor + 2;
    if (size <= before)
        return anchor - 2 - size;
    return after >= before ? anchor + 2 : anchor - 2 - size;
}

MenuResult show(app::App& app, tk::Context& ctx, float kx, float ky, bool knob_hovered, bool knob_secondary_clicked)
{
    MenuResult result;
    const tk::Rect button { ImVec2(kx - 16, ky + 13), ImVec2(kx + 16, ky + 23) };
    const ImGuiID button_id = tk::id("echo-preset-button");
    const tk::Response response = tk::interact(ctx, button, button_id, tk::Sense::click_only());

    // ImGui hashes the popup's name with the ID stack, so IsPopupOpen, OpenPopup and BeginPopup
    // must all run before the matching PopID, or they would mean different popups.
    ImGui::PushID(static_cast<int>(button_id));
    const bool was_open = ImGui::IsPopupOpen(POPUP);
    bool open_now = false;
    // A press outside an open popup closes it before the click is reported, so a click on the
    // label while the menu is open ends up closing it: the toggle.
    if (knob_secondary_clicked || response.secondary_clicked)
        open_now = true;
    else if (response.clicked && !was_open)
        open_now = true;
    const ImGuiID anchor_key = tk::id("echo-preset-menu-anchor");
    if (open_now) {
        ctx.memory().insert(anchor_key, ImGui::GetIO().MousePos);
        ImGui::OpenPopup(POPUP);
        // A new popup is measured hidden in its first frame: ask for the one that shows it.
        ctx.request_repaint();
    }

    const widgets::menu::MenuFrame frame = widgets::menu::menu_frame();
    const float inner_width = body_width(ctx);
    const ImVec2 expected(inner_width + 2 * frame.inner_margin, PRESETS.size() * ROW_HEIGHT + 2 * frame.inner_margin);
    // Until the menu has been opened once there is no stored anchor, and the pointer's position
    // stands in for it.
    const ImVec2 anchor = ctx.memory().get_or(anchor_key, ImGui::GetIO().MousePos);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 low(viewport->Pos.x + 4, viewport->Pos.y + 4);
    const ImVec2 high(viewport->Pos.x + viewport->Size.x - 4, viewport->Pos.y + viewport->Size.y - 4);
    // Set in each frame, open or not: when the popup is closed, BeginPopup discards these values,
    // so they do not reach the next window.
    ImGui::SetNextWindowPos(
        ImVec2(place(anchor.x, expected.x, low.x, high.x), place(anchor.y, expected.y, low.y, high.y)));
    // A height of 0 lets ImGui fit it to the content.
    ImGui::SetNextWindowSize(ImVec2(expected.x, 0));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, frame.fill);
    ImGui::PushStyleColor(ImGuiCol_Border, frame.stroke);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, frame.stroke_width);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, frame.radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(frame.inner_margin, frame.inner_margin));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    const bool open = ImGui::BeginPopup(POPUP, ImGuiWindowFlags_NoMove);
    // Popped whether or not the popup opened, to keep the stacks balanced. The window has already
    // taken its padding, border and rounding in BeginPopup.
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
    if (open) {
        result.open = true;
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        platform::native_playback_effects::mark_menu_open(
            ctx, tk::Rect { window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y) });
        platform::native_playback_effects::sync_ring_mask(ctx);
        if (ImGui::IsWindowAppearing())
            ctx.request_repaint();
        const ImVec2 start = ImGui::GetCursorScreenPos();
        // The height is far more than the rows need, so the region never limits them; the real
        // height is read from its cursor afterwards.
        tk::Region ui = tk::Region::make(tk::Rect::from_size(start, ImVec2(inner_width, 100000)),
            tk::Rect { window->Pos, ImVec2(window->Pos.x + window->Size.x, 1e9f) });
        bool chosen = false;
        for (const Preset& preset : PRESETS) {
            const tk::Response item
                = widgets::menu::check_item(ctx, ui, preset.label, preset.value == app.audio_preset);
            if (item.clicked) {
                chosen = true;
                // Picking the preset that is already set closes the menu without asking for a
                // save.
                if (preset.value != app.audio_preset) {
                    app.audio_preset = preset.value;
                    result.settings_changed = true;
                    result.settings_to_save = true;
                }
            }
        }
        ImGui::SetCursorScreenPos(start);
        // Reports the space the rows took to ImGui, which needs it to fit the window's height.
        ImGui::Dummy(ImVec2(inner_width, std::max(ui.cursor.y - start.y, 1.0f)));
        // The false ignores key repeat, so a held Escape counts once.
        if (chosen || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
            ImGui::CloseCurrentPopup();
            ctx.request_repaint();
        }
        ImGui::EndPopup();
    }
    ImGui::PopID();

    if (response.hovered || knob_hovered) {
        const float w = tk::Text::measure(ctx, LABEL_STYLE, "echo").x;
        const ImU32 colour = app.audio_mix > 0 ? tk::rgb(240, 194, 46) : tk::rgb(150, 150, 150);
        tk::Painter::current().line(ImVec2(kx - w / 2, ky + 22), ImVec2(kx + w / 2, ky + 22), 0.5f, colour);
    }
    return result;
}

} // namespace ui::audio_effect_menu
