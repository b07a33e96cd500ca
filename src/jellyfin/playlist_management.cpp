/*
 * Takes the reply by value and hands the same one back on success, so create_playlist_for_track
 * can still read its body; a 404 becomes a "Could not" text.
 */
#include "jellyfin/playlist_management.h"

#include <fmt/format.h>

namespace jellyfin::playlist_management {

util::Result<http::Response> check_response(http::Response response, std::string_view action)
{
    int status = response.status();
    if (status >= 200 && status <= 299)
        return response;
    if (status == 401 || status == 403)
        return util::fail(fmt::format("You don't have permission to {}", action));
    return util::fail(fmt::format("Could not {}: HTTP {}", action, http::status_text(status)));
}

} // namespace jellyfin::playlist_management
