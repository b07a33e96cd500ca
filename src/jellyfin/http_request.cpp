/*
 * Prepares the text side of a request and words the outcome of one, without doing any network work
 * itself. Addresses go through percent-encoding first, then a Boost.URL parse and checks on
 * scheme, host and port, and only then get their query appended. Redirect targets are made
 * absolute in one step and compared by origin in another, so a caller needs both before following
 * one. Reply head lines are split into views over the caller's buffer. Failures are turned into a
 * long form with the address for logs and a short form for a person, both passed through user-info
 * redaction last. The functions share no mutable state.
 */
#include "jellyfin/http_request.h"

#include "util/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace jellyfin::http {

// ---------------------------------------------------------------------------------------------
// Addresses, headers, texts

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name)
{
    // The first match wins when a header is repeated. The returned view points into `headers`, so
    // it is valid only while that list is alive and unchanged.
    for (const auto& [key, value] : headers) {
        // The sizes are compared first because std::equal reads as many characters from `name` as
        // `key` has.
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                // The casts matter: std::tolower is undefined for negative values, which a plain
                // char holds for bytes from 0x80 up where char is signed.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return std::string_view(value);
    }
    return std::nullopt;
}

namespace {

    // Strips spaces and tabs at both ends, but CR and LF only at the back, where a head line
    // carries its line end. Text made only of these characters at the back comes out empty.
    std::string_view trim_ows(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (
            !text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
            text.remove_suffix(1);
        return text;
    }

} // namespace

// The name and value returned are views into `line`; copy them before that buffer is reused. A
// line that is neither a status line, blank nor holds a colon stays Kind::Other.
HeadLine parse_head_line(std::string_view line)
{
    HeadLine head;
    if (line.starts_with("HTTP/")) {
        head.kind = HeadLine::Kind::Status;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            // For "HTTP/1.1 404 Not Found" the first space is at index 8, so this takes "404". If
            // the line ends right after the space the piece is empty, and from_chars then leaves
            // `status` at 0.
            auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), head.status);
        }
        return head;
    }
    if (line == "\r\n" || line == "\n") {
        head.kind = HeadLine::Kind::End;
        return head;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        head.kind = HeadLine::Kind::Header;
        head.name = trim_ows(line.substr(0, colon));
        head.value = trim_ows(line.substr(colon + 1));
    }
    return head;
}

// Everything but the address keeps its default, so the request has no time-out and no body cap
// until the caller sets them.
Request Request::get(std::string url)
{
    Request request;
    request.url = std::move(url);
    return request;
}

// Appends without looking for an existing header of that name, so a second call adds a second
// entry. Returns the request itself for chaining.
Request& Request::header(std::string name, std::string value)
{
    headers.push_back(Header { std::move(name), std::move(value), false });
    return *this;
}

Request& Request::sensitive_header(std::string name, std::string value)
{
    // The flag set here is what marks the value as not to be logged or shown.
    headers.push_back(Header { std::move(name), std::move(value), true });
    return *this;
}

// Replaces any earlier body and content type. The method is left alone, so a request made by `get`
// is still a GET afterwards.
Request& Request::json_body(std::string json)
{
    body = std::move(json);
    content_type = "application/json";
    return *this;
}

std::string Failure::text() const
{
    std::string out;
    switch (kind) {
    case FailureKind::Builder:
        out = "builder error";
        break;
    case FailureKind::Send:
        out = "error sending request";
        break;
    case FailureKind::Redirect:
        out = "error following redirect";
        break;
    case FailureKind::Body:
        out = "request or response body error";
        break;
    case FailureKind::Decode:
        out = "error decoding response body";
        break;
    case FailureKind::TooLarge:
        out = "response body exceeds the size limit";
        break;
    }
    if (!reason.empty())
        out += ": " + reason;
    if (!url.empty())
        out += fmt::format(" for url ({})", url);
    // The transport's own reason ("SSL certificate problem: …", "Connection refused") is what a
    // person can act on; a reader's text for an undecodable body stays out of the shown text.
    if (!detail.empty() && kind != FailureKind::Decode)
        out += fmt::format(" ({})", detail);
    // Redaction runs on the finished string, so it also covers an address repeated inside `reason`
    // or `detail`.
    return util::text::redact_user_info(out);
}

namespace {

    // "20 s", "0.5 s".
    std::string seconds_text(std::chrono::milliseconds duration)
    {
        // 20000 ms gives "20 s"; a duration that is not whole seconds falls through to one
        // decimal, so 1250 ms is not cut down to "1 s".
        if (duration.count() % 1000 == 0)
            return fmt::format("{} s", duration.count() / 1000);
        return fmt::format("{:.1f} s", static_cast<double>(duration.count()) / 1000.0);
    }

    // Uses MiB only for exact multiples, so the limit shown is not rounded: 67108864 gives "64
    // MiB", while 1500000 gives "1500000 bytes".
    std::string bytes_text(std::uint64_t bytes)
    {
        constexpr std::uint64_t mib = 1u << 20;
        if (bytes >= mib && bytes % mib == 0)
            return fmt::format("{} MiB", bytes / mib);
        return fmt::format("{} bytes", bytes);
    }

    std::string with_endpoint(std::string text, const std::string& endpoint)
    {
        if (!endpoint.empty())
            text += fmt::format(" ({})", endpoint);
        return text;
    }

    // Name resolution is tested first, by curl's code, since it fails before there is a
    // connection; the other cases are told apart by the system's errno, with a general text when
    // it is 0 or not listed.
    std::string connect_summary(const Failure& f)
    {
        if (f.transport_code == CURLE_COULDNT_RESOLVE_HOST || f.transport_code == CURLE_COULDNT_RESOLVE_PROXY) {
            // Cuts the port off at the last colon, because a bracketed IPv6 host has colons of its
            // own: "media.local:8096" becomes "media.local". With an empty endpoint nothing is
            // found and the whole empty string is used.
            auto colon = f.endpoint.rfind(':');
            return fmt::format("could not find the server {}", f.endpoint.substr(0, colon));
        }
        switch (f.os_error) {
        case ECONNREFUSED:
            return with_endpoint("connection refused", f.endpoint);
        case EHOSTUNREACH:
            return with_endpoint("host unreachable", f.endpoint);
        case ENETUNREACH:
            return with_endpoint("network unreachable", f.endpoint);
        default:
            return with_endpoint("could not connect", f.endpoint);
        }
    }

    // Groups curl's certificate, handshake and TLS set-up codes, so that `summary` can put one
    // "TLS failure" label before curl's own text.
    bool is_tls_code(int code)
    {
        switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
        }
    }

} // namespace

std::string Failure::summary() const
{
    std::string out;
    switch (kind) {
    case FailureKind::Builder:
        // A refused header is described in `reason`, which is preferred; `detail` is the fallback.
        out = fmt::format("the request could not be built: {}", !reason.empty() ? reason : detail);
        break;
    case FailureKind::Redirect:
        out = detail.empty() ? std::string("redirect refused") : detail;
        break;
    case FailureKind::TooLarge:
        out = limit ? fmt::format("reply larger than {}", bytes_text(*limit)) : std::string("reply too large");
        break;
    case FailureKind::Decode:
        // The reader's own text names the place: "missing field `Id` at line 1 column 57".
        out = detail.empty() ? std::string("the server's reply could not be read") : detail;
        break;
    case FailureKind::Send:
    case FailureKind::Body: {
        // Send and Body share the chain below, and this flag only changes the wording. The order
        // of the tests decides the text: a time-out while connecting is told as a time-out, not as
        // a failed connection, and curl's own text is used only once the specific causes are ruled
        // out.
        const bool reading = kind == FailureKind::Body;
        if (timed_out)
            out = timeout ? fmt::format("timed out after {}", seconds_text(*timeout)) : std::string("timed out");
        else if (connect_failed)
            out = connect_summary(*this);
        else if (partial_body)
            out = "the reply ended early";
        else if (transport_code == CURLE_GOT_NOTHING)
            out = with_endpoint("the server closed the connection without replying", endpoint);
        else if (transport_code == CURLE_RECV_ERROR || transport_code == CURLE_SEND_ERROR)
            out = with_endpoint(
                reading ? "the connection was reset while reading the reply" : "the connection was reset", endpoint);
        else if (transport_code == CURLE_WEIRD_SERVER_REPLY || transport_code == CURLE_UNSUPPORTED_PROTOCOL)
            out = with_endpoint("the server's reply is not HTTP", endpoint);
        else if (is_tls_code(transport_code))
            out = fmt::format("TLS failure: {}", detail);
        else if (!detail.empty())
            out = detail;
        else
            out = reading ? "the reply could not be read" : "the request could not be sent";
        break;
    }
    }
    return util::text::redact_user_info(out);
}

std::string endpoint_of(std::string_view url)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->host().empty())
        return {};
    std::string host = parsed->host();
    std::string port = parsed->port();
    if (port.empty())
        port = parsed->scheme_id() == boost::urls::scheme::https ? "443" : "80";
    return host + ":" + port;
}

namespace {

    // Returns null for a code not listed; the caller has to supply its own text then, as
    // `status_text` does.
    const char* reason_phrase(int status)
    {
        switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return nullptr;
        }
    }

    // Spelled out as ASCII ranges rather than isalnum, so the locale cannot change which bytes are
    // escaped.
    bool is_form_safe(unsigned char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_';
    }

    // Writes the high four bits, then the low four: '/' is 0x2F and becomes "%2F". Taking an
    // unsigned char keeps both table indexes within 0 to 15.
    void append_percent(std::string& out, unsigned char c)
    {
        static constexpr char HEX[] = "0123456789ABCDEF";
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 0x0f];
    }

    void append_form(std::string& out, std::string_view text)
    {
        // A literal plus is not form-safe and becomes %2B, which keeps it distinct from a space:
        // "a b+c" gives "a+b%2Bc".
        for (unsigned char c : text) {
            if (is_form_safe(c))
                out += static_cast<char>(c);
            else if (c == ' ')
                out += '+';
            else
                append_percent(out, c);
        }
    }

    std::string lower(std::string_view text)
    {
        std::string out(text);
        for (auto& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    // The three parts that must all match for two addresses to share an origin. The port is wider
    // than 16 bits so that a value such as 65536 can be held and refused instead of wrapping
    // round.
    struct Origin {
        std::string scheme;
        std::string host;
        std::uint32_t port = 0;
        bool operator==(const Origin&) const = default;
    };

    std::optional<Origin> origin_of(std::string_view address)
    {
        auto parsed = boost::urls::parse_uri(address);
        if (!parsed)
            return std::nullopt;
        Origin origin { lower(parsed->scheme()), lower(parsed->encoded_host()), 0 };
        if (parsed->has_port() && !parsed->port().empty()) {
            // The address may come from a server's Location header: a port out of range is no origin.
            auto port = parsed->port();
            auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
            if (ec != std::errc() || end != port.data() + port.size() || origin.port > 65535)
                return std::nullopt;
        } else if (origin.scheme == "http")
            origin.port = 80;
        else if (origin.scheme == "https")
            origin.port = 443;
        return origin;
    }

} // namespace

// Accepts visible ASCII except the listed separators; space, control characters, DEL and bytes
// from 0x80 up are refused.
bool is_token_char(unsigned char c)
{
    if (c <= 32 || c >= 127)
        return false;
    static constexpr std::string_view SEPARATORS = "()<>@,;:\\\"/[]?={}";
    return SEPARATORS.find(static_cast<char>(c)) == std::string_view::npos;
}

// The absolute address a Location header names, relative to the address that answered.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location)
{
    std::string encoded = encode_path(location); // the parsed view points into it
    auto reference = boost::urls::parse_uri_reference(encoded);
    auto parsed_base = boost::urls::parse_uri(base);
    if (!reference || !parsed_base)
        return std::nullopt;
    boost::urls::url target(*parsed_base);
    if (!target.resolve(*reference))
        return std::nullopt;
    return std::string(target.buffer());
}

// An address that does not parse has no origin and matches nothing, not even itself, so doubtful
// input counts as a different origin.
bool same_origin(std::string_view a, std::string_view b)
{
    auto first = origin_of(a);
    auto second = origin_of(b);
    return first && second && *first == *second;
}

std::string status_text(int status)
{
    const char* phrase = reason_phrase(status);
    return fmt::format("{:03} {}", status, phrase ? phrase : "<unknown status code>");
}

// Leaves "%", "/", "?" and "#" as they are, so existing escapes are not doubled and encoding twice
// gives the same text: "a b?x=%20" becomes "a%20b?x=%20". An id holding one of those characters
// would change the address's structure and needs `encode_path_segment` first.
std::string encode_path(std::string_view text)
{
    static constexpr std::string_view ENCODED = " \"<>`{}";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f || ENCODED.find(static_cast<char>(c)) != std::string_view::npos)
            append_percent(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Unlike `encode_path` this also escapes "%", so apply it exactly once to raw text: "a/b" gives
// "a%2Fb", and a second pass would give "a%252Fb".
std::string encode_path_segment(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '~')
            out += static_cast<char>(c);
        else
            append_percent(out, c);
    }
    return out;
}

std::string form_encode(const QueryPairs& pairs)
{
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Works as the test for the first pair because even an empty key and value add "=". Order
        // and repeated keys are kept.
        if (!out.empty())
            out += '&';
        append_form(out, key);
        out += '=';
        append_form(out, value);
    }
    return out;
}

util::Result<std::string> build_url(std::string_view address, const QueryPairs& query)
{
    std::string encoded = encode_path(address);
    // The parsed result holds views into `encoded`, so that string must not change until the
    // scheme, host and port checks below are done.
    auto parsed = boost::urls::parse_uri(encoded);
    if (!parsed)
        return util::fail(parsed.error().message());
    auto scheme = lower(parsed->scheme());
    if (scheme != "http" && scheme != "https")
        return util::fail(fmt::format("unsupported scheme “{}”", std::string(parsed->scheme())));
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return util::fail("empty host");
    if (parsed->has_port()) {
        auto port = parsed->port();
        unsigned long number = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        // A colon without digits is refused here, though `origin_of` takes it as the default port.
        // from_chars stops at the first non-digit, hence the check that it reached the end.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535)
            return util::fail("invalid port number");
    }
    if (query.empty())
        return encoded;
    std::string fragment;
    // The fragment comes last in a URL, so it is set aside and put back after the pairs; appended
    // behind "#", they would belong to the fragment. Removing it first also keeps a "?" inside it
    // from being taken for a query below.
    if (auto hash = encoded.find('#'); hash != std::string::npos) {
        fragment = encoded.substr(hash);
        encoded.resize(hash);
    }
    encoded += encoded.find('?') == std::string::npos ? '?' : '&';
    encoded += form_encode(query);
    return encoded + fragment;
}

// CR or LF would end the header line early and let the rest of the value pass as further headers.
// An empty value is accepted.
bool is_valid_header_value(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // As a signed char, bytes from 0x80 up would be negative and fall under the 0x20 test;
        // unsigned, they are allowed.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

} // namespace jellyfin::http
