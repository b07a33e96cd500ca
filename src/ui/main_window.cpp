#include "ui/main_window.h"

#include "performance_probe.h"
#include "ui/panels.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <optional>

namespace ui {
namespace {

    constexpr std::uint8_t SHORTCUT_FORBIDDEN = tk::MOD_ALT | tk::MOD_SHIFT;

    // The login screen while no session exists; the sign-in form is its body.
    void show_login_screen(App&)
    {
        show_central_panel("login", LOGIN_PANEL, [] {});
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

void frame(App& app, tk::Context& context)
{
    // 1. The frame timer; its row is written when the frame ends.
    std::optional<performance_probe::Timer> timer;
    if (performance_probe::active())
        timer.emplace("ui", 0);

    // 2.–5. Output underruns, the probe's automatic playback start and menu dismissal come with the
    // audio, playback and menu issues.

    // 6. Whoever shows a dialog or the artwork viewer sets this again later in the frame.
    app.modal_open = false;

    // 7. The window manager places the window buttons here; only the shortcuts remain.
    handle_window_shortcuts(context);

    // 8. Without system focus no widget keeps the keyboard.
    const bool window_unfocused = !context.window_focused();
    if (window_unfocused) {
        ImGui::ClearActiveID();
        ImGui::FocusWindow(nullptr);
    }

    // 9. Wheel scrolling comes with the scroll areas.

    // 10. The context of the latest frame, for repaint requests from other threads.
    app.ui_context = context;

    // 11. Space (play/pause) comes with the playback controller.

    // 12. A knob drag needs the focused window and the primary button held.
    if (!(context.window_focused() && ImGui::IsMouseDown(ImGuiMouseButton_Left)))
        context.memory().insert(tk::id("knob-drag-active"), false);

    // 13.–17. Controller events, background results, autofill, media controls and position tracking
    // come with their issues.

    // 18. The remote filter comes with search; the offline library follows the search field.
    if (!app.session)
        app.refresh_filter();

    // 19. Signed out: the login screen and nothing else.
    if (!app.session) {
        show_login_screen(app);
        return; // 31. the timer writes its row
    }

    // 20.–30. The sidebar, dialogs, content page, toolbar and artwork viewer come with the main
    // window issues; the central panel keeps its look meanwhile.
    show_central_panel("main", MAIN_PANEL, [] {});
}

MainWindow::MainWindow(std::unique_ptr<App> app)
    : m_app(std::move(app))
{
}

void MainWindow::ui(tk::Context& context) { frame(*m_app, context); }

void MainWindow::on_exit() { m_app->on_exit(); }

} // namespace ui
