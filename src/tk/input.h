#pragma once

#include "tk/event_time.h"

#include <SDL.h>
#include <cstdint>
#include <deque>
#include <imgui.h>
#include <optional>
#include <span>
#include <vector>

namespace tk {

// Modifier flags of this platform: the design's Command is Ctrl here and Option is Alt.
enum Mod : std::uint8_t {
    MOD_NONE = 0,
    MOD_CTRL = 1,
    MOD_ALT = 2,
    MOD_SHIFT = 4,
};

std::uint8_t mods_from_sdl(std::uint16_t sdl_mod);

struct KeyPress {
    SDL_Keycode key = SDLK_UNKNOWN; // follows the keyboard layout (SDLK_w, SDLK_SPACE, …)
    std::uint8_t mods = MOD_NONE;
    bool repeat = false; // auto-repeat of a held key
    bool consumed = false;
};

// Wheel motion of one frame in SDL's precise units (one notch is 1), positive y away from the user.
struct Wheel {
    float x = 0;
    float y = 0;
    std::uint8_t mods = MOD_NONE; // modifiers held at the last wheel event
    bool any = false;
};

// One wheel event of the frame, in notches (precise = the device reported fractional motion, as a
// touchpad does).
struct WheelEvent {
    float dx = 0;
    float dy = 0;
    std::uint8_t mods = MOD_NONE;
    bool precise = false;
    std::uint32_t timestamp_ms = 0; // when it happened on SDL's clock (SDL_GetTicks), 0 when not known
};

// Points scrolled per wheel notch unless the application changes it.
inline constexpr float DEFAULT_LINE_SCROLL_SPEED = 40;

// The input of one frame as the adapter keeps it beside ImGui: key presses that a frame can consume
// (ImGui 1.86 has no consumption, and sees a key only as held state), the wheel (kept away from
// ImGui, whose SDL backend reduces it to whole notches), and the window's close request.
// Main thread only.
class FrameInput {
public:
    // Starts collecting the events of the next frame: forgets the previous frame's presses and
    // wheel and hands ImGui the key and text events held back from the previous batch.
    void begin_batch(ImGuiIO& io);

    // Translates one keyboard, text or wheel event; returns false for events it does not handle.
    // ImGui sees keys only as their state at the start of a frame, so key and text events reach it
    // in order, each batch taking them up to the first one the frame would lose: a second change of
    // the same key, a modifier change after a press, a second editing key, or text after an editing
    // key, or text in the frame a focus request lands in. The rest wait for the following frames.
    bool handle(const SDL_Event& event, ImGuiIO& io);

    // A text field was asked to take the keyboard focus. It takes it in the next frame and reads no
    // text in that frame, so the next batch holds typed text back for the one after.
    void note_focus_request() { m_focus_requested = true; }

    // Takes the first unconsumed, non-repeat press of `key` whose modifiers include all of
    // `required` and none of `forbidden`.
    bool consume_key(SDL_Keycode key, std::uint8_t required, std::uint8_t forbidden);

    std::span<const KeyPress> presses() const { return m_presses; }
    const Wheel& wheel() const { return m_wheel; }
    // Consumes the frame's wheel motion (the scroll area that used it).
    Wheel take_wheel();

    // The frame's wheel events in arrival order (kept beside the sum).
    std::span<const WheelEvent> wheel_events() const { return m_wheel_events; }

    // Points scrolled per notch; kept across frames (the application may change it once).
    float line_scroll_speed = DEFAULT_LINE_SCROLL_SPEED;

    // The frame's scroll delta in points, positive y away from the user: the wheel sum times the
    // line speed unless replaced this frame. The first scroll area under the pointer takes it.
    ImVec2 scroll_delta() const;
    void set_scroll_delta(ImVec2 delta);
    ImVec2 take_scroll_delta();

    // Whether this batch held input that a frame must look at.
    bool had_input() const { return m_had_input; }
    void note_input() { m_had_input = true; }
    // Key or text events are waiting for the next frame.
    bool has_deferred() const { return !m_waiting.empty(); }

private:
    bool fits_batch(const SDL_Event& event, const ImGuiIO& io) const;
    void apply(const SDL_Event& event, ImGuiIO& io);
    void apply_waiting(ImGuiIO& io);

    std::vector<KeyPress> m_presses;
    std::deque<SDL_Event> m_waiting; // key and text events not yet handed to ImGui, in arrival order
    std::vector<SDL_Scancode> m_changed_this_batch; // keys whose state ImGui sees change this batch
    bool m_pressed_this_batch = false; // a key other than a modifier went down
    bool m_edit_key_this_batch = false; // a key that ImGui's text fields act on went down
    bool m_focus_requested = false; // asked for by the frame drawn since the last batch
    bool m_text_held_this_batch = false; // a focus request lands in this batch's frame
    Wheel m_wheel;
    std::vector<WheelEvent> m_wheel_events;
    EventClock m_clock;
    std::optional<ImVec2> m_scroll_delta; // replaced or taken this frame
    bool m_had_input = false;
};

// The first click on an inactive window only activates it: a button press that arrives while the
// window is not focused (as the events so far say) is dropped together with its release, and the
// window asks for focus. Wheel and motion pass. Main thread only.
class FirstClickFilter {
public:
    enum class Verdict { Deliver, Drop, DropAndActivate };

    Verdict filter(const SDL_Event& event, bool window_focused);

    // Whether a dropped press of this SDL button still waits for its release. The GUI backend reads
    // the held buttons from SDL's state each frame: a frame drawn meanwhile must not see it held.
    bool holds(std::uint8_t sdl_button) const { return sdl_button < 32 && (m_dropped_buttons & (1u << sdl_button)); }

private:
    std::uint32_t m_dropped_buttons = 0; // presses whose release is still to be dropped
};

// Whether the last focus change SDL has queued for the window, not yet taken, is a loss. SDL reports
// a focus loss only after a delay, in the same pump as a later press: the press must see it. Main
// thread only.
bool focus_loss_queued(std::uint32_t window_id);

// The process-wide switch of the rule above (one window per process). Any thread.
void enable_first_click_activation();
bool first_click_activation_enabled();

// ImGui's key map with SDL scancodes, as the SDL backend sets it (the headless harness needs it too).
void install_key_map(ImGuiIO& io);

} // namespace tk
