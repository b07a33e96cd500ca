// The running player's media controls after sign-in, on a private session bus: playerctl sees the
// playing track, pauses and resumes it in the window, and skips between the rows
// (scripts/with-services; the seek trace shows what the window did).
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/session_bus.h"
#include "ui/program_support.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace program_support;

// Window-relative points at 1100 × 720: the toolbar's body and the centre of its
// play/pause button, white in the play triangle and dark in the gap between the pause bars.
constexpr int TOOLBAR_BODY_X = 350, TOOLBAR_Y = 674, PLAY_PAUSE_X = 743;
const std::string WHITE = "255,255,255";

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 20s)
{
    return poll_until(condition, timeout);
}

class NowPlayingProgram : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(bus.running());
        server = std::make_unique<test_support::FakeJellyfin>(test_support::FakeJellyfinOptions {});
        (void)server->add_user("ana", "right");
        for (const char* name : { "First Light", "Second Wind" }) {
            test_support::FakeTrack t;
            t.name = name;
            t.artists = { "Ora Vale" };
            t.run_time_ticks = 600'000'000;
            t.file
                = test_support::audio_fixture({ "ui-now-playing-60s", "mp3", "mp3", 60.0, 44'100, 2, "sine:440", {} });
            server->add_track(std::move(t));
        }
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        env = { { "SORVANE_TALV_KEYCHAIN_SERVICE",
                    "org.sorvane.test.now-playing." + std::to_string(::getpid()) + "." + test->name() },
            { "DBUS_SESSION_BUS_ADDRESS", bus.address() } };
    }

    // playerctl on the private bus, for the player only; its output without the trailing newline.
    std::string playerctl(const std::string& args)
    {
        return Program::trim(
            run("DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' timeout 10 playerctl -p sorvane " + args + " 2>&1"));
    }

    bool wait_for(const std::string& args, const std::string& expected)
    {
        return wait_until([&] { return playerctl(args) == expected; });
    }

    void sign_in(const std::string& window)
    {
        submit_sign_in(window, { server->url(), "ana", "right", false }, 300ms);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(wait_for_colour(window, 125, 400, "33,33,35", 15), "33,33,35") << "signed in";
    }

    // The keyring is not on this bus: the sign-in only warns that the session is not saved.
    test_support::PrivateSessionBus bus { test_support::PrivateSessionBus::Activation::none };
    std::unique_ptr<test_support::FakeJellyfin> server;
    std::map<std::string, std::optional<std::string>> env;
};

TEST_F(NowPlayingProgram, PlayerctlSeesThePlayingTrackPausesItAndSkipsBetweenRows)
{
    test_support::TempDir files;
    const auto trace = files / "seek-trace.log";
    env["SORVANE_TALV_SEEK_TRACE_FILE"] = trace.string();
    Program program({ "--seek-trace" }, env);
    const std::string window = program.window();
    ASSERT_FALSE(window.empty());
    sign_in(window);
    ASSERT_TRUE(wait_until([&] { return !server->requests("GET /Items").empty(); }));

    // Nothing plays yet: the player has not taken its name.
    EXPECT_NE(playerctl("status").find("No players found"), std::string::npos) << playerctl("status");

    // Space starts the first row; the bus sees it playing, with its title and length.
    std::this_thread::sleep_for(500ms); // the rows are laid out
    run("xdotool mousemove --window " + window + " 700 300 key space");
    ASSERT_TRUE(wait_until([&] { return read(trace).find("play_engine_accepted") != std::string::npos; }))
        << read(trace);
    EXPECT_EQ(wait_for_colour(window, TOOLBAR_BODY_X, TOOLBAR_Y, "42,41,42", 10), "42,41,42") << "the toolbar";
    EXPECT_TRUE(wait_for("status", "Playing")) << playerctl("status") << "\n" << program.stderr_text();
    EXPECT_TRUE(wait_for("metadata xesam:title", "First Light")) << playerctl("metadata");
    // The desktop's media controls find the desktop entry (its name and icon) through DesktopEntry,
    // and group the window with it through the window's class.
    for (const auto& [property, expected] :
        { std::pair { "Identity", "Sorvane" }, std::pair { "DesktopEntry", "org.sorvane.Sorvane" } }) {
        const std::string reply = run("DBUS_SESSION_BUS_ADDRESS='" + bus.address()
            + "' timeout 10 dbus-send --print-reply=literal --dest=org.mpris.MediaPlayer2.sorvane "
              "/org/mpris/MediaPlayer2 org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2 string:"
            + property + " 2>&1");
        // The literal reply is "variant" and the string, apart by white space.
        std::string value = Program::trim(reply);
        value.erase(0, std::min(value.size(), value.find_first_not_of(" \t")));
        EXPECT_TRUE(value.starts_with("variant")) << reply;
        value.erase(0, value.find_first_not_of(" \t", value.find_first_of(" \t")));
        EXPECT_EQ(value, expected) << property << ": " << reply;
    }
    EXPECT_EQ(Program::trim(run("xprop -id " + window + " WM_CLASS")),
        "WM_CLASS(STRING) = \"org.sorvane.Sorvane\", \"org.sorvane.Sorvane\"");
    // The length in µs is the decoded one, a few ms over the 60 s of the file.
    EXPECT_NEAR(std::atof(playerctl("metadata mpris:length").c_str()), 60e6, 0.2e6) << playerctl("metadata");
    EXPECT_NE(playerctl("metadata mpris:trackid").find("/org/sorvane/track/"), std::string::npos)
        << playerctl("metadata");
    EXPECT_TRUE(wait_until([&] { return colour_at(window, PLAY_PAUSE_X, TOOLBAR_Y) != WHITE; })) << "the pause icon";

    // play-pause pauses in the window, and again resumes.
    EXPECT_EQ(playerctl("play-pause"), "");
    EXPECT_TRUE(wait_for("status", "Paused")) << playerctl("status");
    EXPECT_EQ(wait_for_colour(window, PLAY_PAUSE_X, TOOLBAR_Y, WHITE, 10), WHITE) << "the play icon";
    EXPECT_EQ(playerctl("play-pause"), "");
    EXPECT_TRUE(wait_for("status", "Playing")) << playerctl("status");
    EXPECT_TRUE(wait_until([&] { return colour_at(window, PLAY_PAUSE_X, TOOLBAR_Y) != WHITE; })) << "the pause icon";

    // next moves to the second row, previous back to the first.
    EXPECT_EQ(playerctl("next"), "");
    EXPECT_TRUE(wait_for("metadata xesam:title", "Second Wind")) << playerctl("metadata");
    EXPECT_TRUE(wait_for("status", "Playing")) << playerctl("status");
    EXPECT_EQ(playerctl("previous"), "");
    EXPECT_TRUE(wait_for("metadata xesam:title", "First Light")) << playerctl("metadata");
    EXPECT_TRUE(wait_for("status", "Playing")) << playerctl("status");

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
    // Quitting releases the name.
    EXPECT_TRUE(wait_until([&] { return playerctl("status").find("No players found") != std::string::npos; }, 10s))
        << playerctl("status");
}

} // namespace
