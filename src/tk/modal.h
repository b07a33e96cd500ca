#pragma once

#include "tk/context.h"
#include "tk/popup.h"

#include <imgui.h>

// A modal dialog under a `tk` id: centred in the window over a black backdrop, opened on its first
// `begin`. Under it no hover, click or wheel reaches the window. Like every popup its first frame is
// hidden. UI thread, inside a frame.
namespace tk::modal {

struct Options {
    popup::Frame frame;
    std::uint8_t backdrop_alpha = 100;
    float width = 0; // the dialog's outer width; 0 lets the content decide
};

// What happened to the modal this frame.
struct Result {
    bool shown = false;
    // A primary press outside the dialog (not in its hidden first frame).
    bool backdrop_clicked = false;
    // Escape without Ctrl, consumed; only when no popup is open above the modal.
    bool escape = false;
};

// Opens the modal when it is not open yet and begins it; call `end` when `shown`.
Result begin(Context& ctx, ImGuiID id, const Options& options);
void end();
// Closes the modal being shown (from inside, before `end`).
void close_current();

} // namespace tk::modal
