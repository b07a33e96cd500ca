#pragma once

#include <SDL.h>
#include <cstdint>
#include <span>
#include <vector>

struct ImGuiIO;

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

// The input of one frame as the adapter keeps it beside ImGui: key presses that a frame can consume
// (ImGui 1.86 has no consumption, and sees a key only as held state), the wheel (kept away from
// ImGui, whose SDL backend reduces it to whole notches), and the window's close request.
// Main thread only.
class FrameInput {
public:
    // Starts collecting the events of the next frame: forgets the previous frame's presses and
    // wheel and hands ImGui the key releases that were held back from the previous batch.
    void begin_batch(ImGuiIO& io);

    // Translates one keyboard, text or wheel event; returns false for events it does not handle.
    // A key released in the batch that pressed it reaches ImGui one frame later, so that ImGui sees
    // the key down for at least one frame.
    bool handle(const SDL_Event& event, ImGuiIO& io);

    // Takes the first unconsumed, non-repeat press of `key` whose modifiers include all of
    // `required` and none of `forbidden`.
    bool consume_key(SDL_Keycode key, std::uint8_t required, std::uint8_t forbidden);

    std::span<const KeyPress> presses() const { return m_presses; }
    const Wheel& wheel() const { return m_wheel; }
    // Consumes the frame's wheel motion (the scroll area that used it).
    Wheel take_wheel();

    // Whether this batch held input that a frame must look at.
    bool had_input() const { return m_had_input; }
    void note_input() { m_had_input = true; }
    // Releases are waiting for the next frame.
    bool has_deferred() const { return !m_deferred_ups.empty(); }

private:
    std::vector<KeyPress> m_presses;
    std::vector<SDL_Scancode> m_down_this_batch;
    std::vector<SDL_KeyboardEvent> m_deferred_ups;
    Wheel m_wheel;
    bool m_had_input = false;
};

// The first click on an inactive window only activates it: a button press that arrives while the
// window is not focused (as the events so far say) is dropped together with its release, and the
// window asks for focus. Wheel and motion pass. Main thread only.
class FirstClickFilter {
public:
    enum class Verdict { Deliver, Drop, DropAndActivate };

    Verdict filter(const SDL_Event& event, bool window_focused);

private:
    std::uint32_t m_dropped_buttons = 0; // presses whose release is still to be dropped
};

// The process-wide switch of the rule above (one window per process). Any thread.
void enable_first_click_activation();
bool first_click_activation_enabled();

// ImGui's key map with SDL scancodes, as the SDL backend sets it (the headless harness needs it too).
void install_key_map(ImGuiIO& io);

} // namespace tk
