#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// What the track table, its rows, cells and row menus ask for in one frame. The content page carries
// the requests out right after the table is drawn; every field starts the frame empty and a later
// request of the same kind replaces an earlier one.
namespace ui {

// Add a track to a playlist or take it out.
struct MembershipToggleRequest {
    std::string item_id;
    std::string playlist_id;
    std::vector<std::string> entry_ids; // the track's entry ids in that playlist, sorted, no duplicates
    bool listed = false; // the track's playlist ids name the playlist
    bool complete = false; // its complete playlist ids name the playlist
};

// The two row-menu actions that ask first. Kept in temporary memory under "track-action-confirmation"
// while the dialog is open.
struct TrackConfirmationAction {
    struct RemoveFromPlaylist {
        std::string item_id;
        std::string playlist_id;
        std::vector<std::string> entry_ids;
        std::string title;
        bool complete = false;
    };
    struct CreatePlaylist {
        std::string item_id;
        std::string title;
        std::string name;
        bool focus_pending = true;
    };
    std::variant<RemoveFromPlaylist, CreatePlaylist> action;
};

struct TrackTableRequests {
    std::optional<std::string> toggle_item; // the row menu's "Pause"
    std::optional<std::size_t> play_row; // a position in the shown snapshot's tracks
    std::optional<std::string> favorite_item;
    std::optional<std::string> reveal_item; // show the cached file in the file manager
    std::optional<MembershipToggleRequest> membership_toggle;
    std::optional<TrackConfirmationAction> confirmation;
    std::optional<std::pair<std::string, std::string>> open_item; // (item id, title) of an album or artist row
};

} // namespace ui
