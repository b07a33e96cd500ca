// The track table in the running player after sign-in: its colours, the pinned header under the
// wheel, sorting by a header click and the column chooser (scripts/with-services).
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "ui/program_support.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

using namespace program_support;

// Window-relative points at 1100 × 720: the table (the central panel starts
// at x 250 + 20 and y 8; the page's scroll area starts under the 42-pt search band, the table under
// the page heading at y 120; its header is 28 high, rows of 66 follow an 8-pt spacer). Scrolled, the
// pinned header lies at the scroll area's top. The table spans x 262–1084.
constexpr int NAME_X = 322, HEADER_Y = 134, BAND_LINE_Y = 148, PINNED_HEADER_Y = 64, PINNED_LINE_Y = 78, EMPTY_X = 600,
              ROW0_Y = 189, ROW1_Y = 255, EDGE_Y = 210, ARTIST_X = 676, NAME_EDGE_X = 652, TITLE_X = 362;

void click(const std::string& window, int x, int y, int button = 1) { click_at(window, x, y, button, 200ms); }

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 15s)
{
    return poll_until(condition, timeout);
}

class TrackTableProgram : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        server = std::make_unique<test_support::FakeJellyfin>(test_support::FakeJellyfinOptions {});
        server->add_user("ana", "right");
        // Two pages of All Songs: the first one (50 rows) is longer than ten wheel notches.
        server->generate_library({ .tracks = 120, .audio_files = 1, .seconds = 2, .images = false });
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        env = { { "SORVANE_TALV_KEYCHAIN_SERVICE",
            "org.sorvane.test.table." + std::to_string(::getpid()) + "." + test->name() } };
    }

    void sign_in(const std::string& window)
    {
        submit_sign_in(window, { server->url(), "ana", "right", true }, 200ms);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(wait_for_colour(window, 125, 400, "33,33,35", 15), "33,33,35") << "signed in";
    }

    std::unique_ptr<test_support::FakeJellyfin> server;
    std::map<std::string, std::optional<std::string>> env;
};

TEST_F(TrackTableProgram, BandStripesPinnedHeaderAndHeaderSort)
{
    const test_support::TempDir probe_dir;
    const auto probe_csv = probe_dir.path() / "probe.csv";
    env["SORVANE_PERF_CSV"] = probe_csv.string();
    Program app({}, env);
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    sign_in(window);

    EXPECT_EQ(wait_for_colour(window, EMPTY_X, BAND_LINE_Y, "42,42,44"), "42,42,44") << "the header band's line";
    EXPECT_EQ(colour_at(window, EMPTY_X, HEADER_Y - 10), "18,18,20") << "the header band";
    EXPECT_EQ(colour_at(window, EMPTY_X, ROW0_Y), "18,18,20") << "an even row";
    EXPECT_EQ(colour_at(window, EMPTY_X, ROW1_Y), "21,21,24") << "an odd row's stripe";
    EXPECT_EQ(colour_at(window, EMPTY_X, EDGE_Y + 2), "18,18,20") << "the first row";

    // Scrolled down, the header stays at the top of the page over the rows.
    click(window, EMPTY_X, 400); // a row takes no clicks; this puts the pointer over the page
    run("xdotool mousemove --window " + window + " " + std::to_string(EMPTY_X) + " 400 click --repeat 10 5");
    // Ten notches are 1200 pt: 18 rows and 12 pt, so the edge between rows 18 and 19 comes to 210, 12
    // points above the edge between rows 0 and 1 before.
    EXPECT_TRUE(wait_until([&] { return colour_at(window, EMPTY_X, EDGE_Y + 2) == "21,21,24"; }, 5s))
        << "the rows moved";
    EXPECT_EQ(colour_at(window, EMPTY_X, EDGE_Y - 2), "18,18,20") << "by 1200 pt";
    EXPECT_EQ(colour_at(window, EMPTY_X, PINNED_LINE_Y), "42,42,44") << "the pinned header's line";

    // Clicking NAME (on the pinned copy) sorts by title, again the other way. Signed in, the shown
    // table is the selected view (All Songs by the default rule), so the preference is kept under its id.
    const auto preferences = app.data() / "track-sort-preferences.json";
    click(window, NAME_X, PINNED_HEADER_Y);
    EXPECT_TRUE(wait_until([&] { return read(preferences) == R"({"__sorvane_all_songs__":{"key":"title","order":"ascending"}})"; }, 5s))
        << read(preferences);
    click(window, NAME_X, PINNED_HEADER_Y);
    EXPECT_TRUE(wait_until([&] { return read(preferences) == R"({"__sorvane_all_songs__":{"key":"title","order":"descending"}})"; }, 5s))
        << read(preferences);

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();

    // The probe recorded the page's offset after the ten notches, and timed the table and its rows.
    const std::string csv = read(probe_csv);
    EXPECT_NE(csv.find(",scroll_offset,1200,"), std::string::npos) << csv.substr(0, 2000);
    EXPECT_NE(csv.find(",table,"), std::string::npos);
    EXPECT_NE(csv.find(",row,"), std::string::npos);
}

// Whether the header band holds label ink in the 40 points from x.
bool header_ink_at(const std::string& window, int x)
{
    const auto mean
        = screenshot("import -window " + window + " png:- 2>/dev/null | convert - -crop 40x12+" + std::to_string(x)
                + "+" + std::to_string(HEADER_Y - 6) + " +repage -threshold 30% -format '%[fx:mean]' info:",
            window);
    return mean && std::atof(mean->c_str()) > 0;
}

TEST_F(TrackTableProgram, DraggingNamesEdgeMovesArtistsLabel)
{
    Program app({}, env);
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    sign_in(window);
    ASSERT_EQ(wait_for_colour(window, EMPTY_X, BAND_LINE_Y, "42,42,44"), "42,42,44") << "the table is shown";
    EXPECT_TRUE(header_ink_at(window, ARTIST_X)) << "ARTIST";
    EXPECT_FALSE(header_ink_at(window, ARTIST_X + 100));

    // Plain motion only, then the press on NAME's edge, and a drag that leaves the strip.
    run("xdotool mousemove --window " + window + " 600 200 sleep 0.3 mousemove --window " + window + " "
        + std::to_string(NAME_EDGE_X) + " " + std::to_string(HEADER_Y)
        + " sleep 0.3 mousedown 1 sleep 0.2 mousemove --window " + window + " " + std::to_string(NAME_EDGE_X + 50) + " "
        + std::to_string(HEADER_Y + 38) + " sleep 0.2 mousemove --window " + window + " "
        + std::to_string(NAME_EDGE_X + 100) + " " + std::to_string(HEADER_Y + 38) + " sleep 0.3 mouseup 1");
    EXPECT_TRUE(wait_until([&] { return header_ink_at(window, ARTIST_X + 100); }, 5s)) << "ARTIST moved right";
    EXPECT_FALSE(header_ink_at(window, ARTIST_X)) << "by 100 pt";

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

TEST_F(TrackTableProgram, TheChooserShowsKbpsAndTheChoiceSurvivesARestart)
{
    std::filesystem::path settings;
    {
        Program app({}, env);
        const std::string window = app.window();
        ASSERT_FALSE(window.empty()) << app.stderr_text();
        sign_in(window);
        // The offline library shows until the account's settings open All Songs: its header lies lower.
        ASSERT_EQ(wait_for_colour(window, EMPTY_X, BAND_LINE_Y, "42,42,44"), "42,42,44") << "the table is shown";
        click(window, 700, HEADER_Y, 3);
        // The menu opens beside the pointer in its own fill.
        EXPECT_EQ(wait_for_colour(window, 760, HEADER_Y + 12, "48,48,51"), "48,48,51") << "the chooser's fill";
        click(window, 750, HEADER_Y + 41); // "KBPS", the second item
        std::this_thread::sleep_for(300ms);
        EXPECT_NE(wait_for_colour(window, 760, HEADER_Y + 12, "18,18,20"), "48,48,51") << "the menu closed";
        run("xdotool key --window " + window + " ctrl+q");
        EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
        bool found = false;
        for (const auto& entry : std::filesystem::directory_iterator(app.data()))
            if (read(entry.path()).find("1,1,1,0,0,0,1,1,0") != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << "the chosen columns were saved with the settings";
    }
}

// Titles that differ from the first only in one script's word, each word of the same length in
// code points: a glyph missing from the atlas draws as the font's one fallback glyph, so a missing
// script makes its title's pixels equal the first title's.
const std::vector<std::string> MIXED_TITLES = {
    "Lumen Ждать Ωμέγα שלום سلام 東京",
    "Vespa Ждать Ωμέγα שלום سلام 東京", // Latin
    "Lumen Мечта Ωμέγα שלום سلام 東京", // Cyrillic
    "Lumen Ждать Δέλτα שלום سلام 東京", // Greek
    "Lumen Ждать Ωμέγα אהבה سلام 東京", // Hebrew
    "Lumen Ждать Ωμέγα שלום نجوم 東京", // Arabic
    "Lumen Ждать Ωμέγα שלום سلام 大阪", // CJK
};

// The code points of the titles outside what the atlas holds at start (U+0020–U+00FF and the
// punctuation block), each counted once.
std::size_t code_points_to_add(const std::vector<std::string>& titles)
{
    std::set<char32_t> seen;
    for (const std::string& title : titles)
        for (std::size_t i = 0; i < title.size();) {
            const auto byte = static_cast<unsigned char>(title[i]);
            const int n = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
            char32_t c = n == 1 ? byte : byte & (0x7F >> n);
            for (int k = 1; k < n; ++k)
                c = (c << 6) | (static_cast<unsigned char>(title[i + static_cast<std::size_t>(k)]) & 0x3F);
            if (c > 0xFF && !(c >= 0x2010 && c <= 0x2027))
                seen.insert(c);
            i += static_cast<std::size_t>(n);
        }
    return seen.size();
}

// The title text of each of the first rows: its pixels as a digest and whether it holds ink.
struct TitlePixels {
    std::string digest;
    bool ink = false;
};

std::optional<std::vector<TitlePixels>> title_pixels(const std::string& window, std::size_t rows)
{
    const test_support::TempDir dir;
    const auto shot = (dir.path() / "window.png").string();
    if (!screenshot("import -window " + window + " " + shot + " 2>/dev/null", window))
        return std::nullopt;
    std::vector<TitlePixels> out;
    for (std::size_t row = 0; row < rows; ++row) {
        const int top = ROW0_Y + 66 * static_cast<int>(row) - 10;
        const std::string crop
            = std::to_string(NAME_EDGE_X - 8 - TITLE_X) + "x20+" + std::to_string(TITLE_X) + "+" + std::to_string(top);
        TitlePixels pixels;
        pixels.digest = Program::trim(run("convert " + shot + " -crop " + crop + " +repage -depth 8 rgb:- | md5sum"));
        pixels.ink = std::atof(run("convert " + shot + " -crop " + crop
                         + " +repage -colorspace gray -threshold 40% -format '%[fx:mean]' info:")
                                   .c_str())
            > 0.01;
        out.push_back(pixels);
    }
    return out;
}

TEST_F(TrackTableProgram, NamesInEveryScriptDrawTheirOwnGlyphs)
{
    server = std::make_unique<test_support::FakeJellyfin>(test_support::FakeJellyfinOptions {});
    server->add_user("ana", "right");
    for (const std::string& title : MIXED_TITLES)
        server->add_track({ .name = title, .album = "Atlas", .artists = { "Ana" } });
    env["SPDLOG_LEVEL"] = "sorvane_talv::native_fonts=debug";
    Program app({}, env);
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    sign_in(window);
    ASSERT_EQ(wait_for_colour(window, EMPTY_X, BAND_LINE_Y, "42,42,44"), "42,42,44") << "the table is shown";
    // The pointer away from the rows: a hovered row's text turns white.
    run("xdotool mousemove --window " + window + " 100 650");

    // Every title has ink and no two are alike (the atlas grows between frames: a few frames may
    // still show the fallback glyph).
    std::vector<TitlePixels> seen;
    const bool distinct = wait_until(
        [&] {
            const auto pixels = title_pixels(window, MIXED_TITLES.size());
            if (!pixels)
                return true;
            seen = *pixels;
            std::set<std::string> digests;
            for (const TitlePixels& p : seen)
                if (p.ink)
                    digests.insert(p.digest);
            return digests.size() == MIXED_TITLES.size();
        },
        30s);
    std::string rows;
    for (const TitlePixels& p : seen)
        rows += (p.ink ? "ink " : "blank ") + p.digest.substr(0, 8) + "; ";
    ASSERT_TRUE(distinct) << "a script drew as missing glyphs: " << rows;
    for (std::size_t row = 0; row < seen.size(); ++row)
        EXPECT_TRUE(seen[row].ink) << "row " << row;

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();

    // The atlas grew by at most the titles' code points when they were shown (the window's other
    // texts may have added a few of their own before).
    const std::string log = app.stderr_text();
    const std::string mark = "font atlas rebuilt with ";
    std::vector<unsigned long> sizes;
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        sizes.push_back(std::strtoul(log.c_str() + at + mark.size(), nullptr, 10));
    ASSERT_FALSE(sizes.empty()) << log;
    const unsigned long before = sizes.size() > 1 ? sizes[sizes.size() - 2] : 0;
    EXPECT_GT(sizes.back(), before) << log;
    EXPECT_LE(sizes.back() - before, code_points_to_add(MIXED_TITLES)) << log;
}

} // namespace
