#pragma once

#include "app/app.h"
#include "jellyfin/model.h"
#include "tk/context.h"
#include "tk/region.h"
#include "ui/track_table_requests.h"

#include <cstddef>
#include <string_view>

// The track row's context menu and the confirmation dialog of its two asking actions. UI thread,
// inside the frame. The menu never calls the App: it leaves requests for the page.
namespace ui::track_menu {

// What the row hands its menu.
struct RowMenuInputs {
    bool is_current = false;
    std::string_view item_id;
    std::string_view title;
    std::size_t track_index = 0;
    bool is_favorite = false;
    const jellyfin::model::RemoteTrack* track = nullptr;
};

// The menu's width: the widest of its labels with the check-mark column counted.
float width(tk::Context& ctx, const app::App& app);

// The menu's body inside `ui`; returns true when an item closed the menu.
bool body(tk::Context& ctx, tk::Region& ui, const app::App& app, const RowMenuInputs& row, TrackTableRequests& requests);

// The confirmation step of the page, after the table's other requests: opens the dialog for a new
// request, draws it while open, and on confirmation calls the App.
void confirmation_step(tk::Context& ctx, app::App& app, std::optional<TrackConfirmationAction> requested);

} // namespace ui::track_menu
