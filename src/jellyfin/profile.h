#pragma once

// The signed-in user's picture.

#include "jellyfin/model.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace jellyfin::profile {

inline constexpr std::chrono::seconds PROFILE_TIMEOUT { 12 };
// The largest avatar from the legacy route, which scales it to 96 × 96; exactly this many bytes are allowed.
inline constexpr std::uint64_t AVATAR_LIMIT = 4'194'304;
// The largest avatar from /UserImage, which has no size parameters and sends the picture as stored: the
// artwork decoder's input limit (16 MiB).
inline constexpr std::uint64_t USER_IMAGE_LIMIT = 16'777'216;

// The bytes of the user's picture, or none when the user has none. Reads GET {server}/Users/{user} (the
// tag: PrimaryImageTag, else ImageTags["Primary"]), then GET {server}/UserImage?userId={user}&tag={tag}
// (on a server older than 10.9 GET {server}/Users/{user}/Images/Primary at 96 × 96, see jellyfin::routes),
// each up to three attempts within 12 s; the picture is read as it arrives and abandoned once it passes
// USER_IMAGE_LIMIT (AVATAR_LIMIT from the legacy route). Failures: "Could not load user profile: {}", "…: HTTP {}",
// "Unexpected user profile response: {}", "Could not load user avatar: {}", "…: HTTP {}", "User avatar exceeds the
// image size limit", "Could not read user avatar: {}".
rt::Task<util::Result<std::optional<std::vector<std::uint8_t>>>> fetch_primary_user_avatar(
    model::Session session, std::shared_ptr<rt::Clock> clock = rt::system_clock());

} // namespace jellyfin::profile
