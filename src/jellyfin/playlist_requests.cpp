/*
 * Builds and sends the changes to playlists and their items. Changes to a playlist itself go
 * through change_request, which adds the token headers, and send_change, which checks the status.
 * Changes to its items go through item_change, which adds only the Authorization header, and
 * mutate, which adds the other token header and the time-out. In both paths a request that can't
 * be built ends the task before that change is sent. Removing a track may first read the
 * playlist's pages to learn the entry ids, since deletion goes by entry and not by track.
 */
#include "jellyfin/playlist_requests.h"

#include "jellyfin/library.h"
#include "jellyfin/playlist_management.h"
#include "jellyfin/playlist_mutations.h"
#include "jellyfin/session.h"
#include "util/json_reader.h"
#include "util/text.h"

#include <fmt/format.h>

#include <limits>

namespace jellyfin::playlist_management {

namespace {

    std::string server_address(const model::Session& session)
    {
        std::string_view url = session.server_url;
        // Callers append a path that starts with a slash, so trailing ones are cut: host/base//
        // becomes host/base. The loop works on a view and leaves the session's own text as it is.
        while (url.ends_with('/'))
            url.remove_suffix(1);
        return std::string(url);
    }

    // A change request on the default client: the token headers and the 15 s time-out set on it.
    util::Result<http::Request> change_request(const model::Session& session, http::Method method, std::string url)
    {
        http::Request request;
        request.method = method;
        request.url = std::move(url);
        request.timeout = CHANGE_TIMEOUT;
        // A failure to make the headers is passed on, so no request leaves here without them.
        if (auto added = session::add_token_headers(request, session); !added)
            return tl::unexpected(added.error());
        return request;
    }

    // The playlist id as one encoded path segment; an empty id names no playlist and sends nothing.
    util::Result<std::string> playlist_segment(std::string_view playlist_id)
    {
        // An empty segment would make the address name the collection instead of one playlist.
        if (playlist_id.empty())
            return util::fail("Invalid Jellyfin URL: empty playlist ID");
        return http::encode_path_segment(playlist_id);
    }

    // Sends a change once: "Could not {action}: {description}" when it fails, then check_response.
    rt::Task<util::Result<http::Response>> send_change(http::Request request, std::string_view action)
    {
        // `action` is a view that is used again after the suspension, so its characters must
        // outlive the task; the callers pass string literals.
        auto sent = co_await http::send(std::move(request));
        if (!sent)
            co_return util::fail(fmt::format("Could not {}: {}", action, sent.error().summary()));
        co_return check_response(std::move(*sent), action);
    }

} // namespace

rt::Task<util::Result<std::string>> create_playlist_for_track(
    model::Session session, std::string name, std::string track_id)
{
    auto request = change_request(session, http::Method::Post, server_address(session) + "/Playlists");
    if (!request)
        co_return tl::unexpected(request.error());
    // Keys in byte order, without white space.
    request->json_body(fmt::format(R"({{"Ids":[{}],"IsPublic":false,"MediaType":"Audio","Name":{},"UserId":{}}})",
        util::json::quote(track_id), util::json::quote(name), util::json::quote(session.user_id)));
    auto checked = co_await send_change(std::move(*request), "create playlist");
    if (!checked)
        co_return tl::unexpected(checked.error());
    // Reached only once the status has been accepted, so an error reply is never parsed as a
    // created playlist.
    auto parse = [](std::string_view json) { return model::parse<model::PlaylistCreationResponse>(json); };
    auto created = co_await checked->json(parse);
    if (!created)
        co_return util::fail(fmt::format("Could not read the created playlist: {}", created.error().summary()));
    // Trimming serves only this test; the id is returned with any surrounding blanks, since later
    // requests must name it as the server does.
    if (util::text::trim(created->id).empty())
        co_return util::fail("Jellyfin did not return the created playlist ID");
    co_return std::move(created->id);
}

rt::Task<util::Result<void>> rename_playlist(model::Session session, std::string playlist_id, std::string name)
{
    // Encoding keeps a slash inside the id from splitting the path, and an empty id ends the task
    // before a request is built.
    auto segment = playlist_segment(playlist_id);
    if (!segment)
        co_return tl::unexpected(segment.error());
    auto request = change_request(session, http::Method::Post, server_address(session) + "/Playlists/" + *segment);
    if (!request)
        co_return tl::unexpected(request.error());
    // quote supplies the quotation marks and escapes, so a name containing a quotation mark can't
    // break the JSON; the format string must not add its own.
    request->json_body(fmt::format(R"({{"Name":{}}})", util::json::quote(name)));
    auto checked = co_await send_change(std::move(*request), "rename playlist");
    if (!checked)
        co_return tl::unexpected(checked.error());
    co_return util::Result<void> {};
}

rt::Task<util::Result<void>> remove_playlist(model::Session session, std::string playlist_id)
{
    auto segment = playlist_segment(playlist_id);
    if (!segment)
        co_return tl::unexpected(segment.error());
    // The segment is already encoded when it joins the path, while the user id is handed over as a
    // query pair for build_url to add.
    auto url = http::build_url(server_address(session) + "/Items/" + *segment, { { "userId", session.user_id } });
    if (!url)
        co_return util::fail(fmt::format("Invalid Jellyfin URL: {}", url.error().message));
    auto request = change_request(session, http::Method::Delete, std::move(*url));
    if (!request)
        co_return tl::unexpected(request.error());
    auto checked = co_await send_change(std::move(*request), "remove playlist");
    if (!checked)
        co_return tl::unexpected(checked.error());
    co_return util::Result<void> {};
}

} // namespace jellyfin::playlist_management

namespace jellyfin::playlist_mutations {

namespace {

    // A change of the playlist's items on the default client; mutate adds the token and the time-out.
    util::Result<http::Request> item_change(const model::Session& session, const std::string& playlist_id,
        http::Method method, std::string key, std::string value)
    {
        // This address already carries UserId, and the empty-id check is made in there.
        auto url = playlist_items_url(session, playlist_id);
        if (!url)
            return tl::unexpected(url.error());
        http::Request request;
        request.method = method;
        request.url = std::move(*url);
        // Sent in addition to the UserId in the address: Ids=t1 when adding, EntryIds=e7 when
        // removing.
        request.query = { { std::move(key), std::move(value) } };
        // mutate adds "X-Emby-Token"; the standard header comes with the request.
        auto authorization = session::request_authorization(session.access_token);
        if (!authorization)
            return tl::unexpected(authorization.error());
        request.sensitive_header("Authorization", std::move(*authorization));
        return request;
    }

} // namespace

util::Result<std::string> playlist_items_url(const model::Session& session, std::string_view playlist_id)
{
    // Checked before formatting, because an empty id would still give a well-formed address with
    // nothing between the slashes.
    if (playlist_id.empty())
        return util::fail("Invalid Jellyfin URL: empty playlist ID");
    auto url = http::build_url(
        fmt::format("{}/Playlists/{}/Items", session.server_url, http::encode_path_segment(playlist_id)),
        { { "UserId", session.user_id } });
    if (!url)
        return util::fail(fmt::format("Invalid Jellyfin URL: {}", url.error().message));
    return url;
}

rt::Task<util::Result<void>> add_track_to_playlist(
    model::Session session, std::string playlist_id, std::string track_id)
{
    // The playlist's current content isn't consulted, so a track that is already there is sent
    // like any other.
    auto request = item_change(session, playlist_id, http::Method::Post, "Ids", std::move(track_id));
    if (!request)
        co_return tl::unexpected(request.error());
    std::string action = "add track to playlist";
    co_return co_await mutate(session, std::move(*request), std::move(action));
}

rt::Task<util::Result<std::vector<std::string>>> remove_track_from_playlist(model::Session session,
    std::string playlist_id, std::string track_id, std::vector<std::string> known_entry_ids, bool use_known_entries)
{
    std::vector<std::string> entries;
    // Known ids save reading the pages. An empty list falls through to the reading even when the
    // flag is set, because it says nothing about what the playlist holds.
    if (use_known_entries && !known_entry_ids.empty()) {
        entries = std::move(known_entry_ids);
    } else {
        // All pages are read before the first deletion. Deleting in between would move later
        // entries to lower indexes, and the next start index would skip some.
        std::uint64_t start = 0;
        for (;;) {
            auto page = co_await library::fetch_playlist_page(session, playlist_id, start, ENTRY_PAGE_SIZE);
            if (!page)
                co_return tl::unexpected(page.error());
            // A track listed twice yields two entry ids, and both are deleted. An entry without an
            // id can't be addressed and is passed over. The ids are copied into strings because
            // the page is gone after this round.
            for (const auto& item : page->items)
                if (item.id == track_id && item.playlist_item_id)
                    entries.push_back(std::string(*item.playlist_item_id));
            std::uint64_t count = page->items.size();
            // Capped at the largest value, so the index can't wrap and start the reading over.
            start = count > std::numeric_limits<std::uint64_t>::max() - start
                ? std::numeric_limits<std::uint64_t>::max()
                : start + count;
            // With a total of 250 and full pages, start becomes 200, then 250, and the loop ends.
            // An empty page before the total also ends it, and the entries found so far are used;
            // the membership scan treats that case as a failure.
            if (count == 0 || start >= page->total_record_count)
                break;
        }
    }
    // Covers both a track that isn't in the playlist and one whose entries all lack an id.
    if (entries.empty())
        co_return util::fail("Playlist entry is not available for removal");
    // Each entry gets its own request, and the next waits for the last. If the second of three
    // fails, the third isn't tried and the caller receives only the error text, not the id already
    // deleted.
    for (const auto& entry : entries) {
        auto request = item_change(session, playlist_id, http::Method::Delete, "EntryIds", entry);
        if (!request)
            co_return tl::unexpected(request.error());
        std::string action = "remove track from playlist";
        auto done = co_await mutate(session, std::move(*request), std::move(action));
        if (!done)
            co_return tl::unexpected(done.error());
    }
    // item_change received copies, so the list is still whole here.
    co_return entries;
}

} // namespace jellyfin::playlist_mutations
