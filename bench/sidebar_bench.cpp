// The window's sidebar (its rows with natively rendered labels and symbols, in its scroll area, the
// wheel going through the scroll route) against a bare ImGui 1.86 list of the same names (a child
// window 240 wide, ImGuiListClipper, one 32-pt Selectable per row), headless at 1100 × 720 in one
// process, with 20, 200 and 2,000 playlists. Each count starts on a fresh context: its first frame
// is timed on its own, with the textures it created, then both lists scroll 12 pt a frame (turning
// at either end) in alternating 100-frame blocks. Prints median and p95 thread CPU per frame and the
// textures created. Goals: at 2,000 playlists a scrolling median within 1.5 × the bare list's, and a
// first frame that renders only the visible labels.
//
//   sidebar_bench [--blocks N]

#include "app/app.h"
#include "bench_support.h"
#include "platform/native_fonts.h"
#include "tk/headless.h"
#include "ui/panels.h"
#include "ui/sidebar.h"
#include "widgets/sidebar_scroll_route.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <imgui.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench_support::median;
using bench_support::percentile;
using bench_support::thread_cpu_us;

constexpr int BLOCK = 100;
constexpr float SIDEBAR_WIDTH = 250;
// Rows of the sidebar that can show at 720 pt: the area from 42 to 678 holds 20 rows of 32.
constexpr std::size_t VISIBLE_ROWS = 21;

struct Summary {
    double median_us = 0, p95_us = 0;
};

Summary summarise(std::vector<double> cpu)
{
    Summary s;
    if (cpu.empty())
        return s;
    s.median_us = median(cpu);
    s.p95_us = percentile(cpu, 95);
    return s;
}

std::unique_ptr<tk::Headless> headless()
{
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    return std::make_unique<tk::Headless>(options);
}

std::string name_of(std::size_t i)
{
    static const char* const words[]
        = { "Morning", "Ночная", "Road", "Café", "Summer", "Город", "Focus", "Late Night", "Rain", "Dance" };
    return fmt::format("{} {} {}", words[i % 10], words[(i / 10) % 10], i);
}

// One list under test on its own context: one frame at a time, scrolling `step` points a frame.
class Scene {
public:
    virtual ~Scene() = default;
    // Runs one frame and returns its thread CPU in microseconds.
    double frame(float step)
    {
        const double start = thread_cpu_us();
        run(step);
        return thread_cpu_us() - start;
    }
    std::size_t textures() { return h->texture_backend().uploads.size(); }

protected:
    virtual void run(float step) = 0;
    std::unique_ptr<tk::Headless> h = headless();
};

// The window's sidebar: the scroll route and the sidebar panel, as the frame driver runs them.
class Sidebar final : public Scene {
public:
    explicit Sidebar(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            app.playlists.push_back({ fmt::format("{:032x}", i), name_of(i), std::nullopt });
        app.selected_view = app.playlists.empty() ? std::nullopt : std::optional(app.playlists[count / 2].id);
        h->move_pointer(120, 400);
    }

private:
    void run(float step) override
    {
        // A wheel notch is 120 pt.
        if (step != 0)
            h->wheel(0, -step / 120);
        h->frame([&](tk::Context& ctx) {
            app.scrolling.apply(ctx);
            widgets::sidebar_scroll_route::begin_frame(app.scroll_route, ctx, false);
            ui::PlaylistRequests requests;
            ui::show_panel("sidebar", ImVec2(0, 0), ImVec2(SIDEBAR_WIDTH, 720), ui::SIDEBAR_PANEL,
                [&] { ui::show_sidebar(app, ctx, false, requests); });
        });
    }
    app::App app;
};

// The bare list: the same names in a clipped list of Selectables.
class Bare final : public Scene {
public:
    explicit Bare(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            names.push_back(name_of(i));
    }

private:
    void run(float step) override
    {
        h->frame([&](tk::Context&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(SIDEBAR_WIDTH, 720));
            ImGui::Begin("sidebar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ImGui::Dummy(ImVec2(0, 28));
            ImGui::BeginChild("items", ImVec2(240, 636));
            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(names.size()), 32);
            while (clipper.Step()) {
                for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                    const std::string& name = names[static_cast<std::size_t>(i)];
                    ImGui::PushID(i);
                    ImGui::Selectable(name.c_str(), static_cast<std::size_t>(i) == names.size() / 2, 0, ImVec2(0, 32));
                    ImGui::PopID();
                }
            }
            ImGui::PopStyleVar();
            if (step != 0)
                ImGui::SetScrollY(std::clamp(ImGui::GetScrollY() + step, 0.0f, ImGui::GetScrollMaxY()));
            ImGui::EndChild();
            ImGui::End();
        });
    }
    std::vector<std::string> names;
};

// Scrolls 12 pt a frame, turning every `turn` frames.
float step_at(int frame, int turn) { return (frame / turn) % 2 == 0 ? 12.0f : -12.0f; }

void print(const char* name, const Summary& s, std::size_t textures)
{
    fmt::print("  {:<14} median {:7.1f} us  p95 {:7.1f} us  {:5} textures\n", name, s.median_us, s.p95_us, textures);
}

} // namespace

int main(int argc, char** argv)
{
    int blocks = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--blocks") == 0)
            blocks = std::max(1, std::atoi(argv[i + 1]));

    double ratio_2000 = 0;
    std::size_t first_textures_2000 = 0;
    for (const std::size_t count : { std::size_t { 20 }, std::size_t { 200 }, std::size_t { 2000 } }) {
        Sidebar ours(count);
        Bare bare(count);
        const double ours_first = ours.frame(0);
        const std::size_t ours_first_textures = ours.textures();
        const double bare_first = bare.frame(0);
        fmt::print("{} playlists:\n", count);
        fmt::print("  first frame    sidebar {:8.1f} us, {} textures | bare list {:8.1f} us\n", ours_first,
            ours_first_textures, bare_first);

        // Warm-up: one pass down and back over the range the measured frames scroll (up to 600
        // frames each way, 225 rows), so that they meet cached labels only.
        const int turn = std::min(static_cast<int>(count * 32 / 12) + 10, 600);
        int frame = 0;
        for (; frame < 2 * turn; ++frame) {
            ours.frame(step_at(frame, turn));
            bare.frame(step_at(frame, turn));
        }
        std::vector<double> a, b;
        for (int k = 0; k < blocks; ++k) {
            for (int i = 0; i < BLOCK; ++i)
                a.push_back(ours.frame(step_at(frame + i, turn)));
            for (int i = 0; i < BLOCK; ++i)
                b.push_back(bare.frame(step_at(frame + i, turn)));
            frame += BLOCK;
        }
        const Summary sa = summarise(a), sb = summarise(b);
        fmt::print("  scrolling 12 pt a frame:\n");
        print("sidebar", sa, ours.textures());
        print("bare list", sb, bare.textures());
        if (count == 2000) {
            ratio_2000 = sa.median_us / sb.median_us;
            first_textures_2000 = ours_first_textures;
        }
    }

    // Each visible row has a label and a symbol; the two headings add their labels.
    const std::size_t first_limit = 2 * VISIBLE_ROWS + 2;
    fmt::print("SUMMARY sidebar frame, 2,000 playlists scrolling: ratio to the bare list {:.2f} (goal <= 1.50) {}; "
               "first frame {} textures for about {} visible rows (goal <= {}) {}\n",
        ratio_2000, ratio_2000 <= 1.5 ? "met" : "missed", first_textures_2000, VISIBLE_ROWS, first_limit,
        first_textures_2000 <= first_limit ? "met" : "missed");
    return 0;
}
