#pragma once

#include "jellyfin/http.h"
#include "util/result.h"

#include <string>

namespace jellyfin::model {
struct Session;
}

namespace jellyfin::playlist_mutations {

inline constexpr std::chrono::seconds MUTATION_TIMEOUT { 15 };

// Sends a prepared playlist item change (method, address, query) once, with the session's token in
// "X-Emby-Token" (sensitive) and a 15 s time-out. The standard Authorization header, which
// jellyfin::session computes, comes with the prepared request. The reply body is not
// read. Failures: "Could not {action}: {description}", "Jellyfin session expired while trying to
// {action}" (401), "Could not {action}: HTTP {status}" (any other failure status, 403 included).
rt::Task<util::Result<void>> mutate(model::Session session, http::Request request, std::string action);

} // namespace jellyfin::playlist_mutations
