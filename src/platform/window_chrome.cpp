/*
 * Performs two one-time setup steps from a call that may repeat every frame, each guarded by a
 * flag in the context's memory that is set only once its step succeeds.
 */
#include "platform/window_chrome.h"

#include "platform/bridge.h"
#include "tk/context.h"
#include "tk/input.h"

#include <cassert>
#include <chrono>

extern "C" bool sv_nudge_traffic_lights(double, double) { return true; }

extern "C" bool sv_disable_first_click_through()
{
    tk::enable_first_click_activation();
    return true;
}

namespace platform::window_chrome {

void position_traffic_lights(tk::Context& context)
{
    assert(bridge::is_main_thread());
    tk::Memory& memory = context.memory();
    const ImGuiID first_click = tk::id(FIRST_CLICK_FLAG);
    // The flag is tested first, so the switch is not thrown again after a success.
    if (!memory.get_or(first_click, false) && sv_disable_first_click_through())
        memory.insert(first_click, true);
    const ImGuiID buttons = tk::id(BUTTONS_FLAG);
    if (!memory.get_or(buttons, false)) {
        if (sv_nudge_traffic_lights(10.0, 10.0))
            memory.insert(buttons, true);
        else
            context.request_repaint_after(std::chrono::milliseconds(50));
    }
}

} // namespace platform::window_chrome
