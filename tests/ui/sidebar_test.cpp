// The sidebar, its playlist dialog, the radio page and the offline rows, headless.
#include "platform/native_fonts.h"
#include "tk/headless.h"
#include "ui/content_page.h"
#include "ui/fixture_row.h"
#include "ui/panels.h"
#include "ui/playlist_dialog.h"
#include "ui/radio_page.h"
#include "ui/sidebar.h"
#include "widgets/menu.h"
#include "widgets/scroll_area.h"
#include "widgets/sidebar_scroll_route.h"
#include "widgets/tooltip.h"
#include "widgets/track_table_style.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <memory>
#include <set>

namespace {

using Action = app::PlaylistManagementAction;

// The row menu is the shared context menu; its placement is the sidebar's rule.
TEST(SidebarMenuPosition, OpensWhereItFitsElseOnTheRoomierSide)
{
    const tk::Rect content { ImVec2(0, 0), ImVec2(1100, 720) }; // shrunk by 4: 4–1096, 4–716
    struct Case {
        const char* name;
        ImVec2 anchor, size, expected;
    };
    // The menu stands 2 pt from the anchor. To the left, 1000 - 2 - 130 gives 868; above, 680 - 2
    // - 58 gives 620. Where neither side fits, the room is compared: an anchor at 600 has 596 on
    // its left and 496 on its right, while 550 has 546 on both and goes right. In the last case
    // 717 is past 716 even with no height, so the menu goes above, to 713.
    const Case cases[] = {
        { "right and below", ImVec2(100, 100), ImVec2(130, 58), ImVec2(102, 102) },
        { "only left fits", ImVec2(1000, 100), ImVec2(130, 58), ImVec2(868, 102) },
        { "only above fits", ImVec2(100, 680), ImVec2(130, 58), ImVec2(102, 620) },
        { "neither: more room left", ImVec2(600, 100), ImVec2(1000, 58), ImVec2(-402, 102) },
        { "neither: more room right", ImVec2(500, 100), ImVec2(1000, 58), ImVec2(502, 102) },
        { "neither: a tie goes right", ImVec2(550, 100), ImVec2(1000, 58), ImVec2(552, 102) },
        { "neither: a tie goes below", ImVec2(100, 360), ImVec2(130, 800), ImVec2(102, 362) },
        { "the first frame's size is 0 high", ImVec2(100, 715), ImVec2(130, 0), ImVec2(102, 713) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const widgets::menu::MenuPlacement placed = widgets::menu::place_menu(c.anchor, c.size, content);
        // The pivot is the fraction of the menu's size that lies before the position, so the top
        // left corner is worked out from both. A position of 998 with a pivot of 1 and a width of
        // 130 gives 868.
        const ImVec2 at(placed.pos.x - placed.pivot.x * c.size.x, placed.pos.y - placed.pivot.y * c.size.y);
        EXPECT_EQ(at.x, c.expected.x);
        EXPECT_EQ(at.y, c.expected.y);
    }
}

std::unique_ptr<tk::Headless> headless()
{
    tk::Headless::Options options;
    // Text is measured in the platform's fonts, on which it depends whether a label is cut and how
    // wide its tooltip gets.
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    return std::make_unique<tk::Headless>(options);
}

// The window's sidebar and dialog steps, with the sidebar panel at 250 pt.
struct Window {
    std::unique_ptr<tk::Headless> h = headless();
    std::unique_ptr<app::App> app = std::make_unique<app::App>();
    // The last frame's result, overwritten by each frame. An action has to be checked right after
    // the frame that reports it, before another one is run.
    ui::PlaylistDialogFrame dialog;

    // One frame in the order the parts need: scrolling and the wheel's route first, then the
    // sidebar, which fills the requests, then the dialog, which takes them. The requests are
    // local, so one that the dialog did not take up would be gone in the next frame.
    void frame()
    {
        h->frame([&](tk::Context& ctx) {
            app->scrolling.apply(ctx);
            widgets::sidebar_scroll_route::begin_frame(app->scroll_route, ctx, false);
            ui::PlaylistRequests requests;
            ui::show_panel("sidebar", ImVec2(0, 0), ImVec2(250, 720), ui::SIDEBAR_PANEL,
                [&] { ui::show_sidebar(*app, ctx, false, requests); });
            dialog = ui::run_playlist_dialog(ctx, requests);
        });
    }
    // Moving, pressing and releasing get a frame each, so the row is already under the pointer
    // when the button goes down. Afterwards the dialog member holds the result of the release's
    // frame.
    void click(float x, float y, int button = 0)
    {
        h->move_pointer(x, y);
        frame();
        h->press_button(button);
        frame();
        h->release_button(button);
        frame();
    }
    // Appends id0 "List 0", id1 "List 1" and so on. A second call on the same window would start
    // from id0 again and repeat the ids.
    void playlists(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            app->playlists.push_back({ fmt::format("id{}", i), fmt::format("List {}", i), std::nullopt });
    }
};

// Row centres: the four library rows and Radio from 83 in steps of 32, playlist k at 268 + 32k.
constexpr float ROW_X = 120, ALL_SONGS_Y = 83, FAVORITES_Y = 115, RADIO_Y = 211, PLAYLIST_Y = 268;

TEST(Sidebar, ClicksOpenViewsAndAskForTheTopOnlyWhenTheyShould)
{
    Window w;
    w.playlists(2);
    w.frame();

    // Playlist 1 is centred near 268 + 32 = 300. It is not selected yet, so the click changes the
    // view and title but must leave the scroll request unset.
    w.click(ROW_X, PLAYLIST_Y + 32);
    EXPECT_EQ(w.app->selected_view, "id1");
    EXPECT_EQ(w.app->view_title, "List 1");
    EXPECT_FALSE(w.app->scroll_to_top_pending) << "an unselected row";

    w.click(ROW_X, PLAYLIST_Y + 32);
    EXPECT_TRUE(w.app->scroll_to_top_pending) << "the selected row again";
    // The request stays set until someone clears it. Each step clears it by hand, so that the next
    // check sees a new request and not an old one.
    w.app->scroll_to_top_pending = false;

    // The radio page is a flag beside the selected view, not a view of its own: id1 stays selected
    // underneath while the page shows.
    w.click(ROW_X, RADIO_Y);
    EXPECT_TRUE(w.app->radio_page_shown);
    EXPECT_TRUE(w.app->scroll_to_top_pending);
    EXPECT_EQ(w.app->selected_view, "id1") << "Radio keeps the view";
    w.app->scroll_to_top_pending = false;

    // Favourites was not selected before, and a click on an unselected row does not ask for the
    // top by itself, as the first step showed. Here the request comes from leaving the radio page.
    // The click sets the view and the offline section together.
    w.click(ROW_X, FAVORITES_Y);
    EXPECT_FALSE(w.app->radio_page_shown);
    EXPECT_TRUE(w.app->scroll_to_top_pending) << "leaving the radio page";
    EXPECT_EQ(w.app->selected_view, "__sorvane_favorites__");
    EXPECT_EQ(w.app->local_section, app::offline_library::Section::Favorites);
}

TEST(Sidebar, TheRowMenuAsksForTheDialogsAndTheDialogsCloseAsTheyShould)
{
    Window w;
    w.playlists(2);
    w.frame();

    // A right click opens the menu beside the pointer; it never selects.
    w.click(ROW_X, PLAYLIST_Y, 1);
    EXPECT_FALSE(w.app->selected_view.has_value());
    // The menu's size is not known in its first frame, as the case with height 0 above shows. One
    // more frame puts the items in their places before one is clicked.
    w.frame();
    // "Rename" is the first item, 2 pt right of and below the pointer, inside the 7-pt margin.
    w.click(ROW_X + 30, PLAYLIST_Y + 2 + 7 + 11);
    ASSERT_TRUE(w.dialog.open) << "the rename form";
    w.frame();
    // The text typed takes the place of the old name, and the spaces around it are trimmed: the
    // action below holds exactly "New".
    w.h->text("  New  ");
    w.frame();
    w.h->tap_key(SDLK_RETURN);
    w.frame();
    ASSERT_TRUE(w.dialog.action.has_value());
    EXPECT_EQ(w.dialog.action->first, "id0");
    EXPECT_EQ(w.dialog.action->second, (Action { Action::Rename { "New" } }));
    // The action is reported in the frame of the Enter key; that the dialog is closed is checked
    // one frame later.
    w.frame();
    EXPECT_FALSE(w.dialog.open);

    // Spaces only (a no-break space too): Enter does nothing, Escape closes without a call.
    w.click(ROW_X, PLAYLIST_Y + 32, 1);
    w.frame();
    w.click(ROW_X + 30, PLAYLIST_Y + 32 + 2 + 7 + 11);
    w.frame();
    // The character in the middle is U+00A0. A trim that knew ASCII spaces alone would leave it
    // and accept a name that looks empty.
    w.h->text(" \u00a0 ");
    w.frame();
    w.h->tap_key(SDLK_RETURN);
    w.frame();
    EXPECT_TRUE(w.dialog.open);
    EXPECT_FALSE(w.dialog.action.has_value());
    w.h->tap_key(SDLK_ESCAPE);
    w.frame();
    // Checked in the frame of the key itself, because the next frame overwrites the result and an
    // action sent by mistake would go unseen.
    EXPECT_FALSE(w.dialog.action.has_value());
    w.frame();
    EXPECT_FALSE(w.dialog.open);

    // Remove Playlist: Enter closes it without a call; a backdrop click too.
    for (bool enter : { true, false }) {
        SCOPED_TRACE(enter ? "Enter" : "backdrop");
        w.click(ROW_X, PLAYLIST_Y, 1);
        w.frame();
        // The second item's centre: 2 pt of offset, 7 of margin, the first item's 22 and half of
        // the second's, so 268 + 2 + 7 + 22 + 11 = 310.
        w.click(ROW_X + 30, PLAYLIST_Y + 2 + 7 + 22 + 11);
        ASSERT_TRUE(w.dialog.open);
        w.frame();
        if (enter) {
            w.h->tap_key(SDLK_RETURN);
            w.frame();
        } else {
            // Well to the right of the 250-pt sidebar and clear of the dialog, so the click meets
            // the backdrop.
            w.click(1000, 100);
        }
        EXPECT_FALSE(w.dialog.action.has_value());
        w.frame();
        EXPECT_FALSE(w.dialog.open);
    }
}

// The keyboard over the buttons: Space activates the button holding the focus ring.
TEST(Sidebar, TheDialogButtonsTakeTheKeyboard)
{
    Window w;
    w.playlists(2);
    w.frame();
    // A failed assertion in here leaves the lambda but not the test, which then goes on with its
    // next step. The last frame draws the open dialog once before a key is sent to it.
    const auto open_remove = [&] {
        w.click(ROW_X, PLAYLIST_Y, 1);
        w.frame();
        w.click(ROW_X + 30, PLAYLIST_Y + 2 + 7 + 22 + 11);
        ASSERT_TRUE(w.dialog.open);
        w.frame();
    };

    // The remove form opens on "Cancel": Space cancels.
    open_remove();
    w.h->tap_key(SDLK_SPACE);
    w.frame();
    EXPECT_FALSE(w.dialog.action.has_value());
    w.frame();
    EXPECT_FALSE(w.dialog.open) << "cancelled";

    // Tab moves the ring to "Remove": Space removes.
    open_remove();
    // Tab and Space get separate frames, so that the focus has moved before Space acts on the
    // button that holds it.
    w.h->tap_key(SDLK_TAB);
    w.frame();
    w.h->tap_key(SDLK_SPACE);
    w.frame();
    ASSERT_TRUE(w.dialog.action.has_value());
    EXPECT_EQ(w.dialog.action->first, "id0");
    EXPECT_EQ(w.dialog.action->second, (Action { Action::Remove {} }));

    // Rename: from the field, Tab reaches "Cancel", then "Save"; Space on "Save" renames to the text.
    w.frame();
    w.click(ROW_X, PLAYLIST_Y + 32, 1);
    w.frame();
    w.click(ROW_X + 30, PLAYLIST_Y + 32 + 2 + 7 + 11);
    w.frame();
    w.h->text("Mix");
    w.frame();
    w.h->tap_key(SDLK_TAB);
    w.frame();
    w.frame(); // a tap's release lands a frame after its press: the next tap of the key a frame later
    w.h->tap_key(SDLK_TAB);
    w.frame();
    w.h->tap_key(SDLK_SPACE);
    w.frame();
    ASSERT_TRUE(w.dialog.action.has_value());
    EXPECT_EQ(w.dialog.action->first, "id1");
    EXPECT_EQ(w.dialog.action->second, (Action { Action::Rename { "Mix" } }));
}

TEST(Sidebar, TwoThousandPlaylistsDrawOnlyTheVisibleRows)
{
    Window w;
    w.playlists(2000);
    w.frame();
    // Counting after a second frame takes in whatever that frame still adds to the first one's
    // uploads.
    w.frame();
    // All 2000 names differ, so drawing each row would need about as many label textures. From y
    // 256 to the window's end at 720 there is room for some 15 playlist rows.
    const std::size_t uploads = w.h->texture_backend().uploads.size();
    EXPECT_LT(uploads, 60u) << "labels and symbols of the visible rows only";

    // A notch over the sidebar moves it 120 pt: row 4 is where row 0 was... after 3.75 rows.
    w.h->move_pointer(ROW_X, 400);
    w.frame();
    w.h->wheel(0, -1);
    w.frame();
    // A notch of 120 pt is 3.75 rows of 32, so row 4 now spans 256 + 128 - 120 = 264 to 296. The
    // click at 277 falls inside it.
    w.click(ROW_X, PLAYLIST_Y + 32 * 4 - 120 + 1);
    EXPECT_EQ(w.app->selected_view, "id4");
}

// A cut label's tooltip: its text whole, or shortened in the middle past 236 pt; its bottom-centre
// 5 pt above the label's top-centre.
using Shown = std::optional<widgets::tooltip::AnchoredTooltip>;

// Accepts the full name as it is. Otherwise the text must be a beginning and an end of the name
// joined by an ellipsis, without saying how much of either is kept, since that depends on the
// font.
void expect_whole_or_cut_in_the_middle(const widgets::tooltip::AnchoredTooltip& shown, std::string_view full)
{
    if (shown.text == full)
        return;
    // The ellipsis takes three bytes in UTF-8, hence the 3 added below to reach the tail. For
    // "Songs…night" the head is bytes 0 to 4, the cut is at 5 and the tail starts at 8.
    const std::size_t cut = shown.text.find("\u2026");
    ASSERT_NE(cut, std::string::npos) << shown.text;
    EXPECT_GT(cut, 0u);
    EXPECT_TRUE(full.starts_with(std::string_view(shown.text).substr(0, cut))) << shown.text;
    EXPECT_TRUE(full.ends_with(std::string_view(shown.text).substr(cut + 3))) << shown.text;
    // Lengths are in bytes and the ellipsis counts three of them, so at least four bytes of the
    // name were dropped and head and tail cannot overlap.
    EXPECT_LT(shown.text.size(), full.size());
    // The 236 pt allowed for the text and 14 more for the box around it.
    EXPECT_LE(shown.rect.width(), 250.0f);
}

void expect_anchored(const Shown& shown, std::string_view full, const tk::Rect& label)
{
    ASSERT_TRUE(shown.has_value()) << full;
    expect_whole_or_cut_in_the_middle(*shown, full);
    // The y axis points down, so the tooltip's lower edge is its max.y and lies 5 less than the
    // label's top.
    EXPECT_FLOAT_EQ(shown->rect.max.y, label.min.y - 5);
    EXPECT_FLOAT_EQ(shown->rect.center().x, label.center().x);
}

TEST(Sidebar, ACutPlaylistNameShowsWholeInATooltipAboveIt)
{
    Window w;
    const std::string medium = "Songs for the long drive home at night";
    const std::string long_name = "An extremely long playlist name that goes on and on, far past any sidebar and any "
                                  "tooltip, until the very end";
    w.app->playlists
        = { { "short", "Mix", std::nullopt }, { "medium", medium, std::nullopt }, { "long", long_name, std::nullopt } };
    w.frame();
    float line = 0;
    // Draws its own frame instead of calling frame(), because the tooltip's record is looked up
    // through the context while the frame is open. The record is copied out, so the caller can
    // examine it after the frame has ended.
    const auto hover = [&](float y, std::string_view id) {
        w.h->move_pointer(ROW_X, y);
        Shown shown;
        w.h->frame([&](tk::Context& ctx) {
            ui::PlaylistRequests requests;
            ui::show_panel("sidebar", ImVec2(0, 0), ImVec2(250, 720), ui::SIDEBAR_PANEL,
                [&] { ui::show_sidebar(*w.app, ctx, false, requests); });
            // The id has to be built as the sidebar builds it. With another one nothing would be
            // found, and the check for a name that fits would pass without proving anything.
            const auto* record
                = widgets::tooltip::shown_anchored(ctx, tk::id_with(tk::id_pair("sidebar-playlist", id), "label"));
            if (record)
                shown = *record;
            line = ctx.fonts().font(tk::PROPORTIONAL, 13).size;
        });
        return shown;
    };
    EXPECT_FALSE(hover(PLAYLIST_Y, "short").has_value()) << "a name that fits";
    // Labels from x 50 to the row's end at 240; playlist rows span 256 + 32k to 288 + 32k.
    for (auto [y, id, full] :
        { std::tuple { PLAYLIST_Y + 32, "medium", medium }, std::tuple { PLAYLIST_Y + 64, "long", long_name } }) {
        // The click constants lie 4 pt above the rows' true centres: playlist 1 spans 288 to 320,
        // so its centre is 304 where the constant gives 300.
        const float centre = y + 4;
        // Arguments may be evaluated in either order, so the rectangle can be built before this
        // hover runs. The line height is then still right, as the hover over the short name has
        // already set it.
        expect_anchored(hover(y, id), full, tk::Rect { ImVec2(50, centre - line / 2), ImVec2(240, centre + line / 2) });
    }
    EXPECT_EQ(hover(PLAYLIST_Y + 32, "medium")->text, medium) << "within 236 pt: whole";
    EXPECT_NE(hover(PLAYLIST_Y + 64, "long")->text, long_name) << "shortened in the middle";
}

TEST(RadioPage, ColumnsSearchAndCounts)
{
    struct Columns {
        float width;
        std::array<bool, 3> shown; // bitrate, style, details
    };
    // The columns give way in a fixed order as the table narrows: bitrate is gone one point below
    // 836, style as well at 753, and the details too at 595.
    for (const Columns& c : { Columns { 836, { true, true, true } }, Columns { 835, { false, true, true } },
             Columns { 753, { false, false, true } }, Columns { 595, { false, false, false } } })
        EXPECT_EQ(ui::radio_columns(c.width), c.shown) << c.width;

    app::App app;
    ui::RadioPage page = ui::prepare_radio_page(app);
    EXPECT_EQ(page.title, "Radio");
    EXPECT_EQ(page.subtitle, "14 stations");
    // The search ignores case and the spaces around the text. The page is a result worked out at
    // the call, so it has to be prepared again after each change of the text.
    app.search_text = " JAZZ ";
    page = ui::prepare_radio_page(app);
    EXPECT_EQ(page.stations.size(), 7u);
    EXPECT_EQ(page.title, "Search results in Radio");
    EXPECT_FALSE(page.no_results);
    app.search_text = "no such station";
    page = ui::prepare_radio_page(app);
    EXPECT_EQ(page.subtitle, "0 stations");
    EXPECT_TRUE(page.no_results);
}

TEST(RadioPage, AHeartMarksAFavouriteAndAnyOtherCellPlays)
{
    auto h = headless();
    app::App app;
    const ui::RadioPage page = ui::prepare_radio_page(app);
    std::optional<local::radio::Station> chosen;
    // Each frame overwrites the chosen station, so a choice is visible just until the next frame
    // is drawn.
    const auto frame = [&] {
        h->frame([&](tk::Context& ctx) {
            ui::show_panel("main", ImVec2(250, 0), ImVec2(850, 720), ui::MAIN_PANEL, [&] {
                widgets::scroll_area::vertical(ctx, tk::id("radio-test")).show(ctx, [&](const tk::ScrollView&) {
                    chosen = ui::render_radio_table(app, ctx, page.stations);
                });
            });
        });
    };
    // Keeps a choice made in the press's frame as well as one made on release, so the test does
    // not depend on which of the two starts a station. When both report one, the release's is
    // returned.
    const auto click = [&](float x, float y) {
        std::optional<local::radio::Station> seen;
        h->move_pointer(x, y);
        frame();
        h->press_button();
        frame();
        seen = seen ? seen : chosen;
        h->release_button();
        frame();
        return chosen ? chosen : seen;
    };
    frame();
    // The table starts at y 8 with a 28-pt header and an 8-pt spacer: row 1 is 110–176.
    const float row1 = 8 + 28 + 8 + 66 + 33;
    // Row 1 is centred on 8 + 28 + 8 + 66 + 33 = 143. The heart has to swallow the click: it
    // changes the favourites, and no station may come back.
    EXPECT_FALSE(click(1070, row1).has_value()) << "the heart";
    // Favourites are kept by the station's name, not by its row, so a search that moves the rows
    // does not change what is marked.
    EXPECT_TRUE(app.radio_favorites.contains(std::string(page.stations[1].name)));
    EXPECT_FALSE(click(1070, row1).has_value());
    EXPECT_TRUE(app.radio_favorites.empty()) << "a second click unmarks it";
    // Four points spread over the row's width: wherever the click lands outside the heart, the
    // same station must be returned.
    for (float x : { 275.0f, 330.0f, 420.0f, 700.0f }) {
        const auto played = click(x, row1);
        ASSERT_TRUE(played.has_value()) << x;
        EXPECT_EQ(played->name, page.stations[1].name);
    }
}

TEST(RadioPage, ACutStationNameShowsWholeInATooltipAboveIt)
{
    auto h = headless();
    app::App app;
    // The table draws the stations it is handed, so the test can bring one whose name is sure to
    // be cut.
    const local::radio::Station stations[] = {
        { "Radio Dismuke", "1925", "http://127.0.0.1:9/a" },
        { "A station with a name so long that the station column of a narrow radio table cuts it off", "Somewhere",
            "http://127.0.0.1:9/b" },
    };
    Shown shown[2];
    float line = 0;
    const auto frame = [&] {
        h->frame([&](tk::Context& ctx) {
            // 600 pt: no optional column, the station column takes what is left.
            ui::show_panel("main", ImVec2(250, 0), ImVec2(600, 720), ui::MAIN_PANEL, [&] {
                widgets::scroll_area::vertical(ctx, tk::id("radio-test")).show(ctx, [&](const tk::ScrollView&) {
                    ui::render_radio_table(app, ctx, stations);
                });
            });
            for (int i = 0; i < 2; ++i) {
                // Cleared in each frame, so that a tooltip found under an earlier pointer position
                // cannot count for the present one.
                shown[i].reset();
                if (const auto* record
                    = widgets::tooltip::shown_anchored(ctx, ui::radio_label_id(stations[i].name, "station")))
                    shown[i] = *record;
            }
            line = ctx.fonts().font(widgets::track_table_style::title_text().family, 13).size;
        });
    };
    // Rows of 66 from y 44: row 0 is centred on 77, row 1 on 143; names from x 334.
    h->move_pointer(400, 77);
    frame();
    EXPECT_FALSE(shown[0].has_value()) << "a name that fits";
    h->move_pointer(400, 143);
    frame();
    ASSERT_TRUE(shown[1].has_value());
    EXPECT_NE(shown[1]->text, stations[1].name) << "shortened in the middle";
    // The name is one line centred on the row, so its top is half a line above 143 and the tooltip
    // ends 5 pt higher.
    EXPECT_FLOAT_EQ(shown[1]->rect.max.y, 143 - line / 2 - 5);
    // The tooltip is kept between the window's left edge and 850, where the panel ends: 250 + 600.
    EXPECT_GE(shown[1]->rect.min.x, 0.0f);
    EXPECT_LE(shown[1]->rect.max.x, 850.0f);
    expect_whole_or_cut_in_the_middle(*shown[1], stations[1].name);
}

TEST(FixtureRow, TitleClicksSelectAndCtrlToggles)
{
    // A plain click on 7 drops both 4 and 9 and leaves 7 alone. With Ctrl, 3 joins it; Ctrl on
    // each of the two then takes them out again, down to an empty selection.
    std::set<std::uint64_t> selection { 4, 9 };
    ui::fixture_row::apply_title_click(selection, 7, false);
    EXPECT_EQ(selection, (std::set<std::uint64_t> { 7 }));
    ui::fixture_row::apply_title_click(selection, 3, true);
    EXPECT_EQ(selection, (std::set<std::uint64_t> { 3, 7 }));
    ui::fixture_row::apply_title_click(selection, 7, true);
    ui::fixture_row::apply_title_click(selection, 3, true);
    EXPECT_TRUE(selection.empty()) << "the last one removed";

    const ImU32 odd = ui::fixture_row::ODD_ROW_FILL;
    EXPECT_EQ(ui::fixture_row::background({ 5 }, 5, 1, odd), odd) << "one selected keeps its stripe";
    // The selection's fill appears from two selected tracks on. Track 8 is not among them and its
    // even row keeps the page's background.
    EXPECT_EQ(ui::fixture_row::background({ 5, 6 }, 5, 1, odd), IM_COL32(20, 20, 20, 255));
    EXPECT_EQ(ui::fixture_row::background({ 5, 6 }, 8, 0, odd), IM_COL32(18, 18, 20, 255));
}

// The vertical centre of the page's odd rows' stripe (rgb(21,21,24)) in the last frame: with three
// rows, that of the second row.
float odd_stripe_centre(const tk::Headless& h)
{
    // The bounds start inverted, so the first matching vertex sets both. If no stripe was drawn
    // they cancel out and the result is 0, which the test below rejects as being above the
    // heading.
    float top = 1e9f, bottom = -1e9f;
    const ImDrawData* data = h.draw_data();
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.col == IM_COL32(21, 21, 24, 255) && v.pos.x > 300) {
                top = std::min(top, v.pos.y);
                bottom = std::max(bottom, v.pos.y);
            }
    return (top + bottom) / 2;
}

TEST(FixtureRow, TitlesSelectCtrlTogglesAndTheMenuCopiesTheTitle)
{
    auto h = headless();
    app::App app;
    app.fixture_tracks
        = { { "Ночная музыка — Café 1", "A", "X", 0 }, { "Two", "B", "Y", 1 }, { "Three", "C", "Z", 2 } };
    // Three tracks in this order give exactly one odd row. With a fourth, the stripes' common
    // bounds would span two rows and their centre would lie on neither.
    app.fixture_order = { 0, 1, 2 };
    const auto frame = [&] {
        h->frame([&](tk::Context& ctx) {
            ui::show_panel(
                "main", ImVec2(250, 0), ImVec2(850, 720), ui::MAIN_PANEL, [&] { ui::content_page::show(app, ctx); });
        });
    };
    const auto click = [&](float x, float y, int button = 0) {
        h->move_pointer(x, y);
        frame();
        h->press_button(button);
        frame();
        h->release_button(button);
        frame();
    };
    // Titles from x 364; rows of 66 under the page's heading.
    frame();
    frame();
    const float TITLE_X = 420, ROW1 = odd_stripe_centre(*h), ROW0 = ROW1 - 66, ROW2 = ROW1 + 66;
    // Also catches a frame without a stripe: the centre would be 0 and row 0 at -66.
    ASSERT_GT(ROW0, 150) << "under the heading";
    Shown title_tip;
    const std::string long_title = "A title far too long for the name column of the offline table, which cuts it";
    {
        // The list is copied, changed and assigned back as a whole. The long title is put in after
        // the rows were measured; their height does not depend on it.
        auto tracks = app.fixture_tracks.list();
        tracks[1].title = long_title;
        app.fixture_tracks = std::move(tracks);
    }
    const auto hover = [&](float x, float y) {
        h->move_pointer(x, y);
        h->frame([&](tk::Context& ctx) {
            ui::show_panel(
                "main", ImVec2(250, 0), ImVec2(850, 720), ui::MAIN_PANEL, [&] { ui::content_page::show(app, ctx); });
            title_tip.reset();
            // Looks for the title of track 1 alone, so a hover over any other row must find
            // nothing.
            if (const auto* record = widgets::tooltip::shown_anchored(ctx, ui::fixture_row::label_id(1, "title")))
                title_tip = *record;
        });
    };
    hover(TITLE_X, ROW1);
    ASSERT_TRUE(title_tip.has_value()) << "a cut title";
    expect_whole_or_cut_in_the_middle(*title_tip, long_title);
    // The title's line height is not read here, so this asks for less than the exact distance: the
    // tooltip has to end more than 5 pt above the row's centre.
    EXPECT_LT(title_tip->rect.max.y, ROW1 - 5);
    hover(TITLE_X, ROW0);
    EXPECT_FALSE(title_tip.has_value()) << "another row's title";

    click(TITLE_X, ROW1);
    EXPECT_EQ(app.selected_fixture_tracks, (std::set<std::uint64_t> { 1 }));
    click(700, ROW0);
    EXPECT_EQ(app.selected_fixture_tracks, (std::set<std::uint64_t> { 1 })) << "outside the title";

    // Ctrl held across frames (a key-up in the click's batch would reach ImGui first).
    h->key_down(SDLK_LCTRL, KMOD_LCTRL);
    frame();
    // With Ctrl down, track 2 joins track 1. The next click, on a track already selected, takes
    // that one out and leaves 2.
    click(TITLE_X, ROW2);
    EXPECT_EQ(app.selected_fixture_tracks, (std::set<std::uint64_t> { 1, 2 }));
    click(TITLE_X, ROW1);
    EXPECT_EQ(app.selected_fixture_tracks, (std::set<std::uint64_t> { 2 }));
    h->key_up(SDLK_LCTRL);
    // The key's release gets its own frame, so the right click that follows is a plain one.
    frame();

    // A right click opens the menu and keeps the selection; "Copy title" copies it exactly.
    click(TITLE_X, ROW0, 1);
    EXPECT_EQ(app.selected_fixture_tracks, (std::set<std::uint64_t> { 2 }));
    frame();
    // Relative to the pointer's height at the right click the first item spans 9 to 31, after 2 pt
    // of offset and 7 of margin, so 18 lies inside it.
    click(TITLE_X + 20, ROW0 + 7 + 11);
    ASSERT_NE(ImGui::GetClipboardText(), nullptr);
    // Cyrillic letters, a dash and an accented letter must all reach the clipboard as the same
    // UTF-8 bytes.
    EXPECT_STREQ(ImGui::GetClipboardText(), "Ночная музыка — Café 1");
}

// The titles' selectables never fill: with the pointer over a title, pressing and holding it, over
// another cell or outside the table, with one track selected or two, no vertex of the frame has a
// selectable's fill colour.
TEST(FixtureRow, TitlesDrawNoSelectableFill)
{
    auto h = headless();
    app::App app;
    app.fixture_tracks = { { "One", "A", "X", 0 }, { "Two", "B", "Y", 1 }, { "Three", "C", "Z", 2 } };
    app.fixture_order = { 0, 1, 2 };
    std::vector<ImU32> fills;
    // Draws one frame and counts the vertices that have one of the three selectable colours. A
    // count of 0 means that no such fill was drawn in any of the frame's lists.
    const auto fill_vertices = [&] {
        int found = 0;
        h->frame([&](tk::Context& ctx) {
            fills.clear();
            // The colours are read inside the frame and packed as the vertices store them, so the
            // comparison holds for whatever style is in force.
            for (const ImGuiCol col : { ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive })
                fills.push_back(ImGui::GetColorU32(col));
            ui::show_panel(
                "main", ImVec2(250, 0), ImVec2(850, 720), ui::MAIN_PANEL, [&] { ui::content_page::show(app, ctx); });
        });
        const ImDrawData* data = h->draw_data();
        for (int l = 0; l < data->CmdListsCount; ++l)
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
                found += std::find(fills.begin(), fills.end(), v.col) != fills.end();
        return found;
    };
    // Titles from x 364; rows of 66 under the page's heading.
    fill_vertices();
    const float row1 = odd_stripe_centre(*h), row0 = row1 - 66;
    for (const std::set<std::uint64_t>& selection :
        { std::set<std::uint64_t> { 1 }, std::set<std::uint64_t> { 0, 1 } }) {
        app.selected_fixture_tracks = selection;
        // In turn: the title of row 1, which is selected in both rounds, the title of row 0,
        // another cell of row 1, and a point left of the panel, which begins at x 250.
        for (const ImVec2 pointer : { ImVec2(420, row1), ImVec2(420, row0), ImVec2(700, row1), ImVec2(100, 400) }) {
            SCOPED_TRACE(fmt::format("{} selected, pointer at {},{}", selection.size(), pointer.x, pointer.y));
            h->move_pointer(pointer.x, pointer.y);
            // Two frames for each pointer position, so that a hover fill which appears one frame
            // late is caught as well.
            EXPECT_EQ(fill_vertices(), 0);
            EXPECT_EQ(fill_vertices(), 0);
            h->press_button();
            EXPECT_EQ(fill_vertices(), 0) << "pressed";
            EXPECT_EQ(fill_vertices(), 0) << "held";
            h->release_button();
            fill_vertices();
            // Releasing over a title is a click and changes the selection, so it is put back
            // before the next point is tried.
            app.selected_fixture_tracks = selection;
        }
    }
}

} // namespace
