// Covers on the frame thread, each figure beside its baseline in one run:
//   frame   a 500-row list of 66-pt rows, 12 visible, scrolling 12 pt a frame, with 48-pt covers through
//           App::artwork_texture and the table's artwork cell, against a bare ImGui clipper drawing
//           placeholder squares (headless; goal <= 1.5x);
//   apply   the frame-thread time of one ArtworkLoaded (two 96² uploads, insertion, eviction) on SDL's
//           offscreen GL, against two bare glTexImage2D uploads (goal <= 2x and <= 0.1 ms); the viewer's
//           1600² apply against one bare upload, apart for uploads into pages the process touches for
//           the first time (the GL driver keeps its textures in process memory), with this machine's cost
//           of touching 10.24 MB of fresh pages;
//   memory  500 distinct covers applied four times over, texture bytes after every step against the
//           budget, and the same 500 kept without a bound; each in a child process of its own on a fresh
//           heap, with the RSS it gained.
//
//   artwork_bench [--blocks N] [--frame]     --frame: the frame figures only

#include "app/app.h"
#include "bench_support.h"
#include "platform/native_fonts.h"
#include "tk/headless.h"
#include "tk/memory.h"
#include "tk/region.h"
#include "tk/renderer.h"
#include "widgets/track_table.h"

#include <GL/gl.h>
#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench_support::median;
using bench_support::percentile;
using bench_support::thread_cpu_us;

constexpr int ROWS = 500;
constexpr float ROW_HEIGHT = 66;
constexpr int SIDE = 96;
// 128 covers with their paused copies, the viewer's 1600² image and the 96² account picture.
constexpr std::size_t BUDGET = 128 * 2 * 96 * 96 * 4 + 1600 * 1600 * 4 + 96 * 96 * 4;
static_assert(BUDGET == 19'714'048);

double rss_mb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

std::string item_id(int i) { return fmt::format("{:032x}", 0xa000 + i); }

// A flat 96² cover of its own colour, with its pixels kept to make its paused look from.
app::api_event::ArtworkLoaded cover_event(int i)
{
    const auto shade = static_cast<std::uint8_t>(i * 37 % 251);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(SIDE) * SIDE * 4, shade);
    app::ArtworkPixels pixels { app::RgbaImage { SIDE, SIDE, rgba }, rgba };
    return app::api_event::ArtworkLoaded { item_id(i), {}, std::move(pixels) };
}

void sign_in(app::App& app)
{
    app.session
        = jellyfin::model::Session { "http://127.0.0.1:8096", "bench", "0123456789abcdef0123456789abcdef", "token" };
}

void list_window(const std::function<void(const ImVec2&, float)>& rows)
{
    ImGui::SetNextWindowPos(ImVec2(250, 0));
    ImGui::SetNextWindowSize(ImVec2(850, 12 * ROW_HEIGHT));
    ImGui::Begin("list", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    rows(ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x);
    ImGui::End();
}

struct FrameFigures {
    double ours_us = 0, bare_us = 0, ours_p95 = 0, bare_p95 = 0;
    double lookup_ns = 0; // one App::artwork_texture hit, alone
};

FrameFigures frame_figures(int blocks)
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    tk::Headless h(options);
    h.move_pointer(600, 300);
    app::App app;
    sign_in(app);
    app.ui_context.emplace(h.context());
    // The first 128 rows have their covers (the cache's bound); the rest show placeholders.
    for (int i = 0; i < static_cast<int>(app::App::ARTWORK_CACHE_LIMIT); ++i) {
        auto event = cover_event(i);
        app.apply(event);
    }
    std::vector<std::string> ids;
    for (int i = 0; i < ROWS; ++i)
        ids.push_back(item_id(i));

    float scroll = 0;
    const ImGuiID base = tk::id("artwork-bench-rows");
    const tk::Texture none;
    const auto ours = [&](tk::Context& ctx) {
        list_window([&](const ImVec2&, float width) {
            ImGuiListClipper clipper;
            clipper.Begin(ROWS, ROW_HEIGHT);
            while (clipper.Step()) {
                for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                    const ImVec2 at = ImGui::GetCursorScreenPos();
                    const tk::Rect rect = tk::Rect::from_size(at, ImVec2(width, ROW_HEIGHT));
                    tk::Region ui = tk::Region::make(rect, rect);
                    const std::optional<tk::Texture> cover
                        = app.artwork_texture(ctx, ids[static_cast<std::size_t>(row)]);
                    // The cell's id as the table's name cell makes it: the row's cell, then "artwork".
                    // Passed by reference, as the row state's texture is: no copy of the handle.
                    const tk::Texture& texture = cover ? *cover : none;
                    widgets::track_table::artwork_with_sense(ctx, ui,
                        tk::id_with(tk::id_with_index(base, static_cast<std::uint64_t>(row)), "artwork"), texture,
                        tk::Sense::hover());
                    ImGui::SetCursorScreenPos(at);
                    ImGui::Dummy(ImVec2(width, ROW_HEIGHT));
                }
            }
            ImGui::SetScrollY(scroll);
        });
    };
    const auto bare = [&](tk::Context&) {
        list_window([&](const ImVec2&, float width) {
            ImDrawList* list = ImGui::GetWindowDrawList();
            ImGuiListClipper clipper;
            clipper.Begin(ROWS, ROW_HEIGHT);
            while (clipper.Step()) {
                for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                    const ImVec2 at = ImGui::GetCursorScreenPos();
                    const ImVec2 min(at.x, at.y + (ROW_HEIGHT - 48) / 2);
                    list->AddRectFilled(min, ImVec2(min.x + 48, min.y + 48), IM_COL32(44, 44, 46, 255), 5);
                    ImGui::Dummy(ImVec2(width, ROW_HEIGHT));
                }
            }
            ImGui::SetScrollY(scroll);
        });
    };
    // Scrolls through the covered rows and back: 12 pt a frame over rows 0 to 115.
    int step = 0;
    const auto advance = [&] {
        const float span = 116 * ROW_HEIGHT - 12 * ROW_HEIGHT;
        const float t = std::fmod(static_cast<float>(step++) * 12, 2 * span);
        scroll = t < span ? t : 2 * span - t;
    };
    const auto timed = [&](const std::function<void(tk::Context&)>& body) {
        const double start = thread_cpu_us();
        h.frame(body);
        return thread_cpu_us() - start;
    };
    for (int i = 0; i < 200; ++i) {
        advance();
        timed(ours);
        timed(bare);
    }
    std::vector<double> a, b;
    for (int k = 0; k < blocks; ++k) {
        const int first = step;
        for (int i = 0; i < 100; ++i) {
            advance();
            a.push_back(timed(ours));
        }
        step = first;
        for (int i = 0; i < 100; ++i) {
            advance();
            b.push_back(timed(bare));
        }
    }
    if (h.texture_backend().uploads.size() != 2 * app::App::ARTWORK_CACHE_LIMIT)
        fmt::print("  (warning: {} uploads; the frames loaded covers)\n", h.texture_backend().uploads.size());
    // The lookup alone, over the scrolled rows' covers, in blocks of 116 × 100 hits.
    std::vector<double> lookups;
    std::size_t found = 0;
    for (int k = 0; k < blocks; ++k) {
        const double start = thread_cpu_us();
        for (int round = 0; round < 100; ++round)
            for (std::size_t row = 0; row < 116; ++row)
                found += app.artwork_texture(h.context(), ids[row]).has_value();
        lookups.push_back((thread_cpu_us() - start) * 1000 / (116 * 100));
    }
    if (found != static_cast<std::size_t>(blocks) * 116 * 100)
        fmt::print("  (warning: {} lookups missed)\n", static_cast<std::size_t>(blocks) * 116 * 100 - found);
    return { median(a), median(b), percentile(a, 95), percentile(b, 95), median(lookups) };
}

// SDL's offscreen GL context for the upload figures.
struct OffscreenGl {
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    std::unique_ptr<tk::Renderer> renderer = tk::make_gl_renderer();

    bool open()
    {
        ::setenv("SDL_VIDEODRIVER", "offscreen", 0);
        if (SDL_Init(SDL_INIT_VIDEO) != 0)
            return false;
        const Uint32 flag = renderer->window_flag();
        window = SDL_CreateWindow("artwork_bench", 0, 0, 64, 64, flag | SDL_WINDOW_HIDDEN);
        if (!window)
            return false;
        gl = SDL_GL_CreateContext(window);
        return gl && SDL_GL_MakeCurrent(window, gl) == 0;
    }
    ~OffscreenGl()
    {
        if (gl)
            SDL_GL_DeleteContext(gl);
        if (window)
            SDL_DestroyWindow(window);
        SDL_Quit();
    }
};

GLuint bare_upload(int side, const std::vector<std::uint8_t>& rgba)
{
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return name;
}

double wall_us(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

long minor_faults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// One timed call with the page faults it took.
struct Call {
    double us = 0;
    long faults = 0;
};

Call timed_call(const std::function<void()>& body)
{
    const long before = minor_faults();
    const double us = wall_us(body);
    return { us, minor_faults() - before };
}

// Medians of the calls that touched no fresh page and of those that did.
struct Split {
    double warm_us = 0, fresh_us = 0;
    std::size_t warm = 0, fresh = 0;
    long fresh_faults = 0;
};

Split split(const std::vector<Call>& calls)
{
    std::vector<double> warm, fresh;
    std::vector<double> faults;
    for (const Call& call : calls) {
        // A few faults come from the allocator's own bookkeeping; a fresh texture takes thousands.
        if (call.faults < 64) {
            warm.push_back(call.us);
        } else {
            fresh.push_back(call.us);
            faults.push_back(static_cast<double>(call.faults));
        }
    }
    return { median(warm), median(fresh), warm.size(), fresh.size(), static_cast<long>(median(faults)) };
}

// Milliseconds to write 10.24 MB (one 1600² RGBA image) into freshly mapped pages, and into the same
// pages again.
std::pair<double, double> fresh_page_cost()
{
    constexpr std::size_t bytes = 1600ull * 1600 * 4;
    std::vector<double> fresh, again;
    for (int i = 0; i < 5; ++i) {
        void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            break;
        fresh.push_back(wall_us([&] { std::memset(pages, 1, bytes); }) / 1000);
        again.push_back(wall_us([&] { std::memset(pages, 2, bytes); }) / 1000);
        ::munmap(pages, bytes);
    }
    return { median(fresh), median(again) };
}

struct MemoryFigures {
    bool ok = false;
    bool within = true;
    std::size_t peak_bytes = 0;
    double rss_mb = 0; // gained by the end of the run
    double peak_rss_mb = 0; // the most gained at any step
    double heap_mb = 0; // heap in use gained by the end (mallinfo2)
    double heap_free_mb = 0; // free heap kept by the end, gained
};

struct Heap {
    double in_use_mb, free_mb;
};

Heap heap()
{
    const struct mallinfo2 info = ::mallinfo2();
    return { static_cast<double>(info.uordblks + info.hblkhd) / 1e6, static_cast<double>(info.fordblks) / 1e6 };
}

// Runs `body` in a child process (a fresh heap and GL context of its own) and hands back its figures.
MemoryFigures in_child(const std::function<MemoryFigures(tk::Context&, tk::WindowState&)>& body)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        ::close(pipe_fds[0]);
        MemoryFigures figures;
        {
            OffscreenGl gl;
            if (gl.open()) {
                ImGui::CreateContext();
                {
                    tk::WindowState window(gl.renderer->texture_backend());
                    tk::Context context(std::make_shared<tk::RepaintSignal>(), &window);
                    figures = body(context, window);
                }
                ImGui::DestroyContext();
            }
        }
        [[maybe_unused]] const auto written = ::write(pipe_fds[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    MemoryFigures figures;
    if (::read(pipe_fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures))
        figures = {};
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return figures;
}

MemoryFigures bounded_memory(tk::Context& context, tk::WindowState& window)
{
    MemoryFigures figures;
    const Heap heap_before = heap();
    const double before = rss_mb();
    app::App app;
    sign_in(app);
    app.ui_context.emplace(context);
    for (int pass = 0; pass < 4; ++pass)
        for (int i = 0; i < ROWS; ++i) {
            auto event = cover_event(i);
            app.apply(event);
            window.textures.flush_deletions();
            figures.peak_bytes = std::max(figures.peak_bytes, window.textures.resident_bytes());
            figures.within = figures.within && window.textures.resident_bytes() <= BUDGET;
            figures.peak_rss_mb = std::max(figures.peak_rss_mb, rss_mb() - before);
        }
    figures.rss_mb = rss_mb() - before;
    figures.heap_mb = heap().in_use_mb - heap_before.in_use_mb;
    figures.heap_free_mb = heap().free_mb - heap_before.free_mb;
    figures.ok = true;
    app.artwork_textures.clear();
    app.ui_context.reset();
    window.textures.flush_deletions();
    return figures;
}

MemoryFigures unbounded_memory(tk::Context&, tk::WindowState& window)
{
    MemoryFigures figures;
    const Heap heap_before = heap();
    const double before = rss_mb();
    std::vector<tk::Texture> kept;
    for (int i = 0; i < ROWS; ++i) {
        auto event = cover_event(i);
        const auto& pixels = *event.result;
        kept.push_back(window.textures.load(item_id(i), SIDE, SIDE, pixels.image.rgba));
        kept.push_back(window.textures.load(item_id(i) + "-paused", SIDE, SIDE, pixels.paused_source));
        figures.peak_bytes = std::max(figures.peak_bytes, window.textures.resident_bytes());
        figures.peak_rss_mb = std::max(figures.peak_rss_mb, rss_mb() - before);
    }
    figures.rss_mb = rss_mb() - before;
    figures.heap_mb = heap().in_use_mb - heap_before.in_use_mb;
    figures.heap_free_mb = heap().free_mb - heap_before.free_mb;
    figures.ok = true;
    kept.clear();
    window.textures.flush_deletions();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    int blocks = 10;
    bool frame_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc)
            blocks = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--frame") == 0)
            frame_only = true;
    }
    if (frame_only) {
        const FrameFigures frame = frame_figures(blocks);
        const double ratio = frame.ours_us / std::max(frame.bare_us, 0.001);
        fmt::print("frame: ours median {:.1f} us p95 {:.1f} us | bare median {:.1f} us p95 {:.1f} us | ratio {:.2f}"
                   " | lookup {:.0f} ns\n",
            frame.ours_us, frame.ours_p95, frame.bare_us, frame.bare_p95, ratio, frame.lookup_ns);
        return 0;
    }

    // Memory first, each case in a process of its own: freed memory of another case would hide the RSS.
    const MemoryFigures bounded = in_child(bounded_memory);
    const MemoryFigures unbounded = in_child(unbounded_memory);

    const FrameFigures frame = frame_figures(blocks);
    fmt::print("frame, 500 rows of 66 pt, 12 visible, scrolling 12 pt a frame:\n");
    fmt::print("  covers through artwork_texture   median {:6.1f} us  p95 {:6.1f} us\n", frame.ours_us, frame.ours_p95);
    fmt::print("  bare clipper, placeholders       median {:6.1f} us  p95 {:6.1f} us\n", frame.bare_us, frame.bare_p95);
    fmt::print("  one artwork_texture hit alone    median {:6.0f} ns\n", frame.lookup_ns);

    OffscreenGl gl;
    if (!gl.open()) {
        fmt::print("SDL's offscreen GL is not available ({}): no upload or memory figures\n", SDL_GetError());
        return 1;
    }
    // The handlers need an ImGui context only for the texture names' frame bookkeeping: none is drawn.
    ImGui::CreateContext();
    tk::WindowState window(gl.renderer->texture_backend());
    tk::Context context(std::make_shared<tk::RepaintSignal>(), &window);

    // Apply: the cache already full, so every apply also evicts.
    std::vector<double> ours_apply, bare_apply;
    std::vector<Call> viewer_apply, bare_viewer;
    {
        app::App app;
        sign_in(app);
        app.ui_context.emplace(context);
        for (int i = 0; i < 160; ++i) {
            auto event = cover_event(i);
            app.apply(event);
            window.textures.flush_deletions();
        }
        const std::vector<std::uint8_t> rgba(static_cast<std::size_t>(SIDE) * SIDE * 4, 90);
        for (int i = 0; i < 400; ++i) {
            auto event = cover_event(1000 + i);
            ours_apply.push_back(wall_us([&] { app.apply(event); }));
            window.textures.flush_deletions();
            GLuint names[2] {};
            bare_apply.push_back(wall_us([&] {
                names[0] = bare_upload(SIDE, rgba);
                names[1] = bare_upload(SIDE, rgba);
            }));
            glDeleteTextures(2, names);
        }
        // The viewer's 1600² square, against one bare upload of the same size, taking turns at going
        // first. Whether the driver's copy lands in pages the process already touched is the
        // allocator's choice (a freed 10 MB block may go back to the system): the two kinds are apart.
        const std::vector<std::uint8_t> large(1600ull * 1600 * 4, 120);
        const auto ours_once = [&] {
            app.artwork_viewer_item = item_id(0);
            app::api_event::ArtworkViewerLoaded event { item_id(0), {}, app::RgbaImage { 1600, 1600, large } };
            viewer_apply.push_back(timed_call([&] { app.apply(event); }));
            app.artwork_viewer_texture.reset();
            window.textures.flush_deletions();
        };
        const auto bare_once = [&] {
            GLuint name = 0;
            bare_viewer.push_back(timed_call([&] { name = bare_upload(1600, large); }));
            glDeleteTextures(1, &name);
        };
        for (int i = 0; i < 20; ++i) {
            if (i % 2 == 0) {
                ours_once();
                bare_once();
            } else {
                bare_once();
                ours_once();
            }
        }
        app.artwork_textures.clear();
        app.ui_context.reset();
        window.textures.flush_deletions();
    }
    const Split viewer = split(viewer_apply);
    const Split bare_large = split(bare_viewer);
    const auto [fresh_ms, again_ms] = fresh_page_cost();
    fmt::print("apply on SDL's offscreen GL:\n");
    fmt::print("  one ArtworkLoaded                median {:7.1f} us  p95 {:7.1f} us\n", median(ours_apply),
        percentile(ours_apply, 95));
    fmt::print("  two bare glTexImage2D (96²)      median {:7.1f} us  p95 {:7.1f} us\n", median(bare_apply),
        percentile(bare_apply, 95));
    const auto print_split = [](const char* label, const Split& figures) {
        fmt::print("  {} median {:7.1f} us ({} calls); into fresh pages {:8.1f} us ({} calls, {} faults)\n", label,
            figures.warm_us, figures.warm, figures.fresh_us, figures.fresh, figures.fresh_faults);
    };
    print_split("viewer 1600² apply            ", viewer);
    print_split("one bare glTexImage2D (1600²) ", bare_large);
    fmt::print("  this machine writes 10.24 MB into fresh pages in {:.1f} ms, into the same pages again in {:.2f} ms\n",
        fresh_ms, again_ms);

    fmt::print("memory, 500 covers four times over, each case in a fresh process:\n");
    const auto print_memory = [](const char* label, const MemoryFigures& figures) {
        if (!figures.ok) {
            fmt::print("  {}   not measured (the child process failed)\n", label);
            return;
        }
        fmt::print("  {}   peak {:10} texture bytes  RSS {:+.1f} MB at the end ({:+.1f} at most); heap in use "
                   "{:+.1f} MB, free heap kept {:+.1f} MB\n",
            label, figures.peak_bytes, figures.rss_mb, figures.peak_rss_mb, figures.heap_mb, figures.heap_free_mb);
    };
    print_memory("bounded cache ", bounded);
    print_memory("kept unbounded", unbounded);

    const double frame_ratio = frame.ours_us / std::max(frame.bare_us, 0.001);
    const double apply_ratio = median(ours_apply) / std::max(median(bare_apply), 0.001);
    fmt::print("SUMMARY artwork frame, 500 rows with covers: ours {:.1f} us | bare clipper {:.1f} us | ratio {:.2f} "
               "(goal <= 1.50) {}\n",
        frame.ours_us, frame.bare_us, frame_ratio, frame_ratio <= 1.5 ? "met" : "missed");
    fmt::print("SUMMARY artwork apply: ours {:.1f} us | two bare uploads {:.1f} us | ratio {:.2f} (goal <= 2.00 and "
               "<= 100 us) {}\n",
        median(ours_apply), median(bare_apply), apply_ratio,
        apply_ratio <= 2 && median(ours_apply) <= 100 ? "met" : "missed");
    fmt::print("SUMMARY artwork viewer apply, 1600²: ours {:.1f} us | one bare upload {:.1f} us | ratio {:.2f}; into "
               "fresh pages ours {:.1f} us | bare {:.1f} us\n",
        viewer.warm_us, bare_large.warm_us, viewer.warm_us / std::max(bare_large.warm_us, 0.001), viewer.fresh_us,
        bare_large.fresh_us);
    fmt::print("SUMMARY artwork memory: peak {} texture bytes | unbounded {} | budget {} {}; RSS {:+.1f} MB | "
               "unbounded {:+.1f} MB\n",
        bounded.peak_bytes, unbounded.peak_bytes, BUDGET, bounded.ok && bounded.within ? "met" : "missed",
        bounded.rss_mb, unbounded.rss_mb);
    ImGui::DestroyContext();
    return 0;
}
