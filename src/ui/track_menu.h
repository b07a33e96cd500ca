#pragma once

#include "app/app.h"
#include "jellyfin/model.h"
#include "tk/context.h"
#include "tk/interact.h"
#include "tk/region.h"
#include "ui/track_table_requests.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The menu's width: the widest of the labels it can show for the row's state (`menu_labels`), with
// the check-mark column counted.
float width(tk::Context& ctx, const app::App& app, const RowMenuInputs& row);

// The menu's body inside `ui`; returns true when an item closed the menu.
bool body(
    tk::Context& ctx, tk::Region& ui, const app::App& app, const RowMenuInputs& row, TrackTableRequests& requests);

// The confirmation step of the page, after the table's other requests: opens the dialog for a new
// request, draws it while open, and on confirmation calls the App.
void confirmation_step(tk::Context& ctx, app::App& app, std::optional<TrackConfirmationAction> requested);

// --- Pieces of the menu, for the row and for tests.

// The labels `width` measures: "Pause" for the current track while playing, else "Play"; the
// favorite item of the row's state; "Add to Playlist", "Copy Track Name", "Show in File Manager";
// "Remove from Playlist" inside a server playlist.
std::vector<std::string_view> menu_labels(const app::App& app, const RowMenuInputs& row);
// "Remove from Playlist" is offered: a view is selected and it is a server playlist.
bool offers_removal(const app::App& app);
// The entry ids of the track in `playlist_id`, in their order, with the row's own entry id
// appended when it is missing and the row comes from that playlist (`row_in_playlist`).
std::vector<std::string> entry_ids_in(
    const jellyfin::model::RemoteTrack& track, std::string_view playlist_id, bool row_in_playlist);
// A check item's state: the wish in flight, else the server's last answer, else the track's lists.
bool membership_checked(const app::App& app, std::string_view item_id, const jellyfin::model::RemoteTrack* track,
    std::string_view playlist_id);
// The Add to Playlist submenu's width: its widest label + 53.
float submenu_width(tk::Context& ctx, const app::App& app);

// The text of the confirmation's key for creating a playlist for `item_id`.
std::string create_key(std::string_view item_id);

} // namespace ui::track_menu

namespace ui {

// "Unfavorite Track" or "Favorite Track"; nothing (false) when not `shown`. True when clicked: the
// caller records the request; the item has closed the menu.
bool show_track_favorite_menu_item(tk::Context& ctx, tk::Region& ui, bool is_favorite, bool shown);

} // namespace ui
