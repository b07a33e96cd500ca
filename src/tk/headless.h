#pragma once

#include "tk/application.h"
#include "tk/context.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ImGuiContext;
struct ImDrawData;

namespace tk {

// An ImGui context without a window for tests: scripted pointer and keys, frames on demand, a
// recording texture backend, and the draw data of the last frame. One harness at a time per thread
// (it makes its ImGui context current).
class Headless {
public:
    struct Options {
        float width = 1100;
        float height = 720;
        float frame_seconds = 1.0f / 60.0f;
        // Builds the font atlas; the default adds ImGui's built-in font.
        std::function<void(Context&)> configure_fonts;
        // Persisted memory file; none keeps it in memory.
        std::optional<std::filesystem::path> settings_file;
        float auto_save_seconds = 30;
        float pixels_per_point = 1;
    };

    Headless();
    explicit Headless(Options options);
    ~Headless();
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    // Runs one frame: the scripted events, NewFrame, `draw`, Render, deferred texture deletion.
    void frame(const std::function<void(Context&)>& draw);
    // Runs one frame of an application (update, ui, then the close commands it sent are kept in
    // `viewport()` for inspection).
    void frame(Application& app);

    // Scripted input, applied at the next frame.
    void move_pointer(float x, float y);
    void press_button(int button = 0);
    void release_button(int button = 0);
    void key_down(SDL_Keycode key, std::uint16_t sdl_mods = KMOD_NONE, bool repeat = false);
    void key_up(SDL_Keycode key, std::uint16_t sdl_mods = KMOD_NONE);
    void tap_key(SDL_Keycode key, std::uint16_t sdl_mods = KMOD_NONE); // down and up in one batch
    void text(const std::string& utf8);
    // `timestamp_ms` is the event's SDL time (0: none, as headless events have by default).
    void wheel(float x, float y, std::uint16_t sdl_mods = KMOD_NONE, std::uint32_t timestamp_ms = 0);
    void request_close(); // the window's close button
    void set_focused(bool focused);

    Context& context() { return m_context; }
    WindowState& window() { return *m_window; }
    RecordingTextureBackend& texture_backend() { return *m_textures; }
    RepaintSignal& repaint() { return *m_repaint; }
    SettingsStore& settings() { return *m_settings; }
    ImGuiContext* imgui() { return m_imgui; }
    // The last frame's draw data (valid until the next frame).
    ImDrawData* draw_data() const;
    // Commands sent by the last frame.
    const std::vector<ViewportCommand>& commands() const { return m_last_commands; }
    int frames() const { return m_frames; }
    // Font atlas uploads after the first (glyphs added between frames).
    int atlas_uploads() const { return m_atlas_uploads; }
    // The display scale the next frames report (fonts stay as configured).
    void set_pixels_per_point(float ppp) { m_window->pixels_per_point = ppp; }
    // The time step of the next frames (input time advances by it).
    void set_frame_seconds(float seconds) { m_options.frame_seconds = seconds; }
    // Texture ids referenced by the last frame's draw commands.
    std::vector<ImTextureID> drawn_textures() const;

private:
    Options m_options;
    ImGuiContext* m_imgui = nullptr;
    RecordingTextureBackend* m_textures = nullptr;
    std::unique_ptr<WindowState> m_window;
    std::shared_ptr<RepaintSignal> m_repaint;
    Context m_context;
    std::unique_ptr<SettingsStore> m_settings;
    std::vector<SDL_Event> m_events;
    std::vector<ViewportCommand> m_last_commands;
    bool m_close_requested = false;
    int m_frames = 0;
    int m_atlas_uploads = 0;
};

} // namespace tk
