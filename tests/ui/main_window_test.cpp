/*
 * Runs the main window and its shortcut handler against a headless toolkit. A test queues input on
 * the headless host, runs a frame so that the window consumes it, then reads the outcome from the
 * application state, ImGui's windows and popup stack, the draw data or the frame scheduler. The
 * window takes ownership of the application object, so a test reaches the state through the window
 * or through a reference taken before the move. Input has to be queued before the frame that
 * should see it, and presses, releases and popups need frames of their own to take effect.
 */
#include "ui/main_window.h"

#include "platform/playback_overlay.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"
#include "tk/headless.h"
#include "tk/repaint.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

namespace {

using tk::ViewportCommand;

// Each row gives one key press or close request and the exact list of window commands one frame
// must produce. An empty list means that the combination is ignored.
TEST(WindowShortcuts, CloseMinimiseAndQuitNeedCtrlAlone)
{
    struct Case {
        const char* name;
        SDL_Keycode key;
        std::uint16_t mods;
        bool close_button;
        std::vector<ViewportCommand> commands;
    };
    // The vectors are compared element by element, so the order counts: the close is cancelled
    // first, then the window is minimised.
    const std::vector<ViewportCommand> minimise_instead_of_close { ViewportCommand::CancelClose,
        ViewportCommand::Minimize };
    // The Ctrl+M row uses the right Ctrl key and the others the left, so both keys are covered.
    // The rows with Shift or Alt added expect nothing, since one extra modifier must disable the
    // shortcut.
    const Case cases[] = {
        { "Ctrl+W", SDLK_w, KMOD_LCTRL, false, minimise_instead_of_close },
        { "close button", SDLK_UNKNOWN, KMOD_NONE, true, minimise_instead_of_close },
        { "Ctrl+Shift+W", SDLK_w, KMOD_LCTRL | KMOD_LSHIFT, false, {} },
        { "Ctrl+Alt+W", SDLK_w, KMOD_LCTRL | KMOD_LALT, false, {} },
        { "W", SDLK_w, KMOD_NONE, false, {} },
        { "Ctrl+M", SDLK_m, KMOD_RCTRL, false, { ViewportCommand::Minimize } },
        { "Ctrl+Shift+M", SDLK_m, KMOD_LCTRL | KMOD_LSHIFT, false, {} },
        { "Ctrl+Q", SDLK_q, KMOD_LCTRL, false, { ViewportCommand::Close } },
        { "Ctrl+Alt+Q", SDLK_q, KMOD_LCTRL | KMOD_LALT, false, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each row keeps the commands of one row out of the comparison for the
        // next.
        tk::Headless h;
        // SDLK_UNKNOWN marks a row without a key press; its frame sees only the close request.
        if (c.key != SDLK_UNKNOWN)
            h.tap_key(c.key, c.mods);
        if (c.close_button)
            h.request_close();
        h.frame([](tk::Context& ctx) { ui::handle_window_shortcuts(ctx); });
        EXPECT_EQ(h.commands(), c.commands);
    }
}

// Looks for a vertex with exactly this position and packed colour, alpha included. ImGui puts the
// vertices of an unrounded filled rectangle on its corners, so two opposite corners in the same
// colour stand for the whole fill; exact float comparison works because the corners lie on whole
// points.
bool has_vertex(const ImDrawList* list, ImVec2 pos, ImU32 col)
{
    for (const ImDrawVert& v : list->VtxBuffer)
        if (v.pos.x == pos.x && v.pos.y == pos.y && v.col == col)
            return true;
    return false;
}

TEST(MainWindow, SignedOutFramesDrawOnlyTheOpaqueLoginPanel)
{
    tk::Headless h;
    ui::MainWindow window(std::make_unique<app::App>());
    h.frame(window);
    h.frame(window);

    ImDrawData* data = h.draw_data();
    ASSERT_NE(data, nullptr);
    const ImU32 panel = IM_COL32(18, 18, 20, 255);
    bool covered = false;
    // Both corners must come from the same draw list, so that two smaller fills in different
    // windows cannot pass together as one full panel.
    for (int i = 0; i < data->CmdListsCount; ++i)
        covered = covered
            || (has_vertex(data->CmdLists[i], ImVec2(0, 0), panel)
                && has_vertex(data->CmdLists[i], ImVec2(1100, 720), panel));
    EXPECT_TRUE(covered) << "the login panel fills the window with rgb(18,18,20)";
    EXPECT_NE(ImGui::FindWindowByName("login"), nullptr);
    EXPECT_EQ(ImGui::FindWindowByName("main"), nullptr);
    EXPECT_EQ(ImGui::FindWindowByName("sidebar"), nullptr);
    EXPECT_TRUE(window.app().ui_context.has_value());
    EXPECT_NE(h.settings().text().find("[Window][Debug##Default]"), std::string::npos)
        << "only ImGui's own fallback window; the panels stay out of the settings";
    EXPECT_EQ(h.settings().text().find("login"), std::string::npos);
}

TEST(MainWindow, KnobDragFlagIsClearedUnlessFocusedWithTheButtonHeld)
{
    tk::Headless h;
    ui::MainWindow window(std::make_unique<app::App>());
    const ImGuiID flag = tk::id("knob-drag-active");
    // The flag is planted by hand under the knob's id, so the test needs no real knob drag to set
    // it.
    h.context().memory().insert(flag, true);
    h.press_button();
    h.frame(window);
    EXPECT_TRUE(h.context().memory().get_or(flag, false)) << "focused with the button held: the knob keeps its flag";
    // The button stays down here, so the lost focus alone has to clear the flag.
    h.set_focused(false);
    h.context().memory().insert(flag, true);
    h.frame(window);
    // The fallback is the opposite of the expected value, as in the check above, so a missing
    // entry fails too: the frame must leave a stored false and not just drop the flag.
    EXPECT_FALSE(h.context().memory().get_or(flag, true));
}

TEST(MainWindow, ASeekGestureThatAStartInterruptedEndsWithTheLastButtonUp)
{
    tk::Headless h;
    ui::MainWindow window(std::make_unique<app::App>());
    window.app().seek_gesture_interrupted = true;
    h.press_button();
    h.frame(window);
    EXPECT_TRUE(window.app().seek_gesture_interrupted) << "the button is still down";
    // The second button goes down before the first comes up, so there is no moment with all
    // buttons released. The gesture must outlast the button that began it.
    h.press_button(1);
    h.release_button();
    h.frame(window);
    EXPECT_TRUE(window.app().seek_gesture_interrupted) << "another button is down";
    h.release_button(1);
    h.frame(window);
    EXPECT_FALSE(window.app().seek_gesture_interrupted);
}

// The sidebar's playlist row has a context menu: right-clicks down the sidebar until one opens.
bool open_playlist_row_menu(tk::Headless& h, ui::MainWindow& window)
{
    // Scanning in steps of 12, from y 40 to 688, spares the callers the row's exact position. x
    // 110 lies well inside the 250 wide sidebar. On success the menu is left open with the pointer
    // on the row; false means that no position opened one, so callers assert the result.
    for (float y = 40; y < 700; y += 12) {
        h.move_pointer(110, y);
        h.frame(window);
        h.press_button(1);
        h.frame(window);
        h.release_button(1);
        h.frame(window);
        // One more frame lets the menu settle before the popup stack is read.
        h.frame(window);
        if (GImGui->OpenPopupStack.Size == 1)
            return true;
    }
    return false;
}

TEST(MainWindow, LosingTheWindowFocusKeepsAnOpenMenu)
{
    tk::Headless h;
    auto app = std::make_unique<app::App>();
    // Planting a session is enough to get the signed-in panels; no server or sign-in is involved.
    app->session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
    // One playlist gives the sidebar a row to right-click.
    app->playlists = { { "p1", "Mix", 3 } };
    ui::MainWindow window(std::move(app));
    h.frame(window);
    h.frame(window);
    ASSERT_TRUE(open_playlist_row_menu(h, window));
    h.set_focused(false);
    // Several frames run, so a menu that closed a frame or two after the focus change would be
    // noticed as well.
    for (int i = 0; i < 3; ++i)
        h.frame(window);
    EXPECT_EQ(GImGui->OpenPopupStack.Size, 1) << "another window took the focus: the menu stays";
    h.set_focused(true);
    h.frame(window);
    EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
}

TEST(MainWindow, SpaceInAnOpenMenuLeavesPlaybackAlone)
{
    tk::Headless h;
    auto app = std::make_unique<app::App>();
    app->session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
    app->playlists = { { "p1", "Mix", 3 } };
    // Taken before the move. Moving the unique_ptr hands over the pointer and leaves the object in
    // place, so the reference holds as long as the window lives.
    app::App& state = *app;
    ui::MainWindow window(std::move(app));
    h.frame(window);
    h.frame(window);
    // This first round shows that Space does toggle playback in this setup; without it, the
    // unchanged state under the open menu would prove nothing.
    state.playing = true;
    h.tap_key(SDLK_SPACE);
    h.frame(window);
    ASSERT_FALSE(state.playing) << "no menu: Space toggles playback";

    ASSERT_TRUE(open_playlist_row_menu(h, window));
    state.playing = true;
    // Shift+Space is tried too, as the menu must hold back the key with and without the modifier.
    for (const std::uint16_t mods : { KMOD_NONE, KMOD_LSHIFT }) {
        h.tap_key(SDLK_SPACE, mods);
        h.frame(window);
        h.frame(window);
        EXPECT_TRUE(state.playing) << "the menu holds the keys";
        EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
    }
    h.tap_key(SDLK_ESCAPE);
    h.frame(window);
    h.frame(window);
    ASSERT_EQ(GImGui->OpenPopupStack.Size, 0);
    // Playback is still on from before the loop, so a single toggle has to turn it off.
    h.tap_key(SDLK_SPACE);
    h.frame(window);
    EXPECT_FALSE(state.playing) << "the menu closed: Space is the play key again";
}

TEST(MainWindow, TheOfflineLibraryFollowsTheSearchWhileSignedOut)
{
    tk::Headless h;
    auto app = std::make_unique<app::App>();
    app->fixture_tracks = { { "Track 1", "Artist 1", "Album 1", 0 }, { "Other", "Artist 2", "Album 2", 1 } };
    app->fixture_order = { 0, 1 };
    app::App& state = *app;
    ui::MainWindow window(std::move(app));
    // The lower-case text must match the title "Other" whatever its case. The order holds indices
    // into the tracks, so { 0, 1 } shrinks to { 1 } after one frame.
    state.search_text = "other";
    h.frame(window);
    EXPECT_EQ(state.fixture_order, std::vector<std::size_t> { 1 });
}

TEST(MainWindow, SignedInFramesShowTheSidebarAndTheCentralPanelAndTheSplitterResizes)
{
    tk::Headless h;
    auto app = std::make_unique<app::App>();
    app->session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
    ui::MainWindow window(std::move(app));
    h.frame(window);
    h.frame(window);
    EXPECT_EQ(ImGui::FindWindowByName("login"), nullptr);
    ImGuiWindow* sidebar = ImGui::FindWindowByName("sidebar");
    ImGuiWindow* main = ImGui::FindWindowByName("main");
    ASSERT_TRUE(sidebar && main);
    // The two panels share the 1100 wide window without gap or overlap: 250 for the sidebar and
    // 850 for the rest.
    EXPECT_EQ(sidebar->Pos.x, 0);
    EXPECT_EQ(sidebar->Size.x, 250);
    EXPECT_EQ(main->Pos.x, 250);
    EXPECT_EQ(main->Size.x, 850);
    EXPECT_TRUE(has_vertex(sidebar->DrawList, ImVec2(0, 0), IM_COL32(33, 33, 35, 255)));
    EXPECT_TRUE(has_vertex(main->DrawList, ImVec2(1100, 720), IM_COL32(18, 18, 20, 255)));

    // Drag the edge far to the right: the width stops at 320 and is kept in persisted memory.
    h.move_pointer(247, 400);
    // The pointer rests 3 points inside the edge at 250 for a frame before the press, so the
    // splitter is already hovered when the button goes down.
    h.frame(window);
    h.press_button();
    h.frame(window);
    // The first step stays under the limit of 320 and the next two go past it, so the width has to
    // be clamped while the drag goes on.
    for (float x : { 300.0f, 400.0f, 600.0f }) {
        h.move_pointer(x, 400);
        h.frame(window);
    }
    h.release_button();
    h.frame(window);
    h.frame(window);
    EXPECT_EQ(ImGui::FindWindowByName("sidebar")->Size.x, 320);
    EXPECT_EQ(h.context().memory().persisted("sidebar-width"), "320");
}

// Against a server that never answers, the click on Sign In is the last input: the loop must still
// draw the pending form without another event (the press and release of one click arrive together,
// and ImGui reports the click in the frame after the press, once the button was drawn).
TEST(MainWindow, SignInAsksForTheFrameThatShowsItPending)
{
    // The directory and the server are declared before the window, so they are destroyed after it
    // and outlive the request that is still pending when the test ends.
    test_support::TempDir data;
    setenv("SORVANE_TALV_DATA_DIR", data.path().c_str(), 1);
    // The process id in the service name keeps test runs going on side by side from sharing
    // keychain entries.
    setenv("SORVANE_TALV_KEYCHAIN_SERVICE", ("org.sorvane.test.repaint." + std::to_string(::getpid())).c_str(), 1);
    test_support::FakeJellyfin server;
    server.add_user("ana", "right");
    server.script("POST /Users/AuthenticateByName", { test_support::fault::stall() });

    tk::Headless h;
    auto app = std::make_unique<app::App>();
    app->start_runtime();
    app->login_server_url = server.url();
    app->login_username = "ana";
    app->login_password = "right";
    app::App& state = *app;
    ui::MainWindow window(std::move(app));
    // The scheduler works on the host's own repaint state, so it sees the requests that the window
    // makes while drawing.
    tk::FrameScheduler scheduler(h.repaint());
    scheduler.first_frame_drawn();
    h.frame(window);
    h.move_pointer(550, 594); // the Sign In button at 1100 × 720
    h.frame(window);
    h.press_button();
    h.frame(window);
    h.release_button();
    h.frame(window);
    ASSERT_TRUE(state.login_pending);
    EXPECT_TRUE(scheduler.should_draw(tk::FrameClock::now(), false)) << "a frame is due without further input";
    // Reported before the pending frame is run, so a request made during that frame would still
    // show up in the next check.
    scheduler.frame_done(false);

    // The pending frame itself changes nothing more, so the window may then sleep.
    h.frame(window);
    EXPECT_FALSE(scheduler.should_draw(tk::FrameClock::now(), false));
    EXPECT_TRUE(state.login_pending);
    // No message means that neither a result nor an error has arrived: the form is still waiting
    // for the stalled reply.
    EXPECT_FALSE(state.status_message.has_value());
}

// Every change of what the form shows asks for a frame: the remember row's click, a result.
TEST(MainWindow, ChangesOfTheFormAskForAFrame)
{
    tk::Headless h;
    auto app = std::make_unique<app::App>();
    app::App& state = *app;
    ui::MainWindow window(std::move(app));
    tk::FrameScheduler scheduler(h.repaint());
    scheduler.first_frame_drawn();
    h.frame(window);
    h.frame(window); // the server field's first focus lands and asks for the frame that shows it
    h.frame(window);
    h.move_pointer(480, 526); // the remember row
    h.frame(window);
    // This check must come before the click; it shows that the frame found due below was asked for
    // by the click and not left over from the start or the pointer move.
    EXPECT_FALSE(scheduler.should_draw(tk::FrameClock::now(), false)) << "nothing changed";
    h.press_button();
    h.frame(window);
    h.release_button();
    h.frame(window);
    EXPECT_TRUE(state.login_remember);
    EXPECT_TRUE(scheduler.should_draw(tk::FrameClock::now(), false));
}

// Signed out, a track may still play (sign-out leaves playback alone): Space is its key unless the
// form's row or button has the focus, which Space then presses.
TEST(MainWindow, SignedOutSpaceGoesToTheFocusedFormControlElseToPlayback)
{
    tk::Headless h;
    auto app = std::make_unique<app::App>();
    app::App& state = *app;
    ui::MainWindow window(std::move(app));
    // Press and release get a frame each, after one in which the pointer only hovers, so ImGui
    // sees a complete click.
    const auto click = [&](float x, float y) {
        h.move_pointer(x, y);
        h.frame(window);
        h.press_button();
        h.frame(window);
        h.release_button();
        h.frame(window);
    };
    h.frame(window);
    click(480, 526); // the remember row: ticked, and it has the focus
    ASSERT_TRUE(state.login_remember);
    state.playing = true;
    h.tap_key(SDLK_SPACE);
    h.frame(window);
    EXPECT_FALSE(state.login_remember) << "Space pressed the row";
    EXPECT_TRUE(state.playing) << "and not the play key";

    // Playback is still on, since the row took the last Space. With the focus gone, the next Space
    // must change playback and leave the tick alone.
    click(100, 100); // the background: nothing has the focus
    h.tap_key(SDLK_SPACE);
    h.frame(window);
    EXPECT_FALSE(state.login_remember);
    EXPECT_FALSE(state.playing) << "Space toggled playback";
}

// A signed-out frame leaves the play ring without menu masks and turns the native effects off.
TEST(MainWindow, SignedOutFramesClearTheRingsMasksAndAllowNoNativeEffects)
{
    namespace overlay = platform::playback_overlay;
    tk::Headless h;
    auto app = std::make_unique<app::App>();
    app::App& state = *app;
    ui::MainWindow window(std::move(app));
    // The ring is shared by the whole process, so its window and state are put back at the end of
    // the test.
    overlay::ring().set_window(ImVec2(1100, 720));
    ASSERT_TRUE(sv_play_ring_update(true, false, 500, 650, 22, 3));
    const std::vector<tk::Rect> whole = overlay::ring().visible_pieces();
    ASSERT_EQ(whole.size(), 1u);
    // The strip covers x 495 to 505, either side of the ring's centre at 500, and runs past its
    // top and bottom, so one piece remains on the left and one on the right.
    const std::vector<tk::Rect> menu { tk::Rect { ImVec2(495, 600), ImVec2(505, 700) } };
    overlay::set_occlusion(menu, 1);
    ASSERT_EQ(overlay::ring().visible_pieces().size(), 2u) << "the menu cuts the ring in two";
    // Allowed first, so the false read after the frame can only have been set by that frame.
    state.set_native_playback_effects_allowed(true);

    h.frame(window);
    EXPECT_EQ(state.native_effects_allowed, std::optional<bool>(false));
    const std::vector<tk::Rect> after = overlay::ring().visible_pieces();
    ASSERT_EQ(after.size(), 1u) << "no mask left";
    // One piece alone could also be half a ring; the same left and right ends show that the full
    // width is visible again.
    EXPECT_EQ(after[0].min.x, whole[0].min.x);
    EXPECT_EQ(after[0].max.x, whole[0].max.x);

    sv_play_ring_update(false, false, 0, 0, 0, 0);
    overlay::ring().set_window(std::nullopt);
}

TEST(MainWindow, SlotsForwardToTheApplicationState)
{
    // The window answers these without a headless host and before any frame has run.
    ui::MainWindow window(std::make_unique<app::App>());
    EXPECT_EQ(window.auto_save_interval(), std::chrono::seconds(30));
    EXPECT_EQ(window.clear_color(), app::App::CLEAR_COLOR);
    EXPECT_TRUE(window.persist_memory());
}

} // namespace
