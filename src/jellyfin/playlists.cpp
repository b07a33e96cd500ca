#include "jellyfin/playlists.h"

#include "jellyfin/library.h"

namespace jellyfin::playlists {

namespace {

    constexpr library::ReadTexts PLAYLISTS_TEXTS { "Could not load playlists", "Unexpected playlist response" };

} // namespace

rt::Task<util::Result<std::vector<model::Playlist>>> fetch_playlists(
    model::Session session, std::shared_ptr<rt::Clock> clock)
{
    http::QueryPairs query {
        { "IncludeItemTypes", "Playlist" },
        { "Recursive", "true" },
        { "SortBy", "SortName" },
        { "Fields", "ChildCount" },
    };
    auto request = library::authorized_get(
        session, session.server_url + "/Users/" + session.user_id + "/Items", std::move(query), library::PAGE_TIMEOUT);
    if (!request)
        co_return tl::unexpected(request.error());
    std::function<http::Request()> build = [prepared = std::move(*request)] { return prepared; };
    auto sent = co_await http::send_safe_get(build, clock);
    auto reply = co_await library::read_json<model::ItemsResponse>(std::move(sent), PLAYLISTS_TEXTS);
    if (!reply)
        co_return tl::unexpected(reply.error());
    co_return std::move(reply->items);
}

} // namespace jellyfin::playlists
