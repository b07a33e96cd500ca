// Covers, the account picture and the seek bar's analysis in the running player after sign-in, read
// back from the window's pixels: the toolbar cover and the large viewer, the account button, the
// seek bar's section marks, and the disk cache across a restart (scripts/with-services).
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "ui/program_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace program_support;
using test_support::Rgb;

// Window-relative points at 1100 × 720: the sidebar; the toolbar with a full
// cover slot (660 wide over the central panel, from x 345, centre line at y 674): its 42-pt cover
// from x 355 and its play button at x 743, with the ring of radius 22 around it.
constexpr int SIDEBAR_X = 125, SIDEBAR_Y = 400, TOOLBAR_Y = 674, COVER_X = 376, PLAY_X = 743;
const std::string SIDEBAR = "33,33,35";

// The four quadrants of the track's cover, and the large image: the same quadrants turned a
// quarter clockwise.
constexpr Rgb RED { 220, 40, 40 }, GREEN { 40, 200, 60 }, BLUE { 40, 80, 220 }, YELLOW { 230, 200, 40 };
constexpr std::array<Rgb, 4> SMALL { RED, GREEN, BLUE, YELLOW };
constexpr std::array<Rgb, 4> LARGE { BLUE, RED, YELLOW, GREEN };

void click(const std::string& window, int x, int y, int button = 1) { click_at(window, x, y, button, 300ms); }

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 20s)
{
    return poll_until(condition, timeout);
}

std::string text(Rgb c) { return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]); }

// One screenshot of the window as 8-bit RGB; empty when it could not be read.
struct Shot {
    int width = 0, height = 0;
    std::string pixels;

    bool empty() const { return pixels.empty(); }
    Rgb at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return { 0, 0, 0 };
        const auto i = (static_cast<std::size_t>(y) * width + x) * 3;
        return { static_cast<std::uint8_t>(pixels[i]), static_cast<std::uint8_t>(pixels[i + 1]),
            static_cast<std::uint8_t>(pixels[i + 2]) };
    }
    std::string colour(int x, int y) const { return text(at(x, y)); }
};

Shot shoot(const std::string& window)
{
    Shot shot;
    const auto out = screenshot("import -window " + window + " -depth 8 ppm:- 2>/dev/null", window);
    if (!out || out->size() < 16)
        return shot;
    int max = 0, used = 0;
    if (std::sscanf(out->c_str(), "P6 %d %d %d%n", &shot.width, &shot.height, &max, &used) != 3 || max != 255)
        return {};
    const std::size_t size = static_cast<std::size_t>(shot.width) * shot.height * 3;
    if (out->size() < static_cast<std::size_t>(used) + 1 + size)
        return {};
    shot.pixels = out->substr(used + 1, size);
    return shot;
}

// Polls screenshots until the condition holds of one; returns the last screenshot seen.
Shot wait_for_shot(
    const std::string& window, const std::function<bool(const Shot&)>& condition, std::chrono::seconds timeout = 10s)
{
    Shot last;
    poll_until(
        [&] {
            last = shoot(window);
            return !last.empty() && condition(last);
        },
        timeout);
    return last;
}

// The four colours at the centres of a square's quadrants, as "TL TR BL BR".
std::string quadrants(const Shot& shot, int left, int top, int side)
{
    const int q1 = side / 4, q3 = side * 3 / 4;
    return shot.colour(left + q1, top + q1) + " " + shot.colour(left + q3, top + q1) + " "
        + shot.colour(left + q1, top + q3) + " " + shot.colour(left + q3, top + q3);
}

std::string quadrants(const std::array<Rgb, 4>& q)
{
    return text(q[0]) + " " + text(q[1]) + " " + text(q[2]) + " " + text(q[3]);
}

class ArtworkProgram : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        server = std::make_unique<test_support::FakeJellyfin>(test_support::FakeJellyfinOptions { .threads = 4 });
        user = server->add_user("ana", "right");
        for (const char* name : { "First Light", "Second Wind" }) {
            test_support::FakeTrack t;
            t.name = name;
            t.artists = { "Ora Vale" };
            t.run_time_ticks = 300'000'000;
            t.file = test_support::audio_fixture({ "ui-artwork-30s", "mp3", "mp3", 30.0, 44'100, 2, "sine:440", {} });
            tracks.push_back(server->add_track(std::move(t)));
        }
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        service = "org.sorvane.test.artwork." + std::to_string(::getpid()) + "." + test->name();
        for (char& c : service)
            if (c == '/')
                c = '.';
        env = { { "SORVANE_TALV_KEYCHAIN_SERVICE", service } };
        clear_keyring();
    }
    void TearDown() override
    {
        if (!service.empty())
            clear_keyring();
        ProgramTest::TearDown();
    }

    void clear_keyring() { run("secret-tool clear service " + service + " 2>/dev/null"); }

    // Signs in from the form and keeps the session, then waits for the library's rows.
    void sign_in(const std::string& window)
    {
        submit_sign_in(window, { server->url(), "ana", "right", true }, 300ms);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(wait_for_colour(window, SIDEBAR_X, SIDEBAR_Y, SIDEBAR, 15), SIDEBAR) << "signed in";
        ASSERT_TRUE(wait_until([&] { return !server->requests("GET /Items").empty(); }));
        std::this_thread::sleep_for(500ms); // the rows are laid out
    }

    // Space starts the first row; waits for the engine and the toolbar's full cover slot.
    void play_first_row(const std::string& window, const std::filesystem::path& trace)
    {
        run("xdotool mousemove --window " + window + " 700 300 key space");
        ASSERT_TRUE(wait_until([&] { return read(trace).find("play_engine_accepted") != std::string::npos; }))
            << read(trace);
        ASSERT_EQ(wait_for_colour(window, 350, TOOLBAR_Y, "42,41,42", 10), "42,41,42") << "the toolbar";
    }

    // The requests whose target holds the text, one a line (for failure messages).
    std::string log_of(const std::string& part) const
    {
        std::string out;
        for (const auto& r : server->requests())
            if (r.target.find(part) != std::string::npos)
                out += r.method + " " + r.target + " -> " + std::to_string(r.status) + "\n";
        return out;
    }

    void quit(Program& program)
    {
        run("xdotool key --window " + program.window() + " ctrl+q");
        EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
    }

    std::unique_ptr<test_support::FakeJellyfin> server;
    std::string user;
    std::vector<std::string> tracks;
    std::string service;
    std::map<std::string, std::optional<std::string>> env;
    test_support::TempDir files;
};

// The toolbar's cover of the playing row, and the viewer: a click on the cover arms its info button,
// a second click opens the viewer with the small cover at once and the large one when it arrives.
TEST_F(ArtworkProgram, TheViewerShowsTheSmallCoverAtOnceThenTheLargeOneAndClosesOnEscapeOrAClick)
{
    server->set_item_image(tracks[0], test_support::quadrant_png_fixture(SMALL, 400), "image/png");
    // The large image waits until the test has seen the small one in the viewer.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::string large = test_support::quadrant_png_fixture(LARGE, 400);
    server->on(
        "GET /Items/{itemId}/Images/Primary?maxWidth=1600",
        [released, large](const test_support::RecordedRequest&) {
            (void)released.wait_for(30s);
            return test_support::Reply { 200, { { "Content-Type", "image/png" } }, large };
        },
        false);
    const auto trace = files / "seek-trace.log";
    env["SORVANE_TALV_SEEK_TRACE_FILE"] = trace.string();
    Program program({ "--seek-trace" }, env);
    const std::string window = program.window();
    ASSERT_FALSE(window.empty());
    sign_in(window);
    play_first_row(window, trace);

    // The toolbar's 42-pt cover shows the small image's quadrants; one small request serves the
    // row and the toolbar.
    Shot shot = wait_for_shot(window, [](const Shot& s) { return quadrants(s, 355, 653, 42) == quadrants(SMALL); });
    EXPECT_EQ(quadrants(shot, 355, 653, 42), quadrants(SMALL)) << "the toolbar cover";
    const std::string image = "GET /Items/" + tracks[0] + "/Images/Primary";
    EXPECT_EQ(server->count(image + "?maxWidth=96&quality=80"), 1u) << log_of("/Images/");
    EXPECT_EQ(server->count(image + "?maxWidth=1600"), 0u);

    // Click, wait, click: the viewer's square spans 269–831 × 79–641.
    const auto open_viewer = [&] {
        click(window, COVER_X, TOOLBAR_Y);
        std::this_thread::sleep_for(400ms);
        // The first click arms the info button: its grey disc shows before the second click counts
        // (a slow frame would otherwise take both clicks at once).
        EXPECT_EQ(wait_for_colour(window, COVER_X - 6, TOOLBAR_Y, "190,190,190", 10), "190,190,190")
            << "the info button";
        click(window, COVER_X, TOOLBAR_Y);
        return wait_for_shot(window, [](const Shot& s) { return s.colour(SIDEBAR_X, SIDEBAR_Y) == "5,5,5"; });
    };
    shot = open_viewer();
    EXPECT_EQ(shot.colour(SIDEBAR_X, SIDEBAR_Y), "5,5,5") << "the backdrop over the sidebar";
    EXPECT_EQ(quadrants(shot, 269, 79, 562), quadrants(SMALL)) << "the small cover, at once";
    // The toolbar's ring stays frozen under the backdrop: no bright green over it.
    for (const auto& [x, y] : { std::pair { PLAY_X, TOOLBAR_Y - 22 }, std::pair { PLAY_X + 22, TOOLBAR_Y },
             std::pair { PLAY_X, TOOLBAR_Y + 22 }, std::pair { PLAY_X - 22, TOOLBAR_Y } })
        EXPECT_LE(shot.at(x, y)[1], 40) << "the ring at " << x << "," << y << ": " << shot.colour(x, y);
    EXPECT_TRUE(server->wait_for_requests("GET /Items/*/Images/Primary?maxWidth=1600&quality=90", 1));

    release.set_value();
    shot = wait_for_shot(window, [](const Shot& s) { return quadrants(s, 269, 79, 562) == quadrants(LARGE); });
    EXPECT_EQ(quadrants(shot, 269, 79, 562), quadrants(LARGE)) << "the large image replaces the small one";
    EXPECT_EQ(shot.colour(SIDEBAR_X, SIDEBAR_Y), "5,5,5");
    EXPECT_EQ(server->count(image + "?maxWidth=1600"), 1u) << log_of("/Images/");
    EXPECT_EQ(server->count(image + "?maxWidth=96"), 1u);

    // Escape closes it; so does a click on the artwork.
    run("xdotool key --window " + window + " Escape");
    EXPECT_TRUE(wait_until([&] { return colour_at(window, SIDEBAR_X, SIDEBAR_Y) == SIDEBAR; }, 5s))
        << "Escape closed the viewer";
    shot = open_viewer();
    EXPECT_EQ(shot.colour(SIDEBAR_X, SIDEBAR_Y), "5,5,5") << "open again";
    click(window, 550, 360);
    // Bounded by the clock: the track's end, 30 s in, would repaint a stale viewer away too.
    EXPECT_TRUE(wait_until([&] { return colour_at(window, SIDEBAR_X, SIDEBAR_Y) == SIDEBAR; }, 5s))
        << "a click closed the viewer";
    EXPECT_TRUE(program.alive()) << program.stderr_text();
    quit(program);
}

// The round account button at the top right: the user's picture, or the initial on its grey fill.
class AccountPictureProgram : public ArtworkProgram, public testing::WithParamInterface<bool> { };

TEST_P(AccountPictureProgram, TheAccountButtonShowsThePictureOrTheInitial)
{
    const bool picture = GetParam();
    if (picture)
        server->set_user_image(user, test_support::flat_png_fixture({ 30, 160, 220 }, 96));
    Program program({}, env);
    const std::string window = program.window();
    ASSERT_FALSE(window.empty());
    sign_in(window);

    // Eight points left of the button's centre (1076, 29).
    const std::string expected = picture ? "30,160,220" : "69,69,73";
    EXPECT_EQ(wait_for_colour(window, 1068, 29, expected, 10), expected);
    const auto profile = server->requests("GET /Users/" + user);
    ASSERT_EQ(profile.size(), 1u);
    const auto images = server->requests("GET /UserImage");
    if (picture) {
        ASSERT_EQ(images.size(), 1u);
        EXPECT_LT(profile[0].sequence, images[0].sequence) << "the profile first";
        EXPECT_TRUE(images[0].query.starts_with("userId=" + user + "&tag=")) << images[0].query;
    } else {
        EXPECT_TRUE(images.empty());
        EXPECT_EQ(server->count("GET /UserImage"), 0u);
    }
    quit(program);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithout, AccountPictureProgram, testing::Bool(),
    [](const testing::TestParamInfo<bool>& with) { return with.param ? "Picture" : "NoPicture"; });

// The seek bar's 46 bars of 3 px, 6 px apart from x 421, read along the toolbar's centre line: the
// grey levels of the unplayed bars, and the section dots 4 px above the bars' tops.
constexpr int bar_x(int bar) { return 421 + 6 * bar + 1; }
constexpr int DOT_Y = 664;

bool grey(Rgb c) { return c[0] == c[1] && c[1] == c[2]; }

TEST_F(ArtworkProgram, TheSeekBarMarksTheSectionsAndShadesTowardsTheirEnds)
{
    server->set_analysis(tracks[0], { .duration_seconds = 30, .boundaries = { { 15, 0.9 }, { 24, 0.9 } } },
        { test_support::AnalysisStep {} });
    const auto trace = files / "seek-trace.log";
    env["SORVANE_TALV_SEEK_TRACE_FILE"] = trace.string();
    Program program({ "--seek-trace" }, env);
    const std::string window = program.window();
    ASSERT_FALSE(window.empty());
    sign_in(window);
    play_first_row(window, trace);

    // Before bar 15 starts to light (9.3 s of 30), the shading reads as computed.
    const std::vector<std::pair<int, int>> levels { { 15, 61 }, { 22, 147 }, { 23, 173 }, { 24, 32 }, { 36, 173 },
        { 40, 31 } };
    const auto shaded = [&](const Shot& s) {
        for (const auto& [bar, level] : levels)
            if (s.at(bar_x(bar), TOOLBAR_Y) != Rgb { std::uint8_t(level), std::uint8_t(level), std::uint8_t(level) })
                return false;
        // The dots fade in after the shading.
        for (const int bar : { 23, 36 })
            if (s.at(bar_x(bar), DOT_Y) != Rgb { 173, 173, 173 })
                return false;
        return true;
    };
    // The shot itself shows it was taken before bar 15 lit (it reads 61, not amber): a wall-clock bound
    // would only measure how busy the machine is.
    const Shot shot = wait_for_shot(window, shaded);
    for (const auto& [bar, level] : levels)
        EXPECT_EQ(
            shot.colour(bar_x(bar), TOOLBAR_Y), text({ std::uint8_t(level), std::uint8_t(level), std::uint8_t(level) }))
            << "bar " << bar;
    // The dots above the marked bars, and none elsewhere.
    for (int bar = 0; bar < 46; ++bar)
        EXPECT_EQ(shot.colour(bar_x(bar), DOT_Y), bar == 23 || bar == 36 ? "173,173,173" : "0,0,0") << "bar " << bar;

    // The one track played; its id goes out in the hyphenated form.
    const std::string analysis = "GET /TrackAnalysis/v1/Items/*";
    EXPECT_EQ(server->count(analysis), 1u) << log_of("TrackAnalysis");
    // The tempo is stored with the track.
    const auto database = program.data() / "sorvane.sqlite3";
    const auto bpm = [&] {
        return Program::trim(run("sqlite3 -readonly '" + database.string()
            + "' \"SELECT cached_bpm FROM tracks WHERE item_id = '" + tracks[0] + "'\" 2>/dev/null"));
    };
    EXPECT_TRUE(wait_until([&] { return bpm() == "120"; }, 10s)) << bpm();

    // A double click on the playing row starts it again: its analysis is not asked for again.
    run("xdotool mousemove --window " + window + " 500 188 click --repeat 2 --delay 80 1");
    const auto accepted = [&] {
        const std::string t = read(trace);
        std::size_t n = 0;
        for (auto at = t.find("play_engine_accepted"); at != std::string::npos;
             at = t.find("play_engine_accepted", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return accepted() >= 2; })) << read(trace);
    EXPECT_TRUE(wait_until([&] { return shaded(shoot(window)); }, 5s)) << "the sections show again";
    EXPECT_EQ(server->count(analysis), 1u) << log_of("TrackAnalysis");
    quit(program);
}

TEST_F(ArtworkProgram, WithoutAnAnalysisTheBarsAreFlatAndUnmarked)
{
    server->set_analysis_enabled(false);
    const auto trace = files / "seek-trace.log";
    env["SORVANE_TALV_SEEK_TRACE_FILE"] = trace.string();
    Program program({ "--seek-trace" }, env);
    const std::string window = program.window();
    ASSERT_FALSE(window.empty());
    sign_in(window);
    play_first_row(window, trace);
    ASSERT_TRUE(wait_until([&] { return read(trace).find("analysis result applied") != std::string::npos; }))
        << read(trace);

    // Every unplayed bar reads 118 (grey; the played ones are amber), and no dot shows.
    const auto flat = [](const Shot& s) {
        int unplayed = 0;
        for (int bar = 0; bar < 46; ++bar) {
            const Rgb c = s.at(bar_x(bar), TOOLBAR_Y);
            if (grey(c) && c != Rgb { 118, 118, 118 })
                return false;
            unplayed += grey(c);
        }
        return unplayed >= 30;
    };
    const Shot shot = wait_for_shot(window, flat);
    EXPECT_TRUE(flat(shot));
    for (int bar = 0; bar < 46; ++bar) {
        const Rgb c = shot.at(bar_x(bar), TOOLBAR_Y);
        if (grey(c)) {
            EXPECT_EQ(text(c), "118,118,118") << "bar " << bar;
        }
        EXPECT_EQ(shot.colour(bar_x(bar), DOT_Y), "0,0,0") << "bar " << bar;
    }
    quit(program);
}

// The covers of the rows come from the disk cache after a restart: the second start, signed in from
// the keyring with the same data folder, shows the cover while the server refuses every image.
TEST_F(ArtworkProgram, ARestartShowsTheCoversFromTheDiskCache)
{
    server->set_item_image(tracks[0], test_support::quadrant_png_fixture(SMALL, 400), "image/png");
    const std::string image = "GET /Items/" + tracks[0] + "/Images/Primary";
    const auto data = files / "data";
    const std::string data_arg = "--sorvane-data-dir=" + data.string();
    // The first row's 48-pt cover spans 302–350 × 165–213.
    const auto row_cover = [](const Shot& s) { return quadrants(s, 302, 165, 48) == quadrants(SMALL); };
    {
        Program program({ data_arg }, env);
        const std::string window = program.window();
        ASSERT_FALSE(window.empty());
        sign_in(window);
        EXPECT_TRUE(row_cover(wait_for_shot(window, row_cover))) << "the first row's cover";
        EXPECT_EQ(server->count(image + "?maxWidth=96&quality=80"), 1u) << log_of("/Images/");
        quit(program);
    }
    server->clear_requests();
    server->always("GET /Items/*/Images/Primary", test_support::fault::status(404));
    Program again({ data_arg }, env);
    const std::string window = again.window();
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(wait_for_colour(window, SIDEBAR_X, SIDEBAR_Y, SIDEBAR, 30), SIDEBAR) << "signed in from the keyring";
    EXPECT_TRUE(row_cover(wait_for_shot(window, row_cover))) << "the cover from the disk cache";
    EXPECT_EQ(server->count("POST /Users/AuthenticateByName"), 0u);
    EXPECT_EQ(server->count(image), 0u) << log_of("/Images/");
    quit(again);
}

} // namespace
