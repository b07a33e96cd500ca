/*
 * Builds authorized GET requests for library pages, playlists, artwork and track metadata, sends
 * them and turns the replies into model objects, bytes or an error text. Library pages and
 * metadata can be asked for at two address forms, so both requests are prepared first and the
 * routes helper is given a function that sends either. Playlists and artwork have one address and
 * are sent directly. A failure while building a request ends the fetch before anything is sent,
 * and each kind of fetch passes its own set of failure texts to the reading step.
 */
#include "jellyfin/library.h"

#include "jellyfin/routes.h"
#include "jellyfin/session.h"

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

namespace jellyfin::library {

// The body limit set here suits JSON replies; a caller that expects something else must replace it
// before sending, as the artwork fetch does. If the token headers cannot be added, no request is
// returned.
util::Result<http::Request> authorized_get(
    const model::Session& session, std::string url, http::QueryPairs query, std::chrono::milliseconds timeout)
{
    auto request = http::Request::get(std::move(url));
    request.query = std::move(query);
    request.timeout = timeout;
    request.max_body_bytes = JSON_REPLY_LIMIT;
    if (auto added = session::add_token_headers(request, session); !added)
        return tl::unexpected(added.error());
    return request;
}

// For user u1 and path "/Items", the legacy form is "/Users/u1/Items" with the query unchanged,
// and the other is "/Items" with userId=u1 put before the given pairs.
util::Result<http::Request> user_items_get(const model::Session& session, std::string_view path,
    const http::QueryPairs& query, std::chrono::milliseconds timeout, bool legacy)
{
    if (legacy)
        return authorized_get(
            session, session.server_url + "/Users/" + session.user_id + std::string(path), query, timeout);
    http::QueryPairs pairs;
    pairs.reserve(query.size() + 1);
    pairs.emplace_back("userId", session.user_id);
    pairs.insert(pairs.end(), query.begin(), query.end());
    return authorized_get(session, session.server_url + std::string(path), std::move(pairs), timeout);
}

// Both requests are built now, so a header failure shows up here and not halfway through a
// fallback. The returned function owns its two requests and does not refer to the session or
// query, so it can outlive them and be called more than once, for instance first with false and
// then with true.
util::Result<UserItemsSend> user_items_send(const model::Session& session, std::string_view path,
    const http::QueryPairs& query, std::chrono::milliseconds timeout, std::shared_ptr<rt::Clock> clock)
{
    auto documented = user_items_get(session, path, query, timeout, false);
    if (!documented)
        return tl::unexpected(documented.error());
    auto legacy = user_items_get(session, path, query, timeout, true);
    if (!legacy)
        return tl::unexpected(legacy.error());
    return UserItemsSend([documented = std::move(*documented), legacy = std::move(*legacy), clock](bool use_legacy) {
        // Without a clock the request goes out through plain http::send. With one, send_safe_get
        // receives a function that hands out a new copy of the chosen request at each call,
        // leaving the stored one intact.
        if (!clock)
            return http::send(use_legacy ? legacy : documented);
        std::function<http::Request()> build = [request = use_legacy ? legacy : documented] { return request; };
        return http::send_safe_get(std::move(build), clock);
    });
}

std::string json_too_large(const ReadTexts& texts)
{
    return fmt::format("{}: reply larger than {} MiB", texts.unreadable, JSON_REPLY_LIMIT >> 20);
}

// Parses the body again to tell broken JSON from valid JSON that the reader could not use; only in
// the second case is the reader's own text returned.
std::string undecodable_reason(std::string_view body, const std::string& reader_text)
{
    boost::json::stream_parser parser;
    boost::system::error_code ec;
    // write_some stops after one complete value, so "{}x" uses 2 of 3 bytes and is reported at
    // byte 2. A body of just "[" is consumed without an error, and only finish shows that it is
    // incomplete, at byte 1.
    const std::size_t used = parser.write_some(body.data(), body.size(), ec);
    if (!ec && used == body.size())
        parser.finish(ec);
    if (ec || used != body.size())
        return fmt::format("the server's reply is not valid JSON at byte {}", used);
    return reader_text;
}

// The order picks the text: a transport failure has no status to look at, and 401 is tested before
// the general status check so that it names the invalid session instead of a bare HTTP status. The
// body has not been read at this point.
util::Result<http::Response> check_read(http::Outcome<http::Response> sent, const ReadTexts& texts)
{
    if (!sent)
        return util::fail(fmt::format("{}: {}", texts.load, sent.error().summary()));
    if (sent->status() == 401)
        return util::fail(fmt::format("{}: {}", texts.load, SESSION_INVALID));
    if (!sent->is_success())
        return util::fail(fmt::format("{}: HTTP {}", texts.load, sent->status_text()));
    return std::move(*sent);
}

// Collects the body in memory and fails once it would pass the limit; exactly limit bytes are
// accepted. The arguments are taken by value because the coroutine may be suspended after the
// caller's own objects are gone.
rt::Task<util::Result<std::string>> read_capped(
    http::Outcome<http::Response> sent, ReadTexts texts, std::uint64_t limit)
{
    // Tested before check_read, which would report it as a general load failure instead of the
    // too_large text.
    if (!sent && sent.error().kind == http::FailureKind::TooLarge)
        co_return util::fail(std::string(texts.too_large));
    auto response = check_read(std::move(sent), texts);
    if (!response)
        co_return tl::unexpected(response.error());
    // A declared length over the limit is refused before any chunk is read. The header may be
    // absent, so the running count below is still needed.
    if (auto declared = response->content_length(); declared && *declared > limit)
        co_return util::fail(std::string(texts.too_large));
    std::string body;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) {
            if (chunk.error().kind == http::FailureKind::TooLarge)
                co_return util::fail(std::string(texts.too_large));
            co_return util::fail(fmt::format("{}: {}", texts.unreadable, chunk.error().summary()));
        }
        // An empty value marks the end of the body, as opposed to a failure, which is handled
        // above.
        if (!*chunk)
            co_return body;
        const std::string& piece = ***chunk;
        // Written as a subtraction so that it cannot overflow; body never exceeds limit, so the
        // difference does not wrap. With a limit of 10 and 7 bytes held, a piece of 3 is added and
        // one of 4 is refused.
        if (piece.size() > limit - body.size())
            co_return util::fail(std::string(texts.too_large));
        body += piece;
    }
}

namespace {

    constexpr ReadTexts LIBRARY_PAGE_TEXTS { "Could not load Jellyfin library page",
        "Unexpected Jellyfin library response" };
    constexpr ReadTexts PLAYLIST_PAGE_TEXTS { "Could not load playlist", "Unexpected playlist response" };
    // The only set here with its own text for an oversized reply, because the artwork fetch hands
    // it straight to read_capped.
    constexpr ReadTexts ARTWORK_TEXTS { "Could not load artwork", "Could not read artwork",
        "Artwork exceeds the cache item limit" };
    constexpr ReadTexts METADATA_TEXTS { "Could not load track metadata", "Unexpected track metadata response" };

    // One row describes one collection. With prefix set, id is only the start of the view id and
    // the rest becomes the value of extra_key; otherwise the whole id must match and extra_value
    // is used.
    struct View {
        std::string_view id;
        bool prefix;
        std::string_view item_types;
        std::string_view sort_by;
        std::string_view sort_order;
        std::string_view fields;
        std::string_view extra_key; // empty: none
        std::string_view extra_value; // for whole-id views
    };

    // Album and artist items need no field beyond the default ones (Album and Artists are always sent).
    constexpr std::string_view ITEM_FIELDS = "";

    // Searched from the top, and the first match wins, so a new prefix row must not also match an
    // id meant for a later row.
    constexpr View VIEWS[] = {
        { ALL_SONGS_ID, false, "Audio", "SortName", "Ascending", TRACK_FIELDS, {}, {} },
        { FAVORITES_ID, false, "Audio", "SortName", "Ascending", TRACK_FIELDS, "IsFavorite", "true" },
        { RECENTLY_ADDED_ID, false, "Audio", "DateCreated,SortName", "Descending", TRACK_FIELDS, {}, {} },
        { ALBUMS_ID, false, "MusicAlbum", "SortName", "Ascending", ITEM_FIELDS, {}, {} },
        { ARTISTS_ID, false, "MusicArtist", "SortName", "Ascending", ITEM_FIELDS, {}, {} },
        { ALBUM_TRACKS_PREFIX, true, "Audio", "SortName", "Ascending", TRACK_FIELDS, "ParentId", {} },
        { ARTIST_ALBUMS_PREFIX, true, "MusicAlbum", "SortName", "Ascending", ITEM_FIELDS, "AlbumArtistIds", {} },
    };

    std::chrono::milliseconds ms(std::chrono::seconds s)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(s);
    }

} // namespace

// Looks the view up in VIEWS and fails for an id that matches no row, so an unsupported collection
// never reaches the server.
util::Result<http::QueryPairs> library_page_query(
    std::string_view view_id, std::uint64_t start_index, std::uint64_t page_size)
{
    for (const auto& view : VIEWS) {
        bool match = view.prefix ? view_id.starts_with(view.id) : view_id == view.id;
        if (!match)
            continue;
        http::QueryPairs pairs {
            { "IncludeItemTypes", std::string(view.item_types) },
            { "Recursive", "true" },
            { "SortBy", std::string(view.sort_by) },
            { "SortOrder", std::string(view.sort_order) },
            { "StartIndex", std::to_string(start_index) },
            { "Limit", std::to_string(page_size) },
        };
        if (!view.fields.empty())
            pairs.emplace_back("Fields", std::string(view.fields));
        pairs.emplace_back("EnableUserData", "true");
        if (!view.extra_key.empty()) {
            // For a prefix row this is what follows the prefix: the album prefix followed by "abc"
            // gives ParentId=abc.
            auto value = view.prefix ? view_id.substr(view.id.size()) : view.extra_value;
            pairs.emplace_back(std::string(view.extra_key), std::string(value));
        }
        return pairs;
    }
    return util::fail("Unsupported Jellyfin library collection");
}

rt::Task<util::Result<model::TrackPage>> fetch_library_page(
    model::Session session, std::string view_id, std::uint64_t start_index, std::uint64_t page_size)
{
    auto query = library_page_query(view_id, start_index, page_size);
    if (!query)
        co_return tl::unexpected(query.error());
    // The null clock selects the plain http::send branch of user_items_send.
    auto send = user_items_send(session, "/Items", *query, ms(PAGE_TIMEOUT), nullptr);
    if (!send)
        co_return tl::unexpected(send.error());
    auto sent = co_await routes::send_preferring_documented(session, "GET /Items", *send);
    co_return co_await read_json<model::TrackPage>(std::move(sent), LIBRARY_PAGE_TEXTS);
}

// The user id is always a query pair here, so there is one address and no choice of form to make.
rt::Task<util::Result<model::TrackPage>> fetch_playlist_page(
    model::Session session, std::string playlist_id, std::uint64_t start_index, std::uint64_t page_size)
{
    http::QueryPairs query {
        { "UserId", session.user_id },
        { "StartIndex", std::to_string(start_index) },
        { "Limit", std::to_string(page_size) },
        { "Fields", std::string(TRACK_FIELDS) },
        { "EnableUserData", "true" },
    };
    auto request = authorized_get(
        session, session.server_url + "/Playlists/" + playlist_id + "/Items", std::move(query), ms(PAGE_TIMEOUT));
    if (!request)
        co_return tl::unexpected(request.error());
    auto sent = co_await http::send(std::move(*request));
    co_return co_await read_json<model::TrackPage>(std::move(sent), PLAYLIST_PAGE_TEXTS);
}

rt::Task<util::Result<std::vector<std::uint8_t>>> fetch_primary_artwork_at(model::Session session, std::string item_id,
    std::uint32_t max_width, std::uint8_t quality, std::shared_ptr<rt::Clock> clock)
{
    // std::to_string widens the 8-bit quality to int, so 90 is sent as the digits "90" and not as
    // a character.
    http::QueryPairs query { { "maxWidth", std::to_string(max_width) }, { "quality", std::to_string(quality) } };
    auto request = authorized_get(
        session, session.server_url + "/Items/" + item_id + "/Images/Primary", std::move(query), ms(ARTWORK_TIMEOUT));
    if (!request)
        co_return tl::unexpected(request.error());
    // Replaces the JSON limit from authorized_get. It has to happen before the request is moved
    // into the builder, since each copy sent is made from that one. read_capped then applies the
    // same limit while collecting the body.
    request->max_body_bytes = ARTWORK_LIMIT;
    std::function<http::Request()> build = [prepared = std::move(*request)] { return prepared; };
    auto sent = co_await http::send_safe_get(build, clock);
    auto body = co_await read_capped(std::move(sent), ARTWORK_TEXTS, ARTWORK_LIMIT);
    if (!body)
        co_return tl::unexpected(body.error());
    co_return std::vector<std::uint8_t>(body->begin(), body->end());
}

rt::Task<util::Result<model::RemoteTrack>> fetch_track_metadata(
    model::Session session, std::string item_id, std::shared_ptr<rt::Clock> clock)
{
    http::QueryPairs query { { "Fields", std::string(TRACK_FIELDS) }, { "EnableUserData", "true" } };
    auto send = user_items_send(session, "/Items/" + item_id, query, ms(METADATA_TIMEOUT), clock);
    if (!send)
        co_return tl::unexpected(send.error());
    // The route name keeps the {itemId} placeholder while the address holds the real id, so the
    // name is the same for every track.
    auto sent = co_await routes::send_preferring_documented(session, "GET /Items/{itemId}", *send);
    co_return co_await read_json<model::RemoteTrack>(std::move(sent), METADATA_TEXTS);
}

} // namespace jellyfin::library
