#pragma once

#include "app/app.h"
#include "jellyfin/library_ids.h"
#include "tk/context.h"
#include "ui/track_table_requests.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

// Carries out what the track table asked for in a frame, right after it was drawn, in a fixed
// order and each kind at most once. UI thread, inside the frame.
namespace ui::request_dispatch {

// The view an album or artist row opens from the selected view.
inline std::string open_item_view(const std::optional<std::string>& selected, const std::string& item_id)
{
    if (selected && *selected == jellyfin::library::ARTISTS_ID)
        return std::string(jellyfin::library::ARTIST_ALBUMS_PREFIX) + item_id;
    return std::string(jellyfin::library::ALBUM_TRACKS_PREFIX) + item_id;
}

// A play request for the track the row's last one started, within the double-click time: the
// second click of a double click, which would start the track over a fraction of a second in.
inline bool repeats_row_start(const std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>& last,
    const std::string& item_id, std::chrono::steady_clock::time_point now, float double_click_seconds)
{
    return last && last->first == item_id && now >= last->second
        && std::chrono::duration<double>(now - last->second).count() < double_click_seconds;
}

// The order over any target with the App's operations (tests record the calls).
template <typename Target> void dispatch_to(Target& target, TrackTableRequests& requests)
{
    // 1. Pause the current, playing track.
    if (requests.toggle_item && target.is_current_and_playing(*requests.toggle_item))
        target.toggle_playback();
    // 2. Play a row of the shown snapshot.
    if (requests.play_row)
        target.play_row(*requests.play_row);
    // 3.–5.
    if (requests.favorite_item)
        target.toggle_remote_favorite(std::move(*requests.favorite_item));
    if (requests.reveal_item)
        target.reveal_cached_track(std::move(*requests.reveal_item));
    if (requests.membership_toggle)
        target.toggle_membership(std::move(*requests.membership_toggle));
    // 6. The confirmation dialog runs every frame: it draws the open dialog.
    target.confirmation_step(std::move(requests.confirmation));
    // 7. Open an album or artist.
    if (requests.open_item)
        target.open_item(std::move(requests.open_item->first), std::move(requests.open_item->second));
}

void dispatch(tk::Context& ctx, app::App& app, TrackTableRequests& requests);

} // namespace ui::request_dispatch
