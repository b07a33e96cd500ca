// The signed-in content page of the window (All Songs with 50,000 server rows: covers, hearts, the
// playing row) against a bare ImGui 1.86 table of the same columns (BeginTable with ScrollY, RowBg
// and Sortable, a frozen header row, ImGuiListClipper at 66 pt, a Selectable spanning the row, the
// 48-pt cover as the page draws it (an image with 5-pt rounded corners and a 0.5-pt outline), the
// 15-pt heart as an image, the playing row's speaker image and accent texts),
// headless at 1100 × 720 in one process, in alternating 100-frame blocks (a round is one block of
// each). Scenarios: scrolling 12 pt a frame, idle. Prints median and p95 thread CPU per frame,
// vertices and heap allocations per frame (operator new and ImGui's allocator), and the ratio per
// round. The goal is a scrolling median at most 1.5 × the bare table's in every round (a verdict
// that differs between rounds is reported as flipping) and no allocations per frame after warm-up.
//
//   table_bench [--blocks N] [--profile ours|bare] [--frames N]
//
// --profile runs only one side, scrolling down and back, for --frames frames (20,000) after the warm-up (for a
// profiler), and prints its figures, the mean and the last frame's draw commands.

#include "app/app.h"
#include "app/library_state.h"
#include "bench_support.h"
#include "jellyfin/library_ids.h"
#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/headless.h"
#include "tk/painter.h"
#include "tk/scroll.h"
#include "tk/text.h"
#include "ui/content_page.h"
#include "ui/fixture_row.h"
#include "ui/track_columns.h"
#include "widgets/scroll_area.h"
#include "widgets/sidebar_scroll_route.h"
#include "widgets/table_view.h"
#include "widgets/track_table.h"
#include "widgets/track_table_header.h"
#include "widgets/track_table_style.h"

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
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using bench_support::median;
using bench_support::percentile;
using bench_support::thread_cpu_us;

std::atomic<std::uint64_t> g_allocations { 0 };

void* counted_alloc(std::size_t size, void*)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void counted_free(void* p, void*) { std::free(p); }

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
    s.median_us = median(cpu);
    s.p95_us = percentile(cpu, 95);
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

// The fixture-row scenario: the offline library's row body (its striped row, the Selectable title
// with its closed "Copy title" menu and the cut-label tooltips' hover tests, two tracks selected) in
// the shared table, beside stand-in rows (the stripe and the same texts drawn cut, nothing sensed) in
// the same table, and a bare ImGui 1.86 table whose NAME cell is a Selectable with a context popup
// over the same texts. Scrolling 12 pt a frame in alternating 100-frame blocks. Goal: the fixture
// rows within 2 × the bare table.
namespace {

namespace fixture_bench {

    namespace layout_ns = widgets::playlist_table_layout;

    // The table of the offline page, each row drawn by `row_fn`, in a scroll area of its own.
    // `inputs` receives the frame's visible data slots (kept in `slots`) and the heart column.
    void table(app::App& app, tk::Context& ctx, ImGuiID area_id, float delta, std::vector<layout_ns::ColumnSlot>& slots,
        ui::fixture_row::Inputs& inputs, widgets::table_view::RowFn row_fn)
    {
        if (delta != 0)
            ctx.input().set_scroll_delta(ImVec2(0, delta));
        widgets::scroll_area::vertical(ctx, area_id).show(ctx, [&](const tk::ScrollView&) {
            const layout_ns::PlaylistTableLayout layout = layout_ns::calculate(layout_ns::DEFAULT_WIDTHS,
                widgets::track_table::chosen_flags(ctx.memory()), ImGui::GetContentRegionAvail().x);
            const auto headers = ui::playlist_table_headers(layout);
            const auto columns = ui::playlist_table_columns(layout);
            slots = ui::playlist_data_slots(layout);
            inputs.slots = slots;
            inputs.heart = layout.visible[layout_ns::HEART];
            widgets::table_view::TableSpec spec;
            spec.id = "track-table";
            spec.columns = columns;
            spec.header = headers;
            spec.visuals = widgets::table_view::table_visuals(ctx);
            spec.row_count = app.fixture_order.size();
            spec.row_sense = widgets::table_view::RowSense::Hover;
            widgets::table_view::show_table_in_current_area(ctx, spec, row_fn);
        });
    }

    void run(tk::Headless& h, app::App& app, int blocks)
    {
        constexpr int BLOCK = 100;
        const std::set<std::uint64_t> kept = app.selected_fixture_tracks;
        app.selected_fixture_tracks = { 3, 5 };
        float delta = 0;
        std::vector<layout_ns::ColumnSlot> slots;
        ui::fixture_row::Inputs inputs;

        const auto fixture_rows = [&](tk::Context& ctx) {
            table(app, ctx, tk::id("fixture-bench-rows"), delta, slots, inputs,
                [&](widgets::table_view::TableRow& row, std::size_t index, const tk::Rect& visible,
                    const tk::Painter& painter) {
                    ui::fixture_row::show(app, ctx, row, index, visible, painter, inputs);
                });
        };

        // Stand-in rows: the stripe, then the title, the artist and "—" cut to their cells.
        const auto stand_in_rows = [&](tk::Context& ctx) {
            table(app, ctx, tk::id("fixture-bench-stand-in"), delta, slots, inputs,
                [&](widgets::table_view::TableRow& row, std::size_t index, const tk::Rect& visible,
                    const tk::Painter& painter) {
                    const local::FixtureTrack& track = app.fixture_tracks[app.fixture_order[index]];
                    tk::Region number = row.cell(tk::RegionLayout::Centered);
                    const tk::Rect span { ImVec2(visible.min.x, number.rect.min.y),
                        ImVec2(visible.max.x, number.rect.max.y) };
                    painter.rect_filled(span, index % 2 ? tk::rgb(21, 21, 24) : tk::rgb(18, 18, 20));
                    for (const layout_ns::ColumnSlot slot : slots) {
                        tk::Region cell = row.cell();
                        std::string_view text;
                        if (slot == layout_ns::ColumnSlot::Name)
                            text = track.title;
                        else if (slot == layout_ns::ColumnSlot::Artist)
                            text = track.artist;
                        else if (slot == layout_ns::ColumnSlot::Time)
                            text = "\u2014";
                        if (!text.empty())
                            tk::Text::draw_fitted(ctx, cell.painter(tk::Painter::current()),
                                widgets::track_table_style::body_text(), cell.rect, text);
                    }
                    row.cell(); // the filler
                    if (inputs.heart)
                        row.cell();
                    row.cell(); // the trailing column
                });
        };

        const ImTextureID heart = ImGui::GetIO().Fonts->TexID;
        const auto bare = [&](tk::Context&) {
            constexpr ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_Sortable
                | ImGuiTableFlags_Resizable;
            if (!ImGui::BeginTable("bare-fixture", 5, flags, ImGui::GetContentRegionAvail()))
                return;
            ImGui::TableSetupScrollFreeze(0, 1);
            ImGui::TableSetupColumn("#", ImGuiTableColumnFlags_WidthFixed, 22);
            ImGui::TableSetupColumn("NAME", ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableSetupColumn("ARTIST", ImGuiTableColumnFlags_WidthFixed, 160);
            ImGui::TableSetupColumn("TIME", ImGuiTableColumnFlags_WidthFixed, 44);
            ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 40);
            ImGui::TableHeadersRow();
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(app.fixture_order.size()), 66);
            while (clipper.Step()) {
                for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                    const local::FixtureTrack& track
                        = app.fixture_tracks[app.fixture_order[static_cast<std::size_t>(row)]];
                    ImGui::TableNextRow(ImGuiTableRowFlags_None, 66);
                    ImGui::TableNextColumn();
                    ImGui::TableNextColumn();
                    ImGui::PushID(row);
                    ImGui::Selectable(
                        track.title.c_str(), app.selected_fixture_tracks.contains(track.index), 0, ImVec2(0, 18));
                    if (ImGui::BeginPopupContextItem("context-menu")) {
                        ImGui::Selectable("Copy title");
                        ImGui::EndPopup();
                    }
                    ImGui::PopID();
                    ImGui::TableNextColumn();
                    ImGui::TextUnformatted(track.artist.c_str(), track.artist.c_str() + track.artist.size());
                    ImGui::TableNextColumn();
                    ImGui::TextUnformatted("\u2014");
                    ImGui::TableNextColumn();
                    ImGui::Image(heart, ImVec2(15, 15));
                }
            }
            if (delta != 0)
                ImGui::SetScrollY(std::clamp(ImGui::GetScrollY() - delta, 0.0f, ImGui::GetScrollMaxY()));
            ImGui::EndTable();
        };

        // Warm-up, down and back; then the measured blocks scroll down.
        for (int i = 0; i < 120; ++i) {
            delta = i < 60 ? -12.0f : 12.0f;
            frame(h, fixture_rows);
            frame(h, stand_in_rows);
            frame(h, bare);
        }
        delta = -12;
        std::vector<Sample> a, b, c;
        for (int k = 0; k < blocks; ++k) {
            for (int i = 0; i < BLOCK; ++i)
                a.push_back(frame(h, fixture_rows));
            for (int i = 0; i < BLOCK; ++i)
                b.push_back(frame(h, stand_in_rows));
            for (int i = 0; i < BLOCK; ++i)
                c.push_back(frame(h, bare));
        }
        app.selected_fixture_tracks = kept;
        const Summary sa = summarise(a), sb = summarise(b), sc = summarise(c);
        fmt::print("fixture rows, scrolling 12 pt a frame:\n");
        print("fixture rows", sa);
        print("stand-in rows", sb);
        print("bare ImGui table", sc);
        const double ratio = sa.median_us / sc.median_us;
        fmt::print("SUMMARY fixture rows, 50k rows scrolling: ours {:.1f} us | stand-in rows {:.1f} us | bare ImGui "
                   "table {:.1f} us | ratio {:.2f} (goal <= 2.00) {}\n",
            sa.median_us, sb.median_us, sc.median_us, ratio, ratio <= 2.0 ? "met" : "missed");
    }

} // namespace fixture_bench

} // namespace

int main(int argc, char** argv)
{
    int blocks = 10;
    std::string_view profile;
    int profile_frames = 20'000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--blocks") == 0)
            blocks = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--profile") == 0)
            profile = argv[i + 1];
        if (std::strcmp(argv[i], "--frames") == 0)
            profile_frames = std::max(1, std::atoi(argv[i + 1]));
    }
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

    // The signed-in page: All Songs with the server's rows, a cover for each of the first rows (all
    // the scenarios show), every third track a favourite, row 3 playing.
    using jellyfin::model::RemoteTrack;
    std::vector<RemoteTrack> remote;
    remote.reserve(ROWS);
    for (std::size_t i = 0; i < ROWS; ++i) {
        RemoteTrack t;
        t.id = fmt::format("{:032x}", i);
        t.name = title_of(i);
        t.artists = { fmt::format("Artist {}", i % 977) };
        t.album = fmt::format("Album {}", i % 523);
        t.run_time_ticks = 1'800'000'000 + (i % 120) * 10'000'000;
        t.date_created = fmt::format("2024-{:02}-{:02}T10:00:00.0000000Z", 1 + i % 12, 1 + i % 7);
        t.user_data = jellyfin::model::RemoteUserData { i % 3 == 0, i % 5 };
        remote.push_back(std::move(t));
    }
    app.session = jellyfin::model::Session { "http://127.0.0.1:9", "ana", "user-1", "token" };
    app.selected_view = std::string(jellyfin::library::ALL_SONGS_ID);
    app.displayed_view = app.selected_view;
    app.view_title = "All Songs";
    app.snapshot.append_page(0, jellyfin::model::TrackPage { remote, ROWS }, app::library_state::build_rows(remote));
    app.row_order.resize(ROWS);
    std::iota(app.row_order.begin(), app.row_order.end(), std::size_t { 0 });
    constexpr std::size_t PLAYING = 3;
    app.now_playing_item = remote[PLAYING].id;
    app.playing = true;
    constexpr std::size_t COVERED = 1'000;
    std::vector<tk::Texture> covers;
    {
        std::vector<std::uint8_t> pixels(96 * 96 * 4, 128);
        for (std::size_t i = 0; i < COVERED; ++i) {
            tk::Texture cover = h.context().textures().load(fmt::format("cover-{}", i), 96, 96, pixels);
            app.artwork_textures[*app.artwork_key(remote[i].id)]
                = app::CachedArtworkTexture { cover, cover, 0, {}, false };
            covers.push_back(std::move(cover));
        }
    }
    const auto& rows = *app.snapshot.rows;

    // Ours: the content page in the central panel's place; its scroll area takes the frame's scroll
    // delta while the pointer is over it. The wheel route starts its frame as the window's driver
    // starts it (it forgets the last frame's scroll regions).
    float ours_delta = 0;
    const auto ours = [&](tk::Context& ctx) {
        widgets::sidebar_scroll_route::begin_frame(app.scroll_route, ctx, false);
        if (ours_delta != 0)
            ctx.input().set_scroll_delta(ImVec2(0, ours_delta));
        ui::content_page::show(app, ctx);
    };

    // The bare table: the page's columns (number or the playing speaker, NAME with the cover,
    // ARTIST, TIME, the heart, the row's actions) over the same rows and textures.
    float bare_delta = 0;
    bool plain_covers = false; // context: the covers as plain square images
    const ImTextureID symbol = ImGui::GetIO().Fonts->TexID;
    const auto bare = [&](tk::Context&) {
        constexpr ImGuiTableFlags flags
            = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_Sortable | ImGuiTableFlags_Resizable;
        if (!ImGui::BeginTable("bare", 6, flags, ImGui::GetContentRegionAvail()))
            return;
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableSetupColumn("#", ImGuiTableColumnFlags_WidthFixed, 22);
        ImGui::TableSetupColumn("NAME", ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_DefaultSort);
        ImGui::TableSetupColumn("ARTIST", ImGuiTableColumnFlags_WidthFixed, 232);
        ImGui::TableSetupColumn("TIME", ImGuiTableColumnFlags_WidthFixed, 48);
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 40);
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 28);
        ImGui::TableHeadersRow();
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(ROWS), 66);
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const auto index = static_cast<std::size_t>(row);
                const RemoteTrack& track = remote[index];
                const auto& display = *rows[index];
                const bool current = index == PLAYING;
                ImGui::TableNextRow(ImGuiTableRowFlags_None, 66);
                ImGui::TableNextColumn();
                ImGui::PushID(row);
                ImGui::Selectable("##row", false, ImGuiSelectableFlags_SpanAllColumns, ImVec2(0, 66));
                ImGui::PopID();
                if (current) {
                    ImGui::SameLine(0, 0);
                    ImGui::Image(symbol, ImVec2(18, 18));
                    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(240, 194, 46, 255));
                }
                ImGui::TableNextColumn();
                const ImTextureID cover = index < covers.size() ? covers[index]->id : symbol;
                if (plain_covers) {
                    ImGui::Image(cover, ImVec2(48, 48));
                } else {
                    // The cover as the page shows it: corners rounded by 5 pt, a 0.5-pt outline inside.
                    const ImVec2 at = ImGui::GetCursorScreenPos();
                    ImGui::Dummy(ImVec2(48, 48));
                    ImDrawList* list = ImGui::GetWindowDrawList();
                    list->AddImageRounded(cover, at, ImVec2(at.x + 48, at.y + 48), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 5.0f);
                    list->AddRect(ImVec2(at.x + 0.25f, at.y + 0.25f), ImVec2(at.x + 47.75f, at.y + 47.75f),
                        IM_COL32(255, 255, 255, 26), 5.0f, 0, 0.5f);
                }
                ImGui::SameLine();
                ImGui::TextUnformatted(track.name.c_str(), track.name.c_str() + track.name.size());
                ImGui::TableNextColumn();
                const std::string_view artists = display.artists();
                ImGui::TextUnformatted(artists.data(), artists.data() + artists.size());
                ImGui::TableNextColumn();
                const std::string_view duration = display.duration();
                ImGui::TextUnformatted(duration.data(), duration.data() + duration.size());
                if (current)
                    ImGui::PopStyleColor();
                ImGui::TableNextColumn();
                ImGui::Image(symbol, ImVec2(15, 15));
                ImGui::TableNextColumn();
                ImGui::PushID(row);
                ImGui::SmallButton("...");
                ImGui::PopID();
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

    if (!profile.empty()) {
        ours_delta = -12;
        bare_delta = 12;
        const std::function<void(tk::Context&)> side
            = profile == "bare" ? std::function<void(tk::Context&)>(bare) : std::function<void(tk::Context&)>(ours);
        std::vector<Sample> samples;
        samples.reserve(static_cast<std::size_t>(profile_frames));
        for (int i = 0; i < profile_frames; ++i) {
            // Down and back in turns of 2,000 frames: the rows stay among those with covers.
            const float step = (i / 2000) % 2 == 0 ? 12.0f : -12.0f;
            ours_delta = -step;
            bare_delta = step;
            samples.push_back(frame(h, side));
        }
        double total = 0;
        for (const Sample& s : samples)
            total += s.cpu_us;
        print(profile == "bare" ? "bare ImGui table" : "signed-in page", summarise(samples));
        fmt::print("  mean {:.2f} us\n", total / static_cast<double>(samples.size()));
        if (const ImDrawData* data = ImGui::GetDrawData()) {
            int commands = 0;
            for (int l = 0; l < data->CmdListsCount; ++l)
                commands += data->CmdLists[l]->CmdBuffer.Size;
            if (std::getenv("DUMP_COMMANDS"))
                for (int l = 0; l < data->CmdListsCount; ++l)
                    for (const ImDrawCmd& c : data->CmdLists[l]->CmdBuffer)
                        fmt::print("    {} clip {} {} {} {} tex {} elems {}\n", l, c.ClipRect.x, c.ClipRect.y,
                            c.ClipRect.z, c.ClipRect.w, reinterpret_cast<std::uintptr_t>(c.TextureId), c.ElemCount);
            fmt::print("  {} draw commands\n", commands);
        }
        return 0;
    }

    // Rounds: one block of each side; the ratio of their medians per round.
    struct Run {
        Summary ours, bare, plain;
        std::vector<double> ratios;
    };
    const auto run = [&](const char* label, float delta) {
        std::vector<Sample> a, b, c;
        std::vector<double> ratios;
        ours_delta = delta;
        bare_delta = -delta;
        for (int k = 0; k < blocks; ++k) {
            std::vector<Sample> ra, rb;
            for (int i = 0; i < BLOCK; ++i)
                ra.push_back(frame(h, ours));
            for (int i = 0; i < BLOCK; ++i)
                rb.push_back(frame(h, bare));
            plain_covers = true;
            for (int i = 0; i < BLOCK; ++i)
                c.push_back(frame(h, bare));
            plain_covers = false;
            ratios.push_back(summarise(ra).median_us / summarise(rb).median_us);
            a.insert(a.end(), ra.begin(), ra.end());
            b.insert(b.end(), rb.begin(), rb.end());
        }
        const Summary sa = summarise(a), sb = summarise(b), sc = summarise(c);
        fmt::print("{}:\n", label);
        print("signed-in page", sa);
        print("bare ImGui table", sb);
        print("bare, plain covers", sc);
        return Run { sa, sb, sc, ratios };
    };
    const Run scrolling = run("scrolling 12 pt a frame", -12);
    run("idle", 0);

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
        // What the header step of poll_api does after a click changed the preference.
        app.sort_remote_matching();
        app.sort_fixture_order();
        app.refresh_playback_queue_for_current_source();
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

    const double ratio = scrolling.ours.median_us / scrolling.bare.median_us;
    const auto [low, high] = std::minmax_element(scrolling.ratios.begin(), scrolling.ratios.end());
    const bool all_met = *high <= 1.5, none_met = *low > 1.5;
    const bool allocation_free = scrolling.ours.allocations_per_frame == 0;
    fmt::print("SUMMARY table frame, 50k rows scrolling: ours {:.1f} us (p95 {:.1f}) thread CPU per frame of the "
               "signed-in content page (All Songs, server rows with covers, hearts and the playing row) | bare ImGui "
               "1.86 clipper table of the same columns, texts and images {:.1f} us (p95 {:.1f}) | ratio {:.2f}, per "
               "round {:.2f}-{:.2f} over {} interleaved rounds of {} frames (goal <= 1.50) {}; {:.2f} "
               "allocations/frame (goal 0) {}; context: the bare table with its covers as plain square images "
               "{:.1f} us, ratio {:.2f}\n",
        scrolling.ours.median_us, scrolling.ours.p95_us, scrolling.bare.median_us, scrolling.bare.p95_us, ratio, *low,
        *high, scrolling.ratios.size(), BLOCK,
        all_met        ? "met"
            : none_met ? "missed"
                       : "flipping",
        scrolling.ours.allocations_per_frame, allocation_free ? "met" : "missed", scrolling.plain.median_us,
        scrolling.ours.median_us / scrolling.plain.median_us);
    fixture_bench::run(h, app, blocks);
    return 0;
}
