#pragma once

// Marking an item as a favorite of the signed-in user, or clearing the mark.

#include "jellyfin/model.h"
#include "rt/runtime.h"
#include "util/result.h"

#include <chrono>
#include <string>

namespace jellyfin::favorites {

inline constexpr std::chrono::seconds FAVORITE_TIMEOUT { 15 };

// POST (mark) or DELETE (clear) {server}/UserFavoriteItems/{id}?userId={user}, one attempt, 15 s. The item's
// favorite state after the change: the reply's IsFavorite, or `favorite` when the body is empty or holds no
// IsFavorite. Failures: "Invalid Jellyfin URL: {}" (nothing sent), "Could not update favorite: {}", "Jellyfin
// session expired while updating favorite" (401), "Could not update favorite: HTTP {}", "Could not read
// favorite response: {}", "Unexpected favorite response: {}" (with the JSON reader's own text).
rt::Task<util::Result<bool>> set_favorite_status(model::Session session, std::string item_id, bool favorite);

} // namespace jellyfin::favorites
