#pragma once

#include "app/app.h"
#include "tk/context.h"
#include "tk/rect.h"

#include <imgui.h>
#include <optional>
#include <string>

// The body of the window's left panel: the library views, the Radio page and the user's playlists,
// each a row that opens its view; a playlist row's menu asks for the rename or remove dialog.
// UI thread, inside the frame.
namespace ui {

// A playlist chosen in a row menu for the management dialog: (id, name).
struct PlaylistRequest {
    std::string id;
    std::string name;
};

// The frame's two request slots, filled by the row menu and consumed by the dialog step.
struct PlaylistRequests {
    std::optional<PlaylistRequest> rename;
    std::optional<PlaylistRequest> remove;
};

void show_sidebar(app::App& app, tk::Context& ctx, bool window_unfocused, PlaylistRequests& requests);

// Where a row menu of `expected` size opens for a pointer at `anchor` inside `content` (the
// window's content area): 2 pt beside the anchor, right (below) when it fits in the area shrunk by
// 4 pt, else left (above) when it fits there, else on the side with more room (right, below on a
// tie). Returns the menu's top-left corner.
ImVec2 sidebar_menu_position(ImVec2 anchor, ImVec2 expected, const tk::Rect& content);

} // namespace ui
