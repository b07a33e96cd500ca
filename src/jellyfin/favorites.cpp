/*
 * Turns a wanted favorite state into one HTTP call and reports the state that results. Control
 * runs straight down: build the URL, pick the method, add the session's token, send, check the
 * status, read the body. The first step that fails ends the coroutine with its own message, and
 * nothing is kept between calls.
 */
#include "jellyfin/favorites.h"

#include "jellyfin/http.h"
#include "jellyfin/library.h"
#include "jellyfin/session.h"

#include <fmt/format.h>

namespace jellyfin::favorites {

// The session and the id are taken by value, so the coroutine frame owns them across its
// suspensions.
rt::Task<util::Result<bool>> set_favorite_status(model::Session session, std::string item_id, bool favorite)
{
    auto url = http::build_url(session.server_url + "/UserFavoriteItems/" + item_id, { { "userId", session.user_id } });
    if (!url)
        co_return util::fail(fmt::format("Invalid Jellyfin URL: {}", url.error().message));
    http::Request request;
    request.method = favorite ? http::Method::Post : http::Method::Delete;
    request.url = std::move(*url);
    request.timeout = FAVORITE_TIMEOUT;
    if (auto added = session::add_token_headers(request, session); !added)
        co_return tl::unexpected(added.error());

    auto sent = co_await http::send(std::move(request));
    if (!sent)
        co_return util::fail(fmt::format("Could not update favorite: {}", sent.error().summary()));
    // Tested before is_success(), which would otherwise give 401 the general message.
    if (sent->status() == 401)
        co_return util::fail("Jellyfin session expired while updating favorite");
    if (!sent->is_success())
        co_return util::fail(fmt::format("Could not update favorite: HTTP {}", sent->status_text()));
    auto body = co_await sent->text();
    if (!body)
        co_return util::fail(fmt::format("Could not read favorite response: {}", body.error().summary()));
    if (body->empty())
        co_return favorite;
    auto reply = model::parse<model::FavoriteResponse>(*body);
    if (!reply)
        co_return util::fail(fmt::format("Unexpected favorite response: {}", reply.error().message));
    co_return reply->is_favorite.value_or(favorite);
}

} // namespace jellyfin::favorites
