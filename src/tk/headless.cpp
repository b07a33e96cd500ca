/*
 * Runs ImGui frames without a window: script calls queue synthetic SDL events, and frame() applies
 * them, calls the draw callback between NewFrame and Render, then keeps the commands and counters
 * for inspection. Key, text and wheel events pass through the window's FrameInput, which may hold
 * keys and text back for later frames, while pointer events write straight to ImGuiIO. Focus
 * changes skip the queue, and a close request is a flag taken by the next frame.
 */
#include "tk/headless.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <utility>

namespace tk {
namespace {

    // Letters and the digits 1 to 9 run in the same order in both SDL enumerations, so an offset
    // is enough: SDLK_c is SDLK_a + 2 and gives SDL_SCANCODE_C.
    SDL_Scancode scancode_for(SDL_Keycode key)
    {
        if (key >= SDLK_a && key <= SDLK_z)
            return static_cast<SDL_Scancode>(SDL_SCANCODE_A + (key - SDLK_a));
        if (key >= SDLK_1 && key <= SDLK_9)
            return static_cast<SDL_Scancode>(SDL_SCANCODE_1 + (key - SDLK_1));
        switch (key) {
        // Zero needs its own case: its keycode comes before SDLK_1, but its scancode comes after
        // SDL_SCANCODE_9.
        case SDLK_0:
            return SDL_SCANCODE_0;
        case SDLK_SPACE:
            return SDL_SCANCODE_SPACE;
        case SDLK_RETURN:
            return SDL_SCANCODE_RETURN;
        case SDLK_ESCAPE:
            return SDL_SCANCODE_ESCAPE;
        case SDLK_TAB:
            return SDL_SCANCODE_TAB;
        case SDLK_BACKSPACE:
            return SDL_SCANCODE_BACKSPACE;
        case SDLK_LEFT:
            return SDL_SCANCODE_LEFT;
        case SDLK_RIGHT:
            return SDL_SCANCODE_RIGHT;
        case SDLK_UP:
            return SDL_SCANCODE_UP;
        case SDLK_DOWN:
            return SDL_SCANCODE_DOWN;
        case SDLK_LCTRL:
            return SDL_SCANCODE_LCTRL;
        case SDLK_LSHIFT:
            return SDL_SCANCODE_LSHIFT;
        case SDLK_LALT:
            return SDL_SCANCODE_LALT;
        default:
            return SDL_SCANCODE_UNKNOWN;
        }
    }

    // Modifiers are exactly what the caller passes: a scripted SDLK_LCTRL press with KMOD_NONE
    // leaves io.KeyCtrl false, because FrameInput takes the modifier state from keysym.mod.
    SDL_Event key_event(Uint32 type, SDL_Keycode key, std::uint16_t mods, bool repeat)
    {
        SDL_Event event {};
        event.type = type;
        event.key.type = type;
        event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        event.key.repeat = repeat ? 1 : 0;
        event.key.keysym.sym = key;
        event.key.keysym.scancode = scancode_for(key);
        event.key.keysym.mod = mods;
        return event;
    }

} // namespace

Headless::Headless()
    : Headless(Options {})
{
}

Headless::Headless(Options options)
    : m_options(std::move(options))
    , m_imgui(ImGui::CreateContext())
    , m_window(std::make_unique<WindowState>(std::make_unique<RecordingTextureBackend>()))
    , m_repaint(std::make_shared<RepaintSignal>())
    , m_context(m_repaint, m_window.get())
{
    m_textures = static_cast<RecordingTextureBackend*>(&m_window->textures.backend());
    // CreateContext makes the new context current only when there is none, so it is selected
    // explicitly before GetIO.
    ImGui::SetCurrentContext(m_imgui);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(m_options.width, m_options.height);
    io.ConfigInputTextCursorBlink = false;
    install_key_map(io);
    m_window->pixels_per_point = m_options.pixels_per_point;
    if (m_options.configure_fonts)
        m_options.configure_fonts(m_context);
    if (io.Fonts->Fonts.empty())
        io.Fonts->AddFontDefault();
    // NewFrame needs a built atlas, and asking for the pixels builds it; the pixels themselves are
    // not used.
    if (!io.Fonts->IsBuilt()) {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(-1)));
    m_settings = std::make_unique<SettingsStore>(m_window->memory, m_options.settings_file);
    m_settings->attach(m_options.auto_save_seconds);
}

Headless::~Headless()
{
    // Members are destroyed after this body, so the window state is released by hand while its
    // ImGui context still exists and is current.
    ImGui::SetCurrentContext(m_imgui);
    m_window.reset();
    ImGui::DestroyContext(m_imgui);
}

void Headless::move_pointer(float x, float y)
{
    SDL_Event event {};
    event.type = SDL_MOUSEMOTION;
    event.motion.x = static_cast<Sint32>(x);
    event.motion.y = static_cast<Sint32>(y);
    m_events.push_back(event);
}

// The number is ImGui's button index, 0 for left, not SDL's, which starts at 1. A press and a
// release queued for the same frame leave MouseDown false, so ImGui sees no click; run a frame
// between them.
void Headless::press_button(int button)
{
    SDL_Event event {};
    event.type = SDL_MOUSEBUTTONDOWN;
    event.button.button = static_cast<Uint8>(button);
    m_events.push_back(event);
}

void Headless::release_button(int button)
{
    SDL_Event event {};
    event.type = SDL_MOUSEBUTTONUP;
    event.button.button = static_cast<Uint8>(button);
    m_events.push_back(event);
}

void Headless::key_down(SDL_Keycode key, std::uint16_t sdl_mods, bool repeat)
{
    m_events.push_back(key_event(SDL_KEYDOWN, key, sdl_mods, repeat));
}

void Headless::key_up(SDL_Keycode key, std::uint16_t sdl_mods)
{
    m_events.push_back(key_event(SDL_KEYUP, key, sdl_mods, false));
}

// For a key that was up, FrameInput applies the press in one frame and the release in a later one,
// so ImGui gets to see the key held.
void Headless::tap_key(SDL_Keycode key, std::uint16_t sdl_mods)
{
    key_down(key, sdl_mods);
    key_up(key, sdl_mods);
}

void Headless::text(const std::string& utf8)
{
    SDL_Event event {};
    event.type = SDL_TEXTINPUT;
    // SDL's text event has a fixed buffer, so longer text is cut to fit with its terminator; send
    // long strings in several calls.
    std::snprintf(event.text.text, sizeof(event.text.text), "%s", utf8.c_str());
    m_events.push_back(event);
}

void Headless::wheel(float x, float y, std::uint16_t sdl_mods, std::uint32_t timestamp_ms)
{
    SDL_Event event {};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.timestamp = timestamp_ms;
    event.wheel.preciseX = x;
    event.wheel.preciseY = y;
    event.wheel.x = static_cast<Sint32>(x);
    event.wheel.y = static_cast<Sint32>(y);
    event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    // The wheel reads the modifier state as SDL keeps it; the user event carries it here.
    event.wheel.which = sdl_mods;
    m_events.push_back(event);
}

void Headless::request_close() { m_close_requested = true; }

void Headless::set_focused(bool focused)
{
    m_window->window_focused = focused;
    ImGui::SetCurrentContext(m_imgui);
    ImGui::GetIO().AddFocusEvent(focused);
}

void Headless::frame(const std::function<void(Context&)>& draw)
{
    ImGui::SetCurrentContext(m_imgui);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(m_options.width, m_options.height);
    io.DeltaTime = m_options.frame_seconds;

    WindowState& window = *m_window;
    window.viewport = Viewport {};
    window.viewport.close_requested = std::exchange(m_close_requested, false);
    // Must come before any handle() call: it clears the last frame's presses and wheel, and
    // applies keys still waiting ahead of the new ones.
    window.input.begin_batch(io);
    // The queue is emptied before drawing, so events scripted from inside the draw callback wait
    // for the next frame.
    for (const SDL_Event& event : std::exchange(m_events, {})) {
        switch (event.type) {
        case SDL_MOUSEMOTION:
            io.MousePos = ImVec2(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y));
            window.input.note_input();
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (event.button.button < 5)
                io.MouseDown[event.button.button] = event.type == SDL_MOUSEBUTTONDOWN;
            window.input.note_input();
            break;
        case SDL_MOUSEWHEEL:
            // handle() asks SDL for the modifiers, so SDL's global state is set for this one call
            // and then cleared.
            SDL_SetModState(static_cast<SDL_Keymod>(event.wheel.which));
            window.input.handle(event, io);
            SDL_SetModState(KMOD_NONE);
            break;
        default:
            window.input.handle(event, io);
        }
    }
    if (window.viewport.close_requested)
        window.input.note_input();

    m_repaint->begin_frame();
    window.overlays.clear();
    ImGui::NewFrame();
    window.accessibility.begin_frame("Headless", Rect { ImVec2(0, 0), io.DisplaySize }, ImVec2(0, 0));
    draw(m_context);
    window.accessibility.end_frame();
    // The overlays shown as the window composes them: over everything, inside their regions.
    ImDrawList* foreground = ImGui::GetForegroundDrawList();
    for (const Overlay* overlay : window.overlays)
        for (const Rect& region : overlay->regions()) {
            // paint() runs once per region, so an overlay with two regions is painted twice,
            // clipped differently each time. Overlays registered during the draw callback must
            // still exist here.
            foreground->PushClipRect(region.min, region.max, true);
            overlay->paint(*foreground);
            foreground->PopClipRect();
        }
    ImGui::Render();
    window.textures.flush_deletions();
    m_settings->after_frame();
    // ImGui locks the atlas while a frame is being built, so glyphs are added after Render and can
    // be drawn from the next frame on.
    if (window.fonts.extend_atlas()) {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(-1)));
        ++m_atlas_uploads;
    }
    m_last_commands = window.viewport.commands;
    ++m_frames;
}

void Headless::frame(Application& app)
{
    frame([&](Context& context) {
        app.raw_input_hook(context, context.input());
        app.update(context);
        app.ui(context);
    });
}

// Reads whichever ImGui context is current, and is null until a frame has been rendered.
ImDrawData* Headless::draw_data() const { return ImGui::GetDrawData(); }

std::vector<ImTextureID> Headless::drawn_textures() const
{
    std::vector<ImTextureID> ids;
    ImDrawData* data = draw_data();
    if (!data)
        return ids;
    // Gives one id per non-empty command in draw order, repeats included: commands using textures
    // 7, 7 and 9 return 7, 7, 9.
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer)
            if (cmd.ElemCount > 0)
                ids.push_back(cmd.TextureId);
    return ids;
}

} // namespace tk
