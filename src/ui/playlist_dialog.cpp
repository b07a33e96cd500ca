#include "ui/playlist_dialog.h"

#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/text.h"
#include "util/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <optional>
#include <utility>

namespace ui {
namespace {

    constexpr float BODY_WIDTH = 380;
    constexpr float MARGIN = 20;
    constexpr float BUTTON_HEIGHT = 28;
    constexpr float BUTTON_MIN_WIDTH = 78;
    constexpr ImU32 TEXT = tk::rgb(245, 245, 247);
    constexpr ImU32 BODY_TEXT = tk::rgb(184, 184, 189);
    constexpr ImU32 ACCENT = tk::rgb(245, 192, 66);

    // --- The least modal shell the dialog needs: a centred popup over a black dim, our own frame and
    // shadow, closed by a backdrop click.

    bool begin_modal(const char* name)
    {
        if (!ImGui::IsPopupOpen(name))
            ImGui::OpenPopup(name);
        // ImGui reads the dim colour when it renders, so it is set in the style, and shown at once.
        ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 100.0f / 255.0f);
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(MARGIN, MARGIN));
        // A modal takes the window border, not the popup's.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
        const bool open = ImGui::BeginPopupModal(name, nullptr,
            ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings
                | ImGuiWindowFlags_NoMove);
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(3);
        if (!open)
            return false;
        GImGui->DimBgRatio = 1;
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        const tk::Rect frame = tk::Rect::from_size(window->Pos, window->Size);
        ImDrawList* list = window->DrawList;
        list->PushClipRectFullScreen();
        // A soft shadow 10 pt below the frame, then the fill and a faint stroke.
        for (int i = 0; i < 6; ++i) {
            const float grow = 18.0f * static_cast<float>(6 - i) / 6.0f;
            list->AddRectFilled(ImVec2(frame.min.x - grow, frame.min.y + 10 - grow),
                ImVec2(frame.max.x + grow, frame.max.y + 10 + grow), IM_COL32(0, 0, 0, 18), 10 + grow);
        }
        list->AddRectFilled(frame.min, frame.max, tk::rgb(28, 28, 30), 10);
        list->AddRect(frame.min, frame.max, IM_COL32(255, 255, 255, 28), 10, 0, 1);
        list->PopClipRect();
        return true;
    }

    // True on a press outside the modal (the backdrop).
    bool backdrop_clicked()
    {
        return ImGui::IsMouseClicked(ImGuiMouseButton_Left)
            && !ImGui::IsWindowHovered(
                ImGuiHoveredFlags_RootAndChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)
            && !ImGui::IsMouseHoveringRect(ImGui::GetWindowPos(),
                ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                    ImGui::GetWindowPos().y + ImGui::GetWindowSize().y),
                false);
    }

    // --- Dialog widgets.

    void wrapped(tk::Context& ctx, const tk::TextStyle& style, std::string_view text)
    {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const ImVec2 size = tk::Text::measure_wrapped(ctx, style, text, BODY_WIDTH);
        tk::Text::draw_wrapped(ctx, tk::Painter::current(), style, at, text, BODY_WIDTH);
        ImGui::Dummy(ImVec2(BODY_WIDTH, size.y));
    }

    void title(tk::Context& ctx, std::string_view text)
    {
        wrapped(ctx, { platform::native_fonts::BOLD, 17, TEXT, 0 }, text);
    }

    void body(tk::Context& ctx, std::string_view text)
    {
        wrapped(ctx, { platform::native_fonts::MEDIUM, 13, BODY_TEXT, 0 }, text);
    }

    void space(float height) { ImGui::Dummy(ImVec2(0, height)); }

    enum class ButtonKind { Primary, Secondary };

    float button_width(tk::Context& ctx, std::string_view label)
    {
        const tk::TextStyle style { platform::native_fonts::SEMIBOLD, 13, TEXT, 0 };
        return std::max(BUTTON_MIN_WIDTH, std::ceil(tk::Text::measure(ctx, style, label).x) + 32);
    }

    // A button whose right edge is at `right` on the row starting at `top`; returns whether it was
    // clicked. `focused` draws the keyboard focus ring.
    bool button(
        tk::Context& ctx, std::string_view label, ButtonKind kind, bool enabled, bool focused, float right, float top)
    {
        const float width = button_width(ctx, label);
        const tk::Rect rect { ImVec2(right - width, top), ImVec2(right, top + BUTTON_HEIGHT) };
        const tk::Response response = tk::interact(ctx, rect, tk::id_with(ImGui::GetID("dialog-button"), label),
            enabled ? tk::Sense::click_only() : tk::Sense::hover());
        const tk::Painter painter = tk::Painter::current();
        ImU32 fill = kind == ButtonKind::Primary ? tk::rgb(143, 102, 32) : tk::rgb(49, 49, 52);
        if (enabled && (response.hovered || response.held))
            fill = kind == ButtonKind::Primary ? tk::rgb(166, 119, 38) : tk::rgb(60, 60, 64);
        if (!enabled)
            fill = tk::rgb(40, 40, 43);
        painter.rect_filled(rect, fill, 7);
        if (focused)
            painter.rect_stroke(rect.shrink(-2), 9, 1.5f, ACCENT, tk::StrokeKind::Inside);
        const tk::TextStyle style { platform::native_fonts::SEMIBOLD, 13,
            enabled ? (response.hovered ? IM_COL32_WHITE : TEXT) : tk::rgb(110, 110, 115), 0 };
        const ImVec2 size = tk::Text::measure(ctx, style, label);
        tk::Text::draw(ctx, painter, style, ImVec2(rect.center().x - size.x / 2, rect.center().y - size.y / 2), label);
        return enabled && response.clicked;
    }

    bool consume(tk::Context& ctx, SDL_Keycode key) { return ctx.input().consume_key(key, tk::MOD_NONE, tk::MOD_CTRL); }

    bool consume_enter(tk::Context& ctx) { return consume(ctx, SDLK_RETURN) || consume(ctx, SDLK_KP_ENTER); }

    using Action = std::pair<std::string, app::PlaylistManagementAction>;

    void rename_form(tk::Context& ctx, PlaylistDialog::Rename& form, std::optional<Action>& action, bool& close)
    {
        const bool enter = consume_enter(ctx);
        title(ctx, "Rename Playlist");
        space(8);
        body(ctx, "Enter a new playlist name.");
        space(14);

        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, tk::rgb(40, 40, 43));
        ImGui::PushStyleColor(ImGuiCol_Text, TEXT);
        ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, tk::rgb(90, 75, 45));
        ImGui::SetNextItemWidth(BODY_WIDTH);
        if (form.focus_requested) {
            // ImGui keeps the text of the field it edited last: a new dialog starts from its name.
            if (GImGui->InputTextState.ID == ImGui::GetID("##playlist-name"))
                GImGui->InputTextState.ID = 0;
            ctx.focus_next_item();
            form.focus_requested = false;
        }
        ImGui::InputTextWithHint("##playlist-name", form.name.c_str(), &form.edited_name);
        ImGui::PopStyleColor(3);
        ImGui::PopStyleVar(2);

        const std::string trimmed(util::text::trim(form.edited_name));
        const auto submit = [&] {
            action = Action { form.playlist_id,
                app::PlaylistManagementAction { app::PlaylistManagementAction::Rename { trimmed } } };
            close = true;
        };
        if (enter && !trimmed.empty())
            submit();

        space(20);
        const float top = ImGui::GetCursorScreenPos().y;
        const float right = ImGui::GetCursorScreenPos().x + BODY_WIDTH;
        if (button(ctx, "Save", ButtonKind::Primary, !trimmed.empty(), false, right, top) && !close)
            submit();
        if (button(ctx, "Cancel", ButtonKind::Secondary, true, false, right - button_width(ctx, "Save") - 8, top))
            close = true;
        ImGui::Dummy(ImVec2(BODY_WIDTH, BUTTON_HEIGHT));
    }

    void remove_form(tk::Context& ctx, PlaylistDialog::Remove& form, std::optional<Action>& action, bool& close)
    {
        const bool escape = consume(ctx, SDLK_ESCAPE);
        const bool enter = consume_enter(ctx);
        if (escape || enter)
            close = true;
        title(ctx, "Remove Playlist?");
        space(8);
        body(ctx,
            fmt::format("Remove \u201c{}\u201d from Jellyfin? The tracks will remain in your library.", form.name));
        space(20);
        const float top = ImGui::GetCursorScreenPos().y;
        const float right = ImGui::GetCursorScreenPos().x + BODY_WIDTH;
        if (!escape && !enter && button(ctx, "Remove", ButtonKind::Secondary, true, false, right, top)) {
            action = Action { form.playlist_id,
                app::PlaylistManagementAction { app::PlaylistManagementAction::Remove {} } };
            close = true;
        }
        // Cancel holds the keyboard focus: Enter (above) cancels.
        if (button(ctx, "Cancel", ButtonKind::Primary, true, true, right - button_width(ctx, "Remove") - 8, top))
            close = true;
        form.focus_requested = false;
        ImGui::Dummy(ImVec2(BODY_WIDTH, BUTTON_HEIGHT));
    }

} // namespace

PlaylistDialogFrame run_playlist_dialog(tk::Context& ctx, PlaylistRequests& requests)
{
    const ImGuiID key = tk::id(PLAYLIST_DIALOG_ID);
    const std::string name(PLAYLIST_DIALOG_ID);
    std::optional<PlaylistDialog> dialog;
    if (const PlaylistDialog* stored = ctx.memory().get<PlaylistDialog>(key))
        dialog = *stored;
    if (requests.rename) {
        const PlaylistRequest& r = *requests.rename;
        dialog = PlaylistDialog { PlaylistDialog::Rename { r.id, r.name, r.name, true } };
    } else if (requests.remove) {
        const PlaylistRequest& r = *requests.remove;
        dialog = PlaylistDialog { PlaylistDialog::Remove { r.id, r.name, true } };
    }
    const bool opened = requests.rename || requests.remove;
    requests = {};
    PlaylistDialogFrame result;
    if (!dialog)
        return result;
    result.open = true;

    bool close = false;
    if (begin_modal(name.c_str())) {
        if (backdrop_clicked())
            close = true;
        if (auto* rename = std::get_if<PlaylistDialog::Rename>(&dialog->form)) {
            rename_form(ctx, *rename, result.action, close);
            // Escape closes the rename form unless a popup of its own is open.
            if (!close && GImGui->OpenPopupStack.Size == GImGui->BeginPopupStack.Size
                && ctx.input().consume_key(SDLK_ESCAPE, tk::MOD_NONE, tk::MOD_CTRL))
                close = true;
        } else {
            remove_form(ctx, std::get<PlaylistDialog::Remove>(dialog->form), result.action, close);
        }
        if (close)
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    // ImGui shows a new modal from its second frame; a closed one leaves in the next.
    if (opened || close)
        ctx.request_repaint();

    if (close)
        ctx.memory().remove(key);
    else
        ctx.memory().insert(key, *dialog);
    return result;
}

void show_playlist_dialog(app::App& app, tk::Context& ctx, PlaylistRequests& requests)
{
    PlaylistDialogFrame frame = run_playlist_dialog(ctx, requests);
    if (frame.open) {
        app.modal_open = true;
        app.set_native_playback_effects_allowed(false);
    }
    if (frame.action)
        app.manage_playlist(std::move(frame.action->first), std::move(frame.action->second));
}

} // namespace ui
