// Signing in from the window, end to end: the player under the test display typed into with xdotool,
// the test Jellyfin server in this process, and the session's keyring (scripts/with-services).
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "ui/program_support.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace program_support;
using test_support::AuthMode;

// The window-relative centres of the form's parts at 1100 × 720.
constexpr int FIELD_X = 550, SERVER_Y = 342, USER_Y = 406, PASSWORD_Y = 470, REMEMBER_X = 480, ROW_Y = 526,
              BUTTON_Y = 594;

void click(const std::string& window, int x, int y) { click_at(window, x, y, 1, 150ms); }

// The keys go to whichever control has the keyboard, since no window is named here, so a field
// must be clicked first. The text stands between single quotes in a shell command and must not
// contain one itself.
void type(const std::string& text)
{
    run("xdotool type --delay 30 '" + text + "'");
    std::this_thread::sleep_for(150ms);
}

// Whether the band (window coordinates) holds text of this colour over the panel's rgb(18,18,20):
// antialiased glyphs never reach full coverage at 13 points, so a pixel counts when it lies on the
// blend from the background to the colour at 85 % coverage or more.
bool band_has(const std::string& window, int x, int y, int w, int h, std::array<int, 3> colour)
{
    // The histogram has one line per distinct colour in the band, so the loop below tests colours
    // and not single pixels. If the capture fails or times out there are no lines to parse, and
    // the answer is false.
    const std::string histogram = run("timeout -k 2 " + std::to_string(SCREENSHOT_SECONDS) + " import -window " + window
        + " png:- 2>/dev/null | convert - -crop " + std::to_string(w) + "x" + std::to_string(h) + "+"
        + std::to_string(x) + "+" + std::to_string(y) + " -format %c histogram:info:-");
    constexpr std::array<int, 3> background { 18, 18, 20 };
    std::istringstream lines(histogram);
    for (std::string line; std::getline(lines, line);) {
        std::array<int, 3> px {};
        const auto open = line.find('(');
        if (open == std::string::npos
            || std::sscanf(line.c_str() + open, "(%d,%d,%d)", &px[0], &px[1], &px[2]) != 3)
            continue;
        // The red channel alone gives the coverage, so the colour's red must differ from the
        // background's 18. For yellow (255,255,0) a pixel with red 220 gives 202 / 237 = 0.852;
        // the blend then predicts green 220 and blue about 3, and (220,220,3) counts as text.
        const double a = double(px[0] - background[0]) / (colour[0] - background[0]);
        bool on_blend = a >= 0.85;
        // Each channel may be off by 4 from the predicted blend. This rejects colours that merely
        // have enough red, such as white when yellow is sought: its blue is 255 where about 0 is
        // predicted.
        for (int c = 0; c < 3 && on_blend; ++c)
            on_blend = std::abs(background[c] + a * (colour[c] - background[c]) - px[c]) <= 4;
        if (on_blend)
            return true;
    }
    return false;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 15s)
{
    return poll_until(condition, timeout);
}

// Runs its tests once per authorization mode. The fake server and the keyring service name belong
// to the fixture and not to a program run, so a test can start the program twice against the same
// accounts and the same saved session.
class SignInProgram : public ProgramTest, public testing::WithParamInterface<AuthMode> {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        // A skip in the base SetUp only leaves that function, so it has to be checked again here.
        // The service name then stays empty, which TearDown uses to tell that there is nothing to
        // clear.
        if (IsSkipped())
            return;
        server = std::make_unique<test_support::FakeJellyfin>(test_support::FakeJellyfinOptions { .auth = GetParam() });
        server->add_user("ana", "right");
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep parallel runs and the two modes apart in the one
        // session keyring. The name of a parameterized test contains a slash, as in "Test/Modern",
        // which becomes "Test.Modern".
        service = "org.sorvane.test.window." + std::to_string(::getpid()) + "." + test->name();
        for (char& c : service)
            if (c == '/')
                c = '.';
        env = { { "SORVANE_TALV_KEYCHAIN_SERVICE", service } };
        // A repeated run (--gtest_repeat) has the same name: it starts without the last run's items.
        clear_keyring();
    }
    void TearDown() override
    {
        if (!service.empty())
            clear_keyring();
        ProgramTest::TearDown();
    }

    void clear_keyring() { run("secret-tool clear service " + service + " 2>/dev/null"); }

    // Only the exit status of the lookup matters: 0 means the item exists. Its output is
    // discarded, so the stored session does not land in the test log.
    bool session_saved()
    {
        return std::system(("secret-tool lookup service " + service + " account active-session >/dev/null 2>&1").c_str())
            == 0;
    }

    // Leaves the keyboard in the password field. The Enter and Tab test counts its steps from
    // there.
    void fill(const std::string& window, const std::string& password)
    {
        click(window, FIELD_X, SERVER_Y);
        type(server->url());
        click(window, FIELD_X, USER_Y);
        type("ana");
        click(window, FIELD_X, PASSWORD_Y);
        type(password);
    }

    std::unique_ptr<test_support::FakeJellyfin> server;
    std::string service;
    std::map<std::string, std::optional<std::string>> env;
};

TEST_P(SignInProgram, SignsInRemembersTheSessionAndTheNextStartIsSignedIn)
{
    {
        // The inner block ends the first program before the second one starts, so the second can
        // only know the session from the keyring.
        Program app({}, env);
        const std::string window = app.window();
        ASSERT_FALSE(window.empty()) << app.stderr_text();
        ASSERT_EQ(background_colour(window), "18,18,20");
        fill(window, "right");
        EXPECT_TRUE(band_has(window, 390, 628, 320, 24, { 255, 255, 0 })) << "http:// shows the insecure-address warning";
        click(window, REMEMBER_X, ROW_Y);
        click(window, FIELD_X, BUTTON_Y);
        // The program saves from its own process some time after the click, so the keyring is
        // polled instead of read once.
        EXPECT_TRUE(wait_until([&] { return session_saved(); })) << "the session reached the keyring";
        EXPECT_EQ(wait_for_colour(window, 125, 400, "33,33,35"), "33,33,35") << "the sidebar";
        EXPECT_EQ(colour_at(window, 600, 340), "18,18,20") << "the central panel (an even track-table row)";
        run("xdotool key --window " + window + " ctrl+q");
        EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
    }
    Program again({}, env);
    const std::string window = again.window();
    ASSERT_FALSE(window.empty()) << again.stderr_text();
    ASSERT_TRUE(first_frame_drawn(window)) << again.stderr_text();
    EXPECT_EQ(wait_for_colour(window, 125, 400, "33,33,35"), "33,33,35") << "signed in at once, with the sidebar";
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
    // The server outlives both runs, so its count covers them together: one sign-in from the first
    // start and none from the second.
    EXPECT_EQ(server->count("POST /Users/AuthenticateByName"), 1u) << "the second start used the saved session";
}

TEST_P(SignInProgram, AWrongPasswordShowsTheRedMessageAndStaysOnTheForm)
{
    Program app({}, env);
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    ASSERT_EQ(background_colour(window), "18,18,20");
    fill(window, "wrong");
    click(window, FIELD_X, BUTTON_Y);
    EXPECT_TRUE(wait_until([&] { return band_has(window, 390, 652, 320, 24, { 255, 69, 58 }); }))
        << "\"Wrong username or password\" in red";
    // This is the point where the other tests find the sidebar's 33,33,35. It is read after the
    // red message has appeared, when the answer to the sign-in is already in.
    EXPECT_EQ(colour_at(window, 125, 400), "18,18,20") << "still the login screen";
    EXPECT_FALSE(session_saved());
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// The keyboard alone: Enter inside the password field leaves the form as it is; Tab runs on to the
// remember row and the button, and Enter there signs in.
TEST_P(SignInProgram, EnterOnTheFocusedButtonSignsInAndEnterInAFieldDoesNot)
{
    Program app({}, env);
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    ASSERT_EQ(background_colour(window), "18,18,20");
    fill(window, "right");
    run("xdotool key --window " + window + " Return");
    // That nothing happens cannot be polled for, so a fixed second gives a wrongly sent sign-in
    // time to reach the server before the count is read.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server->count("POST /Users/AuthenticateByName"), 0u) << "Enter in the password field";
    // From the password field the first Tab reaches the remember row and the second the button,
    // which Return then presses.
    run("xdotool key --delay 100 --window " + window + " Tab Tab Return");
    EXPECT_EQ(wait_for_colour(window, 125, 400, "33,33,35", 15), "33,33,35") << "signed in, with the sidebar";
    EXPECT_EQ(server->count("POST /Users/AuthenticateByName"), 1u);
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// The lambda's result becomes the end of the test name, and through it part of the keyring service
// name.
INSTANTIATE_TEST_SUITE_P(BothAuthorizationModes, SignInProgram, testing::Values(AuthMode::Modern, AuthMode::Legacy),
    [](const testing::TestParamInfo<AuthMode>& mode) { return mode.param == AuthMode::Modern ? "Modern" : "Legacy"; });

} // namespace
