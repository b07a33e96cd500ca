#pragma once

// The HTTP engine of the server client: one libcurl multi handle driven by a thread of its own,
// with completions handed to the waiting task (or plain thread). Requests carry one total time-out,
// can be aborted at any suspension point, deliver the status and headers before the body and
// stream the body with back-pressure. Redirects are followed only within the same origin.

#include "rt/clock.h"
#include "rt/runtime.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace jellyfin::http {

enum class Method { Get, Head, Post, Put, Delete };

struct Header {
    std::string name;
    std::string value;
    // Never logged or shown (the token, the authorization values).
    bool sensitive = false;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Response headers in the order received (names as the server wrote them).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the header `name`, compared without case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// One line of a reply's head as libcurl hands it over, line end included.
struct HeadLine {
    enum class Kind { Status, Header, End, Other };
    Kind kind = Kind::Other;
    int status = 0; // Status: the leading digits after the first space (0 when there are none)
    std::string_view name; // Header: without surrounding spaces, tabs and the line end
    std::string_view value;
};
HeadLine parse_head_line(std::string_view line);

struct Request {
    Method method = Method::Get;
    // The server address followed by the path, ids inserted as plain text. Characters a URL path
    // may not hold are percent-encoded when the request is built; a query already present is kept.
    std::string url;
    // Form-encoded (application/x-www-form-urlencoded) and appended in this order.
    QueryPairs query;
    std::vector<Header> headers;
    // Sent as is with `content_type` (POST and PUT); a bodiless POST sends Content-Length: 0.
    std::optional<std::string> body;
    std::string content_type;
    // Total time-out: connecting, sending and the whole reply body. None: no limit.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // A longer body fails with FailureKind::TooLarge; exactly this many bytes are allowed.
    std::optional<std::uint64_t> max_body_bytes;
    // Back-pressure: the transfer pauses while this many received bytes are unread.
    std::size_t buffer_bytes = 1 << 20;
    // The socket's kernel receive buffer (SO_RCVBUF). A paused transfer otherwise goes on taking
    // megabytes off the link into the kernel's buffers, which a slow link then lacks for every other
    // request. The connection is not kept for reuse. None: the system's own sizing.
    std::optional<int> receive_buffer_bytes;
    // The most the transport hands over in one piece (libcurl's receive buffer, 16 KiB by default,
    // at most 512 KiB): a long body in larger pieces takes fewer wake-ups of the reading task.
    std::optional<std::size_t> receive_piece_bytes;
    // Same-origin redirects followed before "error following redirect".
    int max_redirects = 10;
    // When set, takes each piece of the body on the engine's thread as it arrives, with the reply's
    // status and headers, in place of `next_chunk` (which then only tells the end or the failure): no
    // copy, no wake-up of a task per piece, no back-pressure. It must not block; false fails the
    // transfer as a body error.
    std::function<bool(int status, const Headers& headers, std::string_view piece)> body_sink;

    static Request get(std::string url);
    Request& header(std::string name, std::string value);
    Request& sensitive_header(std::string name, std::string value);
    Request& json_body(std::string json);
};

enum class FailureKind {
    Builder, // "builder error": the address does not parse, a header value is refused
    Send, // "error sending request": before the headers (connect, TLS, time-out, reset)
    Redirect, // "error following redirect"
    Body, // "request or response body error": after the headers
    Decode, // "error decoding response body"
    TooLarge, // the body exceeds max_body_bytes
};

// A transport or reply failure. `text()` is the ready-to-show description.
struct Failure {
    FailureKind kind = FailureKind::Send;
    // The request's address, when known; text() appends " for url ({})".
    std::string url;
    // Why (curl's own text); text() shows it after the address, except for a body that did not
    // decode. Never holds a sensitive value.
    std::string detail;
    // Shown in text() after the description (a refused header); never holds a sensitive value.
    std::string reason;
    bool timed_out = false;
    bool connect_failed = false;
    // The body ended before its declared length (the connection closed early).
    bool partial_body = false;
    // What summary() tells: the transport's code and the system's errno (0 when none), "host:port"
    // of the address, the request's time-out and body cap.
    int transport_code = 0;
    int os_error = 0;
    std::string endpoint;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::uint64_t> limit;

    // The description, the address and the reason, with any password in the address hidden (logs).
    std::string text() const;
    // The reason alone, short, for a person: "connection refused (127.0.0.1:8096)", "timed out after
    // 20 s", "reply larger than 64 MiB". Never holds the address's path, query or user info.
    std::string summary() const;
    bool is_timeout() const { return timed_out; }
    bool is_connect() const { return connect_failed; }
};

template <typename T> using Outcome = tl::expected<T, Failure>;

// A shared, immutable piece of a body.
using Chunk = std::shared_ptr<const std::string>;

// "404 Not Found"; a code without a standard reason phrase gives "599 <unknown status code>".
std::string status_text(int status);

namespace detail {
    struct Transfer;
    class EngineCore;
}

// A reply whose status and headers have arrived; the body streams on demand. Dropping it stops the
// transfer (its connection is closed when the body was not complete). Used by one task at a time.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    bool is_success() const { return status() >= 200 && status() <= 299; }
    std::string status_text() const { return http::status_text(status()); }
    // "HTTP status client error (404 Not Found) for url (…)" (server error for 5xx).
    std::string status_error_text() const;
    const Headers& headers() const;
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }
    // From Content-Length; nullopt when the server declared none (chunked, endless).
    std::optional<std::uint64_t> content_length() const;
    // The address that answered (after same-origin redirects).
    const std::string& url() const;

    // The next piece of the body; nullopt at its end. Abortable.
    rt::Task<Outcome<std::optional<Chunk>>> next_chunk();
    // The rest of the body. Abortable.
    rt::Task<Outcome<std::string>> text();
    // The rest of the body decoded by `parse` (std::string_view → util::Result<T>); a body that does
    // not decode fails with FailureKind::Decode and the reader's text in `detail`.
    template <class Parse>
    auto json(Parse parse) -> rt::Task<Outcome<typename std::invoke_result_t<Parse, std::string_view>::value_type>>
    {
        auto body = co_await text();
        if (!body)
            co_return tl::unexpected(std::move(body.error()));
        auto decoded = parse(std::string_view(*body));
        if (!decoded) {
            Failure failure;
            failure.kind = FailureKind::Decode;
            failure.url = url();
            failure.detail = decoded.error().message;
            co_return tl::unexpected(std::move(failure));
        }
        co_return std::move(*decoded);
    }

private:
    friend class Engine;
    explicit Response(std::shared_ptr<detail::Transfer> transfer);
    std::shared_ptr<detail::Transfer> m_transfer;
};

// The reply of a blocking request, body included.
struct BlockingResponse {
    int status = 0;
    Headers headers;
    std::string body;
    std::string url;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

class Engine {
public:
    // A stand-alone engine with its own thread, stopped and joined when the last reference goes.
    static std::shared_ptr<Engine> start();
    // The engine attached to the runtime's io_context, created on first use and stopped with it.
    static std::shared_ptr<Engine> of(rt::Runtime& runtime);
    static std::shared_ptr<Engine> of(boost::asio::execution_context& context);
    // The engine of the io_context running the calling task.
    static rt::Task<std::shared_ptr<Engine>> current();

    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Completes once the status and headers have arrived (or the request failed). Abortable: an
    // aborted send leaves no transfer running.
    rt::Task<Outcome<Response>> send(Request request);
    // The same from a plain thread (never a runtime worker): waits for the whole body, capped by
    // `max_body_bytes`, within the request's time-out.
    Outcome<BlockingResponse> send_blocking(Request request);

    // Transfers currently added to the multi handle.
    std::size_t active_transfers() const;
    // Stops every transfer and joins the thread; later requests fail with "error sending request".
    void stop();

private:
    explicit Engine(std::shared_ptr<detail::EngineCore> core);
    std::shared_ptr<detail::EngineCore> m_core;
};

// Sends on the engine of the io_context running the calling task.
rt::Task<Outcome<Response>> send(Request request);

// The retry policy of the reads that may be repeated: up to 3 attempts, `build` called afresh for
// each; time-outs, connection failures, 408, 429 and 5xx are retried after the Retry-After wait or the
// back-off, through `clock`. Returns the last attempt's response (whatever its status, body unread)
// or its failure. Pass `build` as a named std::function: g++ 12 frees a temporary passed into a
// co_awaited call twice.
rt::Task<Outcome<Response>> send_safe_get(
    std::function<Request()> build, std::shared_ptr<rt::Clock> clock = rt::system_clock());

inline constexpr int SAFE_GET_ATTEMPTS = 3;
// 250 ms shifted left by min(attempt, 3).
std::chrono::milliseconds safe_get_backoff(int attempt);
// The wait a Retry-After value names (whole seconds, at most 2 s), or nullopt when unusable.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);
bool is_retried_status(int status);

// Address helpers. `encode_path` percent-encodes C0 controls, space, " < > ` { } and bytes ≥ 0x7F
// (upper-case hex); `form_encode` keeps A–Z a–z 0–9 * - . _, writes space as + and the rest as %XX.
std::string encode_path(std::string_view text);
std::string form_encode(const QueryPairs& pairs);
// One path segment: A–Z a–z 0–9 - _ ~ as they are, every other byte (". / ? # %" among them) as %XX,
// so the text can neither leave its segment nor start a query.
std::string encode_path_segment(std::string_view text);
// The address with its path encoded and the pairs appended, or the URL parser's description.
util::Result<std::string> build_url(std::string_view address, const QueryPairs& query = {});

// "host:port" of an address (the scheme's default port when none is given); empty when it does not parse.
std::string endpoint_of(std::string_view url);

// A header value may not hold CR, LF or another control character (tab excepted).
bool is_valid_header_value(std::string_view value);

} // namespace jellyfin::http
