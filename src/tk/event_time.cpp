/*
 * Puts X11 server times on SDL's millisecond clock, so wheel notches keep their real spacing
 * behind a slow frame. Button, motion and key events refine one shared offset, and a wheel press
 * also leaves its server time pending. The next wheel_time call takes that press, so it has to be
 * observed first.
 */
#include "tk/event_time.h"

#include <SDL_syswm.h>
#include <utility>

namespace tk {

void EventClock::enable() { SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE); }

void EventClock::observe(const SDL_Event& event)
{
    if (event.type != SDL_SYSWMEVENT || !event.syswm.msg)
        return;
#if defined(SDL_VIDEO_DRIVER_X11)
    const SDL_SysWMmsg& msg = *event.syswm.msg;
    if (msg.subsystem != SDL_SYSWM_X11)
        return;
    const XEvent& x = msg.msg.x11.event;
    switch (x.type) {
    case ButtonPress:
        // Buttons 4–7 are the wheel's notches, up, down, left and right.
        note(static_cast<std::uint32_t>(x.xbutton.time), event.syswm.timestamp,
            x.xbutton.button >= 4 && x.xbutton.button <= 7);
        break;
    case ButtonRelease:
        note(static_cast<std::uint32_t>(x.xbutton.time), event.syswm.timestamp, false);
        break;
    case MotionNotify:
        note(static_cast<std::uint32_t>(x.xmotion.time), event.syswm.timestamp, false);
        break;
    case KeyPress:
    case KeyRelease:
        note(static_cast<std::uint32_t>(x.xkey.time), event.syswm.timestamp, false);
        break;
    default:
        break;
    }
#endif
}

void EventClock::note(std::uint32_t server_ms, std::uint32_t sdl_ms, bool wheel_press)
{
    const std::uint32_t offset = sdl_ms - server_ms;
    // The signed difference keeps the order right when the 32-bit clocks wrap. Server 1000 pumped
    // at 5000 sets 4000; server 1100 pumped at 5130 gives 4030, so 4000 stays.
    if (!m_offset || static_cast<std::int32_t>(offset - *m_offset) < 0)
        m_offset = offset;
    if (wheel_press)
        m_press = server_ms;
}

std::uint32_t EventClock::wheel_time(std::uint32_t sdl_timestamp)
{
    // Cleared even when unused below, so one press never dates two wheel events.
    const std::optional<std::uint32_t> press = std::exchange(m_press, std::nullopt);
    if (!press || !m_offset || sdl_timestamp == 0)
        return sdl_timestamp;
    const std::uint32_t at = *press + *m_offset;
    return static_cast<std::int32_t>(at - sdl_timestamp) > 0 ? sdl_timestamp : at;
}

} // namespace tk
