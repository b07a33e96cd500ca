#include "jellyfin/session.h"
#include "platform/keychain.h"
#include "support/temp_dir.h"
#include "util/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace session = jellyfin::session;
using testing::StartsWith;

template <class T> std::string outcome(const util::Result<T>& r)
{
    if (!r)
        return "error: " + r.error().message;
    if constexpr (std::is_void_v<T>)
        return "ok";
    else if constexpr (std::is_convertible_v<T, std::string>)
        return *r;
    else
        return "value";
}

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// ---- server address ---------------------------------------------------------------------------------

TEST(NormalizedServer, AddressRules)
{
    const std::string invalid = "error: Enter a valid Jellyfin server URL";
    const std::string scheme = "error: Server URL must start with http:// or https://";
    const std::string user_info = "error: Enter the server address without a user name or password";
    struct Case {
        std::string typed;
        std::string expected;
    };
    const Case cases[] = {
        // trimmed of white space (Unicode too) and every trailing slash, otherwise kept as typed
        { "  http://jellyfin.local:8096///  ", "http://jellyfin.local:8096" },
        { "\u00a0https://music.example/jf/\u3000", "https://music.example/jf" },
        { "HTTP://Media.Example:80/Path/?a=1#frag", "HTTP://Media.Example:80/Path/?a=1#frag" },
        { "https://[::1]:8920", "https://[::1]:8920" },
        { "http://192.168.1.10:8096", "http://192.168.1.10:8096" },
        { "http://h:65535", "http://h:65535" },
        // not an absolute URL, or an http(s) URL without a usable host or port
        { "", invalid },
        { "   ", invalid },
        { " /// ", invalid },
        { "192.168.1.10:8096", invalid },
        // http(s) without a host
        { "http://", scheme },
        { "http://:8096", scheme },
        { "http:jellyfin", scheme },
        // a user name or password in the address
        { "http://ana:secret@jellyfin.local:8096", user_info },
        { "https://ana@music.example", user_info },
        { "http://:secret@h", user_info },
        { "http://h:65536", invalid },
        { "http://h:99999", invalid },
        { "http://jelly fin", invalid },
        { "http:\\\\host", invalid },
        // a port with letters after it, or the address pasted twice
        { "http://127.0.0.1:8096x", invalid },
        { "http://127.0.0.1:8096http://127.0.0.1:8096", invalid },
        { "http://h:80:80", invalid },
        { "http://h:8096/http://h:8096", "http://h:8096/http://h:8096" },
        // another scheme
        { "localhost:8096", scheme },
        { "ftp://files.example", scheme },
        { "file:///srv/music", scheme },
        { "mailto:someone@example.com", scheme },
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(session::normalized_server(c.typed)), c.expected) << "typed: \"" << c.typed << '"';
}

// ---- device id ----------------------------------------------------------------------------------------

class DeviceId : public testing::Test {
protected:
    void SetUp() override { use_data_dir(m_dir / "data"); }
    void use_data_dir(const fs::path& dir)
    {
        m_data = dir;
        setenv("SORVANE_TALV_DATA_DIR", dir.c_str(), 1);
    }
    fs::path file() const { return m_data / "device-id"; }
    // Everything in the data folder but the device id: temporary files must not stay behind.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_data))
            if (e.path().filename() != "device-id")
                names.push_back(e.path().filename().string());
        return names;
    }

    test_support::TempDir m_dir;
    fs::path m_data;
};

const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST_F(DeviceId, CreatedOnceWithTheDataFolder)
{
    use_data_dir(m_dir / "nested" / "data"); // neither folder exists yet
    auto id = session::read_or_create_device_id();
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_TRUE(std::regex_match(*id, UUID_V4)) << *id;
    EXPECT_EQ(read(file()), *id) << "36 characters, no line end";
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(leftovers(), testing::IsEmpty());

    EXPECT_EQ(outcome(session::read_or_create_device_id()), *id);
    EXPECT_EQ(read(file()), *id);
}

TEST_F(DeviceId, ExistingContentIsUsedTrimmedAndNeverRewritten)
{
    fs::create_directories(m_data);
    for (std::string content : { "abc-123\n", "  legacy id\r\n", "\tx\u00a0" }) {
        write(file(), content);
        auto id = session::read_or_create_device_id();
        EXPECT_EQ(outcome(id), std::string(util::text::trim(content)));
        EXPECT_EQ(read(file()), content);
    }
}

TEST_F(DeviceId, BlankFileIsReplacedByAFreshId)
{
    fs::create_directories(m_data);
    for (std::string blank : { "", "  \n\t " }) {
        write(file(), blank);
        auto id = session::read_or_create_device_id();
        ASSERT_TRUE(id) << id.error().message;
        EXPECT_TRUE(std::regex_match(*id, UUID_V4)) << *id;
        EXPECT_EQ(read(file()), *id);
        EXPECT_EQ(outcome(session::read_or_create_device_id()), *id);
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

// Many threads create the file at once, on a missing and on a blank file: all of them must end up with
// the one id the file holds, never an empty or partial one.
TEST_F(DeviceId, ConcurrentCreatorsAgreeOnOneId)
{
    constexpr int THREADS = 8;
    for (int round = 0; round < 100; ++round) {
        use_data_dir(m_dir / fmt::format("round-{}", round));
        bool blank = round % 2 == 1;
        if (blank) {
            fs::create_directories(m_data);
            write(file(), " \n");
        }
        std::vector<std::string> ids(THREADS);
        std::latch start(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                ids[t] = outcome(session::read_or_create_device_id());
            });
        for (auto& t : threads)
            t.join();
        std::set<std::string> distinct(ids.begin(), ids.end());
        ASSERT_EQ(distinct.size(), 1u) << "round " << round << (blank ? " (blank file)" : "") << ": "
                                       << testing::PrintToString(distinct);
        EXPECT_TRUE(std::regex_match(ids[0], UUID_V4)) << ids[0];
        EXPECT_EQ(read(file()), ids[0]);
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

TEST_F(DeviceId, Failures)
{
    fs::create_directories(m_dir / "plain");
    write(m_dir / "plain" / "file", "x");
    fs::create_directories(m_dir / "dir-in-place" / "device-id");
    struct Case {
        const char* data_dir; // nullptr: unset
        const char* home;
        std::string expected;
    };
    const std::string file_dir = (m_dir / "plain" / "file" / "data").string();
    const std::string dir_in_place = (m_dir / "dir-in-place").string();
    const Case cases[] = {
        { "", "/home/u", "error: SORVANE_TALV_DATA_DIR cannot be empty" },
        { nullptr, nullptr, "error: HOME is unavailable" },
        { file_dir.c_str(), nullptr, "error: Could not create app data directory: Not a directory" },
        { dir_in_place.c_str(), nullptr, "error: Could not read device ID: Is a directory" },
    };
    for (const auto& c : cases) {
        c.data_dir ? setenv("SORVANE_TALV_DATA_DIR", c.data_dir, 1) : unsetenv("SORVANE_TALV_DATA_DIR");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(outcome(session::read_or_create_device_id()), c.expected) << (c.data_dir ? c.data_dir : "-");
        EXPECT_EQ(outcome(session::auth_header()), c.expected) << "auth_header reports the device id's failure";
    }
}

// ---- authorization values -----------------------------------------------------------------------------

TEST_F(DeviceId, LegacyLoginHeaderHoldsTheIdAsTheFileHoldsIt)
{
    fs::create_directories(m_data);
    write(file(), "dev-1\n");
    EXPECT_EQ(outcome(session::auth_header()),
        "MediaBrowser Client=\"Sorvane\", Device=\"Mac\", DeviceId=\"dev-1\", Version=\"0.1.0\"");
    write(file(), "a\"b%c");
    EXPECT_EQ(outcome(session::auth_header()),
        "MediaBrowser Client=\"Sorvane\", Device=\"Mac\", DeviceId=\"a\"b%c\", Version=\"0.1.0\"");

    for (std::string bad : { "ab\x01"
                             "cd",
             "line\r\nX-Injected: 1", "del\x7f" }) {
        write(file(), bad);
        EXPECT_EQ(outcome(session::auth_header()), "error: Device ID contains a control character");
        EXPECT_EQ(outcome(session::request_authorization("token")), "error: Device ID contains a control character");
    }
}

TEST(AuthorizationValue, StandardHeaderEncodesQuotedValuesAndRefusesControls)
{
    const std::string prefix = R"(MediaBrowser Client="Sorvane", Device="Mac", )";
    struct Case {
        std::string device_id;
        std::optional<std::string> token;
        std::string expected;
    };
    const Case cases[] = {
        { "6f1c2d3e-0000-4000-8000-000000000001", std::nullopt,
            prefix + R"(DeviceId="6f1c2d3e-0000-4000-8000-000000000001", Version="0.1.0")" },
        { "dev", "0123456789abcdef0123456789abcdef",
            prefix + R"(DeviceId="dev", Version="0.1.0", Token="0123456789abcdef0123456789abcdef")" },
        { R"(a"b\c%d)", R"(t"%\)", prefix + R"(DeviceId="a%22b%5Cc%25d", Version="0.1.0", Token="t%22%25%5C")" },
        // '+' would reach the server as a space; bytes outside visible ASCII go encoded
        { "dev+1", "a+b", prefix + R"(DeviceId="dev%2B1", Version="0.1.0", Token="a%2Bb")" },
        { "caf\u00e9\ttab 1", std::nullopt, prefix + R"(DeviceId="caf%C3%A9%09tab%201", Version="0.1.0")" },
        { "dev\n", "t", "error: Device ID contains a control character" },
        { "dev", "tok\r\nX-Injected: 1", "error: Access token contains a control character" },
        { "dev", std::string("t\0k", 3), "error: Access token contains a control character" },
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> token;
        if (c.token)
            token = *c.token;
        EXPECT_EQ(outcome(session::authorization_value(c.device_id, token)), c.expected) << c.device_id;
    }
}

// ---- saved session and server address through the real keyring -----------------------------------------

class SavedSession : public testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        m_service = fmt::format("org.sorvane.test.session.{}.{}", info->name(), getpid());
        setenv("SORVANE_TALV_KEYCHAIN_SERVICE", m_service.c_str(), 1);
    }
    void TearDown() override
    {
        for (auto account : { session::SESSION_ACCOUNT, session::SERVER_URL_ACCOUNT })
            (void)platform::keychain::Entry::create(m_service, std::string(account))->delete_password();
    }
    std::optional<std::string> stored(std::string_view account) const
    {
        auto value = platform::keychain::Entry::create(m_service, std::string(account))->get_password();
        return value ? *value : std::nullopt;
    }
    void plant(std::string_view account, std::string_view text) const
    {
        ASSERT_TRUE(platform::keychain::Entry::create(m_service, std::string(account))->set_password(text));
    }

    std::string m_service;
};

TEST_F(SavedSession, NothingSavedIsNoError)
{
    auto saved = session::restore_session();
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_FALSE(*saved);
    auto url = session::restore_server_url();
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_FALSE(*url);
    EXPECT_EQ(outcome(session::clear_session()), "ok");
}

TEST_F(SavedSession, SessionRoundTripAndClear)
{
    const session::Session first { "https://Jelly.example:8920/jf", "Zoë \"DJ\" \\o/", "0f3c", "tok-1" };
    const session::Session second { "http://127.0.0.1:8096", "bob", "1a2b", "tok-2" };

    ASSERT_EQ(outcome(session::save_session(first)), "ok");
    EXPECT_EQ(stored(session::SESSION_ACCOUNT), jellyfin::model::write_session(first)) << "compact JSON";
    auto restored = session::restore_session();
    ASSERT_TRUE(restored && *restored) << (restored ? "none" : restored.error().message);
    EXPECT_EQ(**restored, first);

    ASSERT_EQ(outcome(session::save_session(second)), "ok");
    restored = session::restore_session();
    ASSERT_TRUE(restored && *restored);
    EXPECT_EQ(**restored, second) << "saving replaces";

    ASSERT_EQ(outcome(session::clear_session()), "ok");
    restored = session::restore_session();
    ASSERT_TRUE(restored);
    EXPECT_FALSE(*restored);
    EXPECT_EQ(outcome(session::clear_session()), "ok") << "clearing twice";
}

TEST_F(SavedSession, ServerAddressIsStoredUnchecked)
{
    for (std::string address : { "http://jellyfin.local:8096", "not a url at all" }) {
        ASSERT_EQ(outcome(session::save_server_url(address)), "ok");
        auto restored = session::restore_server_url();
        ASSERT_TRUE(restored && *restored);
        EXPECT_EQ(**restored, address);
    }
    // The two items are separate.
    EXPECT_EQ(outcome(session::clear_session()), "ok");
    EXPECT_TRUE(*session::restore_server_url());

    // Never a password: an address typed with one is kept without its user part.
    ASSERT_EQ(outcome(session::save_server_url("http://ana:secret@jellyfin.local:8096/jf")), "ok");
    EXPECT_EQ(session::restore_server_url().value(), std::optional<std::string>("http://jellyfin.local:8096/jf"));
}

TEST_F(SavedSession, InvalidSavedSessionIsReportedAndNotRestored)
{
    plant(session::SESSION_ACCOUNT, R"({"server_url":"http://h","username":"u","user_id":"i"})");
    auto restored = session::restore_session();
    ASSERT_FALSE(restored);
    EXPECT_THAT(restored.error().message, StartsWith("Saved session is invalid: missing field `access_token`"));

    plant(session::SESSION_ACCOUNT, "not json");
    restored = session::restore_session();
    ASSERT_FALSE(restored);
    EXPECT_THAT(restored.error().message, StartsWith("Saved session is invalid: "));
}

TEST_F(SavedSession, EmptyServiceNameCannotFormAHandle)
{
    setenv("SORVANE_TALV_KEYCHAIN_SERVICE", "", 1);
    const std::string invalid = "Attribute service is invalid: cannot be empty";
    EXPECT_EQ(session::service_name(), "");
    EXPECT_EQ(outcome(session::restore_session()), "error: Keychain unavailable: " + invalid);
    EXPECT_EQ(outcome(session::save_session({ "http://h", "u", "i", "t" })), "error: Keychain unavailable: " + invalid);
    EXPECT_EQ(outcome(session::clear_session()), "error: " + invalid) << "clear has no prefix";
    EXPECT_EQ(outcome(session::save_server_url("http://h")), "error: Keychain unavailable: " + invalid);
    auto url = session::restore_server_url();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, "Keychain unavailable: " + invalid);
}

TEST(ServiceName, FromTheEnvironmentAtEveryCall)
{
    unsetenv("SORVANE_TALV_KEYCHAIN_SERVICE");
    EXPECT_EQ(session::service_name(), session::DEFAULT_SERVICE_NAME);
    setenv("SORVANE_TALV_KEYCHAIN_SERVICE", "org.example.Other", 1);
    EXPECT_EQ(session::service_name(), "org.example.Other");
    setenv("SORVANE_TALV_KEYCHAIN_SERVICE", "bad\xff", 1);
    EXPECT_EQ(session::service_name(), session::DEFAULT_SERVICE_NAME) << "not valid UTF-8";
}

} // namespace
