#pragma once

#include <SDL.h>
#include <cstdint>
#include <optional>

namespace tk {

// When the display server says an input event happened, on SDL's clock (SDL_GetTicks). SDL stamps an
// event when a frame pumps it, so behind a slow frame two quick wheel notches would look far apart.
class EventClock {
public:
    // Asks SDL for the window system's own events (once the video subsystem runs).
    static void enable();

    // Reads one window-system event: learns how the server's clock maps to SDL's, and keeps a wheel
    // press's time for the wheel event that SDL queues right after it. Other events are ignored.
    void observe(const SDL_Event& event);
    // The same from its parts: the server's time of an event that SDL pumped at `sdl_ms`.
    void note(std::uint32_t server_ms, std::uint32_t sdl_ms, bool wheel_press);

    // The time of a wheel event SDL stamped `sdl_timestamp`: the server's time of its press on SDL's
    // clock when known (never later than SDL's stamp), else SDL's stamp.
    std::uint32_t wheel_time(std::uint32_t sdl_timestamp);

private:
    // SDL's time less the server's (modulo 2^32) with the least delay seen: the events pumped at
    // once tell the offset best.
    std::optional<std::uint32_t> m_offset;
    std::optional<std::uint32_t> m_press;
};

} // namespace tk
