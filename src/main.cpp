#include "app/app.h"
#include "app/memory_report.h"
#include "app/performance_probe.h"
#include "audio/output.h"
#include "audio/seek_cli.h"
#include "audio/seek_trace.h"
#include "platform/atspi.h"
#include "platform/native_fonts.h"
#include "platform/native_icon.h"
#include "tk/frame_loop.h"
#include "ui/main_window.h"
#include "util/app_paths.h"
#include "util/log.h"
#include "util/text.h"
#include "widgets/track_table.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <imgui.h>
#include <malloc.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// The window icon: resources/icon-256.png, embedded at build time.
namespace resources {
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;
} // namespace resources

namespace {

constexpr const char* APP_NAME = "Sorvane";
// The X11 window class (the application identifier); SDL_VIDEO_X11_WMCLASS overrides it.
constexpr const char* APP_ID = "org.sorvane.Sorvane";

std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv"); }

bool contains(const std::vector<std::string_view>& args, std::string_view value)
{
    return std::find(args.begin(), args.end(), value) != args.end();
}

// --- Panic hook ------------------------------------------------------------------------------

volatile std::sig_atomic_t g_panicking = 0;

void write_stderr(const char* text) { [[maybe_unused]] auto n = ::write(STDERR_FILENO, text, std::strlen(text)); }

const char* signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV (segmentation fault)";
    case SIGBUS:
        return "SIGBUS (bus error)";
    case SIGFPE:
        return "SIGFPE (arithmetic error)";
    case SIGILL:
        return "SIGILL (illegal instruction)";
    case SIGABRT:
        return "SIGABRT (aborted)";
    default:
        return "fatal signal";
    }
}

// Async-signal-safe: a fixed buffer and write(2), never the logger. SA_RESETHAND restores the
// default action, so re-raising ends the process as the signal would have.
void on_fatal_signal(int sig)
{
    if (!g_panicking) {
        g_panicking = 1;
        char line[160] = "error sorvane_talv: application panic: fatal signal ";
        std::strncat(line, signal_name(sig), sizeof(line) - std::strlen(line) - 2);
        std::strncat(line, "\n", sizeof(line) - std::strlen(line) - 1);
        write_stderr(line);
    }
    std::raise(sig);
}

void on_terminate()
{
    g_panicking = 1;
    std::string message = "unknown exception";
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    } else {
        message = "terminate called without an active exception";
    }
    logger()->error("application panic: {}", message);
    logger()->flush();
    std::abort();
}

void install_panic_hook()
{
    std::set_terminate(on_terminate);
    struct sigaction action { };
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        sigaction(sig, &action, nullptr);
}

// --- Start-up helpers ------------------------------------------------------------------------

tk::RendererKind renderer_from_args(const std::vector<std::string_view>& raw_args)
{
    constexpr std::string_view prefix = "--renderer=";
    for (std::string_view arg : raw_args) {
        if (!arg.starts_with(prefix) || !util::text::is_valid_utf8(arg))
            continue;
        const std::string_view value = arg.substr(prefix.size());
        if (value == tk::renderer_name(tk::RendererKind::OpenGl))
            return tk::RendererKind::OpenGl;
        if (value == tk::renderer_name(tk::RendererKind::Vulkan))
            return tk::RendererKind::Vulkan;
        logger()->warn("Unknown renderer '{}'; falling back to {}", value, tk::renderer_name(tk::RendererKind::OpenGl));
        return tk::RendererKind::OpenGl;
    }
    return tk::RendererKind::OpenGl;
}

tk::Image window_icon()
{
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // Inside an application bundle the bundle's own icon shows.
    if (!ec && exe.find(".app/Contents/MacOS/") != std::string::npos)
        return tk::Image {};
    // The login form decodes the same bytes; they are decoded once and kept.
    const tk::Image* image = platform::native_icon::pixels();
    if (!image)
        throw std::runtime_error("bundled application icon must be valid");
    return *image;
}

std::unique_ptr<tk::Application> create_application(
    tk::CreationContext& creation, std::optional<app::saved_sign_in::Restored> restored)
{
    // 1. The dark theme (ImGui 1.86 has no window or popup shadows to adjust).
    ImGui::StyleColorsDark();
    // 2. Fonts, with the images the track rows draw from the atlas.
    widgets::track_table::request_atlas_images(creation.context);
    platform::native_fonts::configure(creation.context, creation.renderer != tk::RendererKind::Vulkan);
    // 3. ImGui 1.86 has no menu animations to turn off.
    // The window's nodes for screen readers, on the accessibility bus when one answers.
    std::shared_ptr<tk::RepaintSignal> repaint = creation.context.repaint_signal();
    creation.context.accessibility().set_peer(
        platform::atspi::Bridge::start(platform::atspi::Settings {}, [repaint] { repaint->request(); }));
    // 4. The application state.
    return std::make_unique<ui::MainWindow>(app::App::make_default(std::move(restored)));
}

// glibc gives each thread that allocates an arena of its own (up to eight per core); the decode,
// seek, download and pool threads each kept the freed pages of theirs, so resident memory crept up
// during playback while the heap did not. Two arenas keep it flat. glibc also raises its mmap
// threshold to the largest block freed so far (5 MB by the time a track plays) and then keeps twice
// that free at the top of an arena: playback's transient large blocks came from the arenas and
// their pages stayed resident, ~0.5 MB a minute. Fixed thresholds give a large block a mapping of its
// own, returned when it is freed, and trim an arena's free top above 1 MiB. With two arenas the
// frame thread shares one with the pool: a queue of 50,000 entries freed there left its small blocks
// in the arena's fast bins, and the window's next large allocation merged them all (5-10 ms of a
// frame, and the arena locked meanwhile for every other thread). Without fast bins a small block is
// merged when it is freed (thread caches keep the quick path). An explicit environment setting or
// glibc tunable wins. Before any thread starts.
void tune_malloc()
{
    if (std::getenv("GLIBC_TUNABLES"))
        return;
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 2);
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (!std::getenv("MALLOC_TRIM_THRESHOLD_"))
        mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    mallopt(M_MXFAST, 0);
}

} // namespace

int main(int argc, char** argv)
{
    tune_malloc();
    // 1.
    app::performance_probe::initialize();
    app::memory_report::initialize();

    // 2. Arguments as UTF-8; the raw form is the same bytes here.
    std::vector<std::string_view> args(argv, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!util::text::is_valid_utf8(args[i])) {
            std::fprintf(stderr, "sorvane-talv: argument %zu is not valid UTF-8\n", i);
            return 1;
        }
    }

    // 3. Data folder override: the first matching argument only (nothing can log yet).
    constexpr std::string_view data_dir_prefix = "--sorvane-data-dir=";
    for (std::string_view arg : args) {
        if (arg.starts_with(data_dir_prefix)) {
            util::app_paths::set_data_root_override(
                std::filesystem::path(std::string(arg.substr(data_dir_prefix.size()))));
            break;
        }
    }

    // 4. Logging.
    const bool diagnostic_flag
        = contains(args, "--seek-regression") || contains(args, "--seek-trace") || contains(args, "--seek-probe");
    util::log::init(diagnostic_flag ? "info" : "warn");
    // The data folder is made here, private, before any writer creates it with default modes.
    if (auto root = util::app_paths::ensure_data_root(); !root)
        logger()->warn("{}", root.error().message);

    // 5. Seek trace.
    const bool seek_trace = std::getenv("SORVANE_TALV_VISUAL_PREVIEW_SESSION") != nullptr
        || contains(args, "--seek-regression") || contains(args, "--seek-trace");
    audio::seek_trace::set_thread_name("main");
    if (seek_trace)
        audio::seek_trace::init();

    // 6.–7. The diagnostic modes run without a window and end the process.
    if (auto status = audio::seek_cli::run_from_args(args))
        return *status;

    // 8.
    install_panic_hook();

    // SDL's audio set-up belongs on the thread that drives SDL: without this the first play would run
    // it on the playback controller's thread while the window runs SDL here. No device is no reason
    // not to start: playing then reports it.
    if (auto audio_ready = audio::output::init(); !audio_ready)
        logger()->warn("SDL audio unavailable: {}", audio_ready.error().message);

    // 9.–11.
    platform::native_icon::set_png({ resources::icon_png, resources::icon_png_size });
    tk::NativeOptions options;
    options.app_name = APP_NAME;
    options.app_id = APP_ID;
    options.renderer = renderer_from_args(args);
    options.icon = window_icon();
    if (auto root = util::app_paths::data_root())
        options.settings_file = *root / "Sorvane.ini";

    // The keyring is read before the window opens, so that a keyring that does not answer delays
    // the window by the short time-out only, and never leaves it mapped but undrawn.
    std::optional<app::saved_sign_in::Restored> restored
        = app::saved_sign_in::read_until(std::chrono::steady_clock::now() + app::saved_sign_in::READ_TIME_OUT);
    auto result = tk::run_native(
        options, [&](tk::CreationContext& creation) { return create_application(creation, std::move(restored)); });
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    return 0;
}
