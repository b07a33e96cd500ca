#pragma once

// The application's half of the media controls: it holds the playback controller's remote handle and
// hands the command codes that the platform bridge queued (sv_media_take) to the controller. The
// bridge itself lives in platform/mpris and knows nothing of playback.
//
// Any thread: the frame drains the queue once per frame, and the bridge's wake callback drains it on
// the bus thread as soon as a command arrives. No caller ever waits on the controller: a full command
// queue keeps the code for a later attempt (the frame retries after 16 ms), so nothing is lost or
// reordered.

#include "playback/controller.h"

#include <memory>
#include <optional>

namespace tk {
class RepaintSignal;
}

namespace app::media_controls {

// Replaces the handle (none: codes stay queued until a handle is there).
void set_controller(std::optional<playback::controller::PlaybackRemoteHandle> handle);

// The window's repaint signal, kept by the first call; later calls change nothing.
void set_context(std::shared_ptr<tk::RepaintSignal> repaint);

// Delivers the queued codes in order; returns at once before a handle was ever set, and leaves the
// codes queued while no handle is there. A code the controller's full queue refused is held and
// tried first next time; a controller that has gone drops the codes.
void dispatch_pending_commands();

// The bridge's wake callback: dispatches, then wakes the window.
void wake();

} // namespace app::media_controls
