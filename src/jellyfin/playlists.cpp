/*
 * Requests the user's playlists and returns the parsed items. user_items_send prepares a sender,
 * send_preferring_documented runs it for the chosen route, and read_json turns a failed send or an
 * unusable reply into an error text.
 */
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
    // The sort order carries over to the membership scan, whose rows follow this list.
    http::QueryPairs query {
        { "IncludeItemTypes", "Playlist" },
        { "Recursive", "true" },
        { "SortBy", "SortName" },
        { "Fields", "ChildCount" },
    };
    auto send = library::user_items_send(session, "/Items", query, library::PAGE_TIMEOUT, clock);
    if (!send)
        co_return tl::unexpected(send.error());
    auto sent = co_await routes::send_preferring_documented(session, "GET /Items", *send);
    auto reply = co_await library::read_json<model::ItemsResponse>(std::move(sent), PLAYLISTS_TEXTS);
    if (!reply)
        co_return tl::unexpected(reply.error());
    co_return std::move(reply->items);
}

} // namespace jellyfin::playlists
