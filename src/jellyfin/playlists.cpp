#include "jellyfin/playlists.h"

#include "jellyfin/library.h"
#include "jellyfin/routes.h"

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
    auto documented = library::user_items_get(session, "/Items", query, library::PAGE_TIMEOUT, false);
    auto legacy = library::user_items_get(session, "/Items", query, library::PAGE_TIMEOUT, true);
    if (!documented)
        co_return tl::unexpected(documented.error());
    if (!legacy)
        co_return tl::unexpected(legacy.error());
    std::function<rt::Task<http::Outcome<http::Response>>(bool)> send
        = [documented = std::move(*documented), legacy = std::move(*legacy), clock](bool use_legacy) {
              std::function<http::Request()> build = [request = use_legacy ? legacy : documented] { return request; };
              return http::send_safe_get(std::move(build), clock);
          };
    auto sent = co_await routes::send_preferring_documented(session, "GET /Items", send);
    auto reply = co_await library::read_json<model::ItemsResponse>(std::move(sent), PLAYLISTS_TEXTS);
    if (!reply)
        co_return tl::unexpected(reply.error());
    co_return std::move(reply->items);
}

} // namespace jellyfin::playlists
