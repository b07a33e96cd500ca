// The application core's library work at 50,000 tracks, each figure beside its baseline in one run,
// in thread CPU time (medians of several runs):
//   rows:   display rows for every track (date memo on) against moving the tracks into a vector;
//   apply:  the frame-thread part of applying a cached page whose rows the task built, against a
//           bare vector move of the same page;
//   sort:   sort_remote_indices by title and by date added against std::stable_sort on name bytes;
//   search: one keystroke's matcher against a bare loop over three key vectors;
//   queue:  the frame-thread part of starting a track from the whole view (the queue built and
//           handed to a real controller, then handed again as a next does) against one bare build
//           of its entries, both once the heap has grown to hold them.
//
//   library_bench [--tracks N] [--runs N]

#include "app/app.h"
#include "app/library_state.h"
#include "app/search.h"
#include "local/table_sort.h"
#include "playback/controller.h"
#include "rt/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

using jellyfin::model::RemoteTrack;
using jellyfin::model::TrackPage;

double thread_ms()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Median thread CPU time of `runs` calls; `prepare` runs untimed before each.
double median_ms(int runs, const std::function<void()>& prepare, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const double start = thread_ms();
        work();
        times.push_back(thread_ms() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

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

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 50'000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--tracks")
            count = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--runs")
            runs = std::atoi(argv[i + 1]);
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

    // The frame-thread part of a cached page with task-built rows.
    TrackPage page;
    app::library_state::Rows page_rows;
    app::library_state::LibrarySnapshot snapshot;
    std::vector<std::size_t> order;
    const double apply_ms = median_ms(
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
    line("apply: cached page on the frame", apply_ms, "bare vector move", bare_ms);

    // Sorts.
    std::vector<std::size_t> indices(count);
    auto reset = [&] { std::iota(indices.begin(), indices.end(), std::size_t { 0 }); };
    const double bytes_ms = median_ms(runs, reset, [&] {
        std::stable_sort(indices.begin(), indices.end(),
            [&](std::size_t a, std::size_t b) { return tracks[a].name < tracks[b].name; });
    });
    for (auto key : { local::table_sort::SortKey::Title, local::table_sort::SortKey::DateAdded }) {
        const double ms = median_ms(runs, reset, [&] {
            local::table_sort::sort_remote_indices(indices, tracks, { key, local::table_sort::SortOrder::Ascending });
        });
        line(key == local::table_sort::SortKey::Title ? "sort: title" : "sort: date added", ms,
            "stable_sort on name bytes", bytes_ms);
    }

    // One keystroke's matcher.
    std::vector<std::string> titles, artists, albums;
    for (const auto& row : rows) {
        titles.push_back(row->title_key);
        artists.push_back(row->artist_key);
        albums.push_back(row->album_key);
    }
    std::atomic<bool> cancel { false };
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
    }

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
        std::vector<playback::queue::QueueTrack> entries;
        auto build = [&] {
            entries.reserve(app.row_order.size() + 1);
            for (std::size_t index : app.row_order)
                entries.push_back(playback::queue::QueueTrack::from_remote((*app.snapshot.tracks)[index]));
        };
        // The first starts pay for fresh pages while the heap grows to hold the lists; a build on a
        // fresh heap pays the same. Both sides are timed once the heap holds them, each start a
        // little after the last (as a person's are), when the list it replaced has been released.
        auto pause = [] {
            const timespec gap { 0, 100'000'000 };
            nanosleep(&gap, nullptr);
        };
        const double first_start = thread_ms();
        start();
        const double first_ms = thread_ms() - first_start;
        for (int i = 0; i < 2; ++i) {
            pause();
            start();
            build();
            entries = {};
        }
        const double start_ms = median_ms(runs, pause, start);
        const double build_ms = median_ms(
            runs, [&] { entries = {}; }, build);
        line("queue: start from the view", start_ms, "one bare build of entries", build_ms);
        std::printf("queue: the first start, on a fresh heap %9.2f ms (not a goal)\n", first_ms);
    }
    return 0;
}
