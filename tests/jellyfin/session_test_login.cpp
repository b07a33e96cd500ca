#include "jellyfin/http.h"
#include "jellyfin/session.h"
#include "platform/keychain.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <latch>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace session = jellyfin::session;
namespace http = jellyfin::http;
using test_support::AuthMode;
using test_support::FakeJellyfin;
using test_support::FakeJellyfinOptions;
namespace fault = test_support::fault;
using testing::StartsWith;

constexpr const char* LOGIN = "POST /Users/AuthenticateByName";

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string device_id_of(const std::string& authorization)
{
    std::smatch m;
    static const std::regex pattern("DeviceId=\"([^\"]*)\"");
    return std::regex_search(authorization, m, pattern) ? m[1].str() : std::string();
}

std::string outcome(const util::Result<session::LoginResult>& r) { return r ? "signed in" : r.error().message; }

class Login : public testing::TestWithParam<AuthMode> {
protected:
    void SetUp() override
    {
        setenv("SORVANE_TALV_DATA_DIR", (m_dir / "data").c_str(), 1);
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        m_service = fmt::format("org.sorvane.test.login.{}.{}", info->name(), getpid());
        std::replace(m_service.begin(), m_service.end(), '/', '.');
        setenv("SORVANE_TALV_KEYCHAIN_SERVICE", m_service.c_str(), 1);
        m_user_id = m_server.add_user("alice", "secret");
    }
    void TearDown() override
    {
        (void)platform::keychain::Entry::create(m_service, std::string(session::SESSION_ACCOUNT))->delete_password();
    }

    util::Result<session::LoginResult> login(std::string address, std::string username = "alice",
        std::string password = "secret", bool remember = false,
        std::chrono::milliseconds timeout = session::LOGIN_TIMEOUT)
    {
        return m_runtime.block_on(
            session::login(std::move(address), std::move(username), std::move(password), remember, timeout));
    }

    std::string login_url() const { return m_server.url() + "/Users/AuthenticateByName"; }
    fs::path device_id_file() const { return m_dir / "data" / "device-id"; }

    test_support::TempDir m_dir;
    FakeJellyfin m_server { FakeJellyfinOptions { .auth = GetParam() } };
    std::string m_service;
    std::string m_user_id;
    rt::Runtime m_runtime;
};

INSTANTIATE_TEST_SUITE_P(BothAuthorizationModes, Login, testing::Values(AuthMode::Modern, AuthMode::Legacy),
    [](const auto& p) { return p.param == AuthMode::Modern ? "Modern" : "Legacy"; });

TEST_P(Login, SignsInWithBothAuthorizationHeaders)
{
    auto result = login("  " + m_server.url() + "// ");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->session.server_url, m_server.url());
    EXPECT_EQ(result->session.username, "alice");
    EXPECT_EQ(result->session.user_id, m_user_id);
    EXPECT_THAT(result->session.access_token, testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_FALSE(result->warning);

    auto request = m_server.last(LOGIN);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/Users/AuthenticateByName");
    EXPECT_EQ(request->body, R"({"Pw":"secret","Username":"alice"})");
    EXPECT_THAT(request->header("Content-Type").value_or(""), StartsWith("application/json"));
    EXPECT_FALSE(request->header("X-Emby-Token")) << "no token header at login";

    // The device id file now exists; both headers carry the id it holds.
    const std::string id = read(device_id_file());
    ASSERT_EQ(id.size(), 36u);
    const std::string expected
        = fmt::format(R"(MediaBrowser Client="Sorvane", Device="Mac", DeviceId="{}", Version="0.1.0")", id);
    EXPECT_EQ(request->header("X-Emby-Authorization"), expected);
    EXPECT_EQ(request->header("Authorization"), expected);
    EXPECT_EQ(session::auth_header(), expected);
}

// A request after login with the headers the later requests send: the standard Authorization with the
// token is what a server with legacy authorization off accepts.
TEST_P(Login, LaterRequestIsAcceptedWithTheStandardHeader)
{
    m_server.on(
        "GET /Sorvane/Probe",
        [](const test_support::RecordedRequest&) {
            return test_support::Reply { 200, {}, "ok" };
        },
        true);
    auto result = login(m_server.url());
    ASSERT_TRUE(result) << result.error().message;
    auto authorization = session::request_authorization(result->session.access_token);
    ASSERT_TRUE(authorization) << authorization.error().message;
    EXPECT_EQ(*authorization,
        fmt::format(R"(MediaBrowser Client="Sorvane", Device="Mac", DeviceId="{}", Version="0.1.0", Token="{}")",
            read(device_id_file()), result->session.access_token));

    auto send = [&](bool with_standard_header) {
        auto request = http::Request::get(m_server.url() + "/Sorvane/Probe");
        request.sensitive_header("X-Emby-Token", result->session.access_token);
        if (with_standard_header)
            request.sensitive_header("Authorization", *authorization);
        request.timeout = std::chrono::seconds(10);
        return m_runtime.block_on([](http::Request r) -> rt::Task<int> {
            auto response = co_await http::send(std::move(r));
            co_return response ? response->status() : -1;
        }(std::move(request)));
    };
    EXPECT_EQ(send(true), 200);
    EXPECT_EQ(m_server.last("GET /Sorvane/Probe")->user_id, m_user_id);
    // Only the legacy token header: what a 12.0 server refuses.
    EXPECT_EQ(send(false), GetParam() == AuthMode::Modern ? 401 : 200);
}

TEST_P(Login, RememberSavesAndForgetClears)
{
    auto remembered = login(m_server.url(), "alice", "secret", true);
    ASSERT_TRUE(remembered) << remembered.error().message;
    EXPECT_FALSE(remembered->warning);
    auto saved = session::restore_session();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(**saved, remembered->session);

    auto forgotten = login(m_server.url(), "alice", "secret", false);
    ASSERT_TRUE(forgotten) << forgotten.error().message;
    EXPECT_FALSE(forgotten->warning) << "clearing a saved session";
    saved = session::restore_session();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved);

    forgotten = login(m_server.url(), "alice", "secret", false);
    ASSERT_TRUE(forgotten);
    EXPECT_FALSE(forgotten->warning) << "nothing to clear is no error";
}

TEST_P(Login, KeyringFailureIsAWarningBesideTheSession)
{
    setenv("SORVANE_TALV_KEYCHAIN_SERVICE", "", 1);
    const std::string invalid = "Attribute service is invalid: cannot be empty";
    auto remembered = login(m_server.url(), "alice", "secret", true);
    ASSERT_TRUE(remembered) << remembered.error().message;
    EXPECT_EQ(remembered->warning, "Keychain unavailable: " + invalid);
    auto forgotten = login(m_server.url(), "alice", "secret", false);
    ASSERT_TRUE(forgotten) << forgotten.error().message;
    EXPECT_EQ(forgotten->warning, invalid);
}

TEST_P(Login, FailureStatuses)
{
    EXPECT_EQ(outcome(login(m_server.url(), "alice", "wrong")), "Wrong username or password");
    EXPECT_EQ(outcome(login(m_server.url(), "nobody", "secret")), "Wrong username or password");

    struct Case {
        int status;
        std::string expected;
    };
    const Case cases[] = {
        { 401, "Wrong username or password" },
        { 403, "Jellyfin returned HTTP 403 Forbidden" },
        { 400, "Jellyfin returned HTTP 400 Bad Request" },
        { 500, "Jellyfin returned HTTP 500 Internal Server Error" },
        { 503, "Jellyfin returned HTTP 503 Service Unavailable" },
        { 599, "Jellyfin returned HTTP 599 <unknown status code>" },
    };
    for (const auto& c : cases) {
        m_server.clear_requests();
        m_server.script(LOGIN, { fault::status(c.status) });
        EXPECT_EQ(outcome(login(m_server.url(), "alice", "secret", true)), c.expected) << c.status;
        EXPECT_EQ(m_server.count(LOGIN), 1u) << "a login is never retried";
    }
    auto saved = session::restore_session();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved) << "a failed login saves nothing";
}

TEST_P(Login, UnexpectedReplies)
{
    // The reason, never the address: the reader's own text for a reply that is not the record.
    const std::string unexpected = "Unexpected login response: ";
    struct Case {
        test_support::Fault fault;
        std::string expected;
        bool prefix = false; // the reader's place follows
    };
    const Case cases[] = {
        { fault::malformed_json(), unexpected, true },
        { fault::body(R"({"User":{"Id":"0a1b"}})"), unexpected + "missing field `AccessToken`", true },
        { fault::body(R"({"AccessToken":"t"})"), unexpected + "missing field `User`", true },
        { fault::body(R"({"AccessToken":"t","AccessToken":"u","User":{"Id":"0a1b"}})"),
            unexpected + "duplicate field `AccessToken`", true },
        { fault::truncate_after(10), unexpected + "the reply ended early" },
        { fault::body(R"({"AccessToken":"tok\r\nX-Injected: 1","User":{"Id":"0a1b"}})"),
            "Unexpected login response: Access token contains a control character" },
    };
    for (const auto& c : cases) {
        m_server.script(LOGIN, { c.fault });
        if (c.prefix)
            EXPECT_THAT(outcome(login(m_server.url(), "alice", "secret", true)), StartsWith(c.expected));
        else
            EXPECT_EQ(outcome(login(m_server.url(), "alice", "secret", true)), c.expected);
    }
    auto saved = session::restore_session();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved);
}

TEST_P(Login, UserNameFromTheReplyUnlessBlank)
{
    struct Case {
        std::string user; // the reply's User object
        std::string expected;
    };
    const Case cases[] = {
        { R"({"Id":"0a1b","Name":"Alice Liddell"})", "Alice Liddell" },
        { R"({"Id":"0a1b","Name":" padded "})", " padded " },
        { R"({"Id":"0a1b"})", "typed name" },
        { R"({"Id":"0a1b","Name":null})", "typed name" },
        { R"({"Id":"0a1b","Name":""})", "typed name" },
        { R"({"Id":"0a1b","Name":" \u3000\t"})", "typed name" },
    };
    for (const auto& c : cases) {
        m_server.script(LOGIN, { fault::body(R"({"AccessToken":"0123","User":)" + c.user + "}") });
        auto result = login(m_server.url(), "typed name", "pw");
        ASSERT_TRUE(result) << c.user << ": " << result.error().message;
        EXPECT_EQ(result->session.username, c.expected) << c.user;
        EXPECT_EQ(result->session.user_id, "0a1b");
        EXPECT_EQ(result->session.access_token, "0123");
    }
}

TEST_P(Login, UnreachableServerShowsTheTransportsReason)
{
    std::string url;
    {
        FakeJellyfin gone;
        url = gone.url();
    }
    // The reason first and short, without the address's path.
    const std::string endpoint = url.substr(std::string("http://").size());
    EXPECT_EQ(outcome(login(url)), "Could not reach Jellyfin: connection refused (" + endpoint + ")");

    // No reply within the time-out.
    m_server.script(LOGIN, { fault::stall() });
    EXPECT_EQ(outcome(login(m_server.url(), "alice", "secret", false, std::chrono::milliseconds(300))),
        "Could not reach Jellyfin: timed out after 0.3 s");

    // TLS spoken to a plain HTTP port: the handshake's reason.
    auto https = "https://127.0.0.1:" + std::to_string(m_server.port());
    EXPECT_THAT(outcome(login(https)),
        testing::AllOf(StartsWith("Could not reach Jellyfin: TLS failure: "), testing::ContainsRegex("SSL|TLS")));

    // A password in the address is refused before anything is sent: it would be kept with the
    // session and every stored page.
    auto with_password = "http://bob:hunter2@127.0.0.1:" + std::to_string(m_server.port());
    m_server.clear_requests();
    EXPECT_EQ(outcome(login(with_password)), "Enter the server address without a user name or password");
    EXPECT_EQ(m_server.count(LOGIN), 0u);
}

TEST_P(Login, FailsBeforeSendingAnything)
{
    EXPECT_EQ(outcome(login("ftp://files.example")), "Server URL must start with http:// or https://");
    EXPECT_EQ(outcome(login("  ")), "Enter a valid Jellyfin server URL");
    EXPECT_FALSE(fs::exists(device_id_file())) << "the address is checked first";

    fs::create_directories(device_id_file().parent_path());
    std::ofstream(device_id_file()) << "dev\r\nX-Injected: 1";
    EXPECT_EQ(outcome(login(m_server.url())), "Device ID contains a control character");
    EXPECT_EQ(m_server.count(LOGIN), 0u);
}

TEST_P(Login, PathAfterTheHostIsKept)
{
    auto result = login(m_server.url() + "/jf/");
    EXPECT_EQ(outcome(result), "Jellyfin returned HTTP 404 Not Found");
    auto request = m_server.last();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/jf/Users/AuthenticateByName");
}

// Two first logins at once on a data folder without a device id: both send the one id the file holds.
TEST_P(Login, ConcurrentFirstLoginsShareTheDeviceId)
{
    std::latch start(2);
    util::Result<session::LoginResult> results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            start.arrive_and_wait();
            results[i] = login(m_server.url());
        });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        ASSERT_TRUE(r) << r.error().message;

    auto requests = m_server.requests(LOGIN);
    ASSERT_EQ(requests.size(), 2u);
    const std::string id = read(device_id_file());
    for (const auto& request : requests) {
        EXPECT_EQ(device_id_of(request.header("Authorization").value_or("")), id);
        EXPECT_EQ(device_id_of(request.header("X-Emby-Authorization").value_or("")), id);
    }
}

} // namespace
