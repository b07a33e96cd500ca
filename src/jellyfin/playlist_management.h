#pragma once

#include "jellyfin/http.h"
#include "util/result.h"

#include <string_view>

namespace jellyfin::playlist_management {

// The status check of the playlist changes (create, rename, remove): the response unchanged on
// 200–299; "You don't have permission to {action}" for 401 and 403; else "Could not {action}: HTTP {status}".
util::Result<http::Response> check_response(http::Response response, std::string_view action);

} // namespace jellyfin::playlist_management
