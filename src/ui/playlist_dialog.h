#pragma once

#include "app/app.h"
#include "tk/context.h"
#include "ui/sidebar.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// The modal that renames or removes a playlist chosen in a sidebar row menu. It lives in the
// context's temporary memory under DIALOG_ID while open. UI thread, inside the frame.
namespace ui {

inline constexpr std::string_view PLAYLIST_DIALOG_ID = "sidebar-playlist-management-dialog";

struct PlaylistDialog {
    struct Rename {
        std::string playlist_id;
        std::string name;
        std::string edited_name;
        bool focus_requested = true;
    };
    struct Remove {
        std::string playlist_id;
        std::string name;
        bool focus_requested = true;
    };
    std::variant<Rename, Remove> form;
};

// What one frame of the dialog did: whether it is shown, and the confirmed change.
struct PlaylistDialogFrame {
    bool open = false;
    std::optional<std::pair<std::string, app::PlaylistManagementAction>> action;
};

// The dialog alone: a request opens (or replaces) it, the rename request first; the slots are
// emptied. The action comes after the dialog closed.
PlaylistDialogFrame run_playlist_dialog(tk::Context& ctx, PlaylistRequests& requests);

// The frame's dialog step: marks the modal open while shown and hands a confirmed change to
// `App::manage_playlist`.
void show_playlist_dialog(app::App& app, tk::Context& ctx, PlaylistRequests& requests);

} // namespace ui
