#pragma once

// The per-row change of a track's playlist memberships, shared by the optimistic toggle, the page
// reconciliation and discovery.

#include "jellyfin/model.h"

#include <string>

namespace app {

// Added: the playlist joins `playlist_ids` unless present. Removed: the playlist leaves
// `playlist_ids` and `playlist_entries`. Either way the local copy no longer lists the track's
// entries there completely, so the playlist leaves `complete_playlist_ids`. No entry is ever added:
// an added track's entry id is unknown until the playlist is read again.
void apply_membership_to_track(jellyfin::model::RemoteTrack& track, const std::string& playlist_id, bool added);

} // namespace app
