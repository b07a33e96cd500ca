#pragma once

#include "tk/context.h"

#include <imgui.h>

namespace tk {

// A value that moves linearly between 0 and 1 towards a boolean target: `rise_seconds` to reach 1,
// `fall_seconds` to reach 0 (0 s jumps). Kept in temporary memory under `key`; a new key starts at
// its target. Asks for the next frames while it moves. Main thread, inside a frame.
float animate_bool(Context& ctx, ImGuiID key, bool target, float rise_seconds, float fall_seconds);

// The step itself: `value` moved towards `target` over `elapsed` seconds.
float step_bool_animation(float value, bool target, float elapsed, float rise_seconds, float fall_seconds);

} // namespace tk
