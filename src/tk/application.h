#pragma once

#include "tk/context.h"

#include <array>
#include <chrono>

namespace tk {

// The application object the frame loop hosts. Every call comes on the main thread.
class Application {
public:
    virtual ~Application() = default;

    // Once per frame before `ui` (per-frame logic that draws nothing).
    virtual void update(Context&) { }
    // Draws the frame.
    virtual void ui(Context& context) = 0;
    // Writes the application's own entries into persisted memory, before each save.
    virtual void save(Memory&) { }
    // Once, when the window loop ends, before the GUI and the renderer are torn down.
    virtual void on_exit() { }
    // How often persisted memory is flushed while it has changes.
    virtual std::chrono::seconds auto_save_interval() const { return std::chrono::seconds(30); }
    // Straight RGBA in 0…1 (the window has no alpha channel, so alpha has no visible effect).
    virtual std::array<float, 4> clear_color() const { return { 0.1f, 0.1f, 0.1f, 1.0f }; }
    // Whether persisted memory is loaded at start and saved.
    virtual bool persist_memory() const { return true; }
    // Sees the frame's input after the events were read and before the frame starts.
    virtual void raw_input_hook(Context&, FrameInput&) { }
};

} // namespace tk
