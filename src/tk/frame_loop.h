#pragma once

#include "tk/application.h"
#include "tk/window.h"
#include "util/result.h"

#include <functional>
#include <memory>

namespace tk {

// Handed to the creation callback before the first frame: set up the theme and fonts here.
struct CreationContext {
    Context& context;
    RendererKind renderer;
};

using AppCreator = std::function<std::unique_ptr<Application>(CreationContext&)>;

// Opens the window and runs its frame loop on the calling (main) thread until the application
// closes it, Ctrl+C / SIGTERM arrive (SDL_QUIT) or the window is closed without the application
// cancelling the close. The application's `on_exit` runs once at the end, before the GUI and
// renderer are torn down. Fails, with a text for standard error, when the window or its renderer
// cannot be created (no display included).
//
// The loop draws only when something happened: input, a repaint request that is due, or the one
// follow-up frame after a frame that handled input. An idle window sleeps.
util::Result<void> run_native(const NativeOptions& options, const AppCreator& create);

} // namespace tk
