// The page of a library view in the running player after sign-in: the heart reaches the server, a
// click on a row starts it, the search field filters, and the next page comes with the end row's
// spinner and a retry line after it failed (scripts/with-services).
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "ui/program_support.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace program_support;

// Window-relative points at 1100 × 720 (see the track table's program test): the
// search field, the first two rows and the heart column; the viewport ends at 712, 88 points of room
// follow the table.
constexpr int SEARCH_X = 944, SEARCH_Y = 29, TITLE_X = 420, ROW0_Y = 189, ROW1_Y = 255, HEART_X = 1017, EMPTY_X = 600,
              PAGE_X = 600, PAGE_Y = 400, VIEW_BOTTOM = 712, BAND_LINE_Y = 148, ACTIONS_X = 1069, MENU_X = 1050,
              MENU_Y = 280;

void click(const std::string& window, int x, int y, int button = 1) { click_at(window, x, y, button, 200ms); }

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 15s)
{
    return poll_until(condition, timeout);
}

// Whether a w × h box holds anything brighter than the page's backgrounds.
bool ink_in(const std::string& window, int x, int y, int w, int h)
{
    const auto mean = screenshot("import -window " + window + " png:- 2>/dev/null | convert - -crop "
            + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y)
            + " +repage -threshold 30% -format '%[fx:mean]' info:",
        window);
    return mean && std::atof(mean->c_str()) > 0;
}

class TrackPageProgram : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        server = std::make_unique<test_support::FakeJellyfin>(test_support::FakeJellyfinOptions {});
        user = server->add_user("ana", "right");
        // Sorted first: the first row, and the only match of "quill".
        first = server->add_track({ .name = "Aaron Quill", .album = "Feathers", .artists = { "Nobody Known" } });
        server->generate_library({ .tracks = 119, .audio_files = 1, .seconds = 2, .images = false });
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        env = { { "SORVANE_TALV_KEYCHAIN_SERVICE",
            "org.sorvane.test.page." + std::to_string(::getpid()) + "." + test->name() } };
    }

    void sign_in(const std::string& window)
    {
        submit_sign_in(window, { server->url(), "ana", "right", false }, 200ms);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(wait_for_colour(window, 125, 400, "33,33,35", 15), "33,33,35") << "signed in";
        // The offline library shows until the account's settings open All Songs: its header band's
        // line lies higher, at 148.
        ASSERT_EQ(wait_for_colour(window, EMPTY_X, BAND_LINE_Y, "42,42,44", 15), "42,42,44") << "All Songs";
        ASSERT_EQ(wait_for_colour(window, EMPTY_X, ROW1_Y, "21,21,24", 15), "21,21,24") << "the rows";
    }

    std::unique_ptr<test_support::FakeJellyfin> server;
    std::string user;
    std::string first;
    std::map<std::string, std::optional<std::string>> env;
};

TEST_F(TrackPageProgram, TheHeartARowClickAndTheSearchField)
{
    Program app({}, env);
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    sign_in(window);

    // The heart of the first row marks it on the server.
    ASSERT_FALSE(server->is_favorite(user, first));
    click(window, HEART_X, ROW0_Y);
    EXPECT_TRUE(wait_until([&] { return server->is_favorite(user, first); }, 10s))
        << "the favourite reached the server";

    // The row's "…" opens the row's menu at the pointer (to its left at the window's edge); Escape
    // closes it.
    click(window, ACTIONS_X, ROW0_Y);
    EXPECT_EQ(wait_for_colour(window, MENU_X, MENU_Y, "48,48,51", 5), "48,48,51") << "the row menu";
    run("xdotool key --window " + window + " Escape");
    EXPECT_TRUE(wait_until([&] { return colour_at(window, MENU_X, MENU_Y) != "48,48,51"; }, 5s)) << "closed";

    // A click on the second row streams it.
    click(window, TITLE_X, ROW1_Y);
    EXPECT_TRUE(server->wait_for_requests("GET /Audio/*/*", 1, 10s)) << "playback started";

    // The search leaves the one match: no second row, so no stripe.
    click(window, SEARCH_X, SEARCH_Y);
    run("xdotool type --delay 40 quill");
    EXPECT_TRUE(wait_until([&] { return colour_at(window, EMPTY_X, ROW1_Y) == "18,18,20"; }, 5s)) << "filtered";
    EXPECT_TRUE(ink_in(window, TITLE_X, ROW0_Y - 8, 100, 16)) << "the match's title";

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

TEST_F(TrackPageProgram, TheNextPageAfterAFailureShowsTheRetryLineThenTheSpinner)
{
    Program app({}, env);
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    // The next page fails twice (both attempts), then answers late.
    const std::string next_page = "GET /Items?StartIndex=50";
    server->script(next_page,
        { test_support::fault::status(503), test_support::fault::status(503), test_support::fault::delay(4000ms) });
    sign_in(window);

    // To the end of the first page: the next one is asked for near the end.
    run("xdotool mousemove --window " + window + " " + std::to_string(PAGE_X) + " " + std::to_string(PAGE_Y)
        + " click --repeat 40 --delay 20 5");
    ASSERT_TRUE(server->wait_for_requests(next_page, 2, 10s));
    std::this_thread::sleep_for(1s);
    run("xdotool mousemove --window " + window + " " + std::to_string(PAGE_X) + " " + std::to_string(PAGE_Y)
        + " click --repeat 10 --delay 20 5");

    // The retry line sits at the end, 88 points above the viewport's bottom.
    const int line_y = VIEW_BOTTOM - 88 - 10;
    EXPECT_TRUE(wait_until([&] { return ink_in(window, 270, line_y - 6, 200, 12); }, 5s)) << "the retry line";
    EXPECT_EQ(server->count(next_page), 2u) << "no automatic retry";

    click(window, 300, line_y);
    ASSERT_TRUE(server->wait_for_requests(next_page, 3, 5s)) << "the retry asked again";
    // While it is late, the end row (centred 33 points above the room at the bottom) spins.
    const int end_centre = VIEW_BOTTOM - 88 - 33;
    EXPECT_TRUE(wait_until([&] { return ink_in(window, 673 - 16, end_centre - 16, 32, 32); }, 3s)) << "the spinner";

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

} // namespace
