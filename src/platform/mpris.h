#pragma once

// Now Playing and remote commands over MPRIS2 on the session bus. The bridge keeps the last
// published state and a queue of remote command codes under one lock; a bus thread ("sv-mpris")
// owns the D-Bus connection and the object /org/mpris/MediaPlayer2, answers clients from that
// state and emits the changes each update records. No caller ever waits on the bus: every entry
// point may be called from any thread and returns at once (shutdown waits a bounded time).

#include <chrono>
#include <functional>

// Remote command codes: 1 toggle play/pause, 2 play, 3 pause, 4 next, 5 previous; 0 none.
extern "C" void sv_media_set_wake(void (*wake)(void));
extern "C" void sv_media_update(const char* title, bool playing, bool active, bool can_next, bool can_previous,
    double duration_s, double elapsed_s);
extern "C" long sv_media_take();
extern "C" void sv_media_shutdown();

namespace platform::mpris {

inline constexpr const char* BUS_NAME = "org.mpris.MediaPlayer2.sorvane";
inline constexpr const char* OBJECT_PATH = "/org/mpris/MediaPlayer2";
inline constexpr const char* ROOT_INTERFACE = "org.mpris.MediaPlayer2";
inline constexpr const char* PLAYER_INTERFACE = "org.mpris.MediaPlayer2.Player";
inline constexpr const char* NO_TRACK = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
// The root interface's Identity, and DesktopEntry: the installed desktop entry's id (its file name
// without ".desktop"), which is also the window's class, so desktops show the entry's name and icon.
inline constexpr const char* IDENTITY = "Sorvane";
inline constexpr const char* DESKTOP_ENTRY = "org.sorvane.Sorvane";

using ClockFn = std::function<std::chrono::steady_clock::time_point()>;

struct Settings {
    // How long shutdown waits for the bus thread before leaving it to end alone.
    std::chrono::milliseconds shutdown_timeout { 1000 };
    // The time source of the position extrapolation (the steady clock when empty).
    ClockFn clock;
};

// Takes effect at the next start of the bus thread (the clock) or the next shutdown (the bound).
void configure(Settings settings);

} // namespace platform::mpris
