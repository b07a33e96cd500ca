#pragma once

// Library views, playlist pages, artwork and track metadata from the Jellyfin server, and the headers
// every request after login carries. Request functions are tasks of the runtime: they take a copy of
// the session and plain values, and return the decoded reply or a text ready to show. They keep no
// state, log nothing and touch no application state.

#include "jellyfin/http.h"
#include "jellyfin/images.h"
#include "jellyfin/library_ids.h"
#include "jellyfin/model.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace jellyfin::library {

// The fields of a track beyond the default ones; Album and Artists are always sent (neither is an
// ItemFields value: a server drops them and logs a line per request).
inline constexpr std::string_view TRACK_FIELDS = "MediaSources,MediaStreams,DateCreated";

inline constexpr std::chrono::seconds PAGE_TIMEOUT { 20 };
inline constexpr std::chrono::seconds ARTWORK_TIMEOUT { 15 };
inline constexpr std::chrono::seconds METADATA_TIMEOUT { 20 };

// The most a JSON reply (a page, the profile, the metadata) may hold; a longer one is refused.
inline constexpr std::uint64_t JSON_REPLY_LIMIT = 64u << 20;

// A GET of `url` with the query pairs, the token headers and the total time-out, its body capped at
// JSON_REPLY_LIMIT (a caller that reads bytes sets its own cap).
[[nodiscard]] util::Result<http::Request> authorized_get(
    const model::Session& session, std::string url, http::QueryPairs query, std::chrono::milliseconds timeout);

// A GET of the user's items: the documented form {server}{path}?userId={user}&{query}, or the legacy
// form {server}/Users/{user}{path}?{query} (authorized_get for both).
[[nodiscard]] util::Result<http::Request> user_items_get(const model::Session& session, std::string_view path,
    const http::QueryPairs& query, std::chrono::milliseconds timeout, bool legacy);

// What routes::send_preferring_documented sends for a GET of the user's items: the documented or the
// legacy form of user_items_get, through http::send_safe_get with `clock`, or through http::send when
// `clock` is null. The request's error when either form cannot be built.
using UserItemsSend = std::function<rt::Task<http::Outcome<http::Response>>(bool legacy)>;
[[nodiscard]] util::Result<UserItemsSend> user_items_send(const model::Session& session, std::string_view path,
    const http::QueryPairs& query, std::chrono::milliseconds timeout, std::shared_ptr<rt::Clock> clock);

// The fixed phrases of one read's failure texts: "{load}: {description}", "{load}: HTTP {status}",
// "{unreadable}: {description}"; for bodies read as bytes "{unreadable}: {description}" and `too_large`.
struct ReadTexts {
    std::string_view load; // "Could not load playlist"
    std::string_view unreadable; // "Unexpected playlist response"
    std::string_view too_large = {};
};

// The response when the request was sent and answered 200–299; else the read's transport or status text,
// the reason first and short: "{load}: connection refused (host:port)", "{load}: HTTP 503 Service
// Unavailable", and for 401 "{load}: " + SESSION_INVALID.
[[nodiscard]] util::Result<http::Response> check_read(http::Outcome<http::Response> sent, const ReadTexts& texts);

// A 401 to a request that carried the saved session's token.
inline constexpr std::string_view SESSION_INVALID
    = "HTTP 401 Unauthorized: the saved session is no longer valid — log out and sign in again";

// "{unreadable}: reply larger than 64 MiB".
std::string json_too_large(const ReadTexts& texts);

// Why a received body did not decode: "the server's reply is not valid JSON at byte {}" when it is not
// JSON at all, else the record reader's own text ("missing field `Id` at line 1 column 57").
std::string undecodable_reason(std::string_view body, const std::string& reader_text);

// The whole body of a checked response decoded as `T` (jellyfin::model); a body that cannot be received
// or decoded gives the read's unreadable-reply text with the reason.
template <class T> rt::Task<util::Result<T>> read_json(http::Outcome<http::Response> sent, ReadTexts texts)
{
    if (!sent && sent.error().kind == http::FailureKind::TooLarge)
        co_return util::fail(json_too_large(texts));
    auto response = check_read(std::move(sent), texts);
    if (!response)
        co_return tl::unexpected(response.error());
    if (auto declared = response->content_length(); declared && *declared > JSON_REPLY_LIMIT)
        co_return util::fail(json_too_large(texts));
    auto body = co_await response->text();
    if (!body && body.error().kind == http::FailureKind::TooLarge)
        co_return util::fail(json_too_large(texts));
    if (!body)
        co_return util::fail(std::string(texts.unreadable) + ": " + body.error().summary());
    auto value = model::parse<T>(std::string_view(*body));
    if (!value)
        co_return util::fail(std::string(texts.unreadable) + ": " + undecodable_reason(*body, value.error().message));
    co_return std::move(*value);
}

// The whole body of a checked response, refused with `too_large` when it announces or delivers more than
// `limit` bytes (the request should carry the same max_body_bytes, so that the transfer stops there).
rt::Task<util::Result<std::string>> read_capped(
    http::Outcome<http::Response> sent, ReadTexts texts, std::uint64_t limit);

// The query pairs of one page of a library view, in the order the server is sent them, or
// "Unsupported Jellyfin library collection". Makes no request.
[[nodiscard]] util::Result<http::QueryPairs> library_page_query(
    std::string_view view_id, std::uint64_t start_index, std::uint64_t page_size);

// One page of a library view: GET {server}/Items?userId={user}&… (GET {server}/Users/{user}/Items on a
// server older than 10.9, see jellyfin::routes), one attempt, 20 s. Failures: the refused
// view's text (nothing sent), "Could not load Jellyfin library page: {}", "…: HTTP {}", "Unexpected
// Jellyfin library response: {}".
rt::Task<util::Result<model::TrackPage>> fetch_library_page(
    model::Session session, std::string view_id, std::uint64_t start_index, std::uint64_t page_size);

// One page of a playlist's entries (each with its PlaylistItemId): GET {server}/Playlists/{id}/Items, one
// attempt, 20 s. Failures: "Could not load playlist: {}", "Could not load playlist: HTTP {}", "Unexpected
// playlist response: {}".
rt::Task<util::Result<model::TrackPage>> fetch_playlist_page(
    model::Session session, std::string playlist_id, std::uint64_t start_index, std::uint64_t page_size);

// The item's primary image at most `max_width` wide: GET {server}/Items/{id}/Images/Primary, up to three
// attempts, 15 s, at most 16 MiB read. Failures: "Could not load artwork: {}", "…: HTTP {}", "Artwork
// exceeds the cache item limit" (announced or received), "Could not read artwork: {}".
rt::Task<util::Result<std::vector<std::uint8_t>>> fetch_primary_artwork_at(model::Session session, std::string item_id,
    std::uint32_t max_width, std::uint8_t quality, std::shared_ptr<rt::Clock> clock = rt::system_clock());

// The item re-read from the server: GET {server}/Items/{id}?userId={user} (or the legacy
// {server}/Users/{user}/Items/{id}), up to three attempts, 20 s.
// Failures: "Could not load track metadata: {}", "…: HTTP {}", "Unexpected track metadata response: {}".
rt::Task<util::Result<model::RemoteTrack>> fetch_track_metadata(
    model::Session session, std::string item_id, std::shared_ptr<rt::Clock> clock = rt::system_clock());

} // namespace jellyfin::library
