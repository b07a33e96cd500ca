#pragma once

#include "app/app.h"
#include "tk/application.h"

#include <memory>

namespace ui {

// Handles the window's shortcuts and close requests for this frame: Ctrl+W and the window's close
// button minimise the window (a hidden window could not be brought back on this platform); Ctrl+M
// minimises; Ctrl+Q quits through the exit path. Shortcuts need Ctrl without Alt and Shift.
void handle_window_shortcuts(tk::Context& context);

// The per-frame driver: everything the window does in a frame, in its fixed order.
void frame(app::App& app, tk::Context& context);

// The toolkit's application object: the application state with the window's per-frame driver.
// Dropping it drops the state.
class MainWindow final : public tk::Application {
public:
    explicit MainWindow(std::unique_ptr<app::App> app);

    void ui(tk::Context& context) override;
    void on_exit() override;
    std::chrono::seconds auto_save_interval() const override { return app::App::AUTO_SAVE_INTERVAL; }
    std::array<float, 4> clear_color() const override { return app::App::CLEAR_COLOR; }

    app::App& app() { return *m_app; }

private:
    std::unique_ptr<app::App> m_app;
};

} // namespace ui
