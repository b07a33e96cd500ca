/*
 * Finds the analysis of one track on a server, with a file cache in front. resolve drives it: it
 * normalises the id, loads a cached record, checks that the service is usable, asks for the item
 * with the cached tag and, for stale or missing results, queues the work and polls. Its requests
 * go through send_retry_after, which repeats attempt on a 429 under one common deadline. Failures
 * travel as status numbers in the error side of Exchange; 401 and 403 there count as denial.
 * Capability answers are shared under a mutex, and cache jobs run as blocking work whose ordinary
 * failures are swallowed.
 */
#include "analysis/server/client.h"

#include "jellyfin/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>

namespace analysis::server::client {

namespace http = jellyfin::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- ids, keys, addresses ---------------------------------------------------------------------

namespace {

    bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // Works on ASCII letters alone and ignores the locale; other bytes pass unchanged, including
    // negative char values, which std::tolower must not be given.
    char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

    std::string lower_ascii(std::string_view text)
    {
        std::string out(text);
        for (auto& c : out)
            c = lower_ascii(c);
        return out;
    }

    // 8-4-4-4-12 hex digits with hyphens.
    std::optional<std::string> hyphenated(std::string_view text)
    {
        if (text.size() != 36)
            return std::nullopt;
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? text[i] != '-' : !is_hex(text[i]))
                return std::nullopt;
        }
        return lower_ascii(text);
    }

    TrackAnalysisResolution ready(TrackAnalysis analysis)
    {
        return { TrackAnalysisResolution::Ready { std::move(analysis) } };
    }
    const TrackAnalysisResolution UNAVAILABLE { TrackAnalysisResolution::Unavailable {} };
    const TrackAnalysisResolution DENIED { TrackAnalysisResolution::Denied {} };

    // Looks only at the error side. That is enough because send_retry_after turns a 401 or 403
    // response into an error before callers see it.
    bool is_denial(const Exchange& exchange) { return !exchange && (exchange.error() == 401 || exchange.error() == 403); }
    // 204 is left out because it carries no body, and callers go on to parse one.
    bool is_success(const AnalysisResponse& r) { return r.status >= 200 && r.status <= 299 && r.status != 204; }

    constexpr std::array<std::string_view, 5> ALGORITHMS { "qm-v1", "qm-v2", "autocorr-v1", "mir-v1", "mir-v2" };

    // The smaller of the time left and a wait of whole seconds (compared before converting, so that a huge
    // value cannot overflow).
    Clock::duration bounded_wait(Clock::duration left, std::uint64_t seconds)
    {
        // The cast drops the fraction, so 1 is added to get past it. With 2.5 s left this is 3: a
        // wait of 3 s or more returns the 2.5 s left, and a wait of 2 s stays 2 s.
        auto left_seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
        if (seconds >= std::uint64_t(left_seconds))
            return left;
        return std::min<Clock::duration>(left, std::chrono::seconds(seconds));
    }

} // namespace

// Accepts 32 bare hex digits, the hyphenated form, that form in braces, and that form after
// "urn:uuid:". Each comes out lower case with hyphens, so one id written in different ways leads
// to the same cache key and request path. Anything else gives nullopt.
std::optional<std::string> canonical_item_id(std::string_view text)
{
    if (text.size() == 32) {
        if (!std::all_of(text.begin(), text.end(), is_hex))
            return std::nullopt;
        std::string out = lower_ascii(text);
        // The positions are those of the finished string and must be filled from left to right,
        // since each insert shifts the digits after it by one.
        for (std::size_t at : { 8u, 13u, 18u, 23u })
            out.insert(at, 1, '-');
        return out;
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return hyphenated(text.substr(1, 36));
    if (text.size() == 45 && lower_ascii(text.substr(0, 9)) == "urn:uuid:")
        return hyphenated(text.substr(9));
    return hyphenated(text);
}

// SHA-256 over server, user and token, as 64 hex digits. A new token therefore means a new key and
// a fresh capability check, and the map's keys do not show the token. The URL is used as written,
// so a trailing slash makes a different key, unlike in cache_key.
std::string session_key(const Session& session)
{
    std::string text = session.server_url + "|" + session.user_id + "|" + session.access_token;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

std::string cache_key(const Session& session, std::string_view canonical_id)
{
    std::string_view url = session.server_url;
    while (url.ends_with('/'))
        url.remove_suffix(1);
    return lower_ascii(url) + "|" + session.user_id + "|" + lower_ascii(canonical_id);
}

std::optional<std::string> endpoint(std::string_view server_url, const std::vector<std::string>& segments)
{
    auto parsed = boost::urls::parse_uri(server_url);
    if (!parsed)
        return std::nullopt;
    boost::urls::url url(*parsed);
    auto scheme = url.scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        return std::nullopt;
    if (!url.has_authority() || url.encoded_host().empty())
        return std::nullopt;
    auto path = url.segments();
    // A trailing slash shows up as an empty last segment; if it stayed, the result would hold
    // "base//TrackAnalysis".
    if (!path.empty() && path.back().empty())
        path.pop_back();
    path.push_back("TrackAnalysis");
    path.push_back("v1");
    for (const auto& segment : segments)
        path.push_back(segment);
    return std::string(url.buffer());
}

// Keeps a tag only if it is made of tabs and printable ASCII, because it is later sent back in
// If-None-Match. A dropped tag just makes the next request unconditional.
std::optional<std::string> entity_tag(std::optional<std::string_view> header)
{
    if (!header)
        return std::nullopt;
    for (char ch : *header) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126))
            return std::nullopt;
    }
    return std::string(*header);
}

// Reads the form in whole seconds, with one optional plus sign: "+5" gives 5. A date, an empty
// value or a number too large for 64 bits gives nullopt, and the caller falls back to its own
// waiting time.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header)
{
    if (!header)
        return std::nullopt;
    std::string_view value = *header;
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return seconds;
}

// ---- file cache -------------------------------------------------------------------------------

rt::Task<std::optional<model::CachedEnvelope>> load_cached(
    std::optional<local::file_cache::FileCache> cache, std::string key)
{
    // No cache, a failed read and an unreadable record all look like a miss to resolve, which then
    // fetches without a tag.
    if (!cache)
        co_return std::nullopt;
    std::optional<local::file_cache::Bytes> bytes;
    try {
        // The job gets copies: an aborted resolution leaves it running.
        auto job = [cache = *cache, key] { return cache.get(local::file_cache::CacheKind::TrackAnalysis, key); };
        auto got = co_await rt::spawn_blocking(std::move(job));
        if (got && *got)
            bytes = std::move(**got);
    } catch (const boost::system::system_error&) {
        throw; // aborted: let the cancellation unwind the task
    } catch (const std::exception&) {
    }
    if (!bytes)
        co_return std::nullopt;
    auto record = model::parse_cached_envelope(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // A record that does not parse is not removed here.
    if (!record)
        co_return std::nullopt;
    co_return std::move(*record);
}

rt::Task<void> store_cached(
    std::optional<local::file_cache::FileCache> cache, std::string key, model::CachedEnvelope record)
{
    // Storing is best effort: resolve already holds the validated analysis, so a failure to
    // serialise or write must not cost it the result.
    if (!cache)
        co_return;
    try {
        auto json = model::write_cached_envelope(record);
        auto job = [cache = *cache, key, json] {
            // The lease is dropped at once: nothing pins the record.
            (void)cache.put(local::file_cache::CacheKind::TrackAnalysis, key, std::string_view(json));
        };
        co_await rt::spawn_blocking(std::move(job));
    } catch (const boost::system::system_error&) {
        // This handler has to stand before the one for std::exception, its base class; otherwise
        // an abort would be swallowed and the cancelled task would run on.
        throw;
    } catch (const std::exception&) {
    }
}

rt::Task<void> remove_cached(std::optional<local::file_cache::FileCache> cache, std::string key)
{
    // resolve also calls this when no record was loaded, so there may be nothing to remove.
    if (!cache)
        co_return;
    try {
        auto job = [cache = *cache, key] { (void)cache.remove(local::file_cache::CacheKind::TrackAnalysis, key); };
        co_await rt::spawn_blocking(std::move(job));
    } catch (const boost::system::system_error&) {
        throw;
    } catch (const std::exception&) {
    }
}

// ---- exchanges --------------------------------------------------------------------------------

namespace {

    // One attempt: the head, then the body (none for 304 and 429).
    rt::Task<Exchange> attempt(http::Request request)
    {
        // Takes its own request, which is consumed here; send_retry_after keeps the original for
        // the next try.
        auto sent = co_await http::send(std::move(request));
        // Local failures are given as HTTP-like numbers so that callers handle one kind of error:
        // 400 for a request that could not be built, 502 for other send failures.
        if (!sent)
            co_return tl::unexpected(std::uint16_t(sent.error().kind == http::FailureKind::Builder ? 400 : 502));
        AnalysisResponse response;
        response.status = std::uint16_t(sent->status());
        response.etag = entity_tag(sent->header("ETag"));
        response.retry_after_seconds = retry_after_seconds(sent->header("Retry-After"));
        if (response.status == 304 || response.status == 429)
            co_return response;
        // Refuses a body declared too large before reading any of it. The header may be absent or
        // wrong, so the loop below checks the real size as well.
        if (auto declared = sent->content_length(); declared && *declared > MAX_BODY_BYTES)
            co_return tl::unexpected(std::uint16_t(413));
        for (;;) {
            auto chunk = co_await sent->next_chunk();
            if (!chunk)
                co_return tl::unexpected(std::uint16_t(chunk.error().kind == http::FailureKind::TooLarge ? 413 : 502));
            // An empty chunk value marks the end of the body, not an error.
            if (!*chunk)
                break;
            const std::string& piece = ***chunk;
            // body never exceeds the limit, so the subtraction cannot wrap. The check comes before
            // the append to keep that true.
            if (piece.size() > MAX_BODY_BYTES - response.body.size())
                co_return tl::unexpected(std::uint16_t(413));
            response.body += piece;
        }
        co_return response;
    }

    PreparedRequest prepare(const Session& session, http::Method method, const std::vector<std::string>& segments)
    {
        // Nothing is sent from here. A bad address or refused token headers become a 400 inside
        // PreparedRequest, which send_retry_after hands back untouched.
        auto url = endpoint(session.server_url, segments);
        if (!url)
            return tl::unexpected(std::uint16_t(400));
        http::Request request;
        request.method = method;
        request.url = std::move(*url);
        // Applies to a single attempt; the deadline in send_retry_after spans all the repeats and
        // the waits between them.
        request.timeout = EXCHANGE_TIMEOUT;
        request.max_body_bytes = MAX_BODY_BYTES;
        if (!jellyfin::session::add_token_headers(request, session))
            return tl::unexpected(std::uint16_t(400));
        request.header("Accept", "application/json");
        return request;
    }

} // namespace

// A null clock selects the system clock. The clock sets deadlines, waits between tries and the age
// of capability answers.
ServerTrackAnalysisResolver::ServerTrackAnalysisResolver(std::shared_ptr<rt::Clock> clock)
    : m_clock(clock ? std::move(clock) : rt::system_clock())
    , m_shared(std::make_shared<Shared>())
{
}

std::optional<CachedCapability> ServerTrackAnalysisResolver::capability(const std::string& key) const
{
    // Returns a copy, so the lock is released before the caller awaits anything.
    std::lock_guard lock(m_shared->mutex);
    auto it = m_shared->capabilities.find(key);
    if (it == m_shared->capabilities.end())
        return std::nullopt;
    return it->second;
}

rt::Task<Exchange> ServerTrackAnalysisResolver::send_retry_after(PreparedRequest request, Clock::time_point deadline)
{
    using namespace boost::asio::experimental::awaitable_operators;
    if (!request)
        co_return tl::unexpected(request.error());
    std::uint32_t attempts = 0;
    for (;;) {
        // Measured anew on each pass, since earlier attempts and waits have used up part of the
        // time.
        auto left = deadline - m_clock->now();
        if (left <= Clock::duration::zero())
            co_return tl::unexpected(std::uint16_t(408));
        // The deadline is watched by a timer of the runtime for the time the clock says is left.
        auto exchange = attempt(*request);
        auto timer = rt::sleep_for(left);
        // The first to finish wins and the other is cancelled. Index 0 is the exchange and index 1
        // the timer, so 1 means the deadline passed in mid-request.
        auto raced = co_await (std::move(exchange) || std::move(timer));
        if (raced.index() == 1)
            co_return tl::unexpected(std::uint16_t(408));
        auto result = std::move(std::get<0>(raced));
        if (!result)
            co_return result;
        if (result->status == 429) {
            left = deadline - m_clock->now();
            if (left <= Clock::duration::zero())
                co_return tl::unexpected(std::uint16_t(408));
            // The server's Retry-After wins over the backoff, whose step stops growing at 3. Both
            // are cut to the time left: with 10 s left and a Retry-After of 30, it waits 10 s and
            // the next pass ends with 408.
            Clock::duration wait = result->retry_after_seconds
                ? bounded_wait(left, *result->retry_after_seconds)
                : std::min<Clock::duration>(left, http::safe_get_backoff(int(std::min<std::uint32_t>(attempts, 3))));
            co_await m_clock->sleep(wait);
            attempts = std::min<std::uint32_t>(attempts + 1, 255);
            continue;
        }
        // Moved to the error side, where is_denial looks. Other statuses, 404 and 500 among them,
        // stay ordinary responses for the caller to judge.
        if (result->status == 401 || result->status == 403)
            co_return tl::unexpected(result->status);
        co_return result;
    }
}

// The arguments are taken by value because the coroutine outlives the call expression and must own
// them across its suspensions.
rt::Task<Exchange> ServerTrackAnalysisResolver::get(
    Session session, std::vector<std::string> segments, Clock::time_point deadline, std::optional<std::string> etag)
{
    auto request = prepare(session, http::Method::Get, segments);
    if (request && etag) {
        // A tag that cannot be a header value turns the whole request into a 400, so it is never
        // sent.
        if (!http::is_valid_header_value(*etag))
            request = tl::unexpected(std::uint16_t(400));
        else
            request->header("If-None-Match", *etag);
    }
    co_return co_await send_retry_after(std::move(request), deadline);
}

rt::Task<Exchange> ServerTrackAnalysisResolver::item(
    Session session, std::string canonical_id, Clock::time_point deadline, std::optional<std::string> etag)
{
    std::vector<std::string> segments { "Items", std::move(canonical_id) };
    co_return co_await get(std::move(session), std::move(segments), deadline, std::move(etag));
}

// Shares the retry path of the GET requests, so a 429 makes the POST go out again.
rt::Task<Exchange> ServerTrackAnalysisResolver::enqueue(
    Session session, std::string canonical_id, Clock::time_point deadline)
{
    auto request = prepare(session, http::Method::Post, { "Items", canonical_id, "Analyze" });
    if (request)
        request->json_body(model::write_analyze_request());
    co_return co_await send_retry_after(std::move(request), deadline);
}

// True only for a 200 whose body parses, with both versions equal to 1, analysis available and an
// algorithm from ALGORITHMS. denied is written through a reference after a suspension, so the
// caller's variable must live until the await ends.
rt::Task<bool> ServerTrackAnalysisResolver::usable_service(Session session, Clock::time_point deadline, bool& denied)
{
    std::vector<std::string> segments { "Capabilities" };
    std::optional<std::string> no_tag;
    auto answer = co_await get(std::move(session), std::move(segments), deadline, std::move(no_tag));
    denied = is_denial(answer);
    if (!answer || answer->status != 200)
        co_return false;
    auto caps = model::parse_capabilities(answer->body);
    co_return caps && caps->api_version == 1 && caps->schema_version == 1 && caps->analysis_available
        && std::find(ALGORITHMS.begin(), ALGORITHMS.end(), caps->algorithm_version) != ALGORITHMS.end();
}

rt::Task<TrackAnalysisResolution> ServerTrackAnalysisResolver::resolve(
    Session session, std::string item_id, std::optional<local::file_cache::FileCache> cache)
{
    auto canonical = canonical_item_id(item_id);
    if (!canonical)
        co_return UNAVAILABLE;
    const std::string id = *canonical;
    const std::string key = cache_key(session, id);
    auto cached = co_await load_cached(cache, key);
    // Starts after the cache read, so a slow disk does not use up the budget. The capability
    // check, item requests, queueing and polling all draw on this one deadline.
    const auto deadline = m_clock->now() + RESOLUTION_BUDGET;

    // Capabilities, remembered per session key: a positive answer for the run, a negative one a minute.
    const std::string skey = session_key(session);
    auto known = capability(skey);
    if (!known || !known->available) {
        // A recent negative answer ends the call without a request. The cached record is left in
        // place.
        if (known && m_clock->now() - known->fetched_at < NEGATIVE_CAPABILITY_TTL)
            co_return UNAVAILABLE;
        bool denied = false;
        bool usable = co_await usable_service(session, deadline, denied);
        {
            // The block ends the lock before the next co_await; a suspended coroutine must not
            // hold the mutex. A timeout or network error is recorded as not usable too, and its
            // age counts from the answer, not from the question.
            std::lock_guard lock(m_shared->mutex);
            m_shared->capabilities[skey] = CachedCapability { m_clock->now(), usable };
        }
        if (denied) {
            co_await remove_cached(cache, key);
            co_return DENIED;
        }
        if (!usable)
            co_return UNAVAILABLE;
    }

    // The item rules of a request whose answer is an error or a 404; nullopt to go on with the response.
    auto item_rule = [&](const Exchange& answer) -> std::optional<TrackAnalysisResolution> {
        if (is_denial(answer))
            return DENIED;
        if (!answer)
            return UNAVAILABLE;
        if (answer->status == 404)
            return UNAVAILABLE;
        return std::nullopt;
    };
    // item_rule yields only denied or unavailable, so for its results this is true just for
    // denied.
    auto removes = [](const TrackAnalysisResolution& outcome) { return outcome.name() != "unavailable"; };

    const std::optional<std::string> no_tag;
    // Without a record or a tag the request is unconditional and should bring a full body.
    std::optional<std::string> etag = cached ? cached->etag : std::nullopt;
    auto answer = co_await item(session, id, deadline, etag);
    if (auto ruled = item_rule(answer)) {
        // A denial or a 404 says the record no longer holds, so it goes. Other failures, such as
        // 408 or 502, say nothing about it and leave it for the next call.
        if (removes(*ruled) || (answer && answer->status == 404))
            co_await remove_cached(cache, key);
        co_return *ruled;
    }
    // Not modified: the cached envelope is the answer, provided it still validates for this id. If
    // it does not, it is dropped and the item is asked for again without a tag, so that a whole
    // body can come back.
    if (answer->status == 304) {
        if (cached) {
            if (auto analysis = model::validate(cached->envelope, id))
                co_return ready(std::move(*analysis));
            co_await remove_cached(cache, key);
            answer = co_await item(session, id, deadline, no_tag);
            if (auto ruled = item_rule(answer)) {
                if (removes(*ruled) || (answer && answer->status == 404))
                    co_await remove_cached(cache, key);
                co_return *ruled;
            }
        } else {
            answer = co_await item(session, id, deadline, no_tag);
            if (!answer)
                co_return UNAVAILABLE;
        }
    }

    // answer holds a response here, as the error cases have returned above. A second 304 is not a
    // success and ends just below.
    AnalysisResponse current = std::move(*answer);
    if (!is_success(current))
        co_return UNAVAILABLE;
    auto envelope = model::parse_envelope(current.body);
    if (!envelope)
        co_return UNAVAILABLE;

    // The old result is dropped before the work is queued. The reply to the queueing is itself an
    // envelope and becomes the starting point of the polling loop.
    if (envelope->status == "stale" || envelope->status == "missing") {
        co_await remove_cached(cache, key);
        auto queued = co_await enqueue(session, id, deadline);
        if (is_denial(queued)) {
            co_await remove_cached(cache, key);
            co_return DENIED;
        }
        if (!queued || !is_success(*queued))
            co_return UNAVAILABLE;
        envelope = model::parse_envelope(queued->body);
        if (!envelope)
            co_return UNAVAILABLE;
        // envelope and current must change together: the loop takes the status from one and the
        // retry time and tag from the other.
        current = std::move(*queued);
    }

    for (std::size_t polls = 0;;) {
        // Refers into envelope, which a poll replaces, so it is bound again on each pass and not
        // read after the replacement.
        const auto& status = envelope->status;
        if (status == "queued" || status == "running") {
            auto left = deadline - m_clock->now();
            if (left <= Clock::duration::zero())
                co_return UNAVAILABLE;
            // Past its end the schedule repeats its last entry. The server can lengthen a wait but
            // not shorten it: if the schedule says 5 and Retry-After says 8, it waits 8; with a
            // Retry-After of 2 it stays at 5.
            std::uint64_t seconds = std::max(POLL_SCHEDULE[std::min<std::size_t>(polls, std::size(POLL_SCHEDULE) - 1)],
                current.retry_after_seconds.value_or(0));
            co_await m_clock->sleep(bounded_wait(left, seconds));
            ++polls;
            // Polls send no tag, since a 304 would bring no envelope to read the status from.
            auto polled = co_await item(session, id, deadline, no_tag);
            if (auto ruled = item_rule(polled)) {
                if (removes(*ruled) || (polled && polled->status == 404))
                    co_await remove_cached(cache, key);
                co_return *ruled;
            }
            if (!is_success(*polled))
                co_return UNAVAILABLE;
            envelope = model::parse_envelope(polled->body);
            if (!envelope)
                co_return UNAVAILABLE;
            current = std::move(*polled);
            continue;
        }
        if (status == "ready") {
            if (auto analysis = model::validate(*envelope, id)) {
                // Stored with the tag of the response that carried it, so the next resolve can ask
                // with If-None-Match and reuse the record on a 304.
                model::CachedEnvelope record { *envelope, current.etag };
                co_await store_cached(cache, key, std::move(record));
                co_return ready(std::move(*analysis));
            }
        }
        // Reached by a ready envelope that fails validation and by any other status, including
        // stale or missing after queueing. The work is not queued a second time, so the loop
        // cannot cycle between the two.
        co_await remove_cached(cache, key);
        co_return UNAVAILABLE;
    }
}

} // namespace analysis::server::client
