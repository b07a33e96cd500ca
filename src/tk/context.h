#pragma once

#include "tk/accessibility.h"
#include "tk/fonts.h"
#include "tk/input.h"
#include "tk/memory.h"
#include "tk/overlay.h"
#include "tk/repaint.h"
#include "tk/textures.h"
#include "tk/visuals.h"

#include <memory>
#include <vector>

namespace tk {

// Commands the application sends to its window in a frame.
enum class ViewportCommand {
    CancelClose, // drop this frame's close request
    Minimize,
    Close, // quit: the application's exit path runs
};

struct Viewport {
    bool close_requested = false; // the window's close button (or the system) asked this frame
    std::vector<ViewportCommand> commands;

    void send(ViewportCommand command) { commands.push_back(command); }
    bool sent(ViewportCommand command) const;
};

// The item that holds the pointer (tk/interact): one at a time, so one record per window.
struct InteractState {
    ImGuiID id = 0;
    int button = -1;
    ImVec2 press_origin { 0, 0 };
    bool dragging = false;
};

// What the frame loop (or the headless harness) keeps for its window. Main thread only.
struct WindowState {
    explicit WindowState(std::unique_ptr<TextureBackend> texture_backend)
        : textures(std::move(texture_backend))
    {
    }

    Memory memory;
    FrameInput input;
    Viewport viewport;
    Textures textures;
    FontRegistry fonts;
    InteractState interact;
    std::vector<Visuals> visuals; // tk/visuals scopes, innermost last
    bool window_focused = true;
    // The window is minimised (iconified): nothing of it is seen.
    bool minimized = false;
    // The display's scale, refreshed every frame (the window may move to another display).
    float pixels_per_point = 1;
    // The overlays the latest frame showed, in painting order (emptied when a frame starts).
    std::vector<const Overlay*> overlays;
    // The frame's nodes for assistive tools (tk/accessibility).
    accessibility::State accessibility;
};

// The handle of one window's GUI context. Copies are cheap. Repaint requests work from any thread
// and for as long as any copy lives; everything else is for the main thread while the window
// exists (a task keeps a copy only to wake the window).
class Context {
public:
    Context(std::shared_ptr<RepaintSignal> repaint, WindowState* window)
        : m_repaint(std::move(repaint))
        , m_window(window)
    {
    }

    void request_repaint() const { m_repaint->request(); }
    void request_repaint_after(FrameClock::duration delay) const { m_repaint->request_after(delay); }

    Memory& memory() const { return m_window->memory; }
    FrameInput& input() const { return m_window->input; }
    Viewport& viewport() const { return m_window->viewport; }
    Textures& textures() const { return m_window->textures; }
    FontRegistry& fonts() const { return m_window->fonts; }
    InteractState& interact_state() const { return m_window->interact; }
    std::vector<Visuals>& visuals_stack() const { return m_window->visuals; }
    bool window_focused() const { return m_window->window_focused; }
    bool minimized() const { return m_window->minimized; }
    float pixels_per_point() const { return m_window->pixels_per_point; }
    accessibility::State& accessibility() const { return m_window->accessibility; }

    // A text field has the keyboard (as of the previous frame, which is what key handling needs).
    bool wants_keyboard_input() const;

    // Gives the next widget the keyboard focus. ImGui applies it a frame later, so this also asks
    // for the frames that show it.
    void focus_next_item() const;

    // Shows `overlay` over this frame and, while it moves, between frames (see tk/overlay). It must
    // outlive the window's frames; showing it twice in a frame shows it once.
    void show_overlay(const Overlay& overlay) const;
    const std::vector<const Overlay*>& overlays() const { return m_window->overlays; }

    const std::shared_ptr<RepaintSignal>& repaint_signal() const { return m_repaint; }

private:
    std::shared_ptr<RepaintSignal> m_repaint;
    WindowState* m_window;
};

} // namespace tk
