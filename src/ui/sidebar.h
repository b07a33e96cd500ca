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

} // namespace ui
