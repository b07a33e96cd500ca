// The track table of the window (the stand-in page's rows over 50,000 offline tracks) against a bare
// ImGui 1.86 table of the same texts (BeginTable with ScrollY, RowBg and Sortable, a frozen header
// row, ImGuiListClipper at 66 pt, a Selectable spanning the columns, the heart image), headless at
// 1100 × 720 in one process, in alternating 100-frame blocks. Scenarios: scrolling 12 pt a frame,
// idle, and (ours only) dragging a column edge. Prints median and p95 thread CPU per frame, vertices
// and heap allocations per frame (operator new and ImGui's allocator). The goal is a scrolling
// median at most 1.5 × the bare table's and no allocations per frame after warm-up.
//
//   table_bench [--blocks N]

#include "app/app.h"
#include "platform/native_fonts.h"
#include "tk/headless.h"
#include "ui/offline_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

namespace {

std::atomic<std::uint64_t> g_allocations { 0 };

void* counted_alloc(std::size_t size, void*)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void counted_free(void* p, void*) { std::free(p); }

double thread_cpu_us()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Sample {
    double cpu_us = 0;
    int vertices = 0;
    std::uint64_t allocations = 0;
};

struct Summary {
    double median_us = 0, p95_us = 0;
    int vertices = 0;
    double allocations_per_frame = 0;
};

Summary summarise(std::vector<Sample> samples)
{
    Summary s;
    if (samples.empty())
        return s;
    std::vector<double> cpu;
    for (const auto& x : samples)
        cpu.push_back(x.cpu_us);
    std::sort(cpu.begin(), cpu.end());
    s.median_us = cpu[cpu.size() / 2];
    s.p95_us = cpu[cpu.size() * 95 / 100];
    s.vertices = samples.back().vertices;
    std::uint64_t total = 0;
    for (const auto& x : samples)
        total += x.allocations;
    s.allocations_per_frame = static_cast<double>(total) / static_cast<double>(samples.size());
    return s;
}

Sample frame(tk::Headless& h, const std::function<void(tk::Context&)>& body)
{
    Sample sample;
    const std::uint64_t before = g_allocations.load();
    const double start = thread_cpu_us();
    h.frame([&](tk::Context& ctx) {
        ImGui::SetNextWindowPos(ImVec2(270, 8));
        ImGui::SetNextWindowSize(ImVec2(ImGui::GetIO().DisplaySize.x - 270, ImGui::GetIO().DisplaySize.y - 8));
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        body(ctx);
        ImGui::End();
    });
    sample.cpu_us = thread_cpu_us() - start;
    sample.allocations = g_allocations.load() - before;
    if (const ImDrawData* data = ImGui::GetDrawData())
        sample.vertices = data->TotalVtxCount;
    return sample;
}

std::string title_of(std::size_t i)
{
    static const char* const words[] = { "Midnight", "Ночной", "Echo", "River", "Город", "Signal", "Glass", "Ветер" };
    return fmt::format("{} {} {}", words[i % 8], words[(i / 8) % 8], i);
}

void print(const char* name, const Summary& s)
{
    fmt::print("  {:<28} median {:7.1f} us  p95 {:7.1f} us  {:6} vertices  {:.2f} allocations/frame\n", name,
        s.median_us, s.p95_us, s.vertices, s.allocations_per_frame);
}

} // namespace

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv)
{
    int blocks = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--blocks") == 0)
            blocks = std::max(1, std::atoi(argv[i + 1]));
    constexpr std::size_t ROWS = 50'000;
    constexpr int BLOCK = 100;

    ImGui::SetAllocatorFunctions(counted_alloc, counted_free);
    tk::Headless::Options options;
    options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
    tk::Headless h(options);
    h.move_pointer(600, 400);

    app::App app;
    std::vector<local::FixtureTrack> tracks;
    tracks.reserve(ROWS);
    for (std::size_t i = 0; i < ROWS; ++i)
        tracks.push_back({ title_of(i), fmt::format("Artist {}", i % 977), "Album", i });
    app.fixture_tracks = std::move(tracks);
    app.fixture_order.resize(ROWS);
    std::iota(app.fixture_order.begin(), app.fixture_order.end(), std::size_t { 0 });

    // Ours: the page's scroll area takes the frame's scroll delta while the pointer is over it.
    float ours_delta = 0;
    const auto ours = [&](tk::Context& ctx) {
        if (ours_delta != 0)
            ctx.input().set_scroll_delta(ImVec2(0, ours_delta));
        ui::offline_table::show(app, ctx);
    };

    // The bare table: the same texts, one selected row, the heart as an image.
    float bare_delta = 0;
    const ImTextureID heart = ImGui::GetIO().Fonts->TexID;
    const auto bare = [&](tk::Context&) {
        constexpr ImGuiTableFlags flags
            = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_Sortable | ImGuiTableFlags_Resizable;
        if (!ImGui::BeginTable("bare", 5, flags, ImGui::GetContentRegionAvail()))
            return;
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableSetupColumn("#", ImGuiTableColumnFlags_WidthFixed, 22);
        ImGui::TableSetupColumn("NAME", ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_DefaultSort);
        ImGui::TableSetupColumn("ARTIST", ImGuiTableColumnFlags_WidthFixed, 160);
        ImGui::TableSetupColumn("TIME", ImGuiTableColumnFlags_WidthFixed, 44);
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 40);
        ImGui::TableHeadersRow();
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(ROWS), 66);
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const local::FixtureTrack& track = app.fixture_tracks[static_cast<std::size_t>(row)];
                ImGui::TableNextRow(ImGuiTableRowFlags_None, 66);
                ImGui::TableNextColumn();
                ImGui::PushID(row);
                ImGui::Selectable("##row", row == 3, ImGuiSelectableFlags_SpanAllColumns, ImVec2(0, 66));
                ImGui::PopID();
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(track.title.c_str(), track.title.c_str() + track.title.size());
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(track.artist.c_str(), track.artist.c_str() + track.artist.size());
                ImGui::TableNextColumn();
                ImGui::TextUnformatted("—");
                ImGui::TableNextColumn();
                ImGui::Image(heart, ImVec2(15, 15));
            }
        }
        if (bare_delta != 0)
            ImGui::SetScrollY(std::clamp(ImGui::GetScrollY() + bare_delta, 0.0f, ImGui::GetScrollMaxY()));
        ImGui::EndTable();
    };

    // Warm-up: glyphs, symbols and every cache, scrolled down and back.
    for (int i = 0; i < 120; ++i) {
        ours_delta = i < 60 ? -12.0f : 12.0f;
        bare_delta = -ours_delta;
        frame(h, ours);
        frame(h, bare);
    }

    const auto run = [&](const char* label, float delta) {
        std::vector<Sample> a, b;
        ours_delta = delta;
        bare_delta = -delta;
        for (int k = 0; k < blocks; ++k) {
            for (int i = 0; i < BLOCK; ++i)
                a.push_back(frame(h, ours));
            for (int i = 0; i < BLOCK; ++i)
                b.push_back(frame(h, bare));
        }
        const Summary sa = summarise(a), sb = summarise(b);
        fmt::print("{}:\n", label);
        print("track table", sa);
        print("bare ImGui table", sb);
        return std::pair { sa, sb };
    };
    const auto [scroll_ours, scroll_bare] = run("scrolling 12 pt a frame", -12);
    run("idle", 0);

    // Ours only: a drag of NAME's edge back and forth (the pointer leaves the strip).
    std::vector<Sample> drag;
    ours_delta = 0;
    tk::ScrollArea::scroll_to(h.context(), tk::id("offline-page"), 0);
    frame(h, ours);
    h.move_pointer(660, 22);
    frame(h, ours);
    h.press_button();
    frame(h, ours);
    for (int i = 0; i < BLOCK * blocks; ++i) {
        h.move_pointer(660 + static_cast<float>(i % 100), 60);
        drag.push_back(frame(h, ours));
    }
    h.release_button();
    frame(h, ours);
    fmt::print("dragging a column edge:\n");
    print("track table", summarise(drag));

    // A header click on the stand-in page: the frame thread's share (the click and the next frame's
    // filter step, which hands the sort to the blocking pool) and the time until the sorted order is
    // applied, by title, both orders.
    app.start_runtime();
    std::vector<double> frame_ms;
    std::vector<double> sorted_ms;
    for (int i = 0; i < 6; ++i) {
        app.sort_preferences["local:AllSongs"] = { local::table_sort::SortKey::Title,
            i % 2 ? local::table_sort::SortOrder::Descending : local::table_sort::SortOrder::Ascending };
        const auto start = std::chrono::steady_clock::now();
        app.sort_rows_after_header_click();
        app.schedule_remote_filter();
        frame_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        while (!(app.applied_filter && app.applied_filter == app.scheduled_filter)) {
            const auto frame = std::chrono::steady_clock::now();
            app.poll_api();
            app.schedule_remote_filter();
            frame_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sorted_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(frame_ms.begin(), frame_ms.end());
    std::sort(sorted_ms.begin(), sorted_ms.end());
    fmt::print("SUMMARY header click re-sort, 50k stand-in rows by title: longest frame-thread step {:.2f} ms (goal: "
               "no frame over 16 ms) {}; sorted order applied after {:.1f} ms median\n",
        frame_ms.back(), frame_ms.back() <= 16 ? "met" : "missed", sorted_ms[sorted_ms.size() / 2]);

    const double ratio = scroll_ours.median_us / scroll_bare.median_us;
    const bool allocation_free = scroll_ours.allocations_per_frame == 0;
    fmt::print("SUMMARY table frame, 50k rows scrolling: ours {:.1f} us | bare ImGui table {:.1f} us | ratio {:.2f} "
               "(goal <= 1.50) {}; {:.2f} allocations/frame (goal 0) {}\n",
        scroll_ours.median_us, scroll_bare.median_us, ratio, ratio <= 1.5 ? "met" : "missed",
        scroll_ours.allocations_per_frame, allocation_free ? "met" : "missed");
    return 0;
}
