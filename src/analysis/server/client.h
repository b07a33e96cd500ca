#pragma once

// The track-analysis resolver: a validated analysis (beats, boundaries) of one item from the server's
// "TrackAnalysis/v1" service, for the signed-in account. It checks the service's capabilities once per
// session, asks for the item conditionally when the file cache holds a copy, asks the server to analyse
// a stale or missing item and polls until it is ready, all within 60 seconds. It shows and logs nothing.
//
// Threads: resolutions are tasks of the runtime and may run at once; copies of a resolver share its
// capability map (a mutex held for one lookup or one insertion, never across a wait). The file cache is
// used on the runtime's blocking pool.

#include "analysis/server/model.h"
#include "jellyfin/http.h"
#include "jellyfin/model.h"
#include "local/file_cache.h"
#include "rt/clock.h"
#include "rt/runtime.h"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace analysis::server::client {

using jellyfin::model::Session;
using model::TrackAnalysis;

inline constexpr std::chrono::seconds EXCHANGE_TIMEOUT { 15 };
inline constexpr std::chrono::seconds RESOLUTION_BUDGET { 60 };
inline constexpr std::chrono::seconds NEGATIVE_CAPABILITY_TTL { 60 };
inline constexpr std::uint64_t MAX_BODY_BYTES = 8'388'608;
// Seconds before the next poll of a queued or running item, by poll number (the last one repeats).
inline constexpr std::uint64_t POLL_SCHEDULE[] = { 2, 4, 8, 10, 10, 10, 10 };

using model::TrackAnalysisResolution;

// The answer of one exchange.
struct AnalysisResponse {
    std::string body; // at most MAX_BODY_BYTES; empty for 304 and 429
    std::optional<std::string> etag;
    std::optional<std::uint64_t> retry_after_seconds;
    std::uint16_t status = 0;
};

// An answer, or a bare error status: 400 (no request could be built), 401, 403, 408 (the deadline),
// 413 (a body over the limit), 502 (a transport failure).
using Exchange = tl::expected<AnalysisResponse, std::uint16_t>;

struct CachedCapability {
    std::chrono::steady_clock::time_point fetched_at;
    bool available = false;
};

// A prepared request, or why it could not be built (no endpoint, a header value that is not allowed).
using PreparedRequest = tl::expected<jellyfin::http::Request, std::uint16_t>;

class ServerTrackAnalysisResolver {
public:
    // An empty capability map. The clock times the budget, the polls and the 429 back-offs.
    explicit ServerTrackAnalysisResolver(std::shared_ptr<rt::Clock> clock = rt::system_clock());

    rt::Task<TrackAnalysisResolution> resolve(
        Session session, std::string item_id, std::optional<local::file_cache::FileCache> cache);

    // One exchange, resending after 429 (Retry-After, else 250 ms × 2^min(attempt, 3)) until the
    // deadline; every wait is bounded by the deadline (408).
    rt::Task<Exchange> send_retry_after(PreparedRequest request, std::chrono::steady_clock::time_point deadline);
    // GET {endpoint}/{segments…} with the token headers, Accept and If-None-Match when a tag is given.
    rt::Task<Exchange> get(Session session, std::vector<std::string> segments,
        std::chrono::steady_clock::time_point deadline, std::optional<std::string> etag);
    rt::Task<Exchange> item(Session session, std::string canonical_id, std::chrono::steady_clock::time_point deadline,
        std::optional<std::string> etag);
    // POST {endpoint}/Items/{id}/Analyze with {"force":false}.
    rt::Task<Exchange> enqueue(Session session, std::string canonical_id, std::chrono::steady_clock::time_point deadline);

    // The remembered capability answer for a session key.
    std::optional<CachedCapability> capability(const std::string& session_key) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::map<std::string, CachedCapability> capabilities;
    };

    rt::Task<bool> usable_service(Session session, std::chrono::steady_clock::time_point deadline, bool& denied);

    std::shared_ptr<rt::Clock> m_clock;
    std::shared_ptr<Shared> m_shared;
};

// The id in its hyphenated lower-case form, from 32 hex digits, 8-4-4-4-12, that form in braces, or
// "urn:uuid:" and that form (hex digits in either case); none otherwise.
std::optional<std::string> canonical_item_id(std::string_view text);

// SHA-256 of "{server_url}|{user_id}|{access_token}", 64 lower-case hex digits.
std::string session_key(const Session& session);
// "{server_url without trailing '/', ASCII lower case}|{user_id}|{canonical id, lower case}".
std::string cache_key(const Session& session, std::string_view canonical_id);
// The server address with "TrackAnalysis", "v1" and the segments appended as path segments; none when the
// address is not http or https with a host.
std::optional<std::string> endpoint(std::string_view server_url, const std::vector<std::string>& segments);

// The ETag value when it is printable ASCII (space and tab allowed); the Retry-After value when it is
// whole seconds, optionally after one '+', that fit 64 bits.
std::optional<std::string> entity_tag(std::optional<std::string_view> header);
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);

// The file cache's record of an item (CacheKind::TrackAnalysis), read, stored and removed on the blocking
// pool; every failure means "nothing" and is otherwise ignored.
rt::Task<std::optional<model::CachedEnvelope>> load_cached(
    std::optional<local::file_cache::FileCache> cache, std::string key);
rt::Task<void> store_cached(
    std::optional<local::file_cache::FileCache> cache, std::string key, model::CachedEnvelope record);
rt::Task<void> remove_cached(std::optional<local::file_cache::FileCache> cache, std::string key);

} // namespace analysis::server::client
