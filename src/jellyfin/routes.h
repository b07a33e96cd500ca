#pragma once

// Which of the server's two forms of the user's item and image routes a session uses. Requests go to
// the documented routes (GET /Items?userId=, /Items/{id}?userId=, /UserImage?userId=) first; a server
// older than 10.9 answers them 404, and when the legacy twin (/Users/{id}/Items, …) then answers, the
// session keeps to the legacy routes from there on. The choice is kept per session (server, user and
// token) for the life of the process and logged once.

#include "jellyfin/http.h"
#include "jellyfin/model.h"
#include "rt/runtime.h"

#include <functional>
#include <string_view>

namespace jellyfin::routes {

// True once this session was found on a server without the documented routes.
[[nodiscard]] bool uses_legacy_routes(const model::Session& session);

// Marks the session as legacy; logs a warning the first time for that session.
void use_legacy_routes(const model::Session& session, std::string_view documented_route);

// Sends through `send(false)` (the documented route) unless the session is legacy, then through
// `send(true)`. A documented route that answers 404 is tried once in its legacy form: when that one
// answers something else, the session turns legacy and its reply is returned; otherwise the documented
// route's reply stands (an item that is missing on a current server stays a 404, nothing changes).
// Pass `send` as a named std::function (g++ 12 frees a temporary passed into a co_awaited call twice).
rt::Task<http::Outcome<http::Response>> send_preferring_documented(model::Session session,
    std::string_view documented_route, std::function<rt::Task<http::Outcome<http::Response>>(bool legacy)> send);

} // namespace jellyfin::routes
