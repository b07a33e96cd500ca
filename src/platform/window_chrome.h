#pragma once

// The window's chrome. The window manager draws the title bar and its buttons outside the client
// area, so there is nothing to move; what remains is the rule that the first click on an inactive
// window only activates it. Main thread only.

namespace tk {
class Context;
}

// Nothing to move on this platform: always true, so the per-frame retry never runs.
extern "C" bool sv_nudge_traffic_lights(double dx, double dy);

// Switches on the first-click rule of the frame loop; true (in the headless harness it only sets
// the switch).
extern "C" bool sv_disable_first_click_through();

namespace platform::window_chrome {

inline constexpr const char* FIRST_CLICK_FLAG = "sorvane-first-click-configured";
inline constexpr const char* BUTTONS_FLAG = "sorvane-traffic-lights-positioned";

// Once per window, from the per-frame driver before the window shortcuts: the first-click rule, then
// the title bar buttons; a step that fails is retried (the buttons after 50 ms).
void position_traffic_lights(tk::Context& context);

} // namespace platform::window_chrome
