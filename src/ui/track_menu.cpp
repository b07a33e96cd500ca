/*
 * Draws the context menu of a track row and runs the dialog that confirms a removal or names a new
 * playlist. A click in the menu fills a field of the TrackTableRequests, except for copying the
 * title, which goes straight to the clipboard. A request that needs confirming is handed to
 * confirmation_step, which keeps it in the context's memory from frame to frame while the dialog
 * is open. The App is asked to change a playlist only after the primary button was pressed, with
 * the ids captured when the menu item was clicked.
 */
#include "ui/track_menu.h"

#include "platform/native_fonts.h"
#include "platform/playback_overlay.h"
#include "storage/scope.h"
#include "tk/colors.h"
#include "tk/focus_chain.h"
#include "tk/memory.h"
#include "tk/modal.h"
#include "util/text.h"
#include "widgets/menu.h"
#include "widgets/playlist_dialog.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <imgui.h>
#include <span>

namespace ui::track_menu {
namespace {

    namespace menu = widgets::menu;
    namespace dialog = widgets::playlist_dialog;

    // Shared by menu_labels and the drawing code, so the measured text and the drawn text cannot
    // drift apart.
    constexpr std::string_view SHOW_IN_FILE_MANAGER = "Show in File Manager";
    constexpr std::string_view REMOVE_FROM_PLAYLIST = "Remove from Playlist";
    constexpr std::string_view CREATE_NEW_PLAYLIST = "Create New Playlist";
    constexpr float DIALOG_BODY_WIDTH = 380;

    bool contains(std::span<const std::string> list, std::string_view value)
    {
        return std::find(list.begin(), list.end(), value) != list.end();
    }

    ImGuiID confirmation_key()
    {
        static const ImGuiID key = tk::id("track-action-confirmation"); // asked every frame
        return key;
    }

    // The submenu: "Create New Playlist", then one check item per playlist.
    bool playlist_items(
        tk::Context& ctx, tk::Region& ui, const app::App& app, const RowMenuInputs& row, TrackTableRequests& requests)
    {
        if (menu::check_item(ctx, ui, CREATE_NEW_PLAYLIST, false).clicked) {
            // The ids and texts are copied into owned strings because the request outlives the
            // views in the row inputs. Nothing is created yet; the dialog asks for the name first.
            requests.confirmation = TrackConfirmationAction { TrackConfirmationAction::CreatePlaylist {
                std::string(row.item_id), std::string(row.title), std::string(), true } };
            return true;
        }
        for (const auto& playlist : app.playlists) {
            // The playlist id scopes the item, so two playlists with the same name do not share an
            // ImGui id. The pop comes before both the continue and the return, which keeps the id
            // stack balanced.
            ImGui::PushID(playlist.id.c_str());
            const bool checked = membership_checked(app, row.item_id, row.track, playlist.id);
            const bool clicked = menu::check_item(ctx, ui, playlist.name, checked).clicked;
            ImGui::PopID();
            if (!clicked)
                continue;
            MembershipToggleRequest toggle;
            toggle.item_id = std::string(row.item_id);
            toggle.playlist_id = playlist.id;
            if (row.track) {
                // The row's own entry id belongs to the selected view, so it may be added only
                // when that view is this playlist.
                toggle.entry_ids = entry_ids_in(*row.track, playlist.id, app.selected_view == playlist.id);
                // Sorted and stripped of repeats, since unique removes only neighbouring equals:
                // e3, e1, e3 becomes e1, e3.
                std::sort(toggle.entry_ids.begin(), toggle.entry_ids.end());
                toggle.entry_ids.erase(
                    std::unique(toggle.entry_ids.begin(), toggle.entry_ids.end()), toggle.entry_ids.end());
                // Whether the track's own lists name this playlist, passed along with the entry
                // ids. Without a track these fields and the ids keep their defaults.
                toggle.listed = contains(row.track->playlist_ids, playlist.id);
                toggle.complete = contains(row.track->complete_playlist_ids, playlist.id);
            }
            requests.membership_toggle = std::move(toggle);
            return true;
        }
        return false;
    }

    std::string trimmed(std::string_view text) { return std::string(util::text::trim(text)); }

    // The dialog's body; sets `confirmed` or `dismissed`.
    void dialog_body(
        tk::Context& ctx, TrackConfirmationAction& action, bool appearing, bool& confirmed, bool& dismissed)
    {
        ImGui::PushStyleColor(ImGuiCol_Text, tk::rgb(245, 245, 247));
        ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, tk::rgb(90, 75, 45));
        // With zero item spacing the gaps in the dialog are exactly the Dummy heights below. The
        // two colours and this one style variable are popped at the end, so an early return in
        // between would unbalance the stacks.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        // An item of zero height reserves the full body width, then the cursor goes back so that
        // the content starts at the same point.
        ImGui::Dummy(ImVec2(DIALOG_BODY_WIDTH, 0));
        ImGui::SetCursorScreenPos(origin);

        auto* remove = std::get_if<TrackConfirmationAction::RemoveFromPlaylist>(&action.action);
        auto* create = std::get_if<TrackConfirmationAction::CreatePlaylist>(&action.action);
        // A name of blanks only does not count. The value is taken before the text field is drawn,
        // so the button follows an edit on the next frame.
        const bool create_enabled = create && !util::text::trim(create->name).empty();
        const ImGuiID field = dialog::text_field_id();
        // Tab order, left to right: the name field, "Cancel", the primary button.
        std::array<tk::FocusChain::Item, 3> items {};
        std::size_t count = 0;
        if (create)
            items[count++] = { field, true, true };
        // The indices depend on the dialog: when creating, the field is 0, "Cancel" 1 and the
        // primary button 2; when removing there is no field, so they are 0 and 1. They are stored
        // as the list grows and used again for the focus and activation queries below.
        const int cancel_index = static_cast<int>(count);
        items[count++] = { tk::id("track-confirmation-cancel"), false, true };
        const int primary_index = static_cast<int>(count);
        items[count++] = { tk::id("track-confirmation-primary"), false, remove != nullptr || create_enabled };
        tk::FocusChain chain(ctx, tk::id("track-confirmation-focus"), std::span(items.data(), count));

        if (remove) {
            dialog::title(ctx, "Remove from Playlist?");
            ImGui::Dummy(ImVec2(0, 8));
            dialog::body(ctx,
                fmt::format(
                    "Remove \u201c{}\u201d from this playlist? The media file will remain in Jellyfin.", remove->title),
                DIALOG_BODY_WIDTH);
            ImGui::Dummy(ImVec2(0, 20));
        } else if (create) {
            dialog::title(ctx, "Create New Playlist");
            ImGui::Dummy(ImVec2(0, 8));
            dialog::body(ctx, fmt::format("Add \u201c{}\u201d to a new playlist.", create->title), DIALOG_BODY_WIDTH);
            ImGui::Dummy(ImVec2(0, 14));
            ImGui::PushItemWidth(DIALOG_BODY_WIDTH);
            const ImVec2 field_pos = ImGui::GetCursorScreenPos();
            ImGui::SetCursorScreenPos(field_pos);
            ImGui::BeginGroup();
            ImGui::Dummy(ImVec2(DIALOG_BODY_WIDTH, 0));
            ImGui::SetCursorScreenPos(field_pos);
            // The first frame of a modal is hidden: the focus request waits for a shown one.
            const bool take_focus = (create->focus_pending && !appearing) || chain.take_field(0);
            dialog::text_field(ctx, create->name, "Playlist name", take_focus);
            if (take_focus)
                create->focus_pending = false;
            ImGui::EndGroup();
            ImGui::PopItemWidth();
            ImGui::Dummy(ImVec2(0, 20));
        }

        // The button row, right to left: the primary button, 8 pt, "Cancel".
        const ImVec2 row = ImGui::GetCursorScreenPos();
        const std::string_view primary_label = remove ? "Remove" : "Create";
        const bool primary_enabled = remove != nullptr || create_enabled;
        // Laid out from the right edge of the body. With button widths of 80 and 70, the primary
        // button starts at 300 and "Cancel" at 300 - 8 - 70 = 222 from the origin.
        const float primary_x = origin.x + DIALOG_BODY_WIDTH - dialog::button_width(primary_label);
        const float cancel_x = primary_x - 8 - dialog::button_width("Cancel");
        const tk::Response cancel = dialog::button_at(
            ctx, ImVec2(cancel_x, row.y), "Cancel", true, dialog::ButtonKind::Secondary, chain.focused(cancel_index));
        const tk::Response primary = dialog::button_at(ctx, ImVec2(primary_x, row.y), primary_label, primary_enabled,
            dialog::ButtonKind::Primary, chain.focused(primary_index));
        // The buttons were placed at explicit positions, so the row's space is claimed separately,
        // from its left edge.
        ImGui::SetCursorScreenPos(row);
        ImGui::Dummy(ImVec2(DIALOG_BODY_WIDTH, 28));
        // Confirming wins if both buttons report in the same frame. The chain's activation is
        // checked against primary_enabled too, so the keyboard cannot confirm a blank name.
        if (primary.clicked || (primary_enabled && chain.activated(primary_index)))
            confirmed = true;
        else if (cancel.clicked || chain.activated(cancel_index))
            dismissed = true;
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(2);
    }

} // namespace

// Also guards the dereference of selected_view in the menu body, which relies on a true result
// here.
bool offers_removal(const app::App& app)
{
    return app.selected_view && !storage::is_virtual_library_id(*app.selected_view);
}

// Has to list what `body` draws in the same state, since the menu's width is measured from it; a
// longer item added only there would not be counted. The views point at string literals and
// constants, so they stay valid after the return.
std::vector<std::string_view> menu_labels(const app::App& app, const RowMenuInputs& row)
{
    std::vector<std::string_view> labels;
    labels.push_back(row.is_current && app.playing ? "Pause" : "Play");
    labels.push_back(row.is_favorite ? "Unfavorite Track" : "Favorite Track");
    labels.push_back("Add to Playlist");
    labels.push_back("Copy Track Name");
    labels.push_back(SHOW_IN_FILE_MANAGER);
    if (offers_removal(app))
        labels.push_back(REMOVE_FROM_PLAYLIST);
    return labels;
}

float width(tk::Context& ctx, const app::App& app, const RowMenuInputs& row)
{
    return menu::content_width(ctx, menu_labels(app, row), true);
}

// Goes through the track's entries in order, so a track that sits in a playlist twice gives two
// ids. With entries (A, e1), (B, e2), (A, e3) and the row's own id e9, asking for A gives e1, e3,
// e9, or e1, e3 when the row is not from A.
std::vector<std::string> entry_ids_in(
    const jellyfin::model::RemoteTrack& track, std::string_view playlist_id, bool row_in_playlist)
{
    std::vector<std::string> ids;
    for (const auto& entry : track.playlist_entries)
        if (entry.playlist_id == playlist_id)
            ids.push_back(entry.entry_id);
    if (row_in_playlist && track.playlist_item_id && !contains(ids, *track.playlist_item_id))
        ids.push_back(std::string(*track.playlist_item_id));
    return ids;
}

bool membership_checked(const app::App& app, std::string_view item_id, const jellyfin::model::RemoteTrack* track,
    std::string_view playlist_id)
{
    // The key pairs track and playlist, and the first map that holds it decides. A stored wish of
    // false therefore shows an unchecked item even while the track's lists still name the
    // playlist. With no stored state and no track the item is unchecked.
    const app::App::MembershipKey key { std::string(item_id), std::string(playlist_id) };
    if (auto it = app.membership_desired_states.find(key); it != app.membership_desired_states.end())
        return it->second;
    if (auto it = app.membership_server_states.find(key); it != app.membership_server_states.end())
        return it->second;
    return track && contains(track->playlist_ids, playlist_id);
}

float submenu_width(tk::Context& ctx, const app::App& app)
{
    // Starting from the fixed item gives a usable width when there are no playlists. A widest text
    // of 120 gives 173.
    float widest = tk::Text::measure(ctx, menu::menu_text(), CREATE_NEW_PLAYLIST).x;
    for (const auto& playlist : app.playlists)
        widest = std::max(widest, tk::Text::measure(ctx, menu::menu_text(), playlist.name).x);
    return widest + 53;
}

// Every item returns true as soon as it was clicked, which skips the items after it for that
// frame. At most one action is therefore recorded per call.
bool body(tk::Context& ctx, tk::Region& ui, const app::App& app, const RowMenuInputs& row, TrackTableRequests& requests)
{
    // 1. Play or Pause.
    const bool pause = row.is_current && app.playing;
    if (menu::menu_item(ctx, ui, pause ? "Pause" : "Play").clicked) {
        // Pausing names the item, while playing passes the track's index in the snapshot, not the
        // number of the row on screen.
        if (pause)
            requests.toggle_item = std::string(row.item_id);
        else
            requests.play_row = row.track_index;
        return true;
    }
    menu::separator(ctx, ui);
    // 3. Favorite.
    if (show_track_favorite_menu_item(ctx, ui, row.is_favorite, true)) {
        requests.favorite_item = std::string(row.item_id);
        return true;
    }
    // 4. Add to Playlist.
    if (menu::submenu(ctx, ui, "track-add-to-playlist", "Add to Playlist", submenu_width(ctx, app),
            [&](tk::Region& sub) { return playlist_items(ctx, sub, app, row, requests); }))
        return true;
    // 5. Copy the title.
    if (menu::menu_item(ctx, ui, "Copy Track Name").clicked) {
        // SetClipboardText needs a null-terminated string, which a string_view does not promise.
        const std::string title(row.title);
        ImGui::SetClipboardText(title.c_str());
        return true;
    }
    // 6. The cached file in the file manager, disabled without one.
    const bool cached = app.cached_audio_path_for_track(row.item_id).has_value();
    // The extra test of `cached` makes sure no reveal request is left for a track without a cached
    // file, whatever the item reports.
    if (menu::menu_item(ctx, ui, SHOW_IN_FILE_MANAGER, cached).clicked && cached) {
        requests.reveal_item = std::string(row.item_id);
        return true;
    }
    // 7. Inside a server playlist: Remove from Playlist.
    if (offers_removal(app)) {
        menu::separator(ctx, ui);
        if (menu::menu_item(ctx, ui, REMOVE_FROM_PLAYLIST).clicked) {
            const std::string& playlist_id = *app.selected_view;
            TrackConfirmationAction::RemoveFromPlaylist remove;
            remove.item_id = std::string(row.item_id);
            remove.playlist_id = playlist_id;
            remove.title = std::string(row.title);
            if (row.track) {
                // Removal is offered only inside the selected playlist, so the row's own entry id
                // always belongs to it. Unlike the toggle request, the ids keep their order.
                remove.entry_ids = entry_ids_in(*row.track, playlist_id, true);
                remove.complete = contains(row.track->complete_playlist_ids, playlist_id);
            }
            requests.confirmation = TrackConfirmationAction { std::move(remove) };
            return true;
        }
    }
    return false;
}

std::string create_key(std::string_view item_id) { return app::App::create_playlist_key(item_id); }

// Meant to run each frame, with or without a new request, because the open dialog is drawn from
// here. The stored action is what marks the dialog as open: no entry under the key means nothing
// to do.
void confirmation_step(tk::Context& ctx, app::App& app, std::optional<TrackConfirmationAction> requested)
{
    tk::Memory& memory = ctx.memory();
    const ImGuiID key = confirmation_key();
    // 1. A new request replaces the open action.
    if (requested)
        memory.insert(key, std::move(*requested));
    auto* stored = memory.get<TrackConfirmationAction>(key);
    // 2.
    if (!stored)
        return;
    // The dialog edits this copy. It is written back at the end of the frame, or the typed name
    // and the focus flag would be lost, and it stays usable after the stored entry is removed.
    TrackConfirmationAction action = *stored;
    // 3. The dialog is open: no native effects, the play ring suspended.
    app.modal_open = true;
    app.set_native_playback_effects_allowed(false);
    // Asks for suspension until it succeeds. A negative answer leaves ring_suspended false, so the
    // next frame tries again; an answer of 0.4 sets it and keeps 0.4 as the green value, clamped
    // to 0 to 1.
    if (!app.ring_suspended) {
        const double green = sv_play_ring_suspend();
        app.ring_suspended = green >= 0;
        app.ring_suspended_green = static_cast<float>(std::clamp(green, 0.0, 1.0));
    }
    // 4. The modal.
    tk::modal::Options options;
    options.frame = tk::popup::Frame { tk::rgb(28, 28, 30), tk::straight({ 28, 28, 28, 28 }), 1, 10, ImVec2(20, 20),
        tk::popup::Shadow { ImVec2(0, 10), 18, 110 } };
    options.backdrop_alpha = 100;
    options.width = DIALOG_BODY_WIDTH + 40;
    bool confirmed = false;
    bool dismissed = false;
    const tk::modal::Result modal = tk::modal::begin(ctx, key, options);
    if (modal.shown) {
        const bool appearing = ImGui::IsWindowAppearing();
        dialog_body(ctx, action, appearing, confirmed, dismissed);
        // 6.
        if (!confirmed && (modal.backdrop_clicked || modal.escape))
            dismissed = true;
        if (confirmed || dismissed) {
            tk::modal::close_current();
            ctx.request_repaint();
        }
        // Called only when begin reported the modal as shown. On a frame where it is not shown
        // both flags stay false, so the action is kept.
        tk::modal::end();
    }
    // 7.
    if (confirmed || dismissed)
        memory.remove(key);
    else
        memory.insert(key, action);
    // 8.
    if (!confirmed)
        return;
    if (auto* remove = std::get_if<TrackConfirmationAction::RemoveFromPlaylist>(&action.action)) {
        app.remove_track_from_playlist_confirmed(
            remove->item_id, remove->playlist_id, remove->entry_ids, remove->complete);
    } else if (auto* create = std::get_if<TrackConfirmationAction::CreatePlaylist>(&action.action)) {
        // The name is trimmed here, and the primary button was enabled only for a name that is not
        // blank, so no empty name is passed on.
        app.manage_playlist(create_key(create->item_id),
            app::PlaylistManagementAction {
                app::PlaylistManagementAction::Create { trimmed(create->name), create->item_id } });
    }
}

} // namespace ui::track_menu

namespace ui {

bool show_track_favorite_menu_item(tk::Context& ctx, tk::Region& ui, bool is_favorite, bool shown)
{
    // Nothing is drawn in this case, so the item takes no space in the menu.
    if (!shown)
        return false;
    if (!widgets::menu::menu_item(ctx, ui, is_favorite ? "Unfavorite Track" : "Favorite Track").clicked)
        return false;
    ImGui::CloseCurrentPopup();
    return true;
}

} // namespace ui
