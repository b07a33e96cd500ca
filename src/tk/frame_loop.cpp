#include "tk/frame_loop.h"

#include "tk/event_time.h"
#include "tk/overlay.h"
#include "util/log.h"

#include <array>
#include <backends/imgui_impl_sdl.h>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <malloc.h>
#include <optional>
#include <utility>

namespace tk {
namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::tk"); }

    // SDL picks a windowless driver by itself when no display is reachable; the window would be
    // invisible. Only an explicit SDL_VIDEODRIVER may ask for one.
    bool windowless_driver_without_request()
    {
        const char* driver = SDL_GetCurrentVideoDriver();
        if (!driver)
            return true;
        const bool windowless = std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0;
        const char* requested = std::getenv("SDL_VIDEODRIVER");
        return windowless && !(requested && std::strstr(requested, driver));
    }

    bool held_before_first_frame(Uint32 type)
    {
        switch (type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
        case SDL_TEXTEDITING:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL:
            return true;
        default:
            return false;
        }
    }

    // Building the font atlas allocates and frees tens of MB (the faces' glyph tables, the
    // rasteriser's buffers, the coverage the renderer has uploaded and let go); the allocator keeps
    // those pages as free heap unless asked to give them back.
    void return_freed_pages()
    {
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }

    struct SdlSession {
        ~SdlSession() { SDL_Quit(); }
    };

    class Loop {
    public:
        Loop(const NativeOptions& options, Renderer& renderer, SDL_Window* window, Uint32 repaint_event)
            : m_options(options)
            , m_renderer(renderer)
            , m_window(window)
            , m_repaint_event(repaint_event)
            , m_signal(std::make_shared<RepaintSignal>([repaint_event] {
                SDL_Event event {};
                event.type = repaint_event;
                SDL_PushEvent(&event);
            }))
            , m_state(renderer.texture_backend())
            , m_context(m_signal, &m_state)
            , m_scheduler(*m_signal)
            , m_overlay_list(ImGui::GetDrawListSharedData())
        {
        }

        util::Result<void> run(const AppCreator& create)
        {
            ImGuiIO& io = ImGui::GetIO();
            io.IniFilename = nullptr;
            io.ConfigInputTextCursorBlink = false; // an idle window would freeze the caret hidden
            m_state.pixels_per_point = m_renderer.pixels_per_point();

            const auto started = FrameClock::now();
            CreationContext creation { m_context, m_options.renderer };
            m_app = create(creation);
            if (!m_app)
                return util::fail("The application could not be created");
            if (io.Fonts->Fonts.empty())
                io.Fonts->AddFontDefault();
            m_renderer.fonts_ready();
            return_freed_pages();
            const auto created = FrameClock::now();

            std::optional<std::filesystem::path> file;
            if (m_app->persist_memory())
                file = m_options.settings_file;
            m_settings = std::make_unique<SettingsStore>(m_state.memory, file);
            m_settings->attach(static_cast<float>(m_app->auto_save_interval().count()));

            // The window maps only now, with everything the first frame needs built (the font atlas
            // is most of it), so the first frame follows the mapping at once and nothing typed or
            // clicked can reach a window that shows nothing yet.
            SDL_ShowWindow(m_window);
            m_shown = FrameClock::now();
            logger()->debug("window shown after {} ms of set-up (application and fonts)",
                std::chrono::duration_cast<std::chrono::milliseconds>(created - started).count());

            m_state.input.begin_batch(io);
            while (!m_quit) {
                wait_and_drain();
                if (m_quit)
                    break;
                const bool had_events = m_state.input.had_input() || m_pending_close || m_exposed;
                const auto now = FrameClock::now();
                if (m_scheduler.should_draw(now, had_events))
                    draw_frame();
                else if (m_scheduler.overlay_due(now))
                    redraw_overlays();
            }
            shutdown();
            return {};
        }

    private:
        void wait_and_drain()
        {
            SDL_Event event;
            const auto wait = m_scheduler.wait_time(FrameClock::now());
            if (!wait) {
                // Idle until the next event after a run of frames (a sign-in, a view's first pages:
                // megabytes of replies and rows freed): the freed pages go back. Not after the few
                // frames of a pointer move, which the walk over the heap would only delay.
                if (m_frames_since_trim >= TRIM_AFTER_FRAMES) {
                    m_frames_since_trim = 0;
                    return_freed_pages();
                }
                if (SDL_WaitEvent(&event))
                    dispatch(event);
            } else if (wait->count() > 0) {
                const int ms = static_cast<int>(std::min<std::int64_t>(wait->count(), INT32_MAX));
                if (SDL_WaitEventTimeout(&event, ms))
                    dispatch(event);
            }
            while (SDL_PollEvent(&event))
                dispatch(event);
        }

        void dispatch(const SDL_Event& event)
        {
            if (event.type == m_repaint_event) {
                m_signal->woken();
                return;
            }
            if (event.type == SDL_QUIT) {
                m_quit = true; // Ctrl+C, SIGTERM, or the session ending: the exit path
                return;
            }
            ImGuiIO& io = ImGui::GetIO();
            // Keys, text and presses that arrive before the first frame has been drawn have no widget
            // to land on yet: hold them, and replay them after it (see replay_held), so that a click
            // reaches the field under it before the typing that followed it.
            if ((m_scheduler.first_frame_pending() || !m_held.empty()) && !m_replaying
                && held_before_first_frame(event.type)) {
                m_held.push_back(event);
                return;
            }
            if (m_state.input.handle(event, io))
                return;
            switch (event.type) {
            case SDL_WINDOWEVENT:
                switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE:
                    m_pending_close = true;
                    break;
                case SDL_WINDOWEVENT_FOCUS_GAINED:
                    m_state.window_focused = true;
                    break;
                case SDL_WINDOWEVENT_FOCUS_LOST:
                    m_state.window_focused = false;
                    break;
                case SDL_WINDOWEVENT_MINIMIZED:
                    m_state.minimized = true;
                    break;
                case SDL_WINDOWEVENT_RESTORED:
                case SDL_WINDOWEVENT_MAXIMIZED:
                case SDL_WINDOWEVENT_SHOWN:
                    m_state.minimized = false;
                    break;
                case SDL_WINDOWEVENT_LEAVE:
                    if (SDL_GetMouseState(nullptr, nullptr) == 0) { // a drag keeps reporting motion
                        m_pointer.reset();
                        m_pointer_left = true;
                    }
                    break;
                default:
                    break;
                }
                ImGui_ImplSDL2_ProcessEvent(&event);
                m_exposed = true;
                break;
            case SDL_MOUSEMOTION:
                m_pointer = ImVec2(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y));
                m_pointer_left = false;
                ImGui_ImplSDL2_ProcessEvent(&event);
                m_state.input.note_input();
                break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP:
                if (first_click_activation_enabled()) {
                    if (event.type == SDL_MOUSEBUTTONDOWN && m_state.window_focused
                        && focus_loss_queued(SDL_GetWindowID(m_window)))
                        m_state.window_focused = false;
                    const auto verdict = m_first_click.filter(event, m_state.window_focused);
                    if (verdict == FirstClickFilter::Verdict::DropAndActivate) {
                        // Without a window manager only the input focus request gives focus.
                        SDL_RaiseWindow(m_window);
                        SDL_SetWindowInputFocus(m_window);
                    }
                    if (verdict != FirstClickFilter::Verdict::Deliver)
                        return; // the focus change that follows draws the frame
                }
                m_pointer = ImVec2(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
                m_pointer_left = false;
                ImGui_ImplSDL2_ProcessEvent(&event);
                m_state.input.note_input();
                break;
            default:
                break;
            }
        }

        void draw_frame()
        {
            ImGuiIO& io = ImGui::GetIO();
            m_state.viewport = Viewport {};
            m_state.viewport.close_requested = std::exchange(m_pending_close, false);
            // A window event (exposed, mapped, resized…): what the window shows is redrawn whole.
            if (std::exchange(m_exposed, false))
                m_renderer.invalidate();
            // The window may have moved to another display; fonts stay baked at the start scale.
            m_state.pixels_per_point = m_renderer.pixels_per_point();
            m_app->raw_input_hook(m_context, m_state.input);

            m_signal->begin_frame();
            m_state.overlays.clear();
            m_renderer.new_frame();
            // The backend reads the pointer from SDL's global mouse state, which X11 refreshes on
            // button events only (not on plain motion, e.g. under Xvfb): the window's own motion
            // events are the truth while the pointer is over the window or captured by a drag.
            // Once the pointer left, that state is stale too: it still holds the last press, which
            // would leave a hover behind where the user last clicked.
            if (m_pointer)
                io.MousePos = *m_pointer;
            else if (m_pointer_left)
                io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
            // A press dropped by the first-click rule stays unseen while it is held.
            constexpr std::array<std::uint8_t, 3> SDL_BUTTONS { SDL_BUTTON_LEFT, SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE };
            for (std::size_t i = 0; i < SDL_BUTTONS.size(); ++i)
                if (m_first_click.holds(SDL_BUTTONS[i]))
                    io.MouseDown[i] = false;
            ImGui::NewFrame();
            begin_accessibility();
            m_app->update(m_context);
            m_app->ui(m_context);
            m_state.accessibility.end_frame();
            ImGui::Render();
            // A press or key whose next step is already waiting (its release, or a further press):
            // this picture is out of date before it shows, and drawing and presenting it (a wait for
            // the display) would hold that input back by a whole frame. The next frame follows at
            // once and is presented; never two skipped in a row.
            const bool skip_present = !m_scheduler.first_frame_pending() && !m_skipped_present && input_waiting(io);
            m_skipped_present = skip_present;
            if (!skip_present)
                render(ImGui::GetDrawData());
            else
                m_overlays_stale = true;
            m_state.textures.flush_deletions();
            if (!skip_present)
                m_renderer.present();
            if (m_scheduler.first_frame_pending())
                logger()->debug("first frame drawn {} ms after the window was shown",
                    std::chrono::duration_cast<std::chrono::milliseconds>(FrameClock::now() - m_shown).count());
            m_scheduler.first_frame_drawn();
            ++m_frames_since_trim;

            const Viewport& viewport = m_state.viewport;
            if (viewport.sent(ViewportCommand::Minimize))
                SDL_MinimizeWindow(m_window);
            if (viewport.sent(ViewportCommand::Close))
                m_quit = true;
            if (viewport.close_requested && !viewport.sent(ViewportCommand::CancelClose))
                m_quit = true;

            if (io.WantSaveIniSettings)
                m_app->save(m_state.memory);
            m_settings->after_frame();

            if (!m_click_hint_restored && first_click_activation_enabled()) {
                // The ImGui backend turns SDL's own rule off in its init (the hint "1"), which lets
                // a press right after the window manager focused the window through.
                SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "0");
                m_click_hint_restored = true;
            }

            // Texts of this frame needed glyphs the atlas lacks: add them before the next frame and
            // draw that frame at once.
            if (m_renderer.can_reload_fonts() && m_state.fonts.extend_atlas()) {
                m_renderer.fonts_changed();
                return_freed_pages();
                m_signal->request();
            }

            // ImGui keeps a popup or tooltip window that (re)appears hidden in its first frame: the
            // next frame shows it, and nothing else may ask for that frame (an opened viewer stops
            // every animation).
            if (a_window_appeared_hidden())
                m_signal->request();

            schedule_overlays();
            m_scheduler.frame_done(m_state.input.had_input() || m_state.input.has_deferred() || skip_present);
            m_state.input.begin_batch(io);
            replay_held();
        }

        void begin_accessibility()
        {
            int x = 0, y = 0;
            SDL_GetWindowPosition(m_window, &x, &y);
            const ImVec2 size = ImGui::GetIO().DisplaySize;
            m_state.accessibility.begin_frame(
                m_options.app_name, Rect { ImVec2(0, 0), size }, ImVec2(static_cast<float>(x), static_cast<float>(y)));
        }

        // The frame, then its overlays over it: kept apart where the renderer can repaint them alone,
        // else as the frame's last draw list.
        void render(ImDrawData* data)
        {
            const OverlayPaint overlays = paint_overlays_now(true);
            if (m_renderer.can_redraw_overlays() || overlays.empty()) {
                if (m_renderer.can_redraw_overlays())
                    m_renderer.expect_overlays(overlays.pixel_regions);
                m_renderer.render(data, m_app->clear_color());
                if (m_renderer.can_redraw_overlays())
                    m_renderer.render_overlays(overlays);
                return;
            }
            std::vector<ImDrawList*> lists(data->CmdLists, data->CmdLists + data->CmdListsCount);
            lists.push_back(&m_overlay_list);
            ImDrawData combined = *data;
            combined.CmdLists = lists.data();
            combined.CmdListsCount = static_cast<int>(lists.size());
            combined.TotalVtxCount += m_overlay_list.VtxBuffer.Size;
            combined.TotalIdxCount += m_overlay_list.IdxBuffer.Size;
            m_renderer.render(&combined, m_app->clear_color());
        }

        // Every overlay anew at a frame; at a tick, those whose change is due.
        OverlayPaint paint_overlays_now(bool whole)
        {
            const ImGuiIO& io = ImGui::GetIO();
            m_overlays_painted = true;
            whole = std::exchange(m_overlays_stale, false) || whole;
            return m_overlay_looks.paint(
                m_state.overlays, m_overlay_list, io.DisplaySize, io.DisplayFramebufferScale, FrameClock::now(), whole);
        }

        // A tick where only the overlays move: their regions over the kept frame, or a whole frame
        // where the renderer cannot show part of one.
        void redraw_overlays()
        {
            m_scheduler.set_overlay_deadline(std::nullopt);
            if (m_state.minimized)
                return;
            if (!m_renderer.can_redraw_overlays() || !m_renderer.redraw_overlays(paint_overlays_now(false))) {
                draw_frame();
                return;
            }
            schedule_overlays();
        }

        void schedule_overlays()
        {
            const bool painted = std::exchange(m_overlays_painted, false);
            if (m_state.minimized) {
                m_scheduler.set_overlay_deadline(std::nullopt);
                return;
            }
            // A frame that was not drawn painted no overlay: its own follows at once.
            if (painted) {
                m_scheduler.set_overlay_deadline(m_overlay_looks.next_change());
                return;
            }
            const auto change = next_overlay_change(m_state.overlays);
            m_scheduler.set_overlay_deadline(
                change ? std::optional<FrameClock::time_point>(FrameClock::now() + *change) : std::nullopt);
        }

        static bool a_window_appeared_hidden()
        {
            for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
                if (window->Active && window->Appearing && window->Hidden)
                    return true;
            return false;
        }

        // Input the next frame has to take: a button or key event already queued, a key release held
        // back for the next frame, or a press this frame saw whose button is already up again.
        bool input_waiting(const ImGuiIO& io) const
        {
            if (m_state.input.has_deferred())
                return true;
            SDL_PumpEvents();
            if (SDL_HasEvents(SDL_KEYDOWN, SDL_KEYUP) || SDL_HasEvents(SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP))
                return true;
            const Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
            constexpr std::array<std::uint8_t, 3> SDL_BUTTONS { SDL_BUTTON_LEFT, SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE };
            for (std::size_t i = 0; i < SDL_BUTTONS.size(); ++i)
                if (io.MouseDown[i] && !(buttons & SDL_BUTTON(SDL_BUTTONS[i])))
                    return true;
            return false;
        }

        // Hands the next group of held input to the next frame: a press, a release, or a run of keys
        // and text, so that ImGui sees each press for a frame of its own (1.86 has no input queue).
        void replay_held()
        {
            if (m_held.empty())
                return;
            m_replaying = true;
            const auto is_mouse = [](Uint32 type) {
                return type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP || type == SDL_MOUSEWHEEL;
            };
            std::size_t n = 0;
            while (n < m_held.size()) {
                const SDL_Event event = m_held[n++];
                dispatch(event);
                if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP)
                    break;
                if (n < m_held.size() && is_mouse(m_held[n].type) != is_mouse(event.type))
                    break;
            }
            m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(n));
            m_replaying = false;
            m_state.input.note_input();
        }

        void shutdown()
        {
            m_signal->shutdown();
            if (m_app) {
                m_app->on_exit();
                m_app->save(m_state.memory);
                m_state.memory.take_persisted_changed();
                m_settings->save();
                m_app.reset();
            }
            m_state.textures.flush_deletions();
        }

        const NativeOptions& m_options;
        Renderer& m_renderer;
        SDL_Window* m_window;
        Uint32 m_repaint_event;
        std::shared_ptr<RepaintSignal> m_signal;
        WindowState m_state;
        Context m_context;
        FrameScheduler m_scheduler;
        ImDrawList m_overlay_list; // the overlays of the latest frame or tick
        OverlayLooks m_overlay_looks;
        bool m_overlays_painted = false; // since the last schedule_overlays
        bool m_overlays_stale = false; // a frame was not drawn: its overlays were never painted
        std::unique_ptr<SettingsStore> m_settings;
        std::unique_ptr<Application> m_app;
        FrameClock::time_point m_shown {};
        std::optional<ImVec2> m_pointer; // from the latest motion or button event; none once the pointer left
        bool m_pointer_left = false; // the latest pointer event was the pointer leaving the window
        std::vector<SDL_Event> m_held; // input from before the first frame, replayed after it
        bool m_replaying = false;
        bool m_quit = false;
        bool m_pending_close = false;
        bool m_exposed = false;
        FirstClickFilter m_first_click;
        bool m_click_hint_restored = false;
        bool m_skipped_present = false; // the last frame was not presented (see draw_frame)
        static constexpr int TRIM_AFTER_FRAMES = 30;
        int m_frames_since_trim = TRIM_AFTER_FRAMES; // the first idle wait trims what the start freed
    };

} // namespace

util::Result<void> run_native(const NativeOptions& options, const AppCreator& create)
{
    // Closing the last window must not quit: the application decides (it minimises instead).
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // The window's class on X11 and its app id on Wayland: desktops match it to the desktop entry's
    // StartupWMClass (or its file name) to group the window with the entry's name and icon.
    if (!options.app_id.empty()) {
        setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 0);
        setenv("SDL_VIDEO_WAYLAND_WMCLASS", options.app_id.c_str(), 0);
    }
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0)
        return util::fail(fmt::format("Could not start the window system: {}", SDL_GetError()));
    SdlSession sdl;
    EventClock::enable();
    if (windowless_driver_without_request())
        return util::fail(fmt::format("Could not create the window: no display is available (video driver {})",
            SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "none"));

    const Uint32 repaint_event = SDL_RegisterEvents(1);
    if (repaint_event == static_cast<Uint32>(-1))
        return util::fail("Could not register the repaint event");

    std::unique_ptr<Renderer> renderer
        = options.renderer == RendererKind::Vulkan ? make_vulkan_renderer() : make_gl_renderer();
    // Hidden until the first frame can be drawn (the loop shows it).
    const Uint32 flags = renderer->window_flag() | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
    SDL_Window* window = SDL_CreateWindow(
        options.app_name.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width, options.height, flags);
    if (!window)
        return util::fail(fmt::format("Could not create the window: {}", SDL_GetError()));
    SDL_SetWindowMinimumSize(window, options.min_width, options.min_height);
    if (options.icon && options.icon->width > 0 && options.icon->height > 0) {
        // RGBA32 is byte order R, G, B, A whatever the machine's endianness.
        SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(options.icon->rgba.data()),
            options.icon->width, options.icon->height, 32, options.icon->width * 4, SDL_PIXELFORMAT_RGBA32);
        if (icon) {
            SDL_SetWindowIcon(window, icon);
            SDL_FreeSurface(icon);
        }
    }

    ImGuiContext* imgui = ImGui::CreateContext();
    util::Result<void> result;
    if (auto init = renderer->init(window); !init) {
        result = init;
    } else {
        Loop loop(options, *renderer, window, repaint_event);
        result = loop.run(create);
    }
    renderer->shutdown();
    ImGui::DestroyContext(imgui);
    renderer.reset();
    SDL_DestroyWindow(window);
    if (!result)
        logger()->debug("window loop ended: {}", result.error().message);
    return result;
}

} // namespace tk
