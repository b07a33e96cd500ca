#pragma once

#include "app/app.h"
#include "tk/context.h"
#include "ui/sidebar.h"

#include <string>
#include <string_view>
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

// The frame's dialog step: a request opens (or replaces) the dialog, the rename request first; a
// confirmed form calls `App::manage_playlist` after the dialog closed.
void show_playlist_dialog(app::App& app, tk::Context& ctx, PlaylistRequests& requests);

} // namespace ui
