#pragma once

// Which of the user's playlists hold given tracks, read from every playlist's entry pages. The scans take
// one permit of the caller's semaphore for each request (the playlist list, then every page) and give it
// back in between, so they share the semaphore's bound with the caller's other page requests.

#include "jellyfin/model.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "util/result.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jellyfin::playlist_membership {

inline constexpr std::uint64_t PAGE_SIZE = 200;
inline constexpr std::chrono::seconds SCAN_TIMEOUT { 20 };

// One item in one playlist (the record lives with the model, so results can carry it).
using Membership = model::playlist_membership::Membership;

// One pair per playlist of the user, in the order of the playlist list. Failures: "semaphore closed", the
// playlist list's texts, "Could not load playlist membership: {}", "…: HTTP {}", "Invalid playlist
// membership response: {}", "Incomplete playlist membership response" (an empty page before the total).
rt::Task<util::Result<std::vector<Membership>>> fetch_track_playlist_memberships(
    model::Session session, std::string item_id, std::shared_ptr<rt::Semaphore> semaphore);

// The same for several items in one scan: every distinct id maps to one pair per playlist.
rt::Task<util::Result<std::map<std::string, std::vector<Membership>>>> fetch_playlist_memberships_for_items(
    model::Session session, std::vector<std::string> item_ids, std::shared_ptr<rt::Semaphore> semaphore);

} // namespace jellyfin::playlist_membership
