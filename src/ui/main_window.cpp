#include "ui/main_window.h"

#include "app/performance_probe.h"
#include "audio/transport.h"
#include "platform/native_playback_effects.h"
#include "platform/password_autofill.h"
#include "platform/playback_overlay.h"
#include "platform/window_chrome.h"
#include "tk/interact.h"
#include "tk/popup.h"
#include "ui/artwork_viewer.h"
#include "ui/content_page.h"
#include "ui/now_playing_toolbar.h"
#include "ui/panels.h"
#include "ui/playback_events.h"
#include "ui/playlist_dialog.h"
#include "ui/sidebar.h"
#include "widgets/floating_toolbar.h"
#include "widgets/loading_spinner.h"
#include "widgets/login_form.h"
#include "widgets/menu.h"
#include "widgets/sidebar_scroll_route.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <imgui.h>
#include <optional>
#include <tuple>
#include <variant>

namespace ui {
namespace {

    constexpr std::uint8_t SHORTCUT_FORBIDDEN = tk::MOD_ALT | tk::MOD_SHIFT;
    constexpr float SPLITTER_WIDTH = 6;

    // What the sign-in form shows besides the text of its fields (ImGui redraws those itself).
    auto sign_in_state(const app::App& app)
    {
        return std::make_tuple(
            app.login_pending, app.login_remember, app.autofill_pending, app.status_message, app.session.has_value());
    }

    // The login screen while no session exists; the sign-in form is its body.
    void show_login_screen(app::App& app, tk::Context& context)
    {
        const auto before = sign_in_state(app);
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        const tk::accessibility::Group group(
            context, "sorvane-accessibility-sign-in", "Sign In", tk::Rect::from_size(viewport->Pos, viewport->Size));
        show_central_panel("login", LOGIN_PANEL, [&] {
            widgets::login::Form form { app.login_server_url, app.login_username, app.login_password,
                app.login_remember, app.login_focus_done, app.autofill_pending, app.login_pending, app.status_message };
            if (widgets::login::show(context, form).submit)
                app.submit_login();
        });
        // A change made after the form was drawn (a click reported on release starts a sign-in)
        // shows in the next frame, which nothing else would ask for: the release was the last input.
        if (sign_in_state(app) != before)
            context.request_repaint();
    }

    // The sidebar's width, kept in persisted memory.
    float sidebar_width(tk::Context& context)
    {
        float width = SIDEBAR_DEFAULT_WIDTH;
        if (auto stored = context.memory().persisted(SIDEBAR_WIDTH_KEY)) {
            float parsed = 0;
            const char* end = stored->data() + stored->size();
            if (auto [ptr, ec] = std::from_chars(stored->data(), end, parsed); ec == std::errc {} && ptr == end)
                width = parsed;
        }
        return std::clamp(width, SIDEBAR_MIN_WIDTH, SIDEBAR_MAX_WIDTH);
    }

    // The splitter on the sidebar's right edge: dragging it resizes the sidebar within its range. It
    // is a child window of its own after the rows' scroll area, which would cover it otherwise.
    void sidebar_splitter(tk::Context& context, float width, float top, float height)
    {
        ImGui::SetCursorScreenPos(ImVec2(width - SPLITTER_WIDTH, top));
        ImGui::BeginChild("##sidebar-splitter", ImVec2(SPLITTER_WIDTH, std::max(height, 1.0f)), false,
            ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
        ImGui::SetCursorScreenPos(ImVec2(width - SPLITTER_WIDTH, top));
        ImGui::InvisibleButton("##sidebar-resize", ImVec2(SPLITTER_WIDTH, std::max(height, 1.0f)));
        if (ImGui::IsItemHovered() || ImGui::IsItemActive())
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
            const float resized = std::clamp(width + ImGui::GetIO().MouseDelta.x, SIDEBAR_MIN_WIDTH, SIDEBAR_MAX_WIDTH);
            context.memory().set_persisted(std::string(SIDEBAR_WIDTH_KEY), fmt::format("{}", resized));
        }
        ImGui::EndChild();
    }

    // Step 15: an autofill answer replaces the user name and password; a failure only ends the wait.
    void poll_autofill(app::App& app, tk::Context& context)
    {
        if (!app.autofill_pending)
            return;
        auto answer = login_autofill::poll();
        if (std::holds_alternative<login_autofill::Pending>(answer)) {
            context.request_repaint_after(std::chrono::milliseconds(120));
            return;
        }
        app.autofill_pending = false;
        if (auto* ready = std::get_if<login_autofill::Ready>(&answer)) {
            app.login_username = std::move(ready->username);
            app.login_password = std::move(ready->password);
        }
    }

    // Grown by 1 point, edges included.
    bool inside_any_menu(const std::vector<tk::Rect>& rects, ImVec2 p)
    {
        return std::any_of(rects.begin(), rects.end(), [&](const tk::Rect& r) {
            return p.x >= r.min.x - 1 && p.x <= r.max.x + 1 && p.y >= r.min.y - 1 && p.y <= r.max.y + 1;
        });
    }

} // namespace

void handle_window_shortcuts(tk::Context& context)
{
    tk::FrameInput& input = context.input();
    tk::Viewport& viewport = context.viewport();
    if (input.consume_key(SDLK_q, tk::MOD_CTRL, SHORTCUT_FORBIDDEN)) {
        viewport.send(tk::ViewportCommand::Close);
        return;
    }
    const bool close_shortcut = input.consume_key(SDLK_w, tk::MOD_CTRL, SHORTCUT_FORBIDDEN);
    const bool minimise_shortcut = !close_shortcut && input.consume_key(SDLK_m, tk::MOD_CTRL, SHORTCUT_FORBIDDEN);
    if (close_shortcut || viewport.close_requested) {
        viewport.send(tk::ViewportCommand::CancelClose);
        viewport.send(tk::ViewportCommand::Minimize);
        return;
    }
    if (minimise_shortcut)
        viewport.send(tk::ViewportCommand::Minimize);
}

void frame(app::App& app, tk::Context& context)
{
    // 1. The frame timer; its row is written when the frame ends.
    std::optional<app::performance_probe::Timer> timer;
    if (app::performance_probe::active())
        timer.emplace("ui", 0);

    // 2. Output underruns.
    audio::report_output_underruns();

    // 3. The probe's automatic start: the first loaded track of the shown view, 30 s in.
    if (app::performance_probe::active() && !app::performance_probe::autoplay_started() && app.selected_view
        && !app.snapshot.tracks->empty() && app::performance_probe::seconds_since_start() >= 30.0) {
        app::performance_probe::mark_autoplay_started();
        const jellyfin::model::RemoteTrack track = app.snapshot.tracks->front();
        app.play_remote_audio(track.id, track.name, 0);
    }

    // 4. Menu dismissal: a press outside every menu rectangle of the last frame (grown by 1, edges
    // inside) closes the open menus.
    const bool menu_shield = platform::native_playback_effects::menu_was_open(context);
    if (menu_shield) {
        const auto rects = platform::native_playback_effects::previous_menu_rects(context);
        const auto [activity, pointer] = platform::native_playback_effects::pointer_activity_outside_menu(context);
        if (activity && pointer && !inside_any_menu(rects, *pointer))
            tk::popup::close_all_except_modals();
    }

    // 5. This frame's menus record themselves again; the shield takes the press that closed one.
    platform::native_playback_effects::reset_frame(context);
    widgets::menu::show_click_dismiss_shield(context, menu_shield);

    // 6. Whoever shows a dialog or the artwork viewer sets this again later in the frame.
    app.modal_open = false;

    // 7. The window chrome (the first-click rule), then the shortcuts.
    platform::window_chrome::position_traffic_lights(context);
    handle_window_shortcuts(context);

    // 8. Without system focus no widget keeps the keyboard. Only the active item lets go: taking
    // ImGui's window focus away would close every open menu and dialog.
    const bool window_unfocused = !context.window_focused();
    if (window_unfocused)
        tk::clear_active_item();

    // 9. Wheel tuning: 120 points a notch, one axis per gesture, before any scroll area takes it.
    app.scrolling.apply(context);
    widgets::sidebar_scroll_route::begin_frame(app.scroll_route, context, app.scrolling.momentum_active);

    // 10. The context of the latest frame, for repaint requests from other threads.
    app.ui_context = context;
    app::set_audio_ui_context(context.repaint_signal());

    // 11. Space is the play/pause key unless a text field has the keyboard, a menu or dialog is
    // open (there it belongs to the highlighted item or the focused button) or, signed out, the
    // sign-in form's row or button has the focus (Space presses it); with Ctrl (Command) held it is
    // left alone.
    const bool form_takes_space = !app.session && app.login_focus_done && widgets::login::control_focused(context);
    if (!context.wants_keyboard_input() && !tk::popup::any_open() && !form_takes_space
        && context.input().consume_key(SDLK_SPACE, tk::MOD_NONE, tk::MOD_CTRL)) {
        widgets::floating_toolbar::trigger_keyboard_play_press(context);
        app.toggle_playback();
    }

    // 12. A knob drag needs the focused window and the primary button held.
    if (!(context.window_focused() && ImGui::IsMouseDown(ImGuiMouseButton_Left)))
        context.memory().insert(tk::id("knob-drag-active"), false);
    // A seek-bar gesture that a start interrupted ends with the last button up.
    if (!ImGui::IsAnyMouseDown())
        app.seek_gesture_interrupted = false;

    // 13. Controller events.
    {
        const app::performance_probe::Timer section("frame_events", 0);
        playback_events::take_controller_events(app);
    }

    // 14. Background results.
    {
        const app::performance_probe::Timer section("frame_results", 0);
        app.poll_api();
    }

    // 15. Password autofill.
    poll_autofill(app, context);

    // 16. Media controls, then the switch of a streamed track onto its cached file.
    {
        const app::performance_probe::Timer section("frame_media", 0);
        {
            const app::performance_probe::Timer controls("media_controls", 0);
            app.poll_media_controls();
        }
        const app::performance_probe::Timer handoff("media_cache_handoff", 0);
        app.advance_cache_handoff();
    }

    // 17. The duration check and the position.
    {
        const app::performance_probe::Timer section("frame_position", 0);
        playback_events::track_position(app, context);
    }

    // 18. The remote filter of the shown view; signed out, the generated library follows the search
    // field (signed in, the content page refreshes it while no view is selected).
    app.schedule_remote_filter();
    if (!app.session)
        app.refresh_filter();

    // 19. Signed out: no menu masks the ring, the login screen and nothing else, no native effects.
    if (!app.session) {
        platform::playback_overlay::set_occlusion({}, 1);
        show_login_screen(app, context);
        app.set_native_playback_effects_allowed(false);
        return; // 31. the timer writes its row
    }

    // 20. The sidebar: the rows, then the splitter over its right edge. The spinners drawn from here
    // on may turn as an overlay.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    widgets::loading_spinner::overlay().set_window(viewport->Size);
    const float width = sidebar_width(context);
    PlaylistRequests playlist_requests;
    show_panel("sidebar", viewport->Pos, ImVec2(width, viewport->Size.y), SIDEBAR_PANEL, [&] {
        const tk::accessibility::Group group(context, "sorvane-accessibility-sidebar", "Sidebar",
            tk::Rect::from_size(viewport->Pos, ImVec2(width, viewport->Size.y)));
        const float top = ImGui::GetCursorScreenPos().y;
        const float height = ImGui::GetContentRegionAvail().y;
        const app::performance_probe::Timer section("frame_sidebar", 0);
        show_sidebar(app, context, window_unfocused, playlist_requests);
        sidebar_splitter(context, viewport->Pos.x + width, top, height);
    });

    // 21. The playlist dialog.
    show_playlist_dialog(app, context, playlist_requests);

    // 22. The central panel: the content page (a track page or the radio page).
    show_panel("main", ImVec2(viewport->Pos.x + width, viewport->Pos.y),
        ImVec2(std::max(viewport->Size.x - width, 0.0f), viewport->Size.y), MAIN_PANEL, [&] {
            const tk::accessibility::Group group(context, "sorvane-accessibility-content", "Content",
                tk::Rect::from_size(ImVec2(viewport->Pos.x + width, viewport->Pos.y),
                    ImVec2(std::max(viewport->Size.x - width, 0.0f), viewport->Size.y)));
            const app::performance_probe::Timer section("frame_content", 0);
            content_page::show(app, context);
        });

    // 23. The toolbar's values.
    now_playing_toolbar::FloatingToolbarInput toolbar_input = playback_events::toolbar_values(app, context);

    // 24. The toolbar at the bottom of the central panel; the ring and the fill paint as overlays.
    platform::playback_overlay::ring().set_window(viewport->Size);
    platform::playback_overlay::seek_overlay().set_window(viewport->Size);
    const tk::Rect central { ImVec2(viewport->Pos.x + width, viewport->Pos.y),
        ImVec2(viewport->Pos.x + std::max(viewport->Size.x, width), viewport->Pos.y + viewport->Size.y) };
    std::optional<tk::accessibility::Group> toolbar_group;
    toolbar_group.emplace(context, "sorvane-accessibility-toolbar", "Now Playing", central);
    std::optional<app::performance_probe::Timer> toolbar_section(std::in_place, "frame_toolbar", 0);
    const now_playing_toolbar::FloatingToolbarOutput toolbar
        = now_playing_toolbar::show(app, context, central, std::move(toolbar_input));
    toolbar_section.reset();
    toolbar_group.reset();

    // 25. Native effects.
    app.set_native_playback_effects_allowed(!app.artwork_viewer_item && !app.modal_open);
    platform::native_playback_effects::sync_ring_mask(context);

    // 26. A menu closed this frame: the next frame shows it gone.
    if (menu_shield && !platform::native_playback_effects::menu_was_open(context))
        context.request_repaint();

    // 27. Transport, 28. seek results.
    playback_events::apply_transport_action(app, toolbar.transport_action);
    playback_events::apply_seek_results(app, toolbar);

    // 29. The artwork viewer, over everything the frame drew but the ring.
    show_artwork_viewer(app, context);

    // 30. The frame's temporary values go with the scope.

    // 31. The spinners nothing covers, the fill and the ring go over everything the frame drew, and
    // move on their own until the next frame; the timer writes its row.
    widgets::loading_spinner::overlay().end_frame(context, !app.artwork_viewer_item && !app.modal_open);
    context.show_overlay(widgets::loading_spinner::overlay());
    context.show_overlay(platform::playback_overlay::seek_overlay());
    context.show_overlay(platform::playback_overlay::ring());
}

MainWindow::MainWindow(std::unique_ptr<app::App> app)
    : m_app(std::move(app))
{
}

void MainWindow::ui(tk::Context& context) { frame(*m_app, context); }

void MainWindow::on_exit() { m_app->on_exit(); }

} // namespace ui
