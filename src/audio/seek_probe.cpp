/*
 * Measures how a Jellyfin server answers different forms of an audio stream request, with one log
 * line for each request. The command entry checks its input, restores the saved session and blocks
 * on a coroutine that builds the addresses, then awaits one request after another: first every
 * form from the beginning and from the target, then every form with a byte range. A request that
 * fails in transport still yields a line, so the run goes on; a bad address, a missing session or
 * an exception ends it with an error.
 */
#include "audio/seek_probe.h"

#include "jellyfin/http.h"
#include "jellyfin/session.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <limits>
#include <openssl/evp.h>

namespace audio::seek_probe {

namespace http = jellyfin::http;

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::audio::seek_probe"); }

    constexpr std::chrono::seconds CONNECT_TIMEOUT { 10 };
    // The digest covers at most this much of the first chunk, the same span that the range
    // requests ask for. Digests of two responses are comparable only when their first_bytes values
    // agree.
    constexpr std::size_t DIGEST_BYTES = 4096;
    constexpr std::size_t PREFIX_BYTES = 12;

    double ms_since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

    // Two lowercase digits per byte with the leading zero kept, so 0x0a gives "0a" and 12 bytes
    // give 24 characters.
    std::string hex(const unsigned char* data, std::size_t size)
    {
        std::string out;
        out.reserve(size * 2);
        for (std::size_t i = 0; i < size; ++i)
            fmt::format_to(std::back_inserter(out), "{:02x}", data[i]);
        return out;
    }

    // A digest failure gives "-", the same mark shown_header uses for a value that can't be shown,
    // so the log line keeps its fields.
    std::string sha256_hex(std::string_view data)
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
            return "-";
        return hex(digest, length);
    }

    struct Form {
        const char* label;
        const char* path; // after "{server}/Audio/{id}"
        QueryPairs query;
    };

    std::vector<Form> forms()
    {
        return {
            { "static", "stream", { { "static", "true" } } },
            { "mp3-default", "stream.mp3", { { "audioCodec", "mp3" } } },
            { "mp3-forced-transcode", "stream.mp3",
                { { "audioCodec", "mp3" }, { "enableAutoStreamCopy", "false" }, { "allowAudioStreamCopy", "false" },
                    { "audioBitRate", "320000" } } },
        };
    }

} // namespace

// A tick is 100 ns, so 1.5 s gives 15,000,000. Results outside the integer's range are clamped,
// not wrapped.
std::uint64_t seconds_to_ticks(double seconds)
{
    const double ticks = std::round(seconds * 10'000'000.0);
    // Written as a negated test so that NaN, which fails every ordered comparison, also returns 0.
    if (!(ticks > 0.0))
        return 0;
    // As a double this literal rounds up to 2^64, one past the largest value. The test must
    // include equality, because casting 2^64 to the integer type is undefined behaviour.
    if (ticks >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ticks);
}

// A missing header and one holding a control or non-ASCII byte both give "-", so a value can't
// break the log line. A header that is present but empty gives an empty string.
std::string shown_header(std::optional<std::string_view> value)
{
    if (!value)
        return "-";
    for (unsigned char ch : *value) {
        if (ch != '\t' && (ch < 0x20 || ch > 0x7e))
            return "-";
    }
    return std::string(*value);
}

// Adds to the query already there and does not replace equal keys: "static=true" plus a start of
// 15,000,000 becomes "static=true&startTimeTicks=15000000".
util::Result<std::string> with_query(std::string_view address, const QueryPairs& pairs)
{
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed)
        return util::fail(parsed.error().message());
    boost::urls::url url(*parsed);
    // Copied out because encoded_query() is a view into the url's own buffer, which
    // set_encoded_query rewrites.
    std::string query(url.encoded_query());
    const std::string added = http::form_encode(pairs);
    if (!added.empty())
        query = query.empty() ? added : query + "&" + added;
    if (!query.empty())
        url.set_encoded_query(query);
    return std::string(url.buffer());
}

// Zero returns the address untouched and unparsed, so a start from the beginning carries no
// startTimeTicks at all.
util::Result<std::string> with_start_ticks(std::string_view address, std::uint64_t ticks)
{
    if (ticks == 0)
        return std::string(address);
    return with_query(address, { { "startTimeTicks", std::to_string(ticks) } });
}

// The strings are taken by value so that the coroutine owns them across its suspensions; `client`
// is a reference and must outlive the task.
rt::Task<std::string> inspect_response(http::Engine& client, std::string address, std::string label,
    std::string access_token, std::optional<std::string> range)
{
    const auto start = std::chrono::steady_clock::now();
    auto request = http::Request::get(address);
    request.connect_timeout = CONNECT_TIMEOUT;
    request.sensitive_header("X-Emby-Token", access_token);
    if (auto authorization = jellyfin::session::request_authorization(access_token))
        request.sensitive_header("Authorization", *authorization);
    if (range)
        request.header("Range", *range);

    auto sent = co_await client.send(std::move(request));
    if (!sent) {
        auto line = fmt::format("seek-probe label={} error={}", label, sent.error().text());
        logger()->info("{}", line);
        co_return line;
    }
    auto& response = *sent;
    const double headers_ms = ms_since(start);
    const auto head
        = fmt::format("seek-probe label={} status={} headers_ms={:.1f}", label, response.status_text(), headers_ms);
    const auto tail = fmt::format("content_length={} content_range={} accept_ranges={} content_type={}",
        shown_header(response.header("Content-Length")), shown_header(response.header("Content-Range")),
        shown_header(response.header("Accept-Ranges")), shown_header(response.header("Content-Type")));

    // The first chunk only; dropping the response then stops the transfer.
    auto chunk = co_await response.next_chunk();
    // Counted from the same start as headers_ms, so the difference between the two is the wait for
    // body data after the headers.
    const double first_body_ms = ms_since(start);
    std::string line;
    if (!chunk) {
        line = fmt::format("{} first_body_ms={:.1f} {} body_error={}", head, first_body_ms, tail, chunk.error().text());
    } else if (!*chunk || (**chunk)->empty()) {
        // Reached both when the stream ends without a chunk and when the first chunk is empty. The
        // error test must come first, since `*chunk` is valid only on success.
        line = fmt::format("{} first_body_ms={:.1f} {} body=eof", head, first_body_ms, tail);
    } else {
        const std::string_view body = ***chunk;
        const std::size_t n = std::min(body.size(), DIGEST_BYTES);
        const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
        // first_bytes is the number of bytes hashed, not the chunk's size: a chunk of 16,384 bytes
        // reports 4,096, one of 1,000 reports 1,000.
        line = fmt::format("{} first_body_ms={:.1f} {} first_bytes={} sha256_4k={} prefix={}", head, first_body_ms,
            tail, n, sha256_hex(body.substr(0, n)), hex(bytes, std::min(body.size(), PREFIX_BYTES)));
    }
    logger()->info("{}", line);
    co_return line;
}

rt::Task<util::Result<void>> probe(jellyfin::model::Session session, std::string item_id, double target_seconds)
{
    auto client = co_await http::Engine::current();
    const std::uint64_t target_ticks = seconds_to_ticks(target_seconds);
    const std::string_view server = util::text::without_trailing_slashes(session.server_url);

    // Every address is built before the first request goes out, so a server address that doesn't
    // parse fails the run without any traffic.
    std::vector<std::pair<std::string, std::string>> addresses; // label, address
    for (const auto& form : forms()) {
        auto address = with_query(fmt::format("{}/Audio/{}/{}", server, item_id, form.path), form.query);
        if (!address)
            co_return tl::unexpected(address.error());
        addresses.emplace_back(form.label, std::move(*address));
    }

    // Named locals for every argument: g++ 12 frees a temporary passed into a co_awaited call twice.
    for (const auto& [label, address] : addresses) {
        // The explicit type on the zero gives both list elements one type, which the braced list
        // needs to be deduced.
        for (const std::uint64_t start : { std::uint64_t { 0 }, target_ticks }) {
            auto started = with_start_ticks(address, start);
            if (!started)
                co_return tl::unexpected(started.error());
            std::string request_address = std::move(*started);
            std::string request_label = fmt::format("{} start_ticks={}", label, start);
            std::string token = session.access_token;
            std::optional<std::string> no_range;
            std::string line = co_await inspect_response(
                *client, std::move(request_address), std::move(request_label), std::move(token), std::move(no_range));
        }
    }
    // These addresses carry no start ticks, so only the Range header differs from the first pass.
    // The range is inclusive, 4,096 bytes; status 206 with a Content-Range shows that the server
    // honoured it, while 200 means it sent the whole resource.
    for (const auto& [label, address] : addresses) {
        std::string request_address = address;
        std::string request_label = label + "-range";
        std::string token = session.access_token;
        std::optional<std::string> range { "bytes=0-4095" };
        std::string line = co_await inspect_response(
            *client, std::move(request_address), std::move(request_label), std::move(token), std::move(range));
    }
    co_return util::Result<void> {};
}

util::Result<void> run_cli(std::string_view item_id, double target_seconds)
{
    // Infinity has to be refused here, because seconds_to_ticks would turn it into the largest
    // tick count.
    if (!std::isfinite(target_seconds) || target_seconds <= 0.0)
        return util::fail("target seconds must be a positive finite number");
    auto restored = jellyfin::session::restore_session();
    if (!restored)
        return tl::unexpected(restored.error());
    // Restoring can succeed and still find nothing saved, which is a separate case from the
    // failure above and must be ruled out before the double dereference below.
    if (!*restored)
        return util::fail("No saved Jellyfin session is available");
    try {
        rt::Runtime runtime;
        return runtime.block_on(probe(std::move(**restored), std::string(item_id), target_seconds));
    } catch (const std::exception& e) {
        return util::fail(e.what());
    }
}

} // namespace audio::seek_probe
