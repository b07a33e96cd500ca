// Covers on the frame thread, each figure beside its baseline in one run:
//   frame   a 500-row list of 66-pt rows, 12 visible, scrolling 12 pt a frame, with 48-pt covers through
//           App::artwork_texture and the table's artwork cell, against a bare ImGui clipper drawing
//           placeholder squares (headless; goal <= 1.5x);
//   apply   the frame-thread time of one ArtworkLoaded (two 96² uploads, insertion, eviction) on SDL's
//           offscreen GL, against two bare glTexImage2D uploads (goal <= 2x and <= 0.1 ms); the viewer's
//           1600² apply against one bare upload;
//   memory  (first, on a fresh heap) 500 distinct covers applied four times over, texture bytes after every step
//   against the
//           budget and against the same 500 kept without a bound, with the process's RSS.
//
//   artwork_bench [--blocks N]

#include "app/app.h"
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
#include <unistd.h>
#include <vector>

namespace {

constexpr int ROWS = 500;
constexpr float ROW_HEIGHT = 66;
constexpr int SIDE = 96;
// 128 covers with their paused copies, the viewer's 1600² image and the 96² account picture.
constexpr std::size_t BUDGET = 128 * 2 * 96 * 96 * 4 + 1600 * 1600 * 4 + 96 * 96 * 4;
static_assert(BUDGET == 19'714'048);

double thread_cpu_us()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, int p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() * static_cast<std::size_t>(p) / 100];
}

double rss_mb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

std::string item_id(int i) { return fmt::format("{:032x}", 0xa000 + i); }

// A flat 96² cover of its own colour, with its paused look.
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
                    widgets::track_table::artwork_with_sense(ctx, ui,
                        tk::id_with(base, ids[static_cast<std::size_t>(row)]), cover ? *cover : tk::Texture {},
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
    return { median(a), median(b), percentile(a, 95), percentile(b, 95) };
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

} // namespace

int main(int argc, char** argv)
{
    int blocks = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--blocks") == 0)
            blocks = std::max(1, std::atoi(argv[i + 1]));

    const FrameFigures frame = frame_figures(blocks);
    fmt::print("frame, 500 rows of 66 pt, 12 visible, scrolling 12 pt a frame:\n");
    fmt::print("  covers through artwork_texture   median {:6.1f} us  p95 {:6.1f} us\n", frame.ours_us, frame.ours_p95);
    fmt::print("  bare clipper, placeholders       median {:6.1f} us  p95 {:6.1f} us\n", frame.bare_us, frame.bare_p95);

    OffscreenGl gl;
    if (!gl.open()) {
        fmt::print("SDL's offscreen GL is not available ({}): no upload or memory figures\n", SDL_GetError());
        return 1;
    }
    // The handlers need an ImGui context only for the texture names' frame bookkeeping: none is drawn.
    ImGui::CreateContext();
    tk::WindowState window(gl.renderer->texture_backend());
    tk::Context context(std::make_shared<tk::RepaintSignal>(), &window);

    // Memory: 500 distinct covers, four times over, through the bounded cache and kept unbounded.
    std::size_t peak_bounded = 0, peak_unbounded = 0;
    bool within = true;
    double rss_bounded = 0, rss_unbounded = 0;
    {
        const double before = rss_mb();
        app::App app;
        sign_in(app);
        app.ui_context.emplace(context);
        for (int pass = 0; pass < 4; ++pass)
            for (int i = 0; i < ROWS; ++i) {
                auto event = cover_event(i);
                app.apply(event);
                window.textures.flush_deletions();
                peak_bounded = std::max(peak_bounded, window.textures.resident_bytes());
                within = within && window.textures.resident_bytes() <= BUDGET;
            }
        rss_bounded = rss_mb() - before;
        app.artwork_textures.clear();
        app.ui_context.reset();
        window.textures.flush_deletions();
    }
    {
        const double before = rss_mb();
        std::vector<tk::Texture> kept;
        for (int i = 0; i < ROWS; ++i) {
            auto event = cover_event(i);
            const auto& pixels = *event.result;
            kept.push_back(window.textures.load(item_id(i), SIDE, SIDE, pixels.image.rgba));
            kept.push_back(window.textures.load(item_id(i) + "-paused", SIDE, SIDE, pixels.paused_rgba));
            peak_unbounded = std::max(peak_unbounded, window.textures.resident_bytes());
        }
        rss_unbounded = rss_mb() - before;
        kept.clear();
        window.textures.flush_deletions();
    }
    // Apply: the cache already full, so every apply also evicts.
    std::vector<double> ours_apply, bare_apply, viewer_apply, bare_viewer;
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
        // The viewer's 1600² square, against one bare upload of the same size.
        const std::vector<std::uint8_t> large(1600ull * 1600 * 4, 120);
        for (int i = 0; i < 15; ++i) {
            app.artwork_viewer_item = item_id(0);
            app::api_event::ArtworkViewerLoaded event { item_id(0), {}, app::RgbaImage { 1600, 1600, large } };
            viewer_apply.push_back(wall_us([&] { app.apply(event); }));
            app.artwork_viewer_texture.reset();
            window.textures.flush_deletions();
            GLuint name = 0;
            bare_viewer.push_back(wall_us([&] { name = bare_upload(1600, large); }));
            glDeleteTextures(1, &name);
        }
        app.artwork_textures.clear();
        app.ui_context.reset();
        window.textures.flush_deletions();
    }
    fmt::print("apply on SDL's offscreen GL:\n");
    fmt::print("  one ArtworkLoaded                median {:7.1f} us  p95 {:7.1f} us\n", median(ours_apply),
        percentile(ours_apply, 95));
    fmt::print("  two bare glTexImage2D (96²)      median {:7.1f} us  p95 {:7.1f} us\n", median(bare_apply),
        percentile(bare_apply, 95));
    fmt::print("  viewer 1600² apply               median {:7.1f} us\n", median(viewer_apply));
    fmt::print("  one bare glTexImage2D (1600²)    median {:7.1f} us\n", median(bare_viewer));

    fmt::print("memory, 500 covers four times over:\n");
    fmt::print("  bounded cache    peak {:10} texture bytes  RSS {:+.1f} MB\n", peak_bounded, rss_bounded);
    fmt::print("  kept unbounded   peak {:10} texture bytes  RSS {:+.1f} MB\n", peak_unbounded, rss_unbounded);

    const double frame_ratio = frame.ours_us / std::max(frame.bare_us, 0.001);
    const double apply_ratio = median(ours_apply) / std::max(median(bare_apply), 0.001);
    fmt::print("SUMMARY artwork frame, 500 rows with covers: ours {:.1f} us | bare clipper {:.1f} us | ratio {:.2f} "
               "(goal <= 1.50) {}\n",
        frame.ours_us, frame.bare_us, frame_ratio, frame_ratio <= 1.5 ? "met" : "missed");
    fmt::print("SUMMARY artwork apply: ours {:.1f} us | two bare uploads {:.1f} us | ratio {:.2f} (goal <= 2.00 and "
               "<= 100 us) {}\n",
        median(ours_apply), median(bare_apply), apply_ratio,
        apply_ratio <= 2 && median(ours_apply) <= 100 ? "met" : "missed");
    fmt::print("SUMMARY artwork memory: peak {} texture bytes | unbounded {} | budget {} {}\n", peak_bounded,
        peak_unbounded, BUDGET, within ? "met" : "missed");
    ImGui::DestroyContext();
    return 0;
}
