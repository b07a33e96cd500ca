#pragma once

#include "app/app.h"
#include "playback/controller.h"
#include "tk/context.h"
#include "ui/now_playing_toolbar.h"

#include <vector>

// The driver's playback steps: the controller's events mirrored into the App, the shown duration and
// position, the toolbar's animated values, and what the toolbar asked for. Main thread.
namespace ui::playback_events {

// The first-output trace, then every pending controller event applied in order, then the follow-up
// of the last started track.
void take_controller_events(app::App& app);
// The same for a given list (what `take_controller_events` collected).
void apply_controller_events(app::App& app, std::vector<playback::controller::ControllerEvent> events);

// The duration check of the current item's cached file, then the position from the controller.
void track_position(app::App& app, tk::Context& ctx);
void check_cached_duration(app::App& app);

// The springs and the toolbar's input for this frame.
now_playing_toolbar::FloatingToolbarInput toolbar_values(app::App& app, tk::Context& ctx);

// Play/pause, next and previous from the toolbar (255: nothing).
void apply_transport_action(app::App& app, std::uint8_t action);

// The seek bar's preview and commit, and the release of a preview that was not committed.
void apply_seek_results(app::App& app, const now_playing_toolbar::FloatingToolbarOutput& output);

// The closed-form spring: target + e^(−a·t)·(d·cos(w·t) + (d·a/w)·sin(w·t)), d = start − target.
double spring(double start, double target, double a, double w, double t);

} // namespace ui::playback_events
