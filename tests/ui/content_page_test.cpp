/*
 * Checks the content page, its track rows and the dispatch of row requests, from plain functions
 * up to whole drawn frames. The text, title, selection and dispatch tests set fields on an
 * app::App or a request struct and compare the returned or changed values. The page tests draw
 * through tk::Headless inside the main panel, feed it keys or pointer moves, and then read the
 * result from the app's state or from the vertices ImGui produced, picked out by exact colour and
 * position. Input queued on the harness takes effect in a following frame, so the order of taps,
 * moves and frames matters throughout.
 */
#include "app/library_state.h"
#include "jellyfin/library_ids.h"
#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/headless.h"
#include "tk/memory.h"
#include "tk/scroll.h"
#include "ui/content_page.h"
#include "ui/panels.h"
#include "ui/request_dispatch.h"
#include "ui/track_cells.h"
#include "ui/track_table.h"
#include "widgets/tooltip.h"
#include "widgets/track_table_style.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <utility>

namespace {

// Ten million ticks make one second, so one tick is 100 nanoseconds.
constexpr std::uint64_t SECOND = 10'000'000;

TEST(ContentPage, SubtitleCountsTheLoadedTracksAndTheirTime)
{
    struct Case {
        std::size_t loaded;
        std::uint64_t ticks;
        const char* text;
    };
    // Minutes are cut, not rounded: 239.9 seconds is 3 min 59.9 s and reads "3 min", and 59
    // seconds reads "0 min". The hour part appears from 60 minutes on, and hours are not folded
    // into days: 25 h 1 min 1 s reads "25 hr 1 min". Only a count of exactly one takes the
    // singular "song".
    const Case cases[] = {
        { 1, 239 * SECOND + SECOND * 9 / 10, "1 song · 3 min" },
        { 150, 61 * 60 * SECOND, "150 songs · 1 hr 1 min" },
        { 2, 3600 * SECOND, "2 songs · 1 hr 0 min" },
        { 2, 59 * SECOND, "2 songs · 0 min" },
        { 0, 0, "0 songs · 0 min" },
        { 3, 25 * 3600 * SECOND + 61 * SECOND, "3 songs · 25 hr 1 min" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::content_page::subtitle(c.loaded, c.ticks), c.text);
}

// One app is changed step by step, so each expectation depends on the assignments above it; moving
// a block changes what the later ones see.
TEST(ContentPage, TitleAndTheNoResultsRule)
{
    app::App app;
    EXPECT_EQ(ui::content_page::title(app), "All Songs");
    // The title for a plain view id is looked up among the playlists, here by "p1".
    app.selected_view = "p1";
    app.playlists.push_back(jellyfin::model::Playlist { "p1", "Mix", std::nullopt });
    EXPECT_EQ(ui::content_page::title(app), "Mix");
    app.search_text = "  ";
    EXPECT_EQ(ui::content_page::title(app), "Mix") << "spaces are no search";
    EXPECT_FALSE(ui::content_page::no_results(app));
    app.search_text = "abc";
    EXPECT_EQ(ui::content_page::title(app), "Search results in Mix");
    // An explicit view title wins over the playlist's name, and the search prefix is put before
    // whichever one is used.
    app.view_title = "Blue";
    EXPECT_EQ(ui::content_page::title(app), "Search results in Blue");

    // No match in a fully loaded view whose filter result is current.
    app.displayed_view = "p1";
    // The same key goes into both the scheduled and the applied filter, which is what marks the
    // filter result as current for this search and view.
    const app::SearchFilterKey key { "abc", app.selected_view, 0, 0 };
    app.scheduled_filter = key;
    app.applied_filter = key;
    EXPECT_TRUE(ui::content_page::no_results(app));
    // The snapshot holds no rows while the total says 60, so a match could still arrive and the
    // page may not claim there is none.
    app.snapshot.total = 60; // a page is still to come
    EXPECT_FALSE(ui::content_page::no_results(app));
    app.snapshot.total = 0;
    // Only the scheduled key changes; the applied one still says "abc", so the two differ and the
    // empty result cannot be trusted to answer "abcd".
    app.scheduled_filter->query = "abcd"; // the result is for an older search
    EXPECT_FALSE(ui::content_page::no_results(app));
    app.scheduled_filter = key;
    // The key is current again and the total is 0, so the failure alone turns the rule off here.
    // Its start of 0 equals the number of loaded rows, which makes it the failure that applies
    // now.
    app.page_failure = app::PageFailure { "p1", 0, "HTTP 503" };
    EXPECT_FALSE(ui::content_page::no_results(app));
    EXPECT_EQ(ui::content_page::applying_failure(app), std::optional<std::string_view>("HTTP 503"));
    // With no rows loaded, a failure recorded for start 50 no longer matches the place where
    // loading stands, so it is not reported.
    app.page_failure->start = 50; // rows arrived after it
    EXPECT_FALSE(ui::content_page::applying_failure(app));
}

TEST(ContentPage, BrowseViewsAndTheViewsTheyOpen)
{
    using ui::content_page::is_browse_view;
    // The artist-albums id carries an item id after a colon, so it has to be recognised by its
    // prefix; the other two are whole ids.
    EXPECT_TRUE(is_browse_view("__sorvane_albums__"));
    EXPECT_TRUE(is_browse_view("__sorvane_artists__"));
    EXPECT_TRUE(is_browse_view("__sorvane_artist_albums__:a1"));
    EXPECT_FALSE(is_browse_view("__sorvane_album_tracks__:a1"));
    EXPECT_FALSE(is_browse_view("__sorvane_all_songs__"));
    using ui::request_dispatch::open_item_view;
    // The target depends on the view the item was opened from: an artist leads to that artist's
    // albums, while an album leads to its tracks from either album view. The id already inside the
    // current view, "y" below, is dropped in favour of the opened item's.
    EXPECT_EQ(open_item_view(std::string("__sorvane_artists__"), "x"), "__sorvane_artist_albums__:x");
    EXPECT_EQ(open_item_view(std::string("__sorvane_albums__"), "x"), "__sorvane_album_tracks__:x");
    EXPECT_EQ(open_item_view(std::string("__sorvane_artist_albums__:y"), "x"), "__sorvane_album_tracks__:x");
}

// A sorted and filtered view: the shown rows are tracks 12, 10 and 14 in that order.
void fill_fixture(app::App& app)
{
    std::vector<local::FixtureTrack> tracks;
    for (std::size_t i = 0; i < 5; ++i)
        tracks.push_back({ fmt::format("T{}", i), "A", "X", 10 + i });
    // Track i gets the id 10 + i, so ids and positions never coincide and a mix-up of the two
    // shows in the tests.
    app.fixture_tracks = std::move(tracks);
    // These are positions in the track list, not ids: 2, 0 and 4 stand for ids 12, 10 and 14.
    // Tracks 11 and 13 are loaded but not shown.
    app.fixture_order = { 2, 0, 4 };
}

// The step is applied to a position among the shown rows and held within the first and last, and
// the selection then becomes that one row's id.
TEST(ContentPage, ArrowKeysMoveTheFixtureSelectionOneShownRow)
{
    using Selection = std::set<std::uint64_t>;
    struct Case {
        const char* name;
        Selection before;
        int step;
        Selection after;
    };
    // With nothing usable selected the start is row 0, so down gives row 1 (id 10) and up stays on
    // row 0 (id 12). For { 10, 14 } either start ends at 14: 10 moves down to it, and 14 is
    // already the last row.
    const Case cases[] = {
        { "nothing selected, down: the second row", {}, 1, { 10 } },
        { "nothing selected, up: the first row", {}, -1, { 12 } },
        { "down from the first row", { 12 }, 1, { 10 } },
        { "up on the first row keeps it", { 12 }, -1, { 12 } },
        { "down on the last row keeps it", { 14 }, 1, { 14 } },
        { "up from the last row", { 14 }, -1, { 10 } },
        { "a track not shown counts as the top", { 11 }, 1, { 10 } },
        { "several selected: one of them moves, alone", { 10, 14 }, 1, { 14 } },
        { "no step changes nothing", { 10, 14 }, 0, { 10, 14 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::App app;
        fill_fixture(app);
        app.selected_fixture_tracks = c.before;
        ui::content_page::move_fixture_selection(app, c.step);
        EXPECT_EQ(app.selected_fixture_tracks, c.after);
    }
    // An app without shown rows has nowhere to move to, so even a selected id that matches no
    // track must survive unchanged.
    app::App empty;
    empty.selected_fixture_tracks = { 3 };
    ui::content_page::move_fixture_selection(empty, 1);
    EXPECT_EQ(empty.selected_fixture_tracks, Selection { 3 }) << "no rows shown";
}

// Runs the same movement through real key events, to show that the page reads the keys and acts on
// a press once.
TEST(ContentPage, TheArrowKeysReachTheFixturePage)
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    tk::Headless h(options);
    app::App app;
    fill_fixture(app);
    const auto frame = [&] {
        h.frame([&](tk::Context& ctx) {
            ui::show_panel(
                "main", ImVec2(250, 0), ImVec2(850, 720), ui::MAIN_PANEL, [&] { ui::content_page::show(app, ctx); });
        });
    };
    // The page is drawn once before the first key, so the tap meets a page that already exists.
    frame();
    h.tap_key(SDLK_DOWN);
    frame();
    EXPECT_EQ(app.selected_fixture_tracks, std::set<std::uint64_t> { 10 });
    frame();
    EXPECT_EQ(app.selected_fixture_tracks, std::set<std::uint64_t> { 10 }) << "one press, one step";
    // From id 10, down goes to 14, up returns to 10, and the last up reaches 12. Down and up are
    // different keys, so they need no spare frame between them, but the two ups do.
    h.tap_key(SDLK_DOWN);
    frame();
    h.tap_key(SDLK_UP);
    frame();
    frame(); // a tap's release lands a frame after its press: the next tap of the key a frame later
    h.tap_key(SDLK_UP);
    frame();
    EXPECT_EQ(app.selected_fixture_tracks, std::set<std::uint64_t> { 12 });
}

// The vertices of the last frame in `colour` inside `area`, and their lowest y.
struct Ink {
    int count = 0;
    // The largest y found, as y grows downwards; it stays -1 when nothing matched.
    float bottom = -1;
};
// Counts vertices rather than pixels and does not look at clip rectangles, so a shape counts once
// one of its corners lies in the area, even if it is clipped away. The colour must match exactly,
// alpha included. Call it only after a frame has been drawn.
Ink ink(const tk::Headless& h, ImU32 colour, const tk::Rect& area)
{
    Ink found;
    const ImDrawData* data = h.draw_data();
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.col == colour && area.contains(v.pos)) {
                ++found.count;
                found.bottom = std::max(found.bottom, v.pos.y);
            }
    return found;
}

// With no view selected the generated library is a page like the others: its heading scrolls with
// it, it ends 88 points below its last row, its offset is kept per account and section, and a search
// without matches says so.
TEST(ContentPage, TheEmptyPageIsAPageLikeAnyOther)
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    tk::Headless h(options);
    app::App app;
    app.session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
    std::vector<local::FixtureTrack> tracks;
    for (std::size_t i = 0; i < 40; ++i)
        tracks.push_back({ fmt::format("Track {}", i), "Artist", "Album", i });
    app.fixture_tracks = std::move(tracks);
    app.search_text = " "; // the first filter runs (blank: every track)
    // Set by the test, then used up by the next frame: the exchange empties it, so the scroll is
    // requested once and later frames show where the page settles on its own.
    std::optional<double> scroll_to;
    const auto frame = [&] {
        h.frame([&](tk::Context& ctx) {
            if (scroll_to)
                tk::ScrollArea::scroll_to(ctx, ui::content_page::scroll_id(app), *std::exchange(scroll_to, {}));
            ui::show_panel(
                "main", ImVec2(250, 0), ImVec2(850, 720), ui::MAIN_PANEL, [&] { ui::content_page::show(app, ctx); });
        });
    };
    // Title-coloured vertices in this band mean the page is at its top; none there means the
    // heading has scrolled away.
    const tk::Rect heading_band { ImVec2(270, 50), ImVec2(700, 80) }; // the title's line under the header band
    const tk::Rect page { ImVec2(250, 50), ImVec2(1100, 712) };
    const ImU32 title_colour = tk::rgb(245, 245, 247), odd_row = tk::rgb(21, 21, 24);
    frame();
    frame();
    // The later checks rely on 40 rows, which make the page taller than the panel and give the
    // last row the odd index 39.
    ASSERT_EQ(app.fixture_order.size(), 40u);
    EXPECT_GT(ink(h, title_colour, heading_band).count, 0) << "the heading at the top";

    // At the end: the heading scrolled away with the rows; under the last (odd) row the table's end
    // row (66 points) and the page's 88 points of room for the toolbar.
    scroll_to = 1e6;
    // The requested offset lies far beyond the content, so the page ends up at its greatest
    // offset.
    frame();
    frame();
    EXPECT_EQ(ink(h, title_colour, heading_band).count, 0) << "the heading scrolls with the content";
    // The page's lower edge is 712, so the last row's background has to end at 712 - 88 - 66 =
    // 558, give or take a point.
    EXPECT_NEAR(ink(h, odd_row, page).bottom, page.max.y - 88 - 66, 1);

    // Another section has an offset of its own; coming back finds the old one.
    app.local_section = app::offline_library::Section::RecentlyAdded;
    // The section is part of what the offset is stored under, so switching it must neither carry
    // over nor overwrite the offset of All Songs.
    frame();
    frame();
    EXPECT_GT(ink(h, title_colour, heading_band).count, 0) << "another section starts at its top";
    app.local_section = app::offline_library::Section::AllSongs;
    frame();
    frame();
    EXPECT_EQ(ink(h, title_colour, heading_band).count, 0) << "All Songs kept its place";

    // A search without matches: "No results found" in the middle of the page, and no rows.
    app.search_text = "zzz";
    frame();
    frame();
    EXPECT_TRUE(app.fixture_order.empty());
    // The content spans x 270 to 1100, 20 points in from the panel's left edge, so its middle is
    // 685. Only x is used; the height comes from the band below, 300 to 500.
    const ImVec2 centre((250 + 20 + 1100) / 2.0f, 0);
    const tk::Rect middle { ImVec2(centre.x - 80, 300), ImVec2(centre.x + 80, 500) };
    EXPECT_GT(ink(h, tk::rgb(174, 174, 178), middle).count, 0) << "No results found";
    // The message alone would not prove the list is gone, so the row backgrounds are checked as
    // well.
    EXPECT_EQ(ink(h, odd_row, page).count, 0);
}

// A signed-in page (view "p1") showing `tracks`, in the window's fonts.
struct ServerPage {
    // Declared before the app, so the harness is built first and destroyed last.
    tk::Headless h;
    app::App app;

    // Static because it is called while the harness member is being constructed, before the rest
    // of the object exists.
    static tk::Headless::Options options()
    {
        tk::Headless::Options options;
        options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        return options;
    }
    explicit ServerPage(std::vector<jellyfin::model::RemoteTrack> tracks)
        : h(options())
    {
        app.session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
        app.selected_view = "p1";
        app.displayed_view = "p1";
        // Taken before the vector is moved away, as it is needed twice afterwards.
        const std::size_t count = tracks.size();
        app.snapshot.replace_tracks(std::move(tracks));
        // Total equals the loaded count, so the view is complete and no further page is expected.
        app.snapshot.total = count;
        for (std::size_t i = 0; i < count; ++i)
            app.row_order.push_back(i);
    }
    void show(tk::Context& ctx)
    {
        ui::show_panel(
            "main", ImVec2(250, 0), ImVec2(850, 720), ui::MAIN_PANEL, [&] { ui::content_page::show(app, ctx); });
    }
};

// A cut title in a track row shows whole (shortened in the middle) in the program's tooltip, centred
// above the title, not at the pointer over the next row.
TEST(TrackCells, ACutTitleShowsInTheProgramsTooltipCentredAboveIt)
{
    std::string long_title;
    // Each round adds 29 characters, so the loop stops at 174, far too long for the column.
    while (long_title.size() < 150)
        long_title += "A very long title of a track ";
    std::vector<jellyfin::model::RemoteTrack> tracks(3);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        tracks[i].id = fmt::format("t{}", i);
        tracks[i].name = i == 1 ? long_title : "Short";
    }
    ServerPage page(std::move(tracks));
    tk::Headless& h = page.h;
    // Holds a copy of the tooltip's record, so the test can read it after the frame that produced
    // it.
    std::optional<widgets::tooltip::AnchoredTooltip> shown;
    const auto hover = [&](float x, float y) {
        h.move_pointer(x, y);
        h.frame([&](tk::Context& ctx) {
            page.show(ctx);
            const auto* record = widgets::tooltip::shown_anchored(ctx, ui::track_cells::label_id(1, "title"));
            shown = record ? std::optional(*record) : std::nullopt;
        });
    };
    // Down the NAME column until the second row's title is under the pointer.
    float y = 60;
    // Each step moves the pointer 4 points down and draws one frame. When the loop ends, y is the
    // pointer's position in the last frame, which the checks below build on; the limit of 400
    // stops the search if no tooltip ever shows.
    for (hover(420, y); !shown && y < 400; hover(420, y))
        y += 4;
    ASSERT_TRUE(shown.has_value()) << "the cut title's tooltip";
    EXPECT_NE(shown->text, long_title) << "shortened in the middle";
    EXPECT_LE(shown->rect.width(), 250);
    // The hovered row's title is white: its glyphs give the label's extent.
    const tk::Rect row_band { ImVec2(350, y - 33), ImVec2(670, y + 33) }; // the NAME column
    // The extremes start inverted so that the first matching vertex replaces them. If none
    // matches, left stays greater than right and the assertion after the loop fails.
    float left = 1e9f, right = -1e9f, top = 1e9f;
    const ImDrawData* data = h.draw_data();
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.col == IM_COL32_WHITE && row_band.contains(v.pos) && std::abs(v.pos.y - y) < 12) {
                left = std::min(left, v.pos.x);
                right = std::max(right, v.pos.x);
                top = std::min(top, v.pos.y);
            }
    ASSERT_LT(left, right);
    EXPECT_NEAR(shown->rect.center().x, (left + right) / 2, 3) << "centred on the title";
    // Together with the next check this puts the tooltip's lower edge 5 to 13 points above the
    // highest glyph vertex: near the title, but not touching it.
    EXPECT_LE(shown->rect.max.y, top - 5) << "above the title";
    EXPECT_GE(shown->rect.max.y, top - 5 - 8);

    // One row up is the first row, whose title is short; the record asked for is still the one of
    // row 1, which must be gone.
    hover(420, y - 66);
    EXPECT_FALSE(shown.has_value()) << "another row's title";
}

// A row's title and artist keep the accents of their capitals: their glyphs start a pixel or more below
// the top of the clip they are drawn under (a renderer's whole-pixel scissor of a clip with fractional
// edges may lose a row of pixels there; "É" and "Ü" reach up to the top of the line).
TEST(TrackCells, TheAccentsOfCapitalsAreNotCut)
{
    std::vector<jellyfin::model::RemoteTrack> tracks(3);
    const char* const titles[] = { "Éclair", "Über Ägypten", "Ångström" };
    const char* const artists[] = { "Émeraude Oceans", "Ünder Gardens", "Élan Öst" };
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        tracks[i].id = fmt::format("t{}", i);
        tracks[i].name = titles[i];
        tracks[i].artists = { artists[i] };
    }
    ServerPage page(std::move(tracks));
    tk::Headless& h = page.h;
    // A hovered row's title is drawn white, so the pointer stays outside the panel to keep every
    // row in the idle colour the loop looks for.
    h.move_pointer(5, 5); // away from the rows
    for (int i = 0; i < 3; ++i)
        h.frame([&](tk::Context& ctx) { page.show(ctx); });
    // The rows' idle texts (titles and artists share the colour) below the table's header.
    const ImU32 text = tk::rgb(142, 142, 147);
    const ImDrawData* data = h.draw_data();
    int glyph_vertices = 0;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList& list = *data->CmdLists[l];
        // The clip rectangle belongs to the draw command, not to the vertex, so the vertices are
        // reached through each command's indices. A corner shared by two triangles is visited
        // twice, which does no harm as the count only has to be above zero.
        for (const ImDrawCmd& cmd : list.CmdBuffer)
            for (unsigned int e = 0; e < cmd.ElemCount; ++e) {
                const ImDrawVert& v = list.VtxBuffer[static_cast<int>(
                    cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + e)])];
                // Skips other colours and whatever lies above the rows, such as the table's
                // header.
                if (v.col != text || v.pos.y < 110)
                    continue;
                ++glyph_vertices;
                // The 0.99 asks for one pixel with a little room for float rounding: under a clip
                // that starts at 100.5, a glyph may start at 101.49 or lower down.
                EXPECT_GE(v.pos.y, cmd.ClipRect.y + 0.99f) << "a glyph at the clip's top at x " << v.pos.x;
                EXPECT_LE(v.pos.y, cmd.ClipRect.w) << "a glyph cut at the bottom at x " << v.pos.x;
            }
    }
    // Without this the test would pass if no text in the expected colour was drawn at all.
    EXPECT_GT(glyph_vertices, 0);
}

// Records what the dispatch calls, in order.
struct Recorder {
    // The dispatch takes this plain struct without a base class, so the member names and
    // parameters here have to fit the calls it makes.
    std::vector<std::string> calls;
    // The answer given for every id, so a test decides up front whether the asked track counts as
    // playing.
    bool playing_current = false;
    bool is_current_and_playing(const std::string&) const { return playing_current; }
    void toggle_playback() { calls.push_back("toggle"); }
    void play_row(std::size_t row) { calls.push_back("play " + std::to_string(row)); }
    void toggle_remote_favorite(std::string id) { calls.push_back("favorite " + id); }
    void reveal_cached_track(std::string id) { calls.push_back("reveal " + id); }
    void toggle_membership(ui::MembershipToggleRequest r) { calls.push_back("membership " + r.playlist_id); }
    // Called even when no action was requested, so the two cases are recorded under different
    // words.
    void confirmation_step(std::optional<ui::TrackConfirmationAction> a)
    {
        calls.push_back(a ? "confirmation new" : "confirmation");
    }
    void open_item(std::string id, std::string title) { calls.push_back("open " + id + " " + title); }
};

TEST(RequestDispatch, RunsEveryKindOnceInItsOrder)
{
    // The fields are filled in exactly the reverse of the expected call order, so the order seen
    // comes from the dispatch and not from the way the requests were set.
    ui::TrackTableRequests all;
    all.open_item = std::make_pair(std::string("a1"), std::string("Album"));
    all.confirmation = ui::TrackConfirmationAction { ui::TrackConfirmationAction::CreatePlaylist { "t", "T", "" } };
    all.membership_toggle = ui::MembershipToggleRequest { "t", "p1", {}, false, false };
    all.reveal_item = "t";
    all.favorite_item = "t";
    all.play_row = 4;
    all.toggle_item = "t";
    Recorder playing { {}, true };
    ui::request_dispatch::dispatch_to(playing, all);
    EXPECT_EQ(playing.calls,
        (std::vector<std::string> {
            "toggle", "play 4", "favorite t", "reveal t", "membership p1", "confirmation new", "open a1 Album" }));

    // A pause for a track that is not playing is dropped; the dialog step still runs.
    ui::TrackTableRequests pause;
    pause.toggle_item = "t";
    // The default answer is "not playing", which is what makes the toggle fall away.
    Recorder idle;
    ui::request_dispatch::dispatch_to(idle, pause);
    EXPECT_EQ(idle.calls, (std::vector<std::string> { "confirmation" }));
}

TEST(RequestDispatch, TheSecondClickOfADoubleClickDoesNotStartTheTrackAgain)
{
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point t0 {};
    // Placed one second after t0, so the case with a negative offset is simply an earlier time
    // point.
    const std::pair<std::string, std::chrono::steady_clock::time_point> last { "a", t0 + 1s };
    struct Case {
        const char* what;
        bool has_last;
        const char* item;
        std::chrono::milliseconds after;
        bool repeats;
    };
    // The window is the 0.30 seconds passed below, counted from the last start: 0 and 250 ms fall
    // inside, 350 ms is past it, and -100 ms does not count as a repeat although it is below the
    // limit. The item must also be the same.
    const Case cases[] = {
        { "nothing started yet", false, "a", 100ms, false },
        { "the double click's second click", true, "a", 250ms, true },
        { "the same instant", true, "a", 0ms, true },
        { "a click after the double-click time restarts", true, "a", 350ms, false },
        { "another track", true, "b", 100ms, false },
        { "a clock that went back", true, "a", -100ms, false },
    };
    for (const auto& c : cases) {
        std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> given;
        if (c.has_last)
            given = last;
        EXPECT_EQ(ui::request_dispatch::repeats_row_start(given, c.item, last.second + c.after, 0.30f), c.repeats)
            << c.what;
    }
}

TEST(TrackCells, TextsOfTheRow)
{
    app::track_display::TrackDisplay display;
    display.set_bpm("120");
    // The separate value of 128 wins only when the flag is true and the value is present;
    // otherwise the display's own "120" is used.
    EXPECT_EQ(ui::track_cells::bpm_text(display, true, std::uint16_t { 128 }), "128");
    EXPECT_EQ(ui::track_cells::bpm_text(display, true, std::nullopt), "120");
    EXPECT_EQ(ui::track_cells::bpm_text(display, false, std::uint16_t { 128 }), "120");
    EXPECT_EQ(ui::track_cells::playlist_text(display, "Mix"), "Mix");
    // Setting an empty text differs from never setting one: before this the given name is the
    // fallback, afterwards the empty text stands.
    display.set_playlists("");
    EXPECT_EQ(ui::track_cells::playlist_text(display, "Mix"), "") << "known to be in none shown";
    const tk::TextStyle base { tk::PROPORTIONAL, 13, IM_COL32(1, 2, 3, 255), 0 };
    // The first flag takes precedence: with both set the row is yellow, with only the second it is
    // white, and with neither the base colour stays.
    EXPECT_EQ(ui::track_cells::row_style(base, true, true).colour, IM_COL32(240, 194, 46, 255));
    EXPECT_EQ(ui::track_cells::row_style(base, false, true).colour, IM_COL32_WHITE);
    EXPECT_EQ(ui::track_cells::row_style(base, false, false).colour, base.colour);
    EXPECT_EQ(ui::track_table::retry_text("HTTP 503"), "Couldn't load more tracks: HTTP 503. Click to retry");
}

// The heading's subtitle is kept between frames: it follows the rows a page adds.
TEST(ContentPage, TheSubtitleFollowsTheLoadedRows)
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    tk::Headless h(options);
    app::App app;
    app.session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
    app.selected_view = std::string(jellyfin::library::ALL_SONGS_ID);
    app.displayed_view = app.selected_view;
    app.view_title = "All Songs";
    std::vector<jellyfin::model::RemoteTrack> tracks;
    for (std::size_t i = 0; i < 10; ++i) {
        jellyfin::model::RemoteTrack t;
        t.id = fmt::format("{:032x}", i);
        t.name = fmt::format("Track {}", i);
        // One minute per track keeps the song count and the minutes equal, so both numbers grow by
        // a digit together when the tenth track arrives.
        t.run_time_ticks = 60 * SECOND;
        tracks.push_back(std::move(t));
    }
    const std::vector<jellyfin::model::RemoteTrack> first(tracks.begin(), tracks.begin() + 9);
    // Nine rows of a total of ten: the first page starts at 0 and leaves one row to come.
    app.snapshot.append_page(0, jellyfin::model::TrackPage { first, 10 }, app::library_state::build_rows(first));
    // Resolving the colour reads ImGui's current style, so it has to come after the harness is
    // created.
    const ImU32 summary = ImGui::GetColorU32(widgets::track_table_style::summary_text().colour);
    const tk::Rect heading { ImVec2(250, 0), ImVec2(1100, 160) };
    const auto frame = [&] {
        h.frame([&](tk::Context& ctx) {
            ui::show_panel(
                "main", ImVec2(250, 0), ImVec2(850, 720), ui::MAIN_PANEL, [&] { ui::content_page::show(app, ctx); });
        });
        return ink(h, summary, heading).count;
    };
    frame();
    const int nine = frame(); // "9 songs · 9 min"
    ASSERT_GT(nine, 0);
    // A repeated frame must give the same count, so a later rise can only come from the added row.
    EXPECT_EQ(frame(), nine);
    const std::vector<jellyfin::model::RemoteTrack> last(tracks.begin() + 9, tracks.end());
    // The second page starts at 9, right after the rows already held, and repeats the total of 10.
    app.snapshot.append_page(9, jellyfin::model::TrackPage { last, 10 }, app::library_state::build_rows(last));
    frame();
    EXPECT_GT(frame(), nine) << "\"10 songs · 10 min\" has two more glyphs";
}

} // namespace
