// Playing in the running player after sign-in: Space starts the first row, the floating toolbar
// shows, a click on the seek bar seeks, Space pauses, the echo menu picks a preset
// (scripts/with-services; SDL's disk output, the seek trace).
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "ui/program_support.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <regex>

namespace {

using namespace program_support;

// Window-relative points at 1100 × 720: the toolbar with a full cover slot:
// 660 wide over the central panel (x 250 to 1100), from x 345, centre line at y 674; the seek bar from
// x 407 to 707; the echo knob at (918, 672).
constexpr int TOOLBAR_BODY_X = 350, TOOLBAR_Y = 674, SEEK_LEFT = 407, SEEK_WIDTH = 300, ECHO_X = 918, ECHO_Y = 672;

void click(const std::string& window, int x, int y, int button = 1) { click_at(window, x, y, button, 300ms); }

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 20s)
{
    return poll_until(condition, timeout);
}

// Whether the float samples the disk output wrote hold anything but silence.
bool has_sound(const std::filesystem::path& path)
{
    const std::string bytes = read(path);
    for (std::size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
        float sample = 0;
        std::memcpy(&sample, bytes.data() + i, sizeof(float));
        if (std::fabs(sample) > 0.01f)
            return true;
    }
    return false;
}

class PlaybackProgram : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        server = std::make_unique<test_support::FakeJellyfin>(test_support::FakeJellyfinOptions {});
        const std::string user = server->add_user("ana", "right");
        for (const char* name : { "First Light", "Second Wind" }) {
            test_support::FakeTrack t;
            t.name = name;
            t.file = test_support::audio_fixture({ "ui-play-10s", "mp3", "mp3", 10.0, 44'100, 2, "sine:440", {} });
            server->add_track(std::move(t));
        }
        (void)user;
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        env = { { "SORVANE_TALV_KEYCHAIN_SERVICE",
                    "org.sorvane.test.playback." + std::to_string(::getpid()) + "." + test->name() },
            { "SDL_AUDIODRIVER", "disk" } };
    }

    void sign_in(const std::string& window)
    {
        submit_sign_in(window, { server->url(), "ana", "right", false }, 300ms);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(wait_for_colour(window, 125, 400, "33,33,35", 15), "33,33,35") << "signed in";
    }

    std::unique_ptr<test_support::FakeJellyfin> server;
    std::map<std::string, std::optional<std::string>> env;
};

TEST_F(PlaybackProgram, SpaceStartsTheToolbarSeeksPausesAndTheEchoMenuPicksAPreset)
{
    test_support::TempDir files;
    const auto audio = files / "output.raw";
    const auto trace = files / "seek-trace.log";
    env["SDL_DISKAUDIOFILE"] = audio.string();
    env["SORVANE_TALV_SEEK_TRACE_FILE"] = trace.string();
    Program program({ "--seek-trace" }, env);
    const std::string window = program.window();
    ASSERT_FALSE(window.empty());
    sign_in(window);
    ASSERT_TRUE(wait_until([&] { return !server->requests("GET /Items").empty(); }));
    std::this_thread::sleep_for(500ms);

    // Space with nothing playing starts the first row.
    run("xdotool mousemove --window " + window + " 700 300 key space");
    ASSERT_TRUE(wait_until([&] { return read(trace).find("play_engine_accepted") != std::string::npos; }))
        << read(trace);
    EXPECT_EQ(wait_for_colour(window, TOOLBAR_BODY_X, TOOLBAR_Y, "42,41,42", 10), "42,41,42") << "the toolbar";
    EXPECT_TRUE(wait_until([&] { return has_sound(audio); })) << "the output plays";
    EXPECT_EQ(server->requests("GET /Audio/*/stream.mp3").size(), 1u);

    // A click at three quarters of the bar seeks to three quarters of the track.
    std::this_thread::sleep_for(1s); // the cover slot has opened
    click(window, SEEK_LEFT + SEEK_WIDTH * 3 / 4, TOOLBAR_Y);
    ASSERT_TRUE(wait_until([&] { return read(trace).find("app seek dispatch accepted") != std::string::npos; }))
        << read(trace);
    std::smatch match;
    const std::string text = read(trace);
    ASSERT_TRUE(std::regex_search(text, match,
        std::regex("app seek dispatch item=\\S+ source_ticks=\\d+ "
                   "raw_target_ticks=(\\d+)")));
    const double target = std::stod(match[1]) / 1e7;
    EXPECT_NEAR(target, 7.5, 0.5) << "three quarters of 10 s";

    // Space pauses.
    run("xdotool mousemove --window " + window + " 700 300 key space");
    EXPECT_TRUE(wait_until([&] { return read(trace).find("toggle_playback -> playing=false") != std::string::npos; }));

    // A right click on the echo knob opens the presets; "Golden Hall" is the last of six rows above it.
    click(window, ECHO_X, ECHO_Y, 3);
    std::this_thread::sleep_for(300ms);
    click(window, ECHO_X + 80, ECHO_Y - 2 - 7 - 11);
    const auto preferences = program.data() / "audio-preferences.json";
    EXPECT_TRUE(wait_until([&] { return read(preferences).find("\"preset\":2") != std::string::npos; }))
        << read(preferences);

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
}

} // namespace
