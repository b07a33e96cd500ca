/*
 * Drives the track rows' context menu, its playlist submenu and the confirmation dialog through
 * headless ImGui frames with simulated pointer and keyboard input. A harness draws a page of rows,
 * and the menu bodies write what the user asked for into a request object that is emptied at the
 * start of each frame, so tests read it right after the frame in which the button is released. The
 * dialog harness adds the confirmation step, whose pending action lives in the toolkit's memory
 * between frames. Popups are checked through ImGui's own popup stack, and item positions are
 * computed from the menu's metrics.
 */
#include "ui/track_menu.h"

#include "local/file_cache.h"
#include "platform/native_fonts.h"
#include "support/temp_dir.h"
#include "tk/headless.h"
#include "tk/memory.h"
#include "widgets/menu.h"
#include "widgets/playlist_dialog.h"

#include <fstream>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace {

namespace tm = ui::track_menu;
using jellyfin::model::RemoteTrack;

RemoteTrack track(std::string id, std::string name)
{
    RemoteTrack t;
    t.id = std::move(id);
    t.name = std::move(name);
    return t;
}

// A page of track rows in a chosen order, each with the row menu under the row's track identity.
struct RowMenuHarness {
    static tk::Headless::Options options()
    {
        tk::Headless::Options o;
        o.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        return o;
    }
    tk::Headless h { options() };
    app::App app;
    std::vector<RemoteTrack> tracks;
    std::vector<std::size_t> order; // track indices in drawn order
    // An index into tracks, not a drawn row, so it keeps naming the same track when the order
    // changes.
    std::optional<std::size_t> current;
    ui::TrackTableRequests requests;
    bool run_confirmation = false;
    static constexpr float ROW = 30;

    void frame()
    {
        // Requests last for one frame. Whoever runs another frame before reading them finds them
        // empty.
        requests = {};
        h.frame([&](tk::Context& ctx) {
            // The page starts at the origin and fills the display, so the row rectangles below are
            // also pointer coordinates.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            for (std::size_t r = 0; r < order.size(); ++r) {
                const std::size_t index = order[r];
                const RemoteTrack& t = tracks[index];
                // The id is built from the track index and the item id and never from the drawn
                // row. An open menu is therefore found again when a sort moves its track to
                // another row.
                const ImGuiID id = tk::id_with(tk::id_with(tk::id("track-table"), std::to_string(index)), t.id);
                const tk::Rect rect = tk::Rect::from_size(ImVec2(0, static_cast<float>(r) * ROW), ImVec2(500, ROW));
                const tk::Response row = tk::interact(ctx, rect, id, tk::Sense::click_only());
                const tm::RowMenuInputs inputs { current == index, t.id, t.name, index,
                    t.user_data && t.user_data->is_favorite.value_or(false), &t };
                widgets::menu::context(ctx, row, tm::width(ctx, app, inputs),
                    [&](tk::Region& ui) { return tm::body(ctx, ui, app, inputs, requests); });
            }
            // Runs after the rows, so a confirmation asked for by a menu in this frame is handed
            // on before the next frame clears it.
            if (run_confirmation)
                tm::confirmation_step(ctx, app, requests.confirmation);
            ImGui::End();
        });
    }
    void frames(int n)
    {
        for (int i = 0; i < n; ++i)
            frame();
    }
    void move(ImVec2 p)
    {
        h.move_pointer(p.x, p.y);
        frame();
    }
    // Move, press and release take a frame each, because ImGui works out hovering and clicks from
    // the change between frames. After the call the requests are those of the release frame.
    void click(ImVec2 p, int button = 0)
    {
        move(p);
        h.press_button(button);
        frame();
        h.release_button(button);
        frame();
    }
    // Level 0 is the menu or dialog and level 1 its submenu. The result is null when that level is
    // not open, and also while ImGui has the popup on its stack but has not begun its window yet.
    ImGuiWindow* popup(int level = 0) const
    {
        const ImGuiContext& g = *GImGui;
        return level < g.OpenPopupStack.Size ? g.OpenPopupStack[level].Window : nullptr;
    }
    int open_popups() const { return GImGui->OpenPopupStack.Size; }
    // Opens the menu of the drawn row `r`.
    void open_menu(std::size_t r)
    {
        // Button 1 is the right one. The point lies 10 below the row's top: row 1 spans 30 to 60
        // and is hit at 40.
        click(ImVec2(60, static_cast<float>(r) * ROW + 10), 1);
        frame();
    }
    // The centre of the menu's item `k`: Play, (separator), Favorite, Add to Playlist, Copy Track
    // Name, Show in File Manager, (separator), Remove from Playlist.
    ImVec2 item(int k) const
    {
        // A menu must be open, as its window is used without a check.
        ImGuiWindow* w = popup();
        const float h_item = std::max(ImGui::GetFrameHeight(), 22.0f);
        float y = w->Pos.y + 7;
        // The separators after items 0 and 4 add 7 each. With items 22 high, Copy Track Name (3)
        // starts at 7 + 66 + 7 = 80 and is hit at 91; Remove from Playlist (5) starts at 7 + 110 +
        // 14 = 131 and is hit at 142.
        for (int i = 0; i < k; ++i)
            y += h_item + (i == 0 || i == 4 ? 7 : 0);
        return ImVec2(w->Pos.x + 40, y + h_item / 2);
    }
};

// The values are the numbers item() expects, counted without the separators, so their order must
// match the order in the menu.
enum Item { PLAY, FAVORITE, ADD, COPY, SHOW, REMOVE };

// The current track asks for a toggle by item id whether it plays or is paused. A track that is
// not current asks to be played by its index.
TEST(TrackRowMenu, PlayOrPauseLeavesTheRightRequest)
{
    struct Case {
        const char* what;
        bool is_current;
        bool playing;
        bool toggles;
    };
    const Case cases[] = {
        { "the current track playing: Pause", true, true, true },
        { "the current track paused: Play", true, false, false },
        { "another track while playing: Play", false, true, false },
    };
    for (const Case& c : cases) {
        RowMenuHarness m;
        m.tracks = { track("a", "Alpha"), track("b", "Beta") };
        m.order = { 0, 1 };
        m.current = c.is_current ? std::optional<std::size_t>(1) : std::nullopt;
        m.app.playing = c.playing;
        m.open_menu(1);
        ASSERT_EQ(m.open_popups(), 1) << c.what;
        m.move(m.item(PLAY));
        m.h.press_button(0);
        m.frame();
        m.h.release_button(0);
        m.frame();
        EXPECT_EQ(m.requests.toggle_item.has_value(), c.toggles) << c.what;
        EXPECT_EQ(m.requests.play_row.has_value(), !c.toggles) << c.what;
        if (c.toggles) {
            EXPECT_EQ(m.requests.toggle_item, std::optional<std::string>("b"));
        } else {
            EXPECT_EQ(m.requests.play_row, std::optional<std::size_t>(1)) << "the track index";
        }
        m.frame();
        EXPECT_EQ(m.open_popups(), 0) << c.what;
    }
}

// Clicks item `k` of a freshly opened menu on row 0 and returns the requests of the release frame.
ui::TrackTableRequests click_item(RowMenuHarness& m, int k)
{
    // Works on the first drawn row, whichever track that is. The requests are returned as a copy,
    // since the next frame empties the harness's own.
    m.open_menu(0);
    m.move(m.item(k));
    m.h.press_button(0);
    m.frame();
    m.h.release_button(0);
    m.frame();
    return m.requests;
}

// The menu is as wide as the labels it can show for the row's state.
TEST(TrackRowMenu, TheWidthMeasuresTheLabelsOfTheRowsState)
{
    using Labels = std::vector<std::string_view>;
    struct Case {
        const char* what;
        bool is_current;
        bool playing;
        bool favorite;
        std::optional<std::string> view;
        Labels labels;
    };
    const Case cases[] = {
        { "the current track playing, in a playlist", true, true, false, "p1",
            { "Pause", "Favorite Track", "Add to Playlist", "Copy Track Name", "Show in File Manager",
                "Remove from Playlist" } },
        { "the current track paused, a favorite", true, false, true, std::string("__sorvane_all_songs__"),
            { "Play", "Unfavorite Track", "Add to Playlist", "Copy Track Name", "Show in File Manager" } },
        { "another track while playing", false, true, false, std::nullopt,
            { "Play", "Favorite Track", "Add to Playlist", "Copy Track Name", "Show in File Manager" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RowMenuHarness m;
        m.tracks = { track("a", "Alpha") };
        if (c.favorite) {
            m.tracks[0].user_data.emplace();
            m.tracks[0].user_data->is_favorite = true;
        }
        m.order = { 0 };
        m.current = c.is_current ? std::optional<std::size_t>(0) : std::nullopt;
        m.app.playing = c.playing;
        m.app.selected_view = c.view;
        // These inputs must equal the ones frame() builds for row 0. Otherwise the labels compared
        // here and the width of the menu drawn below would belong to different states.
        const tm::RowMenuInputs row { c.is_current, "a", "Alpha", 0, c.favorite, &m.tracks[0] };
        EXPECT_EQ(tm::menu_labels(m.app, row), c.labels);
        m.open_menu(0);
        ASSERT_EQ(m.open_popups(), 1);
        // Ties the drawn menu to its label list: the width must be the one measured from exactly
        // these labels, including Remove from Playlist only in the first case.
        EXPECT_NEAR(m.popup()->Size.x, widgets::menu::content_width(m.h.context(), c.labels, true), 0.5);
    }
}

TEST(TrackRowMenu, FavoriteCopyAndShowInFileManager)
{
    test_support::TempDir dir;
    RowMenuHarness m;
    // The curly quotes take several bytes each in UTF-8, so the clipboard check below also shows
    // that the name is copied byte for byte.
    m.tracks = { track("a", "Alpha \u201cLive\u201d") };
    m.order = { 0 };
    EXPECT_EQ(click_item(m, FAVORITE).favorite_item, std::optional<std::string>("a"));

    const auto copied = click_item(m, COPY);
    EXPECT_FALSE(copied.favorite_item);
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), "Alpha \u201cLive\u201d");

    // No cached file: the item is disabled and the menu stays open.
    const auto disabled = click_item(m, SHOW);
    EXPECT_FALSE(disabled.reveal_item);
    EXPECT_EQ(m.open_popups(), 1);
    m.h.tap_key(SDLK_ESCAPE);
    m.frames(2);
    EXPECT_EQ(m.open_popups(), 0);

    m.app.session = jellyfin::model::Session { "http://127.0.0.1:1", "me", "u1", "token" };
    m.app.file_cache = std::make_shared<local::file_cache::FileCache>(dir.path() / "Caches");
    const auto path
        = m.app.file_cache->item_path(local::file_cache::CacheKind::Audio, app::audio_cache_key(*m.app.session, "a"));
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the next line looks it up.
    std::ofstream(path) << "audio";
    ASSERT_EQ(m.app.cached_audio_path_for_track("a"), std::optional<std::filesystem::path>(path));
    EXPECT_EQ(click_item(m, SHOW).reveal_item, std::optional<std::string>("a"));
}

TEST(TrackRowMenu, RemoveFromPlaylistOnlyInAServerPlaylistWithTheRowsOwnEntry)
{
    RowMenuHarness m;
    RemoteTrack t = track("a", "Alpha");
    t.playlist_item_id = "e-own";
    // The entries of "p1" are deliberately unsorted, with one of another playlist between them.
    // The removal must take e2 and e1 in this order and leave x out.
    t.playlist_entries = { { "p1", "e2" }, { "other", "x" }, { "p1", "e1" } };
    t.complete_playlist_ids = { "p1" };
    m.tracks = { t };
    m.order = { 0 };

    for (const char* library : { "__sorvane_all_songs__", "__sorvane_album_tracks__:x" }) {
        m.app.selected_view = library;
        m.open_menu(0);
        const float without = m.popup()->Size.y;
        m.h.tap_key(SDLK_ESCAPE);
        m.frames(2);
        m.app.selected_view = "p1";
        m.open_menu(0);
        // The same row is measured in a library view and in a playlist. The difference must exceed
        // one item's least height of 22, because a separator comes with the item.
        EXPECT_GT(m.popup()->Size.y, without + 22) << library << ": a separator and the item more";
        m.h.tap_key(SDLK_ESCAPE);
        m.frames(2);
    }
    m.app.selected_view = "p1";
    const auto requests = click_item(m, REMOVE);
    ASSERT_TRUE(requests.confirmation);
    const auto* remove = std::get_if<ui::TrackConfirmationAction::RemoveFromPlaylist>(&requests.confirmation->action);
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->item_id, "a");
    EXPECT_EQ(remove->playlist_id, "p1");
    EXPECT_EQ(remove->entry_ids, (std::vector<std::string> { "e2", "e1", "e-own" })) << "in order, the own entry last";
    EXPECT_EQ(remove->title, "Alpha");
    // True because "p1" is among the track's complete_playlist_ids.
    EXPECT_TRUE(remove->complete);
}

// Three sources decide a check mark, the later one set here winning: the track's own lists, then
// the server's answer, then the wish of a change in flight. "p1" goes from checked to unchecked
// and back as they are added.
TEST(TrackRowMenu, CheckStatesAndEntryIdsOfTheSubmenu)
{
    app::App a;
    RemoteTrack t = track("a", "Alpha");
    t.playlist_ids = { "p1" };
    EXPECT_TRUE(tm::membership_checked(a, "a", &t, "p1")) << "from the track's lists";
    EXPECT_FALSE(tm::membership_checked(a, "a", &t, "p2"));
    a.membership_server_states[{ "a", "p1" }] = false;
    EXPECT_FALSE(tm::membership_checked(a, "a", &t, "p1")) << "the server's answer over the lists";
    a.membership_desired_states[{ "a", "p1" }] = true;
    EXPECT_TRUE(tm::membership_checked(a, "a", &t, "p1")) << "a change in flight shows the wish";

    t.playlist_item_id = "own";
    t.playlist_entries = { { "p1", "e2" }, { "p1", "e1" }, { "p1", "e2" } };
    // The entries keep their order and duplicates. The last argument only decides whether the
    // track's own entry id is appended.
    EXPECT_EQ(tm::entry_ids_in(t, "p1", false), (std::vector<std::string> { "e2", "e1", "e2" }));
    EXPECT_EQ(tm::entry_ids_in(t, "p1", true), (std::vector<std::string> { "e2", "e1", "e2", "own" }));
}

TEST(TrackRowMenu, TheSubmenuTogglesAPlaylistWithSortedUniqueEntries)
{
    RowMenuHarness m;
    RemoteTrack t = track("a", "Alpha");
    t.playlist_ids = { "p2" };
    t.complete_playlist_ids = { "p2" };
    t.playlist_item_id = "e0";
    // Together with the own entry e0 this gives e9, e3, e9 and e0. The toggle must carry them
    // sorted and without the duplicate, as e0, e3, e9, unlike the removal, which keeps the listed
    // order.
    t.playlist_entries = { { "p2", "e9" }, { "p2", "e3" }, { "p2", "e9" } };
    m.tracks = { t };
    m.order = { 0 };
    m.app.playlists = { { "p1", "Empty Playlist", 0 }, { "p2", "Favourites of the Week", 4 } };
    m.app.selected_view = "p2";
    m.open_menu(0);
    m.move(m.item(ADD));
    m.frames(3);
    ASSERT_EQ(m.open_popups(), 2) << "hovering Add to Playlist opens the submenu";
    ImGuiWindow* sub = m.popup(1);
    const float h_item = std::max(ImGui::GetFrameHeight(), 22.0f);
    EXPECT_NEAR(sub->Size.x, tm::submenu_width(m.h.context(), m.app), 0.5);
    // Along the parent row into the submenu, then the third item ("Favourites of the Week").
    m.move(ImVec2(sub->Pos.x + 10, m.item(ADD).y));
    // Two items are skipped below the top margin of 7. With items 22 high, the third is hit at 7 +
    // 44 + 11 = 62.
    const ImVec2 target(sub->Pos.x + 40, sub->Pos.y + 7 + 2 * h_item + h_item / 2);
    m.move(target);
    m.h.press_button(0);
    m.frame();
    m.h.release_button(0);
    m.frame();
    ASSERT_TRUE(m.requests.membership_toggle);
    const auto& toggle = *m.requests.membership_toggle;
    EXPECT_EQ(toggle.item_id, "a");
    EXPECT_EQ(toggle.playlist_id, "p2");
    EXPECT_EQ(toggle.entry_ids, (std::vector<std::string> { "e0", "e3", "e9" }));
    EXPECT_TRUE(toggle.listed);
    EXPECT_TRUE(toggle.complete);
    m.frame();
    EXPECT_EQ(m.open_popups(), 0);

    app::App none;
    // Without playlists only the label for a new playlist is left to measure, plus a fixed 53.
    EXPECT_NEAR(tm::submenu_width(m.h.context(), none),
        tk::Text::measure(m.h.context(), widgets::menu::menu_text(), "Create New Playlist").x + 53, 0.01);
}

TEST(TrackRowMenu, AnOpenMenuFollowsItsTrackThroughASortAndClosesWhenItIsNotDrawn)
{
    RowMenuHarness m;
    m.tracks = { track("a", "Alpha"), track("b", "Beta"), track("c", "Gamma") };
    m.order = { 0, 1, 2 };
    m.open_menu(0);
    ASSERT_EQ(m.open_popups(), 1);
    const ImVec2 at = m.popup()->Pos;
    m.order = { 2, 1, 0 }; // re-sorted: "Alpha" is now the last row
    m.frames(2);
    ASSERT_EQ(m.open_popups(), 1) << "the menu stays with its track";
    // The menu keeps the place where it was opened and does not jump to its track's new row.
    EXPECT_EQ(m.popup()->Pos.x, at.x);
    EXPECT_EQ(m.popup()->Pos.y, at.y);
    m.move(m.item(PLAY));
    m.h.press_button(0);
    m.frame();
    m.h.release_button(0);
    m.frame();
    // "Alpha" is now drawn as row 2, yet the request carries 0, its index in tracks.
    EXPECT_EQ(m.requests.play_row, std::optional<std::size_t>(0)) << "it acts on its own track";

    m.open_menu(0); // now track "c"
    ASSERT_EQ(m.open_popups(), 1);
    // Track 2 is no longer drawn, so no row offers a menu under its id in the following frames.
    m.order = { 0, 1 };
    m.frames(2);
    EXPECT_EQ(m.open_popups(), 0) << "a menu whose track is no longer drawn closes";
}

// --- The confirmation dialog.

struct DialogHarness : RowMenuHarness {
    // With run_confirmation set, every later frame() also runs the confirmation step, which the
    // dialog needs to stay drawn and to receive input.
    DialogHarness()
    {
        run_confirmation = true;
        tracks = { track("a", "Alpha") };
        order = { 0 };
    }
    // Hands the action over once, in a page window with the same name and flags as the one in
    // frame(). The two frames after it run without a new action, so the dialog must live on from
    // what was stored.
    void request(ui::TrackConfirmationAction action)
    {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            tm::confirmation_step(ctx, app, std::move(action));
            ImGui::End();
        });
        frames(2);
    }
    // The stored action is what keeps the dialog alive, so the tests take its absence as proof
    // that the dialog was dismissed or confirmed.
    bool stored() { return h.context().memory().contains(tk::id("track-action-confirmation")); }
    ImGuiWindow* dialog() const { return popup(0); }
    // The buttons sit at the bottom right of the 380-pt body inside 20-pt margins.
    ImVec2 primary(float width = 72) const
    {
        ImGuiWindow* w = dialog();
        // The target is 14 above the bottom margin. In a dialog 420 wide, a button 72 wide is
        // centred at 420 - 20 - 36 = 364.
        return ImVec2(w->Pos.x + w->Size.x - 20 - width / 2, w->Pos.y + w->Size.y - 20 - 14);
    }
    ImVec2 cancel(float primary_width = 72) const
    {
        const ImVec2 p = primary(primary_width);
        // Cancel lies 8 to the left of the primary button and its centre a further 36 away. For a
        // primary button 78 wide, centred at 361, that is 361 - 39 - 8 - 36 = 278.
        return ImVec2(p.x - primary_width / 2 - 8 - 36, p.y);
    }
    // Points into the toolkit's memory and is null when nothing is stored or another kind of
    // action is. It is fetched anew for each check, because frames in between may drop the action.
    ui::TrackConfirmationAction::CreatePlaylist* create()
    {
        auto* a = h.context().memory().get<ui::TrackConfirmationAction>(tk::id("track-action-confirmation"));
        return a ? std::get_if<ui::TrackConfirmationAction::CreatePlaylist>(&a->action) : nullptr;
    }
};

ui::TrackConfirmationAction removal()
{
    return { ui::TrackConfirmationAction::RemoveFromPlaylist { "a", "p1", { "e1" }, "Alpha", true } };
}

TEST(TrackConfirmation, RemoveCallsTheConfirmedRemovalAndCancelNothing)
{
    DialogHarness d;
    d.request(removal());
    ASSERT_NE(d.dialog(), nullptr);
    EXPECT_TRUE(d.app.modal_open);
    EXPECT_NEAR(d.dialog()->Size.x, 420, 0.5) << "a 380-pt body in 20-pt margins";
    d.click(d.cancel(78));
    d.frame();
    EXPECT_FALSE(d.stored());
    EXPECT_EQ(d.open_popups(), 0);
    EXPECT_TRUE(d.app.membership_server_states.empty()) << "Cancel calls nothing";

    d.request(removal());
    d.click(d.primary(78));
    d.frame();
    EXPECT_FALSE(d.stored());
    // Without a session the request cannot start; the pair's state was seeded as a member.
    EXPECT_EQ(d.app.membership_server_states.count({ "a", "p1" }), 1u);
    // The flag is cleared by hand, so that the frame after it can show whether a leftover dialog
    // would set it again.
    d.app.modal_open = false;
    d.frame();
    EXPECT_FALSE(d.app.modal_open) << "closed: nothing sets it again";
}

TEST(TrackConfirmation, BackdropAndEscapeDismissButNotUnderAPopup)
{
    DialogHarness d;
    d.request(removal());
    d.click(ImVec2(20, 20));
    d.frame();
    EXPECT_FALSE(d.stored()) << "a backdrop click dismisses";
    EXPECT_TRUE(d.app.membership_server_states.empty());

    d.request(removal());
    // The plain Escape further down does dismiss the same dialog, so it is the modifier alone that
    // makes the difference.
    d.h.tap_key(SDLK_ESCAPE, KMOD_LCTRL);
    d.frame();
    EXPECT_TRUE(d.stored()) << "not Ctrl+Escape";
    d.frame(); // a tap's release lands a frame after its press: the next tap of the key a frame later
    d.h.tap_key(SDLK_ESCAPE);
    d.frame();
    EXPECT_FALSE(d.stored());
    EXPECT_TRUE(d.app.membership_server_states.empty());
}

TEST(TrackConfirmation, CreateNeedsANameFocusesTheFieldAndTabReachesTheButtons)
{
    DialogHarness d;
    d.request({ ui::TrackConfirmationAction::CreatePlaylist { "a", "Alpha", "", true } });
    d.frames(1);
    ASSERT_NE(d.create(), nullptr);
    // The request to focus the field is used up once. If it stayed set, the field would take the
    // keyboard back and Tab could not leave it.
    EXPECT_FALSE(d.create()->focus_pending);
    EXPECT_NE(GImGui->ActiveId, 0u) << "the name field has the keyboard";
    EXPECT_EQ(GImGui->ActiveIdWindow, d.dialog());

    // Three spaces are kept as typed but count as no name, which tells a blank name from an empty
    // one in the checks below.
    d.h.text("   ");
    d.frames(2);
    ASSERT_NE(d.create(), nullptr);
    EXPECT_EQ(d.create()->name, "   ") << "the typed name survives from frame to frame";
    d.h.tap_key(SDLK_RETURN);
    d.frames(2);
    EXPECT_TRUE(d.stored()) << "Enter in the field does not confirm";
    d.click(d.primary());
    d.frame();
    EXPECT_TRUE(d.stored()) << "a blank name leaves Create disabled";

    // Tab: from the field to Cancel, then Create (disabled: skipped back to the field).
    d.click(ImVec2(d.dialog()->Pos.x + 100, d.primary().y - 48)); // into the field
    d.h.tap_key(SDLK_TAB);
    d.frames(2);
    // The focused button is kept as a number in the toolkit's memory: 1 is Cancel, and the default
    // -1 would mean that nothing was stored.
    EXPECT_EQ(d.h.context().memory().get_or(tk::id("track-confirmation-focus"), -1), 1) << "Cancel";
    d.h.tap_key(SDLK_RETURN);
    d.frames(2);
    EXPECT_FALSE(d.stored()) << "Enter on the focused Cancel dismisses";
}

} // namespace

namespace {

// Unlike the removal test, this one has a session and a running runtime, so the confirmed action
// can start. It is then listed as in flight under a key that ends in the track's id, while the
// dialog is already closed.
TEST(TrackConfirmation, CreateCallsManagePlaylistUnderTheTracksKey)
{
    DialogHarness d;
    d.app.session = jellyfin::model::Session { "http://127.0.0.1:1", "me", "u1", "token" };
    d.app.start_runtime();
    d.request({ ui::TrackConfirmationAction::CreatePlaylist { "a", "Alpha", "", true } });
    d.frames(1);
    d.h.text("  Road Trip  ");
    d.frames(2);
    d.click(d.primary());
    d.frame();
    EXPECT_FALSE(d.stored());
    EXPECT_TRUE(d.app.playlist_actions_in_flight.contains("__create_playlist_for_track__:a"));
}

} // namespace
