#include "ui/playlist_dialog.h"

#include "platform/playback_overlay.h"
#include "tk/colors.h"
#include "tk/focus_chain.h"
#include "tk/memory.h"
#include "tk/modal.h"
#include "tk/popup.h"
#include "util/text.h"
#include "widgets/playlist_dialog.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <optional>
#include <span>
#include <utility>

namespace ui {
namespace {

    namespace dialog = widgets::playlist_dialog;

    constexpr float BODY_WIDTH = 380;
    constexpr float MARGIN = 20;
    constexpr float BUTTON_HEIGHT = 28;
    constexpr float BUTTON_GAP = 8;

    using Action = std::pair<std::string, app::PlaylistManagementAction>;

    ImGuiID focus_key() { return tk::id("sidebar-playlist-management-focus"); }

    bool consume(tk::Context& ctx, SDL_Keycode key) { return ctx.input().consume_key(key, tk::MOD_NONE, tk::MOD_CTRL); }

    bool consume_enter(tk::Context& ctx) { return consume(ctx, SDLK_RETURN) || consume(ctx, SDLK_KP_ENTER); }

    // Space activates the button holding the focus ring (Enter belongs to the form).
    bool activated(tk::Context& ctx, const tk::FocusChain& chain, int index)
    {
        return chain.focused(index) && consume(ctx, SDLK_SPACE);
    }

    void space(float height) { ImGui::Dummy(ImVec2(0, height)); }

    // A button row: its right edge and top; the buttons are placed from the right.
    struct Row {
        float right;
        float top;
    };

    Row button_row()
    {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        return { at.x + BODY_WIDTH, at.y };
    }

    void end_row(const Row& row)
    {
        ImGui::SetCursorScreenPos(ImVec2(row.right - BODY_WIDTH, row.top));
        ImGui::Dummy(ImVec2(BODY_WIDTH, BUTTON_HEIGHT));
    }

    void rename_form(tk::Context& ctx, PlaylistDialog::Rename& form, std::optional<Action>& action, bool& close)
    {
        const bool enter = consume_enter(ctx);
        const bool was_blank = util::text::trim(form.edited_name).empty();
        const ImGuiID field = dialog::text_field_id();
        // Tab order, left to right: the field, "Cancel", "Save".
        const std::array<tk::FocusChain::Item, 3> items { { { field, true, true },
            { tk::id("sidebar-playlist-cancel"), false, true },
            { tk::id("sidebar-playlist-save"), false, !was_blank } } };
        tk::FocusChain chain(ctx, focus_key(), std::span(items));

        dialog::title(ctx, "Rename Playlist");
        space(8);
        dialog::body(ctx, "Enter a new playlist name.", BODY_WIDTH);
        space(14);
        const bool take_focus = form.focus_requested || chain.take_field(0);
        if (form.focus_requested) {
            // ImGui keeps the text of the field it edited last: a new dialog starts from its name.
            if (GImGui->InputTextState.ID == field)
                GImGui->InputTextState.ID = 0;
            form.focus_requested = false;
        }
        dialog::text_field(ctx, form.edited_name, form.name, take_focus);

        const std::string edited(util::text::trim(form.edited_name));
        const auto submit = [&] {
            action = Action { form.playlist_id,
                app::PlaylistManagementAction { app::PlaylistManagementAction::Rename { edited } } };
            close = true;
        };
        if (enter && !edited.empty())
            submit();

        space(20);
        const Row row = button_row();
        const bool save_enabled = !edited.empty();
        const float save_x = row.right - dialog::button_width("Save");
        const float cancel_x = save_x - BUTTON_GAP - dialog::button_width("Cancel");
        const tk::Response save = dialog::button_at(
            ctx, ImVec2(save_x, row.top), "Save", save_enabled, dialog::ButtonKind::Primary, chain.focused(2));
        const tk::Response cancel = dialog::button_at(
            ctx, ImVec2(cancel_x, row.top), "Cancel", true, dialog::ButtonKind::Secondary, chain.focused(1));
        end_row(row);
        if (close)
            return;
        if (save_enabled && (save.clicked || activated(ctx, chain, 2)))
            submit();
        else if (cancel.clicked || activated(ctx, chain, 1))
            close = true;
    }

    void remove_form(tk::Context& ctx, PlaylistDialog::Remove& form, std::optional<Action>& action, bool& close)
    {
        const bool escape = consume(ctx, SDLK_ESCAPE);
        const bool enter = consume_enter(ctx);
        if (escape || enter)
            close = true;
        // Tab order, left to right: "Cancel", "Remove".
        const std::array<tk::FocusChain::Item, 2> items { { { tk::id("sidebar-playlist-cancel"), false, true },
            { tk::id("sidebar-playlist-remove"), false, true } } };
        tk::FocusChain chain(ctx, focus_key(), std::span(items));
        if (form.focus_requested) {
            chain.set_focus(0);
            form.focus_requested = false;
        }

        dialog::title(ctx, "Remove Playlist?");
        space(8);
        dialog::body(ctx,
            fmt::format("Remove \u201c{}\u201d from Jellyfin? The tracks will remain in your library.", form.name),
            BODY_WIDTH);
        space(20);
        const Row row = button_row();
        const float remove_x = row.right - dialog::button_width("Remove");
        const float cancel_x = remove_x - BUTTON_GAP - dialog::button_width("Cancel");
        if (!escape && !enter) {
            const tk::Response remove = dialog::button_at(
                ctx, ImVec2(remove_x, row.top), "Remove", true, dialog::ButtonKind::Secondary, chain.focused(1));
            if (remove.clicked || activated(ctx, chain, 1)) {
                action = Action { form.playlist_id,
                    app::PlaylistManagementAction { app::PlaylistManagementAction::Remove {} } };
                close = true;
            }
        }
        const tk::Response cancel = dialog::button_at(
            ctx, ImVec2(cancel_x, row.top), "Cancel", true, dialog::ButtonKind::Primary, chain.focused(0));
        end_row(row);
        if (!close && (cancel.clicked || activated(ctx, chain, 0)))
            close = true;
    }

    // The form inside the modal, in the dialog's text colours, 380 pt wide, no item spacing.
    void form_body(tk::Context& ctx, PlaylistDialog& dialog_state, std::optional<Action>& action, bool& close)
    {
        ImGui::PushStyleColor(ImGuiCol_Text, tk::rgb(245, 245, 247));
        ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, tk::rgb(90, 75, 45));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(BODY_WIDTH, 0));
        ImGui::SetCursorScreenPos(origin);
        ImGui::PushItemWidth(BODY_WIDTH);
        if (auto* rename = std::get_if<PlaylistDialog::Rename>(&dialog_state.form))
            rename_form(ctx, *rename, action, close);
        else
            remove_form(ctx, std::get<PlaylistDialog::Remove>(dialog_state.form), action, close);
        ImGui::PopItemWidth();
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(2);
    }

} // namespace

PlaylistDialogFrame run_playlist_dialog(tk::Context& ctx, PlaylistRequests& requests)
{
    const ImGuiID key = tk::id(PLAYLIST_DIALOG_ID);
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
    // A new dialog starts without a focus ring.
    if (opened)
        ctx.memory().remove(focus_key());

    tk::modal::Options options;
    options.frame = tk::popup::Frame { tk::rgb(28, 28, 30), tk::straight({ 28, 28, 28, 28 }), 1, 10,
        ImVec2(MARGIN, MARGIN), tk::popup::Shadow { ImVec2(0, 10), 18, 110 } };
    options.backdrop_alpha = 100;
    options.width = BODY_WIDTH + 2 * MARGIN;
    bool close = false;
    const tk::modal::Result modal = tk::modal::begin(ctx, key, options);
    if (modal.shown) {
        form_body(ctx, *dialog, result.action, close);
        if (!result.action && (modal.backdrop_clicked || modal.escape))
            close = true;
        if (close)
            tk::modal::close_current();
        tk::modal::end();
    }
    // ImGui shows a new modal from its second frame; a closed one leaves in the next.
    if (opened || close)
        ctx.request_repaint();

    if (close) {
        ctx.memory().remove(key);
        ctx.memory().remove(focus_key());
    } else {
        ctx.memory().insert(key, *dialog);
    }
    return result;
}

void show_playlist_dialog(app::App& app, tk::Context& ctx, PlaylistRequests& requests)
{
    PlaylistDialogFrame frame = run_playlist_dialog(ctx, requests);
    if (frame.open) {
        app.modal_open = true;
        app.set_native_playback_effects_allowed(false);
        if (!app.ring_suspended) {
            const double green = sv_play_ring_suspend();
            app.ring_suspended = green >= 0;
            app.ring_suspended_green = static_cast<float>(std::clamp(green, 0.0, 1.0));
        }
    }
    if (frame.action)
        app.manage_playlist(std::move(frame.action->first), std::move(frame.action->second));
}

} // namespace ui
