// The sidebar in the running player after sign-in: selecting, renaming and removing playlists on
// the server, the cached list at the next start, the wheel staying with the sidebar, and the radio
// page playing a station through a local proxy (scripts/with-services; SDL's disk output).
#include "local/radio.h"
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"
#include "ui/program_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace program_support;

// Window-relative points at 1100 × 720: the sidebar's rows (playlist k at
// 268 + 32k, its fill from x 10) and a point of the page's stripes above the texts (the table's
// first row spans 156–222 and the second 222–288).
constexpr int FILL_X = 14, ROW_X = 120, ALL_SONGS_Y = 83, RADIO_Y = 211, PLAYLIST_Y = 268, STEP = 32;
constexpr int PAGE_X = 600, PAGE_Y = 160;
const std::string SELECTED = "143,102,32", SIDEBAR = "33,33,35", EVEN = "18,18,20", ODD = "21,21,24";

void click(const std::string& window, int x, int y, int button = 1) { click_at(window, x, y, button, 300ms); }

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 10s)
{
    return poll_until(condition, timeout);
}

// The share of the rectangle's pixels within 12 of `r,g,b`.
double ink_share(const std::string& window, int x, int y, int w, int h, const std::string& rgb)
{
    const auto count = screenshot("import -window " + window + " png:- 2>/dev/null | convert - -crop "
            + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y)
            + " +repage -fuzz 5% -fill black +opaque 'rgb(" + rgb + ")' -fill white -opaque 'rgb(" + rgb
            + ")' -format '%[fx:mean]' info:",
        window);
    return count ? std::atof(count->c_str()) : 0;
}

// Whether a colour within 12 of `r,g,b` lies in the rectangle (antialiased ink of texts and symbols).
bool ink_in(const std::string& window, int x, int y, int w, int h, const std::string& rgb)
{
    return ink_share(window, x, y, w, h, rgb) > 0;
}

class SidebarProgram : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        server = std::make_unique<test_support::FakeJellyfin>(test_support::FakeJellyfinOptions {});
        user_id = server->add_user("ana", "right");
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        env = { { "SORVANE_TALV_KEYCHAIN_SERVICE",
            "org.sorvane.test.sidebar." + std::to_string(::getpid()) + "." + test->name() } };
    }

    void sign_in(const std::string& window)
    {
        submit_sign_in(window, { server->url(), "ana", "right", true }, 300ms);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(wait_for_colour(window, 125, 400, SIDEBAR, 15), SIDEBAR) << "signed in";
    }

    std::unique_ptr<test_support::FakeJellyfin> server;
    std::string user_id;
    std::map<std::string, std::optional<std::string>> env;
};

TEST_F(SidebarProgram, RenameAndRemoveReachTheServerAndTheCachedListShowsAtTheNextStart)
{
    const std::string beta = server->add_playlist(user_id, "beta");
    const std::string alpha = server->add_playlist(user_id, "Alpha");
    Program app({}, env);
    {
        const std::string window = app.window();
        ASSERT_FALSE(window.empty()) << app.stderr_text();
        sign_in(window);
        EXPECT_EQ(wait_for_colour(window, FILL_X, ALL_SONGS_Y, SELECTED), SELECTED) << "All Songs by default";
        // Sorted: Alpha, beta. Both rows take clicks.
        ASSERT_TRUE(wait_until([&] { return ink_in(window, 50, PLAYLIST_Y + STEP - 8, 60, 16, "242,242,244"); }))
            << "two playlist rows";
        click(window, ROW_X, PLAYLIST_Y);
        EXPECT_EQ(wait_for_colour(window, FILL_X, PLAYLIST_Y, SELECTED), SELECTED) << "Alpha selected";
        EXPECT_EQ(colour_at(window, FILL_X, ALL_SONGS_Y), SIDEBAR);

        // Rename Alpha to zulu: it moves below beta, still selected.
        click(window, ROW_X, PLAYLIST_Y, 3);
        click(window, ROW_X + 30, PLAYLIST_Y + 20); // "Rename", the menu's first item
        // The field holds "Alpha", selected; emptied, it shows the name as its hint in the body grey.
        constexpr int FIELD_TEXT_X = 370, FIELD_TEXT_Y = 354;
        const std::string HINT = "184,184,189";
        // (The edges of white text pass through that grey too: the hint's strokes are far more.)
        const double before = ink_share(window, FIELD_TEXT_X, FIELD_TEXT_Y, 100, 20, HINT);
        run("xdotool key --window " + window + " BackSpace");
        double after = 0;
        EXPECT_TRUE(wait_until([&] {
            after = ink_share(window, FIELD_TEXT_X, FIELD_TEXT_Y, 100, 20, HINT);
            return after > 3 * before && after > 0.02;
        })) << "the hint in the emptied field: "
            << before << " then " << after;
        run("xdotool type --delay 30 zulu");
        run("xdotool key --window " + window + " Return");
        EXPECT_TRUE(wait_until([&] { return server->playlist_name(alpha) == "zulu"; })) << "the server renamed it";
        EXPECT_EQ(wait_for_colour(window, FILL_X, PLAYLIST_Y + STEP, SELECTED), SELECTED) << "beta, zulu";

        // Remove beta: the dim covers the sidebar; "Remove" is the dialog's rightmost button.
        click(window, ROW_X, PLAYLIST_Y, 3);
        click(window, ROW_X + 30, PLAYLIST_Y + 42); // "Remove Playlist", the second item
        EXPECT_EQ(wait_for_colour(window, 125, 600, "20,20,21"), "20,20,21") << "the backdrop";
        click(window, 700, 406);
        EXPECT_TRUE(wait_until([&] { return !server->playlist_name(beta).has_value(); })) << "the server removed it";
        EXPECT_EQ(wait_for_colour(window, FILL_X, PLAYLIST_Y, SELECTED), SELECTED) << "zulu moved up";
        EXPECT_EQ(colour_at(window, 125, 600), SIDEBAR) << "the dialog closed";

        run("xdotool key --window " + window + " ctrl+q");
        EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
    }

    // The next start on the same data, with the server gone: the stored list shows.
    server.reset();
    Program again({ "--sorvane-data-dir=" + app.data().string() }, env);
    const std::string window = again.window();
    ASSERT_FALSE(window.empty()) << again.stderr_text();
    ASSERT_EQ(wait_for_colour(window, 125, 400, SIDEBAR, 15), SIDEBAR) << "signed in from the saved session";
    // zulu, selected again (the shown view is a saved setting), or plain.
    EXPECT_TRUE(wait_until([&] {
        return colour_at(window, FILL_X, PLAYLIST_Y) == SELECTED
            || ink_in(window, 50, PLAYLIST_Y - 8, 40, 16, "242,242,244");
    })) << "zulu from the database";
    EXPECT_FALSE(ink_in(window, 50, PLAYLIST_Y + STEP - 8, 60, 16, "242,242,244")) << "one row only";
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
}

TEST_F(SidebarProgram, AWheelGestureStaysWithTheSidebar)
{
    const std::vector<std::string> tracks = server->generate_library({ .tracks = 10, .audio_files = 1, .seconds = 1, .images = false });
    for (int i = 0; i < 30; ++i)
        server->add_playlist(user_id, fmt::format("List {:02}", i), i == 10 ? tracks : std::vector<std::string> {});
    Program app({}, env);
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    sign_in(window);
    ASSERT_TRUE(wait_until([&] { return ink_in(window, 50, PLAYLIST_Y + 10 * STEP - 8, 60, 16, "242,242,244"); }));
    click(window, ROW_X, PLAYLIST_Y + 10 * STEP); // List 10 shows where it is
    ASSERT_EQ(wait_for_colour(window, FILL_X, PLAYLIST_Y + 10 * STEP, SELECTED), SELECTED);
    ASSERT_EQ(wait_for_colour(window, PAGE_X, PAGE_Y, EVEN), EVEN) << "the page's first row";

    // A notch over the sidebar, then at once one over the page: both move the sidebar. (Moving the
    // pointer and drawing its frame take about 0.1 s under the test display, of the 0.15 s a
    // gesture lasts between events.)
    const std::string w = " --window " + window + " ";
    run("xdotool mousemove" + w + std::to_string(ROW_X) + " 400 sleep 0.1 click 5 mousemove" + w + "600 300 click 5");
    EXPECT_EQ(wait_for_colour(window, FILL_X, PLAYLIST_Y + 10 * STEP - 240, SELECTED), SELECTED) << "240 pt";
    EXPECT_EQ(colour_at(window, PAGE_X, PAGE_Y), EVEN) << "the page did not move";

    // 0.3 s later a notch over the page is the page's: 120 pt bring the odd second row's lower part
    // under the point.
    run("sleep 0.3; xdotool mousemove" + w + "600 300 click 5");
    EXPECT_EQ(wait_for_colour(window, PAGE_X, PAGE_Y, ODD), ODD) << "the page moved";
    EXPECT_EQ(colour_at(window, FILL_X, PLAYLIST_Y + 10 * STEP - 240), SELECTED) << "the sidebar did not";

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

// The radio test plays this station through the local proxy below; https stations cannot be
// proxied there.
constexpr std::string_view PROXIED_STATION = "http://early1900s.org:8000/dismuke";

TEST(RadioCatalogue, KeepsThePlainHttpStationTheProgramTestPlays)
{
    const auto& stations = local::radio::STATIONS;
    ASSERT_GE(stations.size(), 2u);
    EXPECT_EQ(stations[1].name, "Radio Dismuke") << "row 1, unfiltered and under \"jazz\"";
    EXPECT_EQ(stations[1].url, PROXIED_STATION);
}

// The last 0.1 s of the disk output (48 kHz stereo floats): its zero crossings on the left
// channel, and its RMS. A 440 Hz tone crosses 88 times; noise thousands of times.
struct Tail {
    int crossings = 0;
    double rms = 0;
};
Tail output_tail(const std::filesystem::path& path)
{
    const std::string bytes = read(path);
    constexpr std::size_t FRAMES = 4800;
    const std::size_t floats = bytes.size() / sizeof(float);
    Tail tail;
    if (floats < 2 * FRAMES)
        return tail;
    const std::size_t first = (floats / 2 - FRAMES) * 2; // a left sample
    std::vector<float> left(FRAMES);
    for (std::size_t i = 0; i < FRAMES; ++i)
        std::memcpy(&left[i], bytes.data() + (first + 2 * i) * sizeof(float), sizeof(float));
    double sum = 0;
    for (std::size_t i = 0; i < FRAMES; ++i) {
        sum += static_cast<double>(left[i]) * left[i];
        if (i > 0 && (left[i - 1] < 0) != (left[i] < 0))
            ++tail.crossings;
    }
    tail.rms = std::sqrt(sum / FRAMES);
    return tail;
}

TEST_F(SidebarProgram, TheRadioPageListsTheStationsAndAClickStartsOne)
{
    // Station streams go through a proxy on loopback, which answers every request with a live-like
    // 440 Hz MP3; https stations meet a closed port. Nothing leaves the machine.
    test_support::FakeJellyfin stream(test_support::FakeJellyfinOptions {});
    const auto mp3 = test_support::read_file_bytes(test_support::audio_fixture(
        { "radio-440-20s-128k", "mp3", "mp3", 20.0, 44'100, 2, "sine:440", { "-b:a", "128k" } }));
    const std::string body(mp3.begin(), mp3.end());
    stream.on(
        "GET /**",
        [&](const test_support::RecordedRequest&) {
            return test_support::Reply { 200, { { "Content-Type", "audio/mpeg" } }, body };
        },
        false);
    test_support::Fault live = test_support::fault::none().with_chunked();
    live.chunk_size = 4096;
    live.chunk_delay = std::chrono::milliseconds(100);
    stream.always("GET /**", live);
    test_support::TempDir files;
    const auto audio = files / "output.raw";
    env["http_proxy"] = "http://127.0.0.1:" + std::to_string(stream.port());
    env["no_proxy"] = "127.0.0.1,localhost";
    env["https_proxy"] = "http://127.0.0.1:9";
    env["SDL_AUDIODRIVER"] = "disk";
    env["SDL_DISKAUDIOFILE"] = audio.string();

    Program app({}, env);
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    sign_in(window);
    click(window, ROW_X, RADIO_Y);
    EXPECT_EQ(wait_for_colour(window, FILL_X, RADIO_Y, SELECTED), SELECTED) << "Radio selected";
    EXPECT_EQ(colour_at(window, FILL_X, ALL_SONGS_Y), SIDEBAR) << "and nothing else";
    // Under the page's heading the rows start at y 156: the second (odd) row is striped.
    EXPECT_EQ(wait_for_colour(window, 600, 232, ODD), ODD);
    EXPECT_EQ(colour_at(window, 600, 165), EVEN);

    // The heart marks a favourite and plays nothing; a click on the row plays its station: the
    // speaker and the texts turn amber.
    // Row 1 is Radio Dismuke.
    click(window, 1063, 255);
    EXPECT_FALSE(ink_in(window, 262, 222, 40, 66, "240,194,46")) << "no station started";
    EXPECT_TRUE(stream.requests().empty()) << "the heart requests nothing";
    click(window, 700, 255);
    EXPECT_TRUE(wait_until([&] { return ink_in(window, 262, 222, 40, 66, "240,194,46"); })) << "the speaker";
    EXPECT_TRUE(ink_in(window, 630, 222, 200, 66, "240,194,46")) << "the details text";

    // The station's stream came through the proxy, asked for by its own address.
    ASSERT_TRUE(stream.wait_for_requests("GET /**", 1));
    const auto requests = stream.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, PROXIED_STATION);
    EXPECT_EQ(requests[0].header("Host"), "early1900s.org:8000");
    // The output turns to the station's tone.
    Tail tail;
    EXPECT_TRUE(wait_until([&] {
        tail = output_tail(audio);
        return tail.rms > 0.05 && tail.crossings > 70 && tail.crossings < 110;
    })) << "the 440 Hz tone: "
        << tail.crossings << " crossings, RMS " << tail.rms;

    // With another view open, the Radio row's symbol is amber: the station plays.
    click(window, ROW_X, ALL_SONGS_Y);
    EXPECT_EQ(wait_for_colour(window, FILL_X, ALL_SONGS_Y, SELECTED), SELECTED);
    EXPECT_TRUE(wait_until([&] { return ink_in(window, 20, 201, 20, 20, "240,194,46"); })) << "the playing Radio row";

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

} // namespace
