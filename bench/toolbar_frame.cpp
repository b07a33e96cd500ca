// The toolbar body (seek bar, three knobs, the two transport buttons) against a bare ImGui scene of
// the same primitives (46 rounded rectangles, three 5° arc meshes, a circle, three labels), both
// built headless in one run. The two alternate frame by frame, so a loaded machine slows both
// alike; several rounds each give a median of either and their ratio. Prints every round and the
// median ratio; the goal is a median at most twice the bare scene's.
//
//   toolbar_frame [--frames N] [--rounds N]

#include "platform/native_fonts.h"
#include "tk/headless.h"
#include "tk/mesh.h"
#include "widgets/circular_knob.h"
#include "widgets/floating_toolbar.h"
#include "widgets/seekbar.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <vector>

namespace {

// Times of one scene over one round, in microseconds; both figures come from the same sorted
// sample.
struct Stats {
    double median_us = 0;
    double p95_us = 0;
};

// Runs one frame and returns the time spent in body alone. The frame's own work and the Begin and
// End of the window lie outside the two clock readings, so they do not dilute the ratio. elapsed
// is captured by reference and stays 0 unless h.frame runs the callback before it returns.
double build_us(tk::Headless& h, const std::function<void(tk::Context&)>& body)
{
    double elapsed = 0;
    h.frame([&](tk::Context& ctx) {
        // Both scenes draw at absolute screen coordinates, so the window is pinned to the origin
        // and spread over the display instead of taking ImGui's default place and size.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("toolbar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        const auto start = std::chrono::steady_clock::now();
        body(ctx);
        elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        ImGui::End();
    });
    return elapsed;
}

// Takes its own copy because it sorts. times must not be empty: 2000 samples give indices 1000 and
// 1900, 10 samples give 5 and 9, but none would read past the end.
Stats stats(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return { times[times.size() / 2], times[times.size() * 95 / 100] };
}

// One round: `frames` frames of each, alternating.
std::pair<Stats, Stats> measure(
    tk::Headless& h, int frames, const std::function<void(tk::Context&)>& a, const std::function<void(tk::Context&)>& b)
{
    std::vector<double> ta, tb;
    ta.reserve(static_cast<std::size_t>(frames));
    tb.reserve(static_cast<std::size_t>(frames));
    // Both bodies run on the same h, so they share one ImGui context and its window state.
    for (int i = 0; i < frames; ++i) {
        ta.push_back(build_us(h, a));
        tb.push_back(build_us(h, b));
    }
    return { stats(std::move(ta)), stats(std::move(tb)) };
}

} // namespace

int main(int argc, char** argv)
{
    int frames = 2000;
    int rounds = 5;
    // Stopping at i + 1 < argc means a flag has a value after it; a flag in last place is ignored.
    // atoi gives 0 for text, which the lower bounds lift to 10 frames or 1 round, so neither the
    // samples nor the ratios can end up empty.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::max(10, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }

    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    tk::Headless h(options);
    // The point lies inside both bar and seek below, and the pointer stays there for the whole
    // run.
    h.move_pointer(300, 328);

    const tk::Rect bar { ImVec2(100, 300), ImVec2(660, 356) };
    const tk::Rect seek { ImVec2(164, 310), ImVec2(464, 346) };
    double boundaries[] = { 20, 55, 90, 150 };
    float position = 0;
    const auto toolbar = [&](tk::Context& ctx) {
        // Moves on by 0.1 a frame and wraps at the duration of 200, so the default 2000 frames
        // make one full pass. The value outlives a round: the 50 warm-up frames already leave it
        // near 5.
        position = std::fmod(position + 0.1f, 200.0f);
        widgets::seekbar::Input in;
        in.item_id = "track";
        in.duration = 200;
        in.position = position;
        in.playing = true;
        in.enabled = true;
        in.analysis_ready = true;
        in.analysis_duration = 200;
        in.boundaries = boundaries;
        in.tooltip_top_y = 270;
        widgets::seekbar::show(ctx, tk::Painter::current(), seek, in);
        widgets::circular_knob::show(ctx, "vl", false, 600, 322, 0.6f, 0, true, 270);
        widgets::circular_knob::show(ctx, "fx", false, 640, 322, 0.3f, 0, true, 270);
        widgets::circular_knob::show(ctx, "sp", true, 680, 322, 0.5f, 0.5f, true, 270);
        widgets::floating_toolbar::TransportInput t;
        t.playing = true;
        t.has_track = true;
        t.can_next = true;
        t.artwork_slot_width = 42;
        t.ring_scale = 1;
        widgets::floating_toolbar::show(ctx, bar, t);
    };
    const auto bare = [&](tk::Context&) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        // Bars 3 wide at a pitch of 6: the first starts at x 176 and the last ends at 449, within
        // the x range of seek.
        for (int i = 0; i < 46; ++i)
            list->AddRectFilled(
                ImVec2(176 + 6.0f * i, 322), ImVec2(179 + 6.0f * i, 334), IM_COL32(118, 118, 118, 255), 2);
        for (int k = 0; k < 3; ++k) {
            tk::Mesh mesh;
            // The same centres as the three knobs above: x 600, 640 and 680 at y 322.
            const float cx = 600 + 40.0f * k, cy = 322;
            // 54 steps of 5° sweep 270°, from 135° round to 405°. With y pointing down, the 90°
            // gap is at the bottom. Each step is one quad between radius 13 and radius 15.
            for (int s = 0; s < 54; ++s) {
                const float a = (135 + 5.0f * s) * 3.14159265f / 180, b = (135 + 5.0f * (s + 1)) * 3.14159265f / 180;
                mesh.quad(ImVec2(cx + 13 * std::cos(a), cy + 13 * std::sin(a)),
                    ImVec2(cx + 15 * std::cos(a), cy + 15 * std::sin(a)),
                    ImVec2(cx + 15 * std::cos(b), cy + 15 * std::sin(b)),
                    ImVec2(cx + 13 * std::cos(b), cy + 13 * std::sin(b)), IM_COL32_WHITE, IM_COL32_WHITE,
                    IM_COL32_WHITE, IM_COL32_WHITE);
            }
            mesh.paint(tk::Painter::current());
            list->AddText(ImVec2(cx - 10, cy + 14), IM_COL32_WHITE, "label");
        }
        list->AddCircleFilled(ImVec2(500, 328), 20, IM_COL32(255, 255, 255, 24), 48);
    };

    measure(h, 50, toolbar, bare); // warm the caches (symbols, glyphs)
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const auto [a, b] = measure(h, frames, toolbar, bare);
        fmt::print("round {}  toolbar body median {:.1f} us p95 {:.1f} us  bare scene median {:.1f} us p95 {:.1f} us  "
                   "ratio {:.2f}\n",
            r + 1, a.median_us, a.p95_us, b.median_us, b.p95_us, a.median_us / b.median_us);
        ratios.push_back(a.median_us / b.median_us);
    }
    // Takes the middle round, so a single disturbed one cannot set the result. For an even count
    // it is the upper of the two middle values: 4 rounds pick index 2.
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    fmt::print("toolbar_frame ratio {:.2f} (median of {} rounds; goal <= 2.00) {}\n", ratio, rounds,
        ratio <= 2 ? "met" : "missed");
    // The exit code is 0 even when the goal is missed; a script has to read the printed line.
    return 0;
}
