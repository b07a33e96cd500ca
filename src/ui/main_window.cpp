#include "ui/main_window.h"

#include "app/performance_probe.h"
#include "platform/password_autofill.h"
#include "platform/window_chrome.h"
#include "ui/artwork_viewer.h"
#include "ui/offline_table.h"
#include "ui/panels.h"
#include "widgets/login_form.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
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
        show_central_panel("login", LOGIN_PANEL, [&] {
            widgets::login::Form form { app.login_server_url, app.login_username, app.login_password,
                app.login_remember, app.login_focus_done, app.autofill_pending, app.login_pending,
                app.status_message };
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

    // The splitter on the sidebar's right edge: dragging it resizes the sidebar within its range.
    void sidebar_splitter(tk::Context& context, float width, float top, float height)
    {
        ImGui::SetCursorScreenPos(ImVec2(width - SPLITTER_WIDTH, top));
        ImGui::InvisibleButton("##sidebar-resize", ImVec2(SPLITTER_WIDTH, std::max(height, 1.0f)));
        if (ImGui::IsItemHovered() || ImGui::IsItemActive())
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
            const float resized
                = std::clamp(width + ImGui::GetIO().MouseDelta.x, SIDEBAR_MIN_WIDTH, SIDEBAR_MAX_WIDTH);
            context.memory().set_persisted(std::string(SIDEBAR_WIDTH_KEY), fmt::format("{}", resized));
        }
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

    // 2.–5. Output underruns, the probe's automatic playback start and menu dismissal come with the
    // audio, playback and menu issues.

    // 6. Whoever shows a dialog or the artwork viewer sets this again later in the frame.
    app.modal_open = false;

    // 7. The window chrome (the first-click rule), then the shortcuts.
    platform::window_chrome::position_traffic_lights(context);
    handle_window_shortcuts(context);

    // 8. Without system focus no widget keeps the keyboard.
    const bool window_unfocused = !context.window_focused();
    if (window_unfocused) {
        ImGui::ClearActiveID();
        ImGui::FocusWindow(nullptr);
    }

    // 9. Wheel tuning: 120 points a notch, one axis per gesture, before any scroll area takes it.
    app.scrolling.apply(context);

    // 10. The context of the latest frame, for repaint requests from other threads.
    app.ui_context = context;
    app::set_audio_ui_context(context.repaint_signal());

    // 11. Space is the play/pause key unless a text field has the keyboard; with Ctrl (Command) held
    // it is left alone. The toolbar's press and the toggle come with the playback controller.
    if (!context.wants_keyboard_input())
        context.input().consume_key(SDLK_SPACE, tk::MOD_NONE, tk::MOD_CTRL);

    // 12. A knob drag needs the focused window and the primary button held.
    if (!(context.window_focused() && ImGui::IsMouseDown(ImGuiMouseButton_Left)))
        context.memory().insert(tk::id("knob-drag-active"), false);

    // 13. Controller events come with the playback issues.

    // 14. Background results.
    app.poll_api();

    // 15. Password autofill.
    poll_autofill(app, context);

    // 16. Media controls; the cache hand-off and 17. position tracking come with their issues.
    app.poll_media_controls();

    // 18. The remote filter comes with search; the offline library follows the search field (the
    // signed-in stand-in page shows it too).
    app.refresh_filter();

    // 19. Signed out: the login screen and nothing else.
    if (!app.session) {
        show_login_screen(app, context);
        return; // 31. the timer writes its row
    }

    // 20. The sidebar; its rows come with the sidebar issue.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float width = sidebar_width(context);
    show_panel("sidebar", viewport->Pos, ImVec2(width, viewport->Size.y), SIDEBAR_PANEL, [&] {
        sidebar_splitter(context, viewport->Pos.x + width, ImGui::GetCursorScreenPos().y,
            ImGui::GetContentRegionAvail().y);
    });

    // 21. The playlist dialog comes with playlist management.

    // 22. The central panel: the offline library's track table until the content page replaces it.
    show_panel("main", ImVec2(viewport->Pos.x + width, viewport->Pos.y),
        ImVec2(std::max(viewport->Size.x - width, 0.0f), viewport->Size.y), MAIN_PANEL,
        [&] { offline_table::show(app, context); });

    // 23.–28. The toolbar and native effects come with their issues.

    // 29. The artwork viewer, last: over everything the frame drew.
    show_artwork_viewer(app, context);

    // 30. comes with its issue.
}

MainWindow::MainWindow(std::unique_ptr<app::App> app)
    : m_app(std::move(app))
{
}

void MainWindow::ui(tk::Context& context) { frame(*m_app, context); }

void MainWindow::on_exit() { m_app->on_exit(); }

} // namespace ui
