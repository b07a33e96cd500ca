/*
 * Sends one prepared item change and reduces the reply to success or an error text, judging by the
 * status alone. The time-out set here replaces the one the caller prepared.
 */
#include "jellyfin/playlist_mutations.h"

#include "jellyfin/model.h"

#include <fmt/format.h>

namespace jellyfin::playlist_mutations {

rt::Task<util::Result<void>> mutate(model::Session session, http::Request request, std::string action)
{
    request.sensitive_header("X-Emby-Token", session.access_token);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(MUTATION_TIMEOUT);
    auto response = co_await http::send(std::move(request));
    if (!response)
        co_return util::fail(fmt::format("Could not {}: {}", action, response.error().summary()));
    int status = response->status();
    if (status >= 200 && status <= 299)
        co_return util::Result<void> {};
    // Unlike check_response, which gives 401 and 403 one permission text, this singles out 401 as
    // an expired session.
    if (status == 401)
        co_return util::fail(fmt::format("Jellyfin session expired while trying to {}", action));
    co_return util::fail(fmt::format("Could not {}: HTTP {}", action, http::status_text(status)));
}

} // namespace jellyfin::playlist_mutations
