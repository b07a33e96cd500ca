/*
 * Runs the HTTP client against a scripted server on the loopback interface, so each answer, stall
 * or broken connection is chosen by the test. The fixture owns one runtime and one server; its
 * helpers build a coroutine, block the test thread on it and return an Outcome, and the tests then
 * compare that result with what the server recorded. Scripted faults are used up one per request,
 * after which the registered route answers again, and the request counts below rest on that. Pure
 * text functions need no server, and the retrying GET gets a manual clock so its waits can be read
 * as values.
 */
#include "jellyfin/http.h"

#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/oneshot_async.h"
#include "rt/runtime.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "util/log.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace http = jellyfin::http;
using test_support::FakeJellyfin;
using test_support::Reply;
namespace fault = test_support::fault;

namespace {

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The empty braces leave sin_port at zero, which makes bind pick a free port. The socket is
    // bound but never put into listening, so a connection to that port is refused.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the room available and then overwrites it with the size used; the
    // address comes back with the port the kernel picked in place of the zero.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // sin_port is in network byte order, so it has to be turned before it can be printed into an
    // address.
    return ntohs(address.sin_port);
}

// Polls a state that another thread changes. The condition is tested before the clock, so one that
// already holds returns without sleeping, and a false result means it still failed after more than
// five seconds.
bool eventually(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The Content-Type given here is the value that the header test and the body sink test expect to
// read back.
Reply text_reply(std::string body) { return Reply { 200, { { "Content-Type", "text/plain" } }, std::move(body) }; }

class Http : public ::testing::Test {
protected:
    // Routes that every test of the fixture starts with. A test may register the same route again
    // to change its answer, as the password test does with its 404.
    Http()
    {
        server.on(
            "GET /probe", [](const test_support::RecordedRequest&) { return text_reply("probe body"); }, false);
        // The method and the body are joined by one space even when the body is empty, so a DELETE
        // without a body comes back as "DELETE " with the space at its end.
        server.on(
            "* /echo", [](const test_support::RecordedRequest& r) { return text_reply(r.method + " " + r.body); },
            false);
    }

    // Holds the test thread until the task is finished. A test that must act while a transfer is
    // under way therefore uses runtime.spawn instead.
    template <typename T> T run(rt::Task<T> task) { return runtime.block_on(std::move(task)); }

    // Sends and reads the whole body: (status, body) or the failure.
    http::Outcome<std::pair<int, std::string>> fetch(http::Request request)
    {
        // The lambda captures nothing and gets its values as parameters, which are kept in the
        // coroutine's own frame. Captures would stay in the closure object, and for a spawned task
        // that object is gone at the end of the statement while the coroutine still runs.
        return run([](http::Request r) -> rt::Task<http::Outcome<std::pair<int, std::string>>> {
            auto response = co_await http::send(std::move(r));
            if (!response)
                co_return tl::unexpected(response.error());
            auto body = co_await response->text();
            if (!body)
                co_return tl::unexpected(body.error());
            co_return std::pair { response->status(), *body };
        }(std::move(request)));
    }

    // Returns only the status, since the retry tests ask how many requests were made and which
    // waits lay between them. The waits go to the given clock; the timeout belongs to each request
    // and runs in real time.
    http::Outcome<int> safe_get(
        std::string path, std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds timeout = 20s)
    {
        auto url = server.url() + path;
        return run([](std::string u, std::shared_ptr<rt::Clock> c,
                       std::chrono::milliseconds t) -> rt::Task<http::Outcome<int>> {
            // Named: a temporary passed into a co_awaited call is freed twice by g++ 12.
            std::function<http::Request()> build = [u, t] {
                // send_safe_get takes a builder instead of a request, so a repeated attempt can
                // start from a fresh one. The closure holds its own copies of the address and the
                // timeout.
                auto request = http::Request::get(u);
                request.timeout = t;
                return request;
            };
            auto response = co_await http::send_safe_get(std::move(build), c);
            if (!response)
                co_return tl::unexpected(response.error());
            co_return response->status();
        }(url, std::move(clock), timeout));
    }

    // Members are destroyed in reverse order, so the server goes first and the runtime last. Keep
    // the runtime above anything that depends on it.
    rt::Runtime runtime;
    FakeJellyfin server;
};

TEST(HttpTexts, StatusTextsUseTheStandardPhrases)
{
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http::status_text(403), "403 Forbidden");
    EXPECT_EQ(http::status_text(200), "200 OK");
    // A code without a standard phrase keeps its number and gets a fixed placeholder, so the text
    // has the same shape for any status a server may send.
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

TEST(HttpTexts, RetryAfterValues)
{
    struct Case {
        std::string_view value;
        std::optional<std::chrono::seconds> wait;
    };
    // The value is a whole number of seconds with at most one leading plus, capped at 2 s: "120"
    // gives 2 s. The largest unsigned 64-bit number still parses and is capped, while one more
    // overflows and is refused. An empty result differs from 0 s: zero means retry at once, empty
    // means the header is of no use and the caller's own wait applies.
    const Case cases[] = {
        { "1", 1s },
        { "120", 2s },
        { "0", 0s },
        { "+1", 1s },
        { "2", 2s },
        { "18446744073709551615", 2s },
        { "1.5", std::nullopt },
        { " 1", std::nullopt },
        { "1 ", std::nullopt },
        { "-1", std::nullopt },
        { "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "++1", std::nullopt },
        { "18446744073709551616", std::nullopt },
        { "1\x01", std::nullopt },
        { "\xc3\xa9", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::parse_retry_after(c.value), c.wait) << '"' << c.value << '"';
}

TEST(HttpTexts, FailureDescriptionsNameTheAddress)
{
    // A fresh Failure already has the sending kind, so the first text is checked without setting
    // one.
    http::Failure f;
    f.url = "http://h/x";
    EXPECT_EQ(f.text(), "error sending request for url (http://h/x)");
    f.kind = http::FailureKind::Body;
    EXPECT_EQ(f.text(), "request or response body error for url (http://h/x)");
    f.kind = http::FailureKind::Redirect;
    EXPECT_EQ(f.text(), "error following redirect for url (http://h/x)");
    f.kind = http::FailureKind::Decode;
    EXPECT_EQ(f.text(), "error decoding response body for url (http://h/x)");
    f.kind = http::FailureKind::Builder;
    // With no address the whole "for url (...)" part is left out, not printed with empty
    // parentheses.
    f.url.clear();
    EXPECT_EQ(f.text(), "builder error");

    // curl's reason follows the address; a reader's text for an undecodable body does not.
    f.url = "https://u:pw@h/x";
    // The url field is given with its password here, so the masking must happen while the text is
    // built. The user name stays readable and only the part after the colon becomes three stars.
    f.kind = http::FailureKind::Send;
    f.detail = "SSL certificate problem: self-signed certificate";
    EXPECT_EQ(f.text(),
        "error sending request for url (https://u:***@h/x) (SSL certificate problem: self-signed certificate)");
    f.kind = http::FailureKind::Decode;
    f.detail = "expected value at line 1";
    EXPECT_EQ(f.text(), "error decoding response body for url (https://u:***@h/x)");
}

TEST(HttpTexts, AddressEncoding)
{
    // Form rules for a query: a space becomes a plus, the characters * - . _ stay, and the tilde
    // is escaped. Escaping works on UTF-8 bytes, so é gives two escapes, %C3%A9.
    EXPECT_EQ(http::form_encode({ { "Fields", "Album,Artists" }, { "Name", "a b/c&d=é" }, { "x", "*-._~" } }),
        "Fields=Album%2CArtists&Name=a+b%2Fc%26d%3D%C3%A9&x=*-._%7E");
    // Path rules differ from the query's: a space becomes %20, slashes stay, and a percent sign is
    // passed through. A path that already holds escapes is thus not escaped twice, but a literal
    // percent sign has to be escaped by the caller.
    EXPECT_EQ(http::encode_path("/Items/a b\"<>`{}é%"), "/Items/a%20b%22%3C%3E%60%7B%7D%C3%A9%");

    // The address already has a query, so the added parameter is joined with "&" and the existing
    // part is kept. The space in the path is escaped on the way.
    auto url = http::build_url("http://h:8096/Playlists/x y?UserId=u", { { "Ids", "a,b" } });
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "http://h:8096/Playlists/x%20y?UserId=u&Ids=a%2Cb");

    // In order: an empty host with a port, a port above 65535, a scheme other than http or https,
    // text without a scheme, and an empty host without a port.
    for (std::string_view bad : { "http://:1/x", "http://h:99999/", "ftp://h/x", "not a url", "http:///x" })
        EXPECT_FALSE(http::build_url(bad)) << bad;
}

TEST(HttpTexts, HeaderValuesWithControlCharactersAreRefused)
{
    // The value with a NUL needs its length given: built from the pointer alone the view would end
    // at "a", which is a valid value, and the check would fail.
    const std::string_view refused[]
        = { "a\rb", "a\nb", "token\r\nX-Evil: 1", std::string_view("a\0b", 3), "a\x01", "a\x7f" };
    for (std::string_view bad : refused)
        EXPECT_FALSE(http::is_valid_header_value(bad));
    // A tab is the one control character let through, and bytes above 0x7f pass as well, so UTF-8
    // text can be sent.
    EXPECT_TRUE(http::is_valid_header_value("MediaBrowser Client=\"Sorvane\",\tToken=\"x\""));
    EXPECT_TRUE(http::is_valid_header_value("é"));
}

TEST_F(Http, StatusAndHeadersBeforeTheBodyAndTheQueryAsSent)
{
    server.on(
        "GET /slow", [](const test_support::RecordedRequest&) { return text_reply(std::string(100000, 'x')); }, false);
    // The server sends the head and 10 of the 100000 body bytes, then stops. send has to return at
    // that point; if it waited for the body, the status and the length could not be read.
    server.script("GET /slow", { fault::stall_after(10) });
    auto request = http::Request::get(server.url() + "/slow");
    request.query = { { "Fields", "Album,Artists" }, { "SearchTerm", "a b" } };
    request.header("X-Plain", "v");
    auto result = run([](http::Request r) -> rt::Task<http::Outcome<std::string>> {
        auto response = co_await http::send(std::move(r));
        if (!response)
            co_return tl::unexpected(response.error());
        // The body is still held back by the server here.
        std::string seen = fmt::format("{} {} {}", response->status(), *response->content_length(),
            response->header("content-type").value_or("none"));
        // Built entirely from the head: the length is the announced 100000, not the number of
        // bytes that have arrived.
        co_return seen;
    }(request));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, "200 100000 text/plain");
    auto recorded = server.last("GET /slow");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->query, "Fields=Album%2CArtists&SearchTerm=a+b");
    EXPECT_EQ(recorded->header("X-Plain"), "v");
    // The client does not ask for compression unless a request says so, so the body arrives as the
    // bytes the server was told to send.
    EXPECT_FALSE(recorded->header("Accept-Encoding"));
}

TEST_F(Http, BodiesMethodsAndJson)
{
    auto post = http::Request::get(server.url() + "/echo");
    post.method = http::Method::Post;
    post.json_body(R"({"Name":"Mix"})");
    auto echoed = fetch(post);
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed->second, R"(POST {"Name":"Mix"})");
    EXPECT_EQ(server.last("/echo")->header("Content-Type"), "application/json");

    // A POST without a body must still announce a length of zero, as some servers refuse one
    // without it, and must not claim a content type for a body that isn't there.
    auto bare = http::Request::get(server.url() + "/echo");
    bare.method = http::Method::Post;
    ASSERT_TRUE(fetch(bare));
    auto recorded = server.last("/echo");
    EXPECT_EQ(recorded->header("Content-Length"), "0");
    EXPECT_FALSE(recorded->header("Content-Type"));

    auto del = http::Request::get(server.url() + "/echo");
    del.method = http::Method::Delete;
    EXPECT_EQ(fetch(del)->second, "DELETE ");

    server.script("GET /probe", { fault::body(R"({"Id":"1"})"), fault::malformed_json() });
    // The prefix is 7 characters and the suffix 2, hence the 9. For {"Id":"1"}, 10 characters
    // long, substr(7, 1) leaves "1".
    auto parse = [](std::string_view text) -> util::Result<std::string> {
        if (text.starts_with("{\"Id\":\"") && text.ends_with("\"}"))
            return std::string(text.substr(7, text.size() - 9));
        return util::fail("not a record");
    };
    for (int i = 0; i < 2; ++i) {
        auto decoded = run([](std::string url, decltype(parse) p) -> rt::Task<http::Outcome<std::string>> {
            auto request = http::Request::get(std::move(url));
            auto response = co_await http::send(std::move(request));
            if (!response)
                co_return tl::unexpected(response.error());
            co_return co_await response->json(p);
        }(server.url() + "/probe", parse));
        // The first scripted reply is a readable record, the second broken JSON. The parser's own
        // words end up in detail and are kept out of text(), which names only the address.
        if (i == 0) {
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, "1");
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().text(), "error decoding response body for url (" + server.url() + "/probe)");
            EXPECT_EQ(decoded.error().detail, "not a record");
        }
    }
}

TEST_F(Http, TransportFailuresGiveTheClientDescriptionsAndCurlsReason)
{
    struct Case {
        test_support::Fault fault;
        std::string text;
        std::string reason;
        std::string summary; // for a person: short, no address path
        // Tells a reply that broke off after its head from a request that got no reply at all.
        // Callers can't learn this from the status, since a failure carries none here.
        bool partial_body = false;
    };
    std::string url = server.url() + "/probe";
    const std::string at = "(127.0.0.1:" + std::to_string(server.port()) + ")";
    // The first three faults strike before a complete head, so they count as sending failures and
    // their summary names host and port. The truncated replies have delivered a head, so they are
    // body failures with partial_body set, whether the length was announced or the body came in
    // chunks.
    const Case cases[] = {
        { fault::close(), "error sending request for url (" + url + ")", "Empty reply from server",
            "the server closed the connection without replying " + at },
        { fault::reset(), "error sending request for url (" + url + ")", "Connection reset by peer",
            "the connection was reset " + at },
        { fault::garbage(), "error sending request for url (" + url + ")", "HTTP/0.9",
            "the server's reply is not HTTP " + at },
        { fault::truncate_after(3), "request or response body error for url (" + url + ")", "transfer closed",
            "the reply ended early", true },
        { fault::truncate_after(3).with_chunked(), "request or response body error for url (" + url + ")",
            "transfer closed", "the reply ended early", true },
    };
    for (const auto& c : cases) {
        // Twice: curl sends again once on a fresh connection when a reused one closes before answering.
        server.script("GET /probe", { c.fault, c.fault });
        auto result = fetch(http::Request::get(url));
        ASSERT_FALSE(result);
        // The description first, then curl's reason in parentheses.
        EXPECT_THAT(result.error().text(), testing::StartsWith(c.text + " ("));
        EXPECT_THAT(result.error().text(), testing::EndsWith(")"));
        EXPECT_THAT(result.error().text(), testing::HasSubstr(c.reason));
        EXPECT_EQ(result.error().partial_body, c.partial_body) << c.text;
        EXPECT_EQ(result.error().summary(), c.summary);
    }
    // An address that can't be built fails before any connection is made, and the empty url again
    // drops the address from the text while the reason stays.
    auto builder = fetch(http::Request::get("http://:1/x"));
    ASSERT_FALSE(builder);
    EXPECT_EQ(builder.error().text(), "builder error (empty host)");
}

// An https address on a plain HTTP port fails in the TLS handshake; the text says so.
TEST_F(Http, TlsFailureNamesItsReason)
{
    auto url = "https://127.0.0.1:" + std::to_string(server.port()) + "/probe";
    auto result = fetch(http::Request::get(url));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), testing::StartsWith("error sending request for url (" + url + ") ("));
    // The wording comes from the TLS library behind curl, so only the protocol's name is looked
    // for.
    EXPECT_THAT(result.error().text(), testing::ContainsRegex("SSL|TLS"));
}

// The password of an address never reaches a text that is shown or logged; the request still
// carries it.
TEST_F(Http, PasswordInTheAddressIsHiddenInTextsButSent)
{
    server.on(
        "GET /probe",
        [](const test_support::RecordedRequest&) {
            return test_support::Reply { 404, {}, "" };
        },
        false);
    auto base = server.url();
    // Cuts off the scheme and puts the user-info between it and the host. The second address is
    // what any shown text must contain instead.
    auto with_password = "http://bob:hunter2@" + base.substr(std::string("http://").size()) + "/probe";
    auto shown = "http://bob:***@" + base.substr(std::string("http://").size()) + "/probe";
    std::ostringstream captured;
    auto logger = util::log::get("sorvane_talv::http");
    logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    // At debug level the detailed request lines are captured too, so the search for the password
    // covers more than the failure messages.
    logger->set_level(spdlog::level::debug);
    auto answered = run([](std::string u) -> rt::Task<http::Outcome<std::string>> {
        auto response = co_await http::send(http::Request::get(u));
        if (!response)
            co_return tl::unexpected(response.error());
        co_return response->status_error_text();
    }(with_password));
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(*answered, "HTTP status client error (404 Not Found) for url (" + shown + ")");
    auto request = server.last("GET /probe");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("Authorization"), "Basic Ym9iOmh1bnRlcjI=") << "curl sends the user-info";

    // Two resets, because the connection left from the 404 may be reused and curl then tries once
    // more on a fresh one. With a single fault that second try would reach the 404 route and fetch
    // would succeed.
    server.script("GET /probe", { fault::reset(), fault::reset() });
    auto failed = fetch(http::Request::get(with_password));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().text(), testing::StartsWith("error sending request for url (" + shown + ") ("));
    EXPECT_EQ(failed.error().text().find("hunter2"), std::string::npos);
    logger->flush();
    logger->sinks().pop_back();
    // Proves that the failure was really written, with the masked address. Without it the next
    // check would pass on an empty log.
    EXPECT_NE(captured.str().find(shown + ") (Recv failure"), std::string::npos) << "the failure is logged";
    EXPECT_EQ(captured.str().find("hunter2"), std::string::npos) << captured.str();
}

TEST_F(Http, HeaderWithControlCharacterIsNeverSent)
{
    auto request = http::Request::get(server.url() + "/probe");
    // A line break in the value would end the header early and turn the rest into a header of its
    // own.
    request.sensitive_header("X-Emby-Token", "abc\r\nX-Injected: 1");
    auto result = fetch(request);
    ASSERT_FALSE(result);
    // The Builder kind shows that the refusal came before sending, and the count of zero below
    // confirms it from the server's side. The text names the header but leaves out its value, as
    // it may be a credential.
    EXPECT_EQ(result.error().kind, http::FailureKind::Builder);
    EXPECT_EQ(result.error().text(),
        "builder error: the value of the header “X-Emby-Token” contains a control character for url (" + server.url()
            + "/probe)");
    EXPECT_EQ(result.error().text().find("abc"), std::string::npos);
    EXPECT_EQ(server.count("/probe"), 0u);
}

TEST_F(Http, SensitiveHeaderValuesNeverReachTheLog)
{
    std::ostringstream captured;
    auto logger = util::log::get("sorvane_talv::http");
    logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    logger->set_level(spdlog::level::debug);
    auto request = http::Request::get(server.url() + "/probe");
    request.sensitive_header("X-Emby-Token", "secret-token").header("X-Plain", "plain-value");
    ASSERT_TRUE(fetch(request));
    logger->flush();
    logger->sinks().pop_back();
    EXPECT_NE(captured.str().find("/probe"), std::string::npos);
    // The plain header has to show up, otherwise the missing token would only prove that no
    // headers are logged at all.
    EXPECT_NE(captured.str().find("plain-value"), std::string::npos);
    EXPECT_EQ(captured.str().find("secret-token"), std::string::npos) << captured.str();
}

TEST_F(Http, RedirectsAreFollowedOnlyWithinTheOrigin)
{
    FakeJellyfin other;
    other.on(
        "GET /probe", [](const test_support::RecordedRequest&) { return text_reply("other"); }, false);
    // This reaches the same server on the same port, but under another host name. The origin is
    // compared as written, not by the address it resolves to, so it counts as foreign.
    auto localhost = "http://localhost:" + std::to_string(server.port()) + "/probe";
    // One reply for each of the three fetches of /hop, in this order: a relative address within
    // the origin, another port, another host name.
    server.script("GET /hop",
        { fault::redirect(302, "/probe"), fault::redirect(307, other.url() + "/probe"),
            fault::redirect(302, localhost) });

    auto request = http::Request::get(server.url() + "/hop");
    request.sensitive_header("X-Emby-Token", "secret-token");
    request.sensitive_header("Authorization", "MediaBrowser Token=\"secret-token\"");
    auto same = fetch(request);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(*same, (std::pair<int, std::string> { 200, "probe body" }));
    // Within the origin the sensitive headers go along with the followed request, otherwise a
    // redirected call would arrive without its sign-in.
    EXPECT_EQ(server.last("/probe")->header("X-Emby-Token"), "secret-token");

    // A redirect out of the origin is not a failure: the 307 and then the 302 come back as
    // ordinary final replies, and the caller has to look at the status.
    for (int i = 0; i < 2; ++i) {
        auto cross = fetch(request);
        ASSERT_TRUE(cross) << cross.error().text();
        EXPECT_EQ(cross->first, i == 0 ? 307 : 302);
    }
    EXPECT_EQ(other.count("**"), 0u);
    // The single request is the one from the redirect within the origin, so the localhost address
    // was not followed although it leads to this same server.
    EXPECT_EQ(server.count("/probe"), 1u);

    // 303 turns a POST into a GET without its body.
    server.script("POST /hop", { fault::redirect(303, "/probe") });
    auto post = http::Request::get(server.url() + "/hop");
    post.method = http::Method::Post;
    post.json_body(R"({"Pw":"secret"})");
    auto seen = fetch(post);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->second, "probe body");
    // The replayed request must not carry the POST's body to the new address, and the GET route
    // answers it.
    EXPECT_EQ(server.last("/probe")->method, "GET");

    // A loop ends at the hop limit.
    server.always("GET /loop", fault::redirect(302, "/loop"));
    auto looping = http::Request::get(server.url() + "/loop");
    // The limit counts redirects followed, not requests: the first request plus three followed
    // ones make the four that the server sees.
    looping.max_redirects = 3;
    auto loop = fetch(looping);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, http::FailureKind::Redirect);
    EXPECT_EQ(server.count("/loop"), 4u);
}

TEST_F(Http, ARedirectToAnAddressWithAnOutOfRangePortIsTheFinalReply)
{
    // Ports that do not fit any integer type, or 16 bits (one wraps to our own), are never followed.
    const std::string ports[] = { "99999999999999999999999", "65536", std::to_string((1ull << 32) + server.port()) };
    for (const auto& port : ports) {
        auto location = "http://127.0.0.1:" + port + "/probe";
        server.script("GET /far", { fault::redirect(302, location) });
        auto reply = fetch(http::Request::get(server.url() + "/far"));
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->first, 302) << port;
    }
    EXPECT_EQ(server.count("/probe"), 0u);
}

TEST_F(Http, AbortLeavesNoTransferRunning)
{
    auto engine = http::Engine::of(runtime);
    // The first stall holds back the head, so the abort meets a task waiting in send. The second
    // comes after five body bytes, when the head is out and the task can be reading the body.
    server.script("GET /probe", { fault::stall(), fault::stall_after(5) });
    for (int stage = 0; stage < 2; ++stage) {
        auto task = runtime.spawn([](std::string url) -> rt::Task<void> {
            auto request = http::Request::get(std::move(url));
            auto response = co_await http::send(std::move(request));
            if (response)
                co_await response->text();
        }(server.url() + "/probe"));
        // Aborting before the request has arrived would only cancel work not yet begun, so the
        // test first waits until the server has seen it.
        ASSERT_TRUE(server.wait_for_requests("/probe", stage + 1));
        task.abort();
        ASSERT_TRUE(task.wait_for(5s));
        // The size check makes sure that back() is this stage's request and not the one before,
        // whose client_closed flag is already set.
        EXPECT_TRUE(server.wait_until([&](const std::vector<test_support::RecordedRequest>& log) {
            return log.size() == static_cast<std::size_t>(stage + 1) && log.back().client_closed;
        })) << "stage "
            << stage;
        // The engine thread takes the transfer off as it closes the connection.
        EXPECT_TRUE(eventually([&] { return engine->active_transfers() == 0; }));
    }
}

TEST_F(Http, BodyCapsAllowExactlyTheLimit)
{
    server.on(
        "GET /blob", [](const test_support::RecordedRequest&) { return text_reply(std::string(50000, 'b')); }, false);
    auto request = http::Request::get(server.url() + "/blob");
    request.max_body_bytes = 50000;
    auto exact = fetch(request);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->second.size(), 50000u);

    // The cap is inclusive: a body of exactly 50000 bytes passes a cap of 50000, and one byte less
    // makes the same body fail as TooLarge instead of being cut short.
    request.max_body_bytes = 49999;
    auto over = fetch(request);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, http::FailureKind::TooLarge);
}

TEST_F(Http, AStalledReaderHoldsTheTransferBack)
{
    // 48 MiB, chosen far above what the client's 64 KiB buffer and the sockets on both ends can
    // hold, so a server that isn't held back is easy to tell from one that is.
    constexpr std::size_t TOTAL = 48u << 20;
    server.on(
        "GET /big", [](const test_support::RecordedRequest&) { return text_reply(std::string(TOTAL, 'z')); }, false);
    // One channel holds the reader back after it has the head, the other brings back the size it
    // read. A plain run() would block the test thread and leave nobody to send the go signal.
    auto [go_tx, go_rx] = rt::oneshot<int>();
    auto [done_tx, done_rx] = rt::oneshot<std::size_t>();
    runtime.spawn(
        [](std::string url, rt::OneshotReceiver<int> go, rt::OneshotSender<std::size_t> done) -> rt::Task<void> {
            auto request = http::Request::get(std::move(url));
            request.buffer_bytes = 64 << 10;
            auto response = co_await http::send(std::move(request));
            if (!response)
                co_return;
            co_await rt::receive(std::move(go));
            auto body = co_await response->text();
            done.send(body ? body->size() : 0);
        }(server.url() + "/big", std::move(go_rx), std::move(done_tx)));

    auto sent = [&] {
        auto r = server.last("/big");
        return r ? r->body_bytes_sent : 0;
    };
    ASSERT_TRUE(server.wait_for_requests("/big", 1));
    // Let the socket buffers fill, then the server must be stuck well short of the end.
    std::uint64_t before = 0;
    // Samples every 50 ms and needs five equal readings in a row, about a quarter of a second
    // without progress. A single byte more sets the count back to zero.
    for (int settled = 0; settled < 5;) {
        std::this_thread::sleep_for(50ms);
        auto now = sent();
        settled = now == before ? settled + 1 : 0;
        before = now;
    }
    EXPECT_LT(before, TOTAL / 2);
    // Only now does the reader go on. Getting all 48 MiB afterwards shows that a paused transfer
    // resumes and loses nothing.
    go_tx.send(1);
    EXPECT_EQ(done_rx.blocking_receive(), TOTAL);
}

// A transfer with a receive buffer of its own reads its whole body, and its connection (made or
// taken with that buffer) is not handed to any later request.
TEST_F(Http, AReceiveBufferLimitKeepsTheBodyWholeAndTheConnectionToItself)
{
    const std::string big(3u << 20, 'q');
    server.on("GET /big", [&](const test_support::RecordedRequest&) { return text_reply(big); }, false);
    auto limited = http::Request::get(server.url() + "/big");
    limited.receive_buffer_bytes = 64 * 1024;
    // Each round begins with a plain request, which leaves an idle connection for the limited one
    // to take. The order is probe, big, probe, big, probe, which gives the five requests counted
    // below.
    for (int i = 0; i < 2; ++i) {
        auto plain = fetch(http::Request::get(server.url() + "/probe"));
        ASSERT_TRUE(plain) << plain.error().text();
        auto got = fetch(limited);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->second.size(), big.size());
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 3 MiB each.
        EXPECT_TRUE(got->second == big);
    }
    auto last = fetch(http::Request::get(server.url() + "/probe"));
    ASSERT_TRUE(last);
    const auto all = server.requests();
    ASSERT_EQ(all.size(), 5u);
    // For each /big request every later one is compared, the second /big included: even a request
    // with the same limit has to use another connection.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].path != "/big")
            continue;
        for (std::size_t later = i + 1; later < all.size(); ++later)
            EXPECT_NE(all[later].connection, all[i].connection) << later;
    }
}

// The transport hands a body over in pieces of at most the asked size (libcurl's own is 16 KiB);
// small or large, the body stays whole.
TEST_F(Http, APieceSizeBoundsEachPieceOfTheBody)
{
    std::string big(1u << 20, '\0');
    // The pattern repeats every 23 bytes, which divides neither piece size: 4096 leaves a
    // remainder of 2. A lost, doubled or swapped piece therefore shifts the letters and shows in
    // the comparison, which a body of one repeated letter would hide.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 23);
    server.on("GET /big", [&](const test_support::RecordedRequest&) { return text_reply(big); }, false);
    // One size below libcurl's usual piece and one above it, so both a smaller and a larger buffer
    // are tried.
    for (const std::size_t piece : { std::size_t(4096), std::size_t(256 * 1024) }) {
        SCOPED_TRACE(piece);
        auto request = http::Request::get(server.url() + "/big");
        request.receive_piece_bytes = piece;
        auto got = run([](http::Request r) -> rt::Task<http::Outcome<std::pair<std::size_t, std::string>>> {
            auto response = co_await http::send(std::move(r));
            if (!response)
                co_return tl::unexpected(response.error());
            // The largest piece seen and the joined body. The size is only an upper bound, as the
            // network may deliver less at a time.
            std::pair<std::size_t, std::string> out;
            for (;;) {
                auto chunk = co_await response->next_chunk();
                if (!chunk)
                    co_return tl::unexpected(chunk.error());
                // Two layers to check in order: a missing outcome is a failure, and a good outcome
                // holding no chunk is the regular end of the body. Reading the piece takes a third
                // step, through the pointer.
                if (!*chunk)
                    co_return out;
                out.first = std::max(out.first, (**chunk)->size());
                out.second += ***chunk;
            }
        }(std::move(request)));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_LE(got->first, piece);
        EXPECT_TRUE(got->second == big);
    }
}

// A body sink takes the whole body, piece by piece, on the engine's thread and with the reply's
// head, and next_chunk then only tells the end; a sink that refuses a piece fails the transfer.
TEST_F(Http, ABodySinkTakesTheBodyInPlaceOfTheChunks)
{
    std::string big(1u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 23);
    server.on("GET /big", [&](const test_support::RecordedRequest&) { return text_reply(big); }, false);
    // Written by the sink on the engine's thread and read by the test thread, hence the lock. It
    // is shared so that the sink's copy stays valid for as long as the engine keeps the request.
    struct Taken {
        std::mutex lock;
        std::string body;
        std::size_t pieces = 0;
        std::set<int> statuses;
        std::set<std::string> types;
        bool on_caller = false;
    };
    // Zero stands for a sink that takes everything; with two, the third piece is refused.
    for (const std::size_t refuse_after : { std::size_t(0), std::size_t(2) }) {
        SCOPED_TRACE(refuse_after);
        auto taken = std::make_shared<Taken>();
        auto request = http::Request::get(server.url() + "/big");
        request.receive_piece_bytes = 64 * 1024;
        const auto caller = std::this_thread::get_id();
        // The sink gets the head with every piece, so it can judge the reply without waiting for
        // send to return. Sets collect the statuses and types, so a single differing call would
        // leave a second entry.
        request.body_sink = [taken, refuse_after, caller](int status, const http::Headers& headers,
                                std::string_view piece) {
            std::lock_guard guard(taken->lock);
            if (refuse_after != 0 && taken->pieces == refuse_after)
                return false;
            ++taken->pieces;
            taken->body += piece;
            taken->statuses.insert(status);
            taken->types.insert(std::string(http::find_header(headers, "Content-Type").value_or("")));
            // Stays true once set, so one piece delivered on the test's thread is enough to fail
            // the check.
            taken->on_caller = taken->on_caller || std::this_thread::get_id() == caller;
            return true;
        };
        auto end = run([](http::Request r) -> rt::Task<http::Outcome<bool>> {
            auto response = co_await http::send(std::move(r));
            if (!response)
                co_return tl::unexpected(response.error());
            auto chunk = co_await response->next_chunk();
            if (!chunk)
                co_return tl::unexpected(chunk.error());
            co_return !*chunk; // no chunk: the end
        }(std::move(request)));
        std::lock_guard guard(taken->lock);
        EXPECT_FALSE(taken->on_caller);
        if (refuse_after == 0) {
            ASSERT_TRUE(end) << end.error().text();
            EXPECT_TRUE(*end);
            EXPECT_TRUE(taken->body == big);
            // 1 MiB in pieces of at most 64 KiB takes 16 or more, but more than one is enough to
            // show that the body was not collected first.
            EXPECT_GT(taken->pieces, 1u);
            EXPECT_EQ(taken->statuses, std::set<int> { 200 });
            EXPECT_EQ(taken->types, std::set<std::string> { "text/plain" });
        } else {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().kind, http::FailureKind::Body);
            // A refused piece is not counted, so the number stays at two. The refusal itself
            // reaches the reader as a Body failure from send or next_chunk, whichever is waiting.
            EXPECT_EQ(taken->pieces, refuse_after);
        }
    }
}

TEST_F(Http, BlockingRangeGetFromAPlainThread)
{
    server.on(
        "GET /range",
        [](const test_support::RecordedRequest& r) {
            Reply reply { 206, { { "Content-Range", "bytes 0-3/10" } }, "abcd" };
            // Sends back the Range header it received, so the client side can check what was
            // really asked for.
            reply.headers.emplace_back("X-Seen-Range", r.header("Range").value_or(""));
            return reply;
        },
        false);
    server.on(
        "GET /hang", [](const test_support::RecordedRequest&) { return text_reply("late"); }, false);
    server.always("GET /hang", fault::stall());
    auto engine = http::Engine::of(runtime);
    http::Outcome<http::BlockingResponse> ok, capped, timed_out;
    // send_blocking holds its thread until the reply is complete, so it is called from a thread
    // outside the runtime. The join before the next statement makes it valid to capture by
    // reference and to read the three results without a lock.
    std::jthread([&] {
        auto request = http::Request::get(server.url() + "/range");
        request.header("Range", "bytes=0-3").header("Accept-Encoding", "identity");
        request.timeout = 10s;
        request.max_body_bytes = 262144;
        ok = engine->send_blocking(request);
        // The same request again with a cap one byte below the four of "abcd".
        request.max_body_bytes = 3;
        capped = engine->send_blocking(request);
        auto hang = http::Request::get(server.url() + "/hang");
        hang.timeout = 200ms;
        timed_out = engine->send_blocking(hang);
    }).join();
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->status, 206);
    EXPECT_EQ(ok->body, "abcd");
    // Asked for in lower case although the server sent it capitalised: header names are matched
    // whatever their case.
    EXPECT_EQ(ok->header("content-range"), "bytes 0-3/10");
    EXPECT_EQ(ok->header("X-Seen-Range"), "bytes=0-3");
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, http::FailureKind::TooLarge);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().is_timeout());
    // Read without polling: by the time a blocking call returns, even one that hit its cap or its
    // timeout, its transfer must be off the engine.
    EXPECT_EQ(engine->active_transfers(), 0u);
}

TEST_F(Http, StoppedEngineRefusesRequests)
{
    // An engine of its own, since stopping the runtime's would affect other requests. After stop a
    // request has to fail at once; if it were only queued, the calling thread would wait for good.
    auto engine = http::Engine::start();
    engine->stop();
    auto result = engine->send_blocking(http::Request::get(server.url() + "/probe"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, http::FailureKind::Send);
}

// --- send_safe_get

TEST_F(Http, SafeGetRetriesServiceUnavailableThreeTimes)
{
    // Three attempts are the limit. The last 503 is handed back as a normal reply, not as a
    // failure, and no wait follows it: three requests, two waits, the second twice as long as the
    // first.
    server.script("GET /probe", { fault::status(503), fault::status(503), fault::status(503) });
    auto clock = std::make_shared<rt::ManualClock>();
    auto result = safe_get("/probe", clock);
    ASSERT_TRUE(result);
    EXPECT_EQ(http::status_text(*result), "503 Service Unavailable");
    EXPECT_EQ(server.count("/probe"), 3u);
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::steady_clock::duration> { 250ms, 500ms }));
}

TEST_F(Http, SafeGetWaitsWhatRetryAfterNames)
{
    struct Case {
        std::string value;
        std::vector<std::chrono::steady_clock::duration> waits;
    };
    // A readable value replaces the usual first wait of 250 ms, an unreadable one leaves it in
    // place. "0" expects an empty list: the retry follows without any sleep, not with a sleep of
    // zero.
    const Case cases[] = {
        { "1", { 1s } },
        { "120", { 2s } },
        { "0", {} },
        { "+1", { 1s } },
        { "1.5", { 250ms } },
        { "-1", { 250ms } },
        { "Wed, 21 Oct 2015 07:28:00 GMT", { 250ms } },
    };
    for (const auto& c : cases) {
        // The counts start afresh for each value, so two requests mean the scripted 503 and the
        // 200 that follows it.
        server.clear_requests();
        server.script("GET /probe", { fault::retry_after(503, c.value) });
        auto clock = std::make_shared<rt::ManualClock>();
        auto result = safe_get("/probe", clock);
        ASSERT_TRUE(result) << c.value;
        EXPECT_EQ(*result, 200) << c.value;
        EXPECT_EQ(server.count("/probe"), 2u) << c.value;
        EXPECT_EQ(clock->sleeps(), c.waits) << c.value;
    }
}

TEST_F(Http, SafeGetRetriesOnlyTheRetriedStatuses)
{
    struct Case {
        int status;
        std::size_t requests;
    };
    // Two requests mean the status was retried and the route's 200 came back; one means the status
    // itself was returned. Among the 4xx codes only 408 and 429 are retried here, since repeating
    // the others would give the same answer.
    const Case cases[]
        = { { 404, 1 }, { 401, 1 }, { 400, 1 }, { 403, 1 }, { 408, 2 }, { 429, 2 }, { 500, 2 }, { 599, 2 } };
    for (const auto& c : cases) {
        server.clear_requests();
        server.script("GET /probe", { fault::status(c.status) });
        auto result = safe_get("/probe", std::make_shared<rt::ManualClock>());
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.requests == 1 ? c.status : 200) << c.status;
        EXPECT_EQ(server.count("/probe"), c.requests) << c.status;
    }
}

TEST_F(Http, SafeGetRetriesRefusedConnectionsAndPreHeaderTimeouts)
{
    auto clock = std::make_shared<rt::ManualClock>();
    const std::uint16_t port = closed_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    auto refused = run([](std::string u, std::shared_ptr<rt::Clock> c) -> rt::Task<http::Outcome<int>> {
        std::function<http::Request()> build = [u] { return http::Request::get(u); };
        auto response = co_await http::send_safe_get(std::move(build), c);
        if (!response)
            co_return tl::unexpected(response.error());
        co_return response->status();
    }(url, clock));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_connect());
    EXPECT_THAT(refused.error().text(), testing::StartsWith("error sending request for url (" + url + ") ("));
    EXPECT_THAT(refused.error().text(), testing::HasSubstr("Couldn't connect to server"));
    EXPECT_EQ(refused.error().summary(), "connection refused (127.0.0.1:" + std::to_string(port) + ")");
    // Two waits mean three attempts at a port that refuses each of them, and the failure of the
    // last one is what the caller gets.
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::steady_clock::duration> { 250ms, 500ms }));

    // Both stalls run into the request's own 300 ms, which pass in real time; only the waits
    // between attempts go through the manual clock. No head has arrived, so a repeat is allowed
    // and the third attempt gets the 200.
    server.script("GET /probe", { fault::stall(), fault::stall() });
    auto timeouts = std::make_shared<rt::ManualClock>();
    auto recovered = safe_get("/probe", timeouts, 300ms);
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(*recovered, 200);
    EXPECT_EQ(server.count("/probe"), 3u);
    EXPECT_EQ(timeouts->sleeps(), (std::vector<std::chrono::steady_clock::duration> { 250ms, 500ms }));
}

TEST_F(Http, SafeGetDoesNotRetryATimeoutAfterTheHeaders)
{
    // The head arrives, so send_safe_get has already returned its response when the time runs out.
    // The failure comes from text(), outside the retry loop, and a repeat there could not take
    // back what a reader has already used.
    server.script("GET /probe", { fault::stall_after(2) });
    auto clock = std::make_shared<rt::ManualClock>();
    auto url = server.url() + "/probe";
    auto result = run([](std::string u, std::shared_ptr<rt::Clock> c) -> rt::Task<http::Outcome<std::string>> {
        std::function<http::Request()> build = [u] {
            auto request = http::Request::get(u);
            request.timeout = 300ms;
            return request;
        };
        auto response = co_await http::send_safe_get(std::move(build), c);
        if (!response)
            co_return tl::unexpected(response.error());
        co_return co_await response->text();
    }(url, clock));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_timeout());
    EXPECT_THAT(result.error().text(), testing::StartsWith("request or response body error for url (" + url + ") ("));
    EXPECT_THAT(result.error().text(), testing::HasSubstr("timed out"));
    // The summary names the limit that was set, 300 ms written as 0.3 s, and not the time that was
    // measured.
    EXPECT_EQ(result.error().summary(), "timed out after 0.3 s");
    EXPECT_EQ(server.count("/probe"), 1u);
    EXPECT_TRUE(clock->sleeps().empty());
}

} // namespace
