/*
 * Turns SDL events into per-frame input for ImGui and for code that queries key presses and
 * scrolling. ImGui sees only the state left at NewFrame, so keys and text enter one queue, and
 * events that would hide or reorder an earlier one stay there until a later begin_batch(). Wheel
 * events skip that queue and add up within the frame. Separate helpers decide whether a click on
 * an unfocused window is delivered, and whether a focus loss is pending.
 */
#include "tk/input.h"

#include <atomic>

#include <algorithm>
#include <imgui.h>
#include <utility>

namespace tk {
namespace {

    struct HeldMods {
        bool ctrl, alt, shift, super;
        bool operator==(const HeldMods&) const = default;
    };

    // Super is read from the SDL bits directly, because mods_from_sdl does not report it.
    HeldMods held_mods(std::uint16_t sdl_mod)
    {
        const std::uint8_t mods = mods_from_sdl(sdl_mod);
        return HeldMods { (mods & MOD_CTRL) != 0, (mods & MOD_ALT) != 0, (mods & MOD_SHIFT) != 0,
            (sdl_mod & KMOD_GUI) != 0 };
    }

    HeldMods held_mods(const ImGuiIO& io) { return HeldMods { io.KeyCtrl, io.KeyAlt, io.KeyShift, io.KeySuper }; }

    bool in_key_table(int code, const ImGuiIO& io) { return code >= 0 && code < IM_ARRAYSIZE(io.KeysDown); }

    bool is_modifier(SDL_Scancode code) { return code >= SDL_SCANCODE_LCTRL && code <= SDL_SCANCODE_RGUI; }

    // A press that ImGui's text fields act on: a mapped key other than a plain letter (Backspace,
    // arrows, Enter, …) or any key with Ctrl, Alt or Super. A text field takes one such key per
    // frame, and handles the frame's typed text before it.
    bool is_edit_press(const SDL_KeyboardEvent& key, const ImGuiIO& io)
    {
        const SDL_Scancode code = key.keysym.scancode;
        if (is_modifier(code))
            return false;
        const HeldMods mods = held_mods(key.keysym.mod);
        if (mods.ctrl || mods.alt || mods.super)
            return true;
        // Some letters are in the key map only for shortcuts such as Ctrl+A, which the check above
        // has already accepted; a plain letter reaches a text field as typed text.
        if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z)
            return false;
        return std::find(std::begin(io.KeyMap), std::end(io.KeyMap), static_cast<int>(code)) != std::end(io.KeyMap);
    }

    void apply_key(const SDL_KeyboardEvent& key, bool down, ImGuiIO& io)
    {
        const int code = key.keysym.scancode;
        if (in_key_table(code, io))
            io.KeysDown[code] = down;
        // Modifier flags come from the event's own modifier state, not from which modifier keys
        // are down, so each applied key event replaces all four.
        const HeldMods mods = held_mods(key.keysym.mod);
        io.KeyCtrl = mods.ctrl;
        io.KeyAlt = mods.alt;
        io.KeyShift = mods.shift;
        io.KeySuper = mods.super;
    }

} // namespace

std::uint8_t mods_from_sdl(std::uint16_t sdl_mod)
{
    std::uint8_t mods = MOD_NONE;
    if (sdl_mod & KMOD_CTRL)
        mods |= MOD_CTRL;
    if (sdl_mod & KMOD_ALT)
        mods |= MOD_ALT;
    if (sdl_mod & KMOD_SHIFT)
        mods |= MOD_SHIFT;
    return mods;
}

void FrameInput::begin_batch(ImGuiIO& io)
{
    m_presses.clear();
    m_changed_this_batch.clear();
    m_pressed_this_batch = false;
    m_edit_key_this_batch = false;
    m_wheel = {};
    m_wheel_events.clear();
    m_scroll_delta.reset();
    m_had_input = false;
    // A focus request holds text back for one batch only. Since the queue is strictly ordered,
    // keys behind the held text wait too.
    m_text_held_this_batch = std::exchange(m_focus_requested, false);
    // The flags above must be reset first, because apply_waiting() decides by them what fits.
    if (!m_waiting.empty()) {
        apply_waiting(io);
        m_had_input = true;
    }
}

bool FrameInput::fits_batch(const SDL_Event& event, const ImGuiIO& io) const
{
    // ImGui handles typed text before the edit key, so Backspace followed by "a" in one frame
    // would insert the "a" and then delete it.
    if (event.type == SDL_TEXTINPUT)
        return !m_edit_key_this_batch && !m_text_held_this_batch;
    const SDL_KeyboardEvent& key = event.key;
    const bool down = event.type == SDL_KEYDOWN;
    const SDL_Scancode code = key.keysym.scancode;
    // A key may change state once per batch. If Enter went down and up before NewFrame, ImGui
    // would never see it pressed.
    if (in_key_table(code, io) && io.KeysDown[code] != down
        && std::find(m_changed_this_batch.begin(), m_changed_this_batch.end(), code) != m_changed_this_batch.end())
        return false;
    // ImGui reads one modifier state per frame. After Ctrl+C, the release of Ctrl has to wait, or
    // the C would be seen without it.
    if (m_pressed_this_batch && held_mods(key.keysym.mod) != held_mods(io))
        return false;
    if (down && !key.repeat && m_edit_key_this_batch && is_edit_press(key, io))
        return false;
    return true;
}

void FrameInput::apply(const SDL_Event& event, ImGuiIO& io)
{
    if (event.type == SDL_TEXTINPUT) {
        io.AddInputCharactersUTF8(event.text.text);
        return;
    }
    const SDL_KeyboardEvent& key = event.key;
    const bool down = event.type == SDL_KEYDOWN;
    const SDL_Scancode code = key.keysym.scancode;
    // Compare before apply_key() below overwrites KeysDown, or no change would ever be recorded.
    if (in_key_table(code, io) && io.KeysDown[code] != down)
        m_changed_this_batch.push_back(code);
    if (down) {
        m_presses.push_back(KeyPress { key.keysym.sym, mods_from_sdl(key.keysym.mod), key.repeat != 0, false });
        // Repeats and modifier keys are listed as presses but do not restrict what else fits in
        // the batch.
        if (!key.repeat && !is_modifier(code)) {
            m_pressed_this_batch = true;
            m_edit_key_this_batch = m_edit_key_this_batch || is_edit_press(key, io);
        }
    }
    apply_key(key, down, io);
}

void FrameInput::apply_waiting(ImGuiIO& io)
{
    // Stops at the first event that doesn't fit, so order is kept. Two taps of Left, queued at
    // once with the key up, take four frames: down, up, down, up.
    while (!m_waiting.empty() && fits_batch(m_waiting.front(), io)) {
        apply(m_waiting.front(), io);
        m_waiting.pop_front();
    }
}

bool FrameInput::handle(const SDL_Event& event, ImGuiIO& io)
{
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
        // Even an event that fits goes through the queue, so it can't overtake one still waiting.
        m_waiting.push_back(event);
        apply_waiting(io);
        m_had_input = true;
        return true;
    case SDL_SYSWMEVENT:
        m_clock.observe(event); // no input of its own: its SDL event follows
        return true;
    case SDL_MOUSEWHEEL: {
        const auto& wheel = event.wheel;
        float x = wheel.preciseX;
        float y = wheel.preciseY;
        if (wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
            x = -x;
            y = -y;
        }
        m_wheel.x += x;
        m_wheel.y += y;
        m_wheel.mods = mods_from_sdl(static_cast<std::uint16_t>(SDL_GetModState()));
        // A fractional step marks a precise device event: 0.5 differs from its truncated 0, while
        // 2.0 equals 2.
        const bool precise
            = x != static_cast<float>(static_cast<int>(x)) || y != static_cast<float>(static_cast<int>(y));
        m_wheel_events.push_back(WheelEvent { x, y, m_wheel.mods, precise, m_clock.wheel_time(wheel.timestamp) });
        m_wheel.any = true;
        m_had_input = true;
        return true;
    }
    default:
        return false;
    }
}

// Each press answers one successful call, and repeats never match. All required bits must be set
// and no forbidden one: requiring MOD_CTRL and forbidding MOD_SHIFT accepts Ctrl+Alt+S but not
// Ctrl+Shift+S. ImGui's own key state is left alone.
bool FrameInput::consume_key(SDL_Keycode key, std::uint8_t required, std::uint8_t forbidden)
{
    for (auto& press : m_presses) {
        if (press.consumed || press.repeat || press.key != key)
            continue;
        if ((press.mods & required) != required || (press.mods & forbidden) != 0)
            continue;
        press.consumed = true;
        return true;
    }
    return false;
}

// Later callers in the frame get an empty wheel, and scroll_delta() drops to zero unless an
// override is set. The list of single wheel events stays.
Wheel FrameInput::take_wheel()
{
    Wheel wheel = m_wheel;
    m_wheel = {};
    return wheel;
}

ImVec2 FrameInput::scroll_delta() const
{
    if (m_scroll_delta)
        return *m_scroll_delta;
    return ImVec2(m_wheel.x * line_scroll_speed, m_wheel.y * line_scroll_speed);
}

void FrameInput::set_scroll_delta(ImVec2 delta) { m_scroll_delta = delta; }

ImVec2 FrameInput::take_scroll_delta()
{
    const ImVec2 delta = scroll_delta();
    // Stores a zero override instead of clearing it, because an empty one would make
    // scroll_delta() fall back to the wheel and return the same scroll again.
    m_scroll_delta = ImVec2(0, 0);
    return delta;
}

// KeyMap values index KeysDown, which apply_key() fills by SDL scancode. is_edit_press() searches
// this map too, so mapping another non-letter key also limits it to one fresh edit press per
// frame.
void install_key_map(ImGuiIO& io)
{
    io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
    io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = SDL_SCANCODE_PAGEUP;
    io.KeyMap[ImGuiKey_PageDown] = SDL_SCANCODE_PAGEDOWN;
    io.KeyMap[ImGuiKey_Home] = SDL_SCANCODE_HOME;
    io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
    io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
    io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
    io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
    io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
    io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
    io.KeyMap[ImGuiKey_V] = SDL_SCANCODE_V;
    io.KeyMap[ImGuiKey_X] = SDL_SCANCODE_X;
    io.KeyMap[ImGuiKey_Y] = SDL_SCANCODE_Y;
    io.KeyMap[ImGuiKey_Z] = SDL_SCANCODE_Z;
}

} // namespace tk

namespace tk {

// A press on an unfocused window is dropped and its button remembered, so the matching release is
// dropped too, even if the window has gained focus by then. Other releases are delivered.
FirstClickFilter::Verdict FirstClickFilter::filter(const SDL_Event& event, bool window_focused)
{
    if (event.type != SDL_MOUSEBUTTONDOWN && event.type != SDL_MOUSEBUTTONUP)
        return Verdict::Deliver;
    // Shifting a 32-bit value by 32 or more is undefined, so such buttons get no bit.
    const std::uint32_t bit = event.button.button < 32 ? 1u << event.button.button : 0u;
    if (event.type == SDL_MOUSEBUTTONDOWN) {
        if (window_focused)
            return Verdict::Deliver;
        m_dropped_buttons |= bit;
        return Verdict::DropAndActivate;
    }
    if (m_dropped_buttons & bit) {
        m_dropped_buttons &= ~bit;
        return Verdict::Drop;
    }
    return Verdict::Deliver;
}

// Peeks without removing anything, looking at up to 64 window events. The last focus event for
// this window decides: lost then gained gives false. An SDL error returns a negative count, which
// skips the loop and gives false.
bool focus_loss_queued(std::uint32_t window_id)
{
    SDL_Event events[64];
    const int n = SDL_PeepEvents(events, 64, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
    bool lost = false;
    for (int i = 0; i < n; ++i) {
        const SDL_WindowEvent& window = events[i].window;
        if (window.windowID != window_id)
            continue;
        if (window.event == SDL_WINDOWEVENT_FOCUS_LOST)
            lost = true;
        else if (window.event == SDL_WINDOWEVENT_FOCUS_GAINED)
            lost = false;
    }
    return lost;
}

namespace {
    std::atomic<bool> g_first_click_activation { false };
}

void enable_first_click_activation() { g_first_click_activation.store(true); }
bool first_click_activation_enabled() { return g_first_click_activation.load(); }

} // namespace tk
