#pragma once

// The list of the user's playlists.

#include "jellyfin/model.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "util/result.h"

#include <memory>
#include <vector>

namespace jellyfin::playlists {

// The user's playlists in the server's order (by name): GET {server}/Users/{user}/Items with the
// playlist-list pairs, up to three attempts, 20 s. A reply without Items is an empty list. Failures:
// "Could not load playlists: {}", "Could not load playlists: HTTP {}", "Unexpected playlist response: {}".
rt::Task<util::Result<std::vector<model::Playlist>>> fetch_playlists(
    model::Session session, std::shared_ptr<rt::Clock> clock = rt::system_clock());

} // namespace jellyfin::playlists
