// The application core's library work at 50,000 tracks, each figure beside its baseline in one run,
// in thread CPU time (medians of several runs):
//   rows:   display rows for every track (date memo on) against moving the tracks into a vector;
//   apply:  the frame-thread part of applying a cached page whose rows the task built (the append
//           alone, and App::apply of the whole event on an empty page and after the server's first
//           page), against a bare vector move of the same page;
//   sort:   sort_remote_indices and the application's sort (cached sort groups) by title and by
//           date added against std::stable_sort on name bytes; a header click on the signed-in
//           page, its longest frame-thread step (wall time) until the sorted order is applied;
//   search: one keystroke's matcher against a bare loop over three key vectors;
//   frame:  the signed-in track page (headless ImGui, 1100 × 720, scrolling 12 pt a frame) over
//           500, 50,000 and 200,000 rows against a bare ImGui table with a clipper over the same rows;
//   queue:  the frame-thread part of starting a track from the whole view (the queue handed to a
//           real controller, then handed again as a next does; at this length the list is built on
//           the blocking pool and its apply is timed apart) against one bare build of its entries,
//           both once the heap has grown to hold them.
//
//   library_bench [--tracks N] [--runs N] [--frames N]

#include "app/app.h"
#include "app/library_state.h"
#include "app/offline_library.h"
#include "app/search.h"
#include "app/sort_keys.h"
#include "bench_support.h"
#include "jellyfin/library_ids.h"
#include "local/table_sort.h"
#include "platform/native_fonts.h"
#include "playback/controller.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "tk/headless.h"
#include "ui/content_page.h"
#include "widgets/sidebar_scroll_route.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_support::thread_cpu_ms;
using jellyfin::model::RemoteTrack;
using jellyfin::model::TrackPage;

// Median thread CPU time of `runs` calls; `prepare` runs untimed before each.
constexpr auto median_ms = bench_support::median_thread_ms;

std::vector<RemoteTrack> library(std::size_t n)
{
    std::vector<RemoteTrack> tracks;
    tracks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        RemoteTrack t;
        t.id = fmt::format("{:032x}", i);
        t.name = i % 11 == 0 ? fmt::format("Ночная музыка {}", i) : fmt::format("Love Song {}", (i * 7919) % n);
        t.artists = { fmt::format("Artist {}", i % 137) };
        t.album = fmt::format("Album {}", i % 523);
        t.run_time_ticks = 1'800'000'000 + (i % 120) * 10'000'000;
        t.date_created = fmt::format("2024-{:02}-{:02}T10:00:00.0000000Z", 1 + i % 12, 1 + i % 7);
        t.user_data = jellyfin::model::RemoteUserData { false, i % 5 };
        tracks.push_back(std::move(t));
    }
    return tracks;
}

void line(const char* what, double ms, const char* baseline, double base_ms)
{
    std::printf("%-34s %9.2f ms   %-28s %9.2f ms   ratio %.2f\n", what, ms, baseline, base_ms,
        base_ms > 0 ? ms / base_ms : 0.0);
}

namespace frame_bench {

    double thread_us() { return thread_cpu_ms() * 1e3; }

    double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }

    // One frame inside a window at the central panel's place; its thread CPU time in µs.
    double frame(tk::Headless& h, const std::function<void(tk::Context&)>& body)
    {
        const double start = thread_us();
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(270, 8));
            ImGui::SetNextWindowSize(ImVec2(ImGui::GetIO().DisplaySize.x - 270, ImGui::GetIO().DisplaySize.y - 8));
            ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            body(ctx);
            ImGui::End();
        });
        return thread_us() - start;
    }

    // The medians of the track page and of a bare table over `tracks`, scrolling 12 pt a frame (the
    // direction flips every 100 frames), in alternating blocks.
    std::pair<double, double> run(const std::vector<RemoteTrack>& tracks, int frames)
    {
        tk::Headless::Options options;
        options.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        tk::Headless h(options);
        h.move_pointer(600, 400);

        app::App app;
        app.session = jellyfin::model::Session { "http://127.0.0.1:9", "ana", "user-1", "token" };
        app.selected_view = std::string(jellyfin::library::ALL_SONGS_ID);
        app.displayed_view = app.selected_view;
        app.view_title = "All Songs";
        const std::size_t n = tracks.size();
        app.snapshot.append_page(0, TrackPage { tracks, n }, app::library_state::build_rows(tracks));
        app.row_order.resize(n);
        std::iota(app.row_order.begin(), app.row_order.end(), std::size_t { 0 });
        const auto& rows = *app.snapshot.rows;

        float delta = 0;
        const auto ours = [&](tk::Context& ctx) {
            widgets::sidebar_scroll_route::begin_frame(app.scroll_route, ctx, false);
            if (delta != 0)
                ctx.input().set_scroll_delta(ImVec2(0, delta));
            ui::content_page::show(app, ctx);
        };
        const auto bare = [&](tk::Context&) {
            constexpr ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg;
            if (!ImGui::BeginTable("bare", 8, flags, ImGui::GetContentRegionAvail()))
                return;
            ImGui::TableSetupScrollFreeze(0, 1);
            for (const char* name : { "#", "NAME", "ARTIST", "ALBUM", "PLAYED", "ADDED", "TIME", "" })
                ImGui::TableSetupColumn(name);
            ImGui::TableHeadersRow();
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(n), 66);
            while (clipper.Step()) {
                for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                    const auto& d = *rows[static_cast<std::size_t>(row)];
                    const RemoteTrack& t = tracks[static_cast<std::size_t>(row)];
                    ImGui::TableNextRow(ImGuiTableRowFlags_None, 66);
                    ImGui::TableNextColumn();
                    ImGui::TableNextColumn();
                    ImGui::TextUnformatted(t.name.c_str(), t.name.c_str() + t.name.size());
                    const std::string_view album = t.album ? std::string_view(*t.album) : d.album_key();
                    for (std::string_view text : { d.artists(), album, d.played(), d.added(), d.duration() }) {
                        ImGui::TableNextColumn();
                        ImGui::TextUnformatted(text.data(), text.data() + text.size());
                    }
                    ImGui::TableNextColumn();
                }
            }
            if (delta != 0)
                ImGui::SetScrollY(std::clamp(ImGui::GetScrollY() - delta, 0.0f, ImGui::GetScrollMaxY()));
            ImGui::EndTable();
        };

        // Warm-up: glyphs and caches, down and back.
        for (int i = 0; i < 120; ++i) {
            delta = i < 60 ? -12.0f : 12.0f;
            frame(h, ours);
            frame(h, bare);
        }
        std::vector<double> a, b;
        for (int block = 0; block * 100 < frames; ++block) {
            delta = block % 2 == 0 ? -12.0f : 12.0f;
            for (int i = 0; i < 100; ++i)
                a.push_back(frame(h, ours));
            for (int i = 0; i < 100; ++i)
                b.push_back(frame(h, bare));
        }
        return { median(a), median(b) };
    }

} // namespace frame_bench

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 50'000;
    int runs = 5;
    int frames = 600;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--tracks")
            count = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (flag == "--frames")
            frames = std::max(100, std::atoi(argv[i + 1]));
    }
    const std::vector<RemoteTrack> tracks = library(count);

    // Rows, with the per-day date memo, against moving the tracks.
    app::library_state::Rows rows;
    const double rows_ms = median_ms(
        runs, [&] { rows.clear(); }, [&] { rows = app::library_state::build_rows(tracks); });
    std::vector<RemoteTrack> copy, moved;
    const double move_ms = median_ms(
        runs,
        [&] {
            copy = tracks;
            moved.clear();
        },
        [&] {
            moved.reserve(copy.size());
            for (auto& t : copy)
                moved.push_back(std::move(t));
        });
    line("rows: build_rows", rows_ms, "move tracks one by one", move_ms);

    // The frame-thread part of a cached page with task-built rows: the append alone.
    TrackPage page;
    app::library_state::Rows page_rows;
    app::library_state::LibrarySnapshot snapshot;
    std::vector<std::size_t> order;
    const double append_ms = median_ms(
        runs,
        [&] {
            page = TrackPage { tracks, count };
            page_rows = rows;
            snapshot = {};
        },
        [&] {
            snapshot.append_page(0, std::move(page), std::move(page_rows));
            order.resize(snapshot.loaded());
            std::iota(order.begin(), order.end(), std::size_t { 0 });
        });
    std::vector<RemoteTrack> sink;
    const double bare_ms = median_ms(
        runs,
        [&] {
            page = TrackPage { tracks, count };
        },
        [&] { sink = std::move(page.items); });
    line("apply: append_page and the order", append_ms, "bare move-assign of the page", bare_ms);

    // The whole event through App::apply, signed in, on All Songs sorted by title: on an empty page,
    // and after the server's first 50 rows (the cache's longer list replaces them).
    double open_ms = 0, after_network_ms = 0;
    {
        app::App app;
        app.session = jellyfin::model::Session { "http://127.0.0.1:9", "ana", "user-1", "token" };
        app.selected_view = std::string(jellyfin::library::ALL_SONGS_ID);
        app.sort_preferences[app.active_table_id()]
            = { local::table_sort::SortKey::Title, local::table_sort::SortOrder::Ascending };
        app::api_event::CachedPageLoaded event;
        const auto prepare = [&](bool network_first) {
            app.snapshot.clear();
            app.row_order.clear();
            app.displayed_view.reset();
            if (network_first) {
                app.snapshot.replace_page(TrackPage { { tracks.begin(), tracks.begin() + 50 }, count });
                app.row_order.resize(50);
                std::iota(app.row_order.begin(), app.row_order.end(), std::size_t { 0 });
                app.displayed_view = app.selected_view;
            }
            event = app::api_event::CachedPageLoaded { *app.selected_view, TrackPage { tracks, count }, {}, rows };
        };
        open_ms = median_ms(
            runs, [&] { prepare(false); }, [&] { app.apply(event); });
        after_network_ms = median_ms(
            runs, [&] { prepare(true); }, [&] { app.apply(event); });
        if (app.snapshot.loaded() != count)
            std::printf("apply: the page was not applied (%zu rows)\n", app.snapshot.loaded());
    }
    line("apply: App::apply, empty page", open_ms, "bare move-assign of the page", bare_ms);
    line("apply: App::apply, after 50 rows", after_network_ms, "bare move-assign of the page", bare_ms);

    // Sorts: the table model's, and the application's through its cached sort groups (the first sort
    // of a list builds them, a later one reuses them).
    std::vector<std::size_t> indices(count);
    auto reset = [&] { std::iota(indices.begin(), indices.end(), std::size_t { 0 }); };
    const double bytes_ms = median_ms(runs, reset, [&] {
        std::stable_sort(indices.begin(), indices.end(),
            [&](std::size_t a, std::size_t b) { return tracks[a].name < tracks[b].name; });
    });
    const auto shared_tracks = std::make_shared<const app::library_state::Tracks>(tracks);
    std::vector<std::string> sort_summary;
    for (auto key : { local::table_sort::SortKey::Title, local::table_sort::SortKey::DateAdded }) {
        const char* name = key == local::table_sort::SortKey::Title ? "title" : "date added";
        const local::table_sort::SortPreference preference { key, local::table_sort::SortOrder::Ascending };
        const double ms
            = median_ms(runs, reset, [&] { local::table_sort::sort_remote_indices(indices, tracks, preference); });
        line(fmt::format("sort: {}", name).c_str(), ms, "stable_sort on name bytes", bytes_ms);
        std::uint64_t revision = 1;
        std::unique_ptr<app::sort_keys::Cache> cache;
        const double first_ms = median_ms(
            runs,
            [&] {
                reset();
                cache = std::make_unique<app::sort_keys::Cache>();
            },
            [&] { app::sort_keys::sort(*cache, indices, shared_tracks, revision, preference); });
        const double again_ms = median_ms(
            runs, reset, [&] { app::sort_keys::sort(*cache, indices, shared_tracks, revision, preference); });
        line(fmt::format("sort: {}, app, first", name).c_str(), first_ms, "stable_sort on name bytes", bytes_ms);
        line(fmt::format("sort: {}, app, again", name).c_str(), again_ms, "stable_sort on name bytes", bytes_ms);
        const double ratio = ms / bytes_ms;
        sort_summary.push_back(fmt::format(
            "SUMMARY sort {} rows by {}: sort_remote_indices {:.1f} ms | stable_sort on name bytes {:.1f} ms | ratio "
            "{:.2f} (goal <= 3.00) {}; the app's sort {:.1f} ms first, {:.1f} ms again (ratio {:.2f}), off the frame "
            "thread above {} rows\n",
            count, name, ms, bytes_ms, ratio, ratio <= 3.0 ? "met" : "missed", first_ms, again_ms, first_ms / bytes_ms,
            app::App::FRAME_SORT_LIMIT));
    }

    // A header click on the signed-in 50,000-row page, both orders by title: the frame thread's steps
    // (the click, then each frame's poll and filter step) until the task's sorted order is applied.
    std::vector<double> click_frame_ms, click_sorted_ms;
    {
        app::App app;
        app.start_runtime();
        app.session = jellyfin::model::Session { "http://127.0.0.1:9", "ana", "user-1", "token" };
        app.selected_view = std::string(jellyfin::library::ALL_SONGS_ID);
        app.displayed_view = app.selected_view;
        app.snapshot.append_page(0, TrackPage { tracks, count }, rows);
        app.row_order.resize(count);
        std::iota(app.row_order.begin(), app.row_order.end(), std::size_t { 0 });
        using Steady = std::chrono::steady_clock;
        const auto since
            = [](Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); };
        for (int i = 0; i < 2 * runs; ++i) {
            app.sort_preferences[app.active_table_id()] = { local::table_sort::SortKey::Title,
                i % 2 ? local::table_sort::SortOrder::Descending : local::table_sort::SortOrder::Ascending };
            const auto start = Steady::now();
            // What the header step of poll_api does after a click changed the preference.
            app.sort_remote_matching();
            app.sort_fixture_order();
            app.refresh_playback_queue_for_current_source();
            app.schedule_remote_filter();
            click_frame_ms.push_back(since(start));
            while (!(app.applied_filter && app.applied_filter == app.scheduled_filter) && since(start) < 10'000) {
                const auto frame = Steady::now();
                app.poll_api();
                app.schedule_remote_filter();
                click_frame_ms.push_back(since(frame));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            click_sorted_ms.push_back(since(start));
        }
        std::sort(click_frame_ms.begin(), click_frame_ms.end());
        std::sort(click_sorted_ms.begin(), click_sorted_ms.end());
        std::printf("%-34s %9.2f ms   %-28s %9.2f ms\n", "sort: header click, longest step", click_frame_ms.back(),
            "sorted order applied after", click_sorted_ms[click_sorted_ms.size() / 2]);
    }

    // One keystroke's matcher.
    std::vector<std::string> titles, artists, albums;
    for (const auto& row : rows) {
        titles.emplace_back(row->title_key());
        artists.emplace_back(row->artist_key());
        albums.emplace_back(row->album_key());
    }
    std::atomic<bool> cancel { false };
    double worst_search_ratio = 0, longest_search_ms = 0;
    for (const char* query : { "love", "zzz", "a", "ночь", "artist 41" }) {
        std::size_t found = 0;
        const double ms = median_ms(
            runs, [] {}, [&] { found = app::search::matching_remote_display_indices(rows, query, cancel)->size(); });
        const double loop_ms = median_ms(
            runs, [] {},
            [&] {
                std::vector<std::size_t> out;
                for (std::size_t i = 0; i < titles.size(); ++i)
                    if (titles[i].find(query) != std::string::npos || artists[i].find(query) != std::string::npos
                        || albums[i].find(query) != std::string::npos)
                        out.push_back(i);
                found += out.size() - out.size();
            });
        line(fmt::format("search: \"{}\" ({} rows)", query, found).c_str(), ms, "bare loop over key vectors", loop_ms);
        worst_search_ratio = std::max(worst_search_ratio, ms / loop_ms);
        longest_search_ms = std::max(longest_search_ms, ms);
    }

    // The stand-in page's matcher (lower-cases every text it tests) by list length: the frame matches
    // lists up to FRAME_SEARCH_LIMIT tracks itself, longer ones in the filter task.
    std::string stand_in_summary;
    {
        const auto all = app::offline_library::fixture_tracks();
        for (std::size_t n : { std::size_t { 500 }, app::App::FRAME_SEARCH_LIMIT, std::size_t { 5'000 }, all.size() }) {
            const std::vector<local::FixtureTrack> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
            std::size_t found = 0;
            const double ms = median_ms(runs, [] {}, [&] {
                found = app::offline_library::matching_positions(part, app::offline_library::Section::AllSongs, "track 20")
                            .size();
            });
            std::printf("%-34s %9.2f ms\n", fmt::format("search: stand-in, {} tracks ({})", n, found).c_str(), ms);
            stand_in_summary += fmt::format("{}{} tracks {:.2f} ms{}", stand_in_summary.empty() ? "" : ", ", n, ms,
                n == app::App::FRAME_SEARCH_LIMIT ? " (the frame's limit)" : "");
        }
    }

    // The signed-in track page against a bare table.
    std::vector<std::string> frame_summary;
    for (std::size_t n : { std::size_t { 500 }, count, count * 4 }) {
        const auto [ours_us, bare_us] = frame_bench::run(n == count ? tracks : library(n), frames);
        std::printf("%-34s %9.1f us   %-28s %9.1f us   ratio %.2f\n",
            fmt::format("frame: track page, {} rows", n).c_str(), ours_us, "bare BeginTable and clipper", bare_us,
            ours_us / bare_us);
        frame_summary.push_back(fmt::format("{} rows: ours {:.1f} us | bare {:.1f} us | ratio {:.2f} {}", n, ours_us,
            bare_us, ours_us / bare_us, ours_us <= 10 * bare_us ? "met" : "missed"));
    }

    const double apply_worst = std::max(open_ms, after_network_ms);
    std::printf("SUMMARY cached open, the frame-thread apply of CachedPageLoaded, %zu rows: App::apply %.2f ms on an "
                "empty page, %.2f ms after the first 50 rows | bare move-assign of the page (the last one freed) %.2f "
                "ms | goal < 16 ms %s\n",
        count, open_ms, after_network_ms, bare_ms, apply_worst < 16 ? "met" : "missed");
    for (const auto& text : sort_summary)
        std::fputs(text.c_str(), stdout);
    std::printf("SUMMARY header click re-sort, %zu rows by title on the signed-in page: longest frame-thread step %.2f "
                "ms (goal: no frame over 16 ms) %s; sorted order applied after %.1f ms median\n",
        count, click_frame_ms.back(), click_frame_ms.back() <= 16 ? "met" : "missed",
        click_sorted_ms[click_sorted_ms.size() / 2]);
    std::printf(
        "SUMMARY search, one keystroke's matcher over %zu rows: worst ratio to a bare loop over the key vectors "
        "%.2f (goal <= 3.00) %s; longest %.2f ms (goal < 16 ms) %s\n",
        count, worst_search_ratio, worst_search_ratio <= 3.0 ? "met" : "missed", longest_search_ms,
        longest_search_ms < 16 ? "met" : "missed");
    std::printf("SUMMARY search, the stand-in page's matcher, thread CPU: %s; the frame matches up to %zu tracks, "
                "longer lists in the filter task (goal: no search over 2 ms on the frame thread)\n",
        stand_in_summary.c_str(), app::App::FRAME_SEARCH_LIMIT);
    std::printf("SUMMARY frame, signed-in track page scrolling, median thread CPU (goal <= 10 x bare): %s; %s; %s\n",
        frame_summary[0].c_str(), frame_summary[1].c_str(), frame_summary[2].c_str());
    std::fflush(stdout);

    // A start from the whole view, with a controller on SDL's silent output.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    {
        app::App app;
        app.start_runtime();
        auto controller = playback::controller::PlaybackController::start(app.runtime.get());
        if (!controller) {
            std::printf("queue: skipped (%s)\n", controller.error().message.c_str());
            return 0;
        }
        app.controller = std::move(*controller);
        app.selected_view = "view";
        app.snapshot.append_page(0, TrackPage { tracks, count });
        app.row_order.resize(app.snapshot.loaded());
        std::iota(app.row_order.begin(), app.row_order.end(), std::size_t { 0 });
        const std::string& first = tracks.front().id;
        auto start = [&] {
            app.begin_playback_queue(first, first);
            app.sync_playback_controller_queue();
        };
        // A view this long has its list built on the blocking pool: the frame thread's part ends
        // with the event that brings it, applied here (thread CPU of the apply kept apart).
        std::vector<double> apply_ms;
        auto land = [&] {
            while (app.queue_build_task.holds()) {
                if (auto event = app.api_channel->try_receive()) {
                    const double before = thread_cpu_ms();
                    app.apply_api_event(std::move(*event));
                    apply_ms.push_back(thread_cpu_ms() - before);
                    continue;
                }
                const timespec wait { 0, 1'000'000 };
                nanosleep(&wait, nullptr);
            }
        };
        std::vector<playback::queue::QueueTrack> entries;
        auto build = [&] {
            entries.reserve(app.row_order.size() + 1);
            for (std::size_t index : app.row_order)
                entries.push_back(playback::queue::QueueTrack::from_remote((*app.snapshot.tracks)[index]));
        };
        // The first starts pay for fresh pages while the heap grows to hold the lists; a build on a
        // fresh heap pays the same. Both sides are timed once the heap holds them, each start a
        // little after the last (as a person's are), when the list it replaced has been released.
        auto pause = [&] {
            land();
            const timespec gap { 0, 100'000'000 };
            nanosleep(&gap, nullptr);
        };
        const double first_start = thread_cpu_ms();
        start();
        const double first_ms = thread_cpu_ms() - first_start;
        land();
        for (int i = 0; i < 2; ++i) {
            pause();
            start();
            build();
            entries = {};
        }
        const double start_ms = median_ms(runs, pause, start);
        const double build_ms = median_ms(
            runs, [&] { entries = {}; }, build);
        land();
        line("queue: start from the view", start_ms, "one bare build of entries", build_ms);
        std::sort(apply_ms.begin(), apply_ms.end());
        if (!apply_ms.empty())
            std::printf("queue: applying the list built off the frame %9.2f ms (median of %zu)\n",
                apply_ms[apply_ms.size() / 2], apply_ms.size());
        std::printf("queue: the first start, on a fresh heap %9.2f ms (not a goal)\n", first_ms);
    }
    return 0;
}
