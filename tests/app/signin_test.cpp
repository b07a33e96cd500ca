// Sign-in and sign-out of the application state against the test Jellyfin server and the session's
// keyring (scripts/with-services provides an unlocked one).
#include "app/app.h"
#include "jellyfin/profile.h"
#include "jellyfin/session.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::AuthMode;
using test_support::FakeJellyfin;
namespace fault = test_support::fault;
namespace session = jellyfin::session;

// Route key used both to script faults on the sign-in request and to count the requests that
// arrived.
constexpr const char* LOGIN = "POST /Users/AuthenticateByName";

// Fixture run once for each authorization mode. submit_login sends the request and stamps it; the
// result comes back through api_channel and is applied when the test calls poll_api, as a frame
// would. A test either lets finish() apply it, or takes it with next_event() and hands it to
// apply_api_event itself to see whether it is accepted. Keyring writes run apart from both, so a
// test calls keyring_answered() before it reads what a queued write should have left.
class SignIn : public testing::TestWithParam<AuthMode> {
protected:
    test_support::ScopedEnv env; // the variables SetUp sets, put back after the test

    void SetUp() override
    {
        env.set("SORVANE_TALV_DATA_DIR", m_dir.path().string());
        // The process id in the service name keeps test processes that run at the same time out of
        // each other's keyring entries.
        const std::string service = "org.sorvane.test.signin." + std::to_string(::getpid());
        env.set("SORVANE_TALV_KEYCHAIN_SERVICE", service);
        user_id = server.add_user("ana", "right");
        app.start_runtime();
        app.login_server_url = server.url();
        app.login_username = "ana";
        app.login_password = "right";
    }
    // Runs while the variables are still set, because env is put back only when the fixture is
    // destroyed; the clearing therefore hits this test's own service. The result is ignored, as a
    // test may have saved nothing.
    void TearDown() override { (void)session::clear_session(); }

    // Runs frames' worth of poll_api until the sign-in result was applied.
    bool finish()
    {
        // True means only that the sign-in is no longer pending, which holds for a failure too, so
        // callers check the session or the status line afterwards. After 15 s without a result it
        // gives up and returns false.
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            app.poll_api();
            if (!app.login_pending)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The keyring writes of sign-in and sign-out run off the frame: waits for those queued so far.
    void keyring_answered() { ASSERT_TRUE(app.keyring_writes().wait_idle(std::chrono::steady_clock::now() + 15s)); }

    // The next event the channel delivers, without applying it.
    std::optional<app::ApiEvent> next_event()
    {
        // Reads the channel directly, since poll_api would apply the event before the test could
        // look at it. An event taken here is gone from the channel, so the test has to apply it
        // itself.
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            if (auto event = app.api_channel->try_receive())
                return event;
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    test_support::TempDir m_dir;
    // GoogleTest sets the parameter before it builds the fixture, so GetParam() can be used in a
    // member initialiser. The server stands before the app and so outlives it.
    FakeJellyfin server { test_support::FakeJellyfinOptions { .auth = GetParam() } };
    std::string user_id;
    app::App app;
};

TEST_P(SignIn, SuccessEmptiesThePasswordNormalisesTheAddressAndRemembersIt)
{
    // Blanks at both ends and three slashes after the address: all of it has to go, both in the
    // saved address and in the form.
    app.login_server_url = "  " + server.url() + "/// ";
    app.login_remember = true;
    app.autofill_pending = true;
    app.status_message = "old";
    const std::uint64_t generation = app.session_generation;
    app.submit_login();
    EXPECT_TRUE(app.login_pending);
    EXPECT_FALSE(app.status_message);
    EXPECT_EQ(app.session_generation, generation + 1);
    // The submit raises the generation by one and takes a sequence number. From generation 0, the
    // stamp holds 1 and the sequence just taken.
    ASSERT_EQ(app.login_request, (app::RequestStamp { generation + 1, app.request_sequence }));
    // The address is written off the frame, so reading it back without this wait could still find
    // the old state.
    keyring_answered();
    EXPECT_EQ(session::restore_server_url().value(), server.url()) << "trimmed, every trailing slash removed";

    ASSERT_TRUE(finish());
    ASSERT_TRUE(app.session) << app.status_message.value_or("");
    EXPECT_EQ(app.session->server_url, server.url());
    EXPECT_EQ(app.session->user_id, user_id);
    EXPECT_EQ(app.login_server_url, server.url());
    EXPECT_EQ(app.login_username, "ana");
    EXPECT_TRUE(app.login_password.empty());
    EXPECT_EQ(app.status_message, "Connected");
    EXPECT_FALSE(app.autofill_pending);
    EXPECT_FALSE(app.login_request);
    EXPECT_FALSE(app.playlists_requested);
    // There is no wait here: the session is expected to be saved by the time the result has been
    // applied. The outer value tells whether the read worked, the inner one whether a session was
    // stored, hence the two checks and the double dereference.
    auto saved = session::restore_session();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(**saved, *app.session) << "remember saved the session";
}

// All cases run on the same app, one after another, so each also shows that a failure leaves the
// form ready for the next submit.
TEST_P(SignIn, EveryFailureReachesTheStatusLineAndKeepsTheForm)
{
    struct Case {
        const char* name;
        std::string address;
        std::string password;
        std::function<void(FakeJellyfin&)> script;
        testing::Matcher<std::string> status;
    };
    // The order counts: the case of slashes only relies on "music" having been remembered by the
    // case before it. The scripted faults are used up by their own case's request, so they do not
    // reach later ones.
    const Case cases[] = {
        { "wrong password", server.url(), "wrong", nullptr, testing::Eq("Wrong username or password") },
        { "not a URL", "music", "right", nullptr, testing::Eq("Enter a valid Jellyfin server URL") },
        { "only slashes", " /// ", "right", nullptr, testing::Eq("Enter a valid Jellyfin server URL") },
        { "another scheme", "ftp://music.local", "right", nullptr,
            testing::Eq("Server URL must start with http:// or https://") },
        { "server error", server.url(), "right", [](FakeJellyfin& s) { s.script(LOGIN, { fault::status(500) }); },
            testing::StartsWith("Jellyfin returned HTTP 500") },
        { "malformed reply", server.url(), "right",
            [](FakeJellyfin& s) { s.script(LOGIN, { fault::malformed_json() }); },
            testing::StartsWith("Unexpected login response: ") },
        { "unreachable", "http://127.0.0.1:9", "right", nullptr, testing::StartsWith("Could not reach Jellyfin: ") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script)
            c.script(server);
        app.login_server_url = c.address;
        app.login_password = c.password;
        app.submit_login();
        ASSERT_TRUE(finish());
        EXPECT_FALSE(app.session);
        EXPECT_THAT(app.status_message.value_or(""), c.status);
        EXPECT_EQ(app.login_server_url, c.address) << "the form keeps its texts";
        EXPECT_EQ(app.login_password, c.password) << "a failed sign-in keeps the password";
        // Without its blanks and slashes " /// " is empty, so nothing is written and the keyring
        // still holds "music". That text was remembered although it was refused as a URL, so
        // remembering does not depend on the address being valid.
        if (c.address == " /// ") {
            keyring_answered();
            EXPECT_EQ(session::restore_server_url().value(), std::optional<std::string>("music"))
                << "an address of slashes and spaces remembers nothing";
        }
    }
}

TEST_P(SignIn, ASecondSubmitWhilePendingStartsNothing)
{
    // The delay keeps the first request unanswered while the second submit is made; without it the
    // sign-in could be over by then.
    server.script(LOGIN, { fault::delay(300ms) });
    app.submit_login();
    const app::RequestStamp stamp = *app.login_request;
    // Set between the two submits, so that its disappearance can only come from the second one.
    app.cache_playback_request = app::CachePlaybackRequest {};
    app.submit_login();
    EXPECT_FALSE(app.cache_playback_request) << "the second call only drops the pending play-from-cache request";
    // An unchanged stamp shows that no new request took over; otherwise the first answer would no
    // longer match the one awaited.
    EXPECT_EQ(app.login_request, stamp);
    ASSERT_TRUE(finish());
    EXPECT_TRUE(app.session);
    EXPECT_EQ(server.count(LOGIN), 1u);
}

TEST_P(SignIn, LogoutWhilePendingDropsTheLateResult)
{
    server.script(LOGIN, { fault::delay(300ms) });
    app.submit_login();
    app.logout();
    EXPECT_FALSE(app.login_pending) << "the form leaves its busy state at once";
    EXPECT_FALSE(app.login_request);
    // Taken by hand to prove that the server accepted the sign-in. The refusal below is then due
    // to the sign-out and not to a failed request.
    auto late = next_event();
    ASSERT_TRUE(late);
    ASSERT_TRUE(std::holds_alternative<app::api_event::LoginFinished>(*late));
    ASSERT_TRUE(std::get<app::api_event::LoginFinished>(*late).result) << "the sign-in itself succeeded";
    // False means the event was not applied. Its stamp carries the generation from before the
    // sign-out, which has moved on since.
    EXPECT_FALSE(app.apply_api_event(std::move(*late)));
    EXPECT_FALSE(app.session);
    EXPECT_FALSE(app.status_message) << "the status stays as sign-out left it";
}

// Fills the account's fields by hand with values that differ from their reset state, signs out,
// and then delivers results that still carry the old stamp.
TEST_P(SignIn, LogoutResetsEveryAccountFieldAndClearsTheSavedSession)
{
    app.login_remember = true;
    app.submit_login();
    ASSERT_TRUE(finish());
    ASSERT_TRUE(app.session);
    ASSERT_TRUE(session::restore_session().value());

    // Requests of the signed-in account, in flight when the user signs out.
    const app::RequestStamp old = app.next_stamp();
    app.settings_request = app.playlists_stamp = app.cached_page_stamp = app.cached_playlists_stamp
        = app.artist_view_stamp = app.analysis_stamp = old;
    app.settings_loaded = app.settings_load_started = app.settings_save_in_flight = true;
    app.search_edited = app.selection_changed = app.playlists_failed = app.playlists_requested = true;
    app.settings_dirty_since = std::chrono::steady_clock::now();
    app.page_requests[old.sequence] = app::PageRequest { old, "view", 0 };
    app.pending_pages.insert({ "view", 0 });
    app.page_failure = app::PageFailure { "view", 50, "failed" };
    app.favorite_request_stamps["item"] = old;
    app.membership_request_stamps[{ "item", "pl" }] = old;
    app.selected_view = app.displayed_view = app.view_title = "view";
    app.account_avatar_key = fmt::format("{}|{}", app.session->server_url, app.session->user_id);
    app.artwork_failures.emplace("key", 1);
    app.selected_track_id = "track";
    app.login_focus_done = true;
    app.playlists = { jellyfin::model::Playlist { "p", "Mix", std::nullopt } };
    const std::uint64_t generation = app.session_generation;
    const std::uint64_t sequence = app.request_sequence;

    app.logout();
    // The raised generation is what sets the old account's requests apart from new ones: a stamp
    // from generation 1 is out of date once the app is at 2.
    EXPECT_EQ(app.session_generation, generation + 1);
    EXPECT_EQ(app.request_sequence, sequence) << "sign-out takes no sequence";
    EXPECT_FALSE(app.session || app.settings_request || app.playlists_stamp || app.cached_page_stamp
        || app.cached_playlists_stamp || app.artist_view_stamp || app.analysis_stamp || app.settings_dirty_since
        || app.page_failure || app.selected_view || app.displayed_view || app.view_title || app.account_avatar_key
        || app.selected_track_id || app.status_message);
    EXPECT_FALSE(app.settings_loaded || app.settings_load_started || app.settings_save_in_flight || app.search_edited
        || app.selection_changed || app.playlists_failed || app.playlists_requested || app.login_focus_done
        || app.login_pending);
    EXPECT_TRUE(app.page_requests.empty() && app.pending_pages.empty() && app.favorite_request_stamps.empty()
        && app.membership_request_stamps.empty() && app.artwork_failures.empty() && app.playlists.empty());
    EXPECT_EQ(app.login_server_url, server.url()) << "the form's texts stay";
    // Sign-out only queues the clearing, so the keyring is read after that write has been
    // answered.
    keyring_answered();
    EXPECT_FALSE(session::restore_session().value()) << "the saved session is gone";

    // One result of each family of the old account arrives afterwards: all dropped.
    using namespace app::api_event;
    // These events carry the old stamp, except the avatar, which is matched by its server and user
    // key. That key equals the one set before the sign-out, so only the reset of
    // account_avatar_key can keep it out.
    const std::vector<app::ApiEvent> late {
        SettingsLoaded { old, std::optional<storage::UiSettings>() },
        PlaylistsLoaded { std::vector<jellyfin::model::Playlist> {}, old },
        CachedPageLoaded { "view", jellyfin::model::TrackPage {}, old },
        PageLoaded { "view", jellyfin::model::TrackPage {}, old, 0 },
        ArtworkLoaded { "item", old, util::fail("x") },
        AvatarLoaded { fmt::format("{}|{}", server.url(), user_id), std::optional<app::RgbaImage>() },
        FavoriteUpdated { "item", true, old, 1, true },
        LoginFinished { old, util::fail("x") },
    };
    for (const app::ApiEvent& event : late)
        EXPECT_FALSE(app.apply_api_event(event)) << app::api_event::name(event);
}

// Sign-out ends the session on the server: the old token stops working there. The request runs off the
// frame and never holds the local sign-out, even when the server does not answer (it gives up at 2 s).
TEST_P(SignIn, SignOutEndsTheTokenOnTheServer)
{
    app.submit_login();
    ASSERT_TRUE(finish());
    ASSERT_TRUE(app.session);
    // Copied first, because the sign-out empties app.session and the old token is needed for the
    // checks below.
    const jellyfin::model::Session old = *app.session;

    app.logout();
    EXPECT_FALSE(app.session) << "signed out at once";
    // Waits for a finished request and not merely a recorded one, since the status is checked
    // next.
    ASSERT_TRUE(server.wait_until([](const std::vector<test_support::RecordedRequest>& log) {
        for (const auto& request : log)
            if (request.method == "POST" && request.path == "/Sessions/Logout" && request.finished)
                return true;
        return false;
    }));
    const auto ended = server.last("POST /Sessions/Logout");
    EXPECT_EQ(ended->status, 204);
    EXPECT_EQ(ended->user_id, old.user_id) << "sent with the old token";
    // The probe has a runtime of its own and uses the old session, so the 401 shows that the
    // server itself no longer takes the token.
    rt::Runtime probe;
    auto refused = probe.block_on(jellyfin::profile::fetch_primary_user_avatar(old));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
        "Could not load user profile: HTTP 401 Unauthorized: the saved session is no longer valid — log out and "
        "sign in again");
    keyring_answered();

    // A server that holds the request: the sign-out is done before it, and the client lets go at the bound.
    app.login_password = "right";
    // The successful sign-in emptied the password, so it has to be typed again.
    app.submit_login();
    ASSERT_TRUE(finish());
    ASSERT_TRUE(app.session);
    // The stall is set only after the sign-in. Clearing the log removes the first sign-out's
    // finished request, which would otherwise fail the loop below.
    server.always("POST /Sessions/Logout", fault::stall());
    server.clear_requests();
    app.logout();
    EXPECT_FALSE(app.session);
    // The request may not have arrived yet, and then the loop has nothing to check; either way the
    // local sign-out is already done.
    for (const auto& request : server.requests("POST /Sessions/Logout"))
        EXPECT_FALSE(request.finished) << "the local sign-out did not wait for the held request";
    // The client's limit of 2 s lies well inside the 15 s allowed here, so the closed connection
    // is seen without a tight margin.
    EXPECT_TRUE(server.wait_until(
        [](const std::vector<test_support::RecordedRequest>& log) {
            for (const auto& request : log)
                if (request.path == "/Sessions/Logout" && request.client_closed)
                    return true;
            return false;
        },
        15s));
    keyring_answered();
}

// A keyring that does not answer holds neither Sign In nor sign-out: the frame goes on, the sign-in
// completes, and a sign-out's clearing that stays unanswered reaches the status line at the bound,
// unless a new sign-in came first.
TEST_P(SignIn, AKeyringThatDoesNotAnswerHoldsNeitherSignInNorSignOut)
{
    // One promise holds back all the writes: each waits on a copy of the same shared future, and a
    // single set_value lets them all go.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // The writer's clock is this variable, read by reference. It moves only when the test adds to
    // it, so the time-out is reached without real waiting.
    auto now = std::chrono::steady_clock::now();
    app.keyring_writer = std::make_shared<app::saved_sign_in::KeyringWrites>(
        std::function<void()> {},
        [released](const app::saved_sign_in::KeyringWrites::Write& write) {
            released.wait();
            return write();
        },
        [&] { return now; });

    app.submit_login();
    EXPECT_TRUE(app.login_pending);
    ASSERT_TRUE(finish()) << "the sign-in waits for the held address write a short while only";
    EXPECT_TRUE(app.session) << app.status_message.value_or("");

    app.logout();
    EXPECT_FALSE(app.session);
    EXPECT_FALSE(app.status_message);
    // Moves the clock exactly to the bound. The next poll finds the clearing unanswered and
    // reports it, though the write itself is still held.
    now += app::saved_sign_in::WRITE_TIME_OUT;
    app.poll_api();
    EXPECT_EQ(app.status_message,
        "Could not clear saved session: Couldn't access platform secure storage: no answer within 1 s");

    // Another sign-out, then a sign-in before the bound: the old clearing's time-out stays off the form.
    app.status_message.reset();
    // The order is the point: the sign-in is submitted before the clock reaches the bound. When it
    // does, the status line must still show the wrong password and not the old clearing's
    // time-out.
    app.logout();
    app.login_password = "wrong";
    app.submit_login();
    ASSERT_TRUE(finish());
    now += app::saved_sign_in::WRITE_TIME_OUT;
    app.poll_api();
    EXPECT_EQ(app.status_message, "Wrong username or password");

    // The held writes must be let go before the wait, which would otherwise run into its 15 s
    // deadline and fail.
    release->set_value();
    keyring_answered();
}

// Runs each test of the suite twice, and the suffix in the test name tells which mode failed.
INSTANTIATE_TEST_SUITE_P(BothAuthorizationModes, SignIn, testing::Values(AuthMode::Modern, AuthMode::Legacy),
    [](const testing::TestParamInfo<AuthMode>& mode) { return mode.param == AuthMode::Modern ? "Modern" : "Legacy"; });

} // namespace
