// Playlist memberships on the frame thread at 50,000 shown rows with 3 playlists of 200 tracks each,
// each figure beside its baseline in one run, in thread CPU time (medians of several runs):
//   batch:   applying a displayed-rows scan result (every row's item with one record per playlist,
//            regrouped as the scan's task does) and freeing it, the write queued to a real library
//            database, against one pass with the same lookups that rebuilds nothing (goal: at most
//            2×, under 16 ms);
//   toggle:  one check item of the row menu (the optimistic change on every row of the track)
//            against that pass (goal: under 2 ms);
//   literal: for reference, the whole snapshot rebuilt from a copy of its rows (clear, then
//            append_page at start 0), as a batch result did before only changed rows were rebuilt.
//
//   membership_bench [--tracks N] [--runs N]

#include "app/app.h"
#include "app/membership_discovery.h"
#include "bench_support.h"
#include "storage/database.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using jellyfin::model::Playlist;
using jellyfin::model::RemoteTrack;
using jellyfin::model::TrackPage;
using Membership = app::membership_discovery::Membership;
using bench_support::thread_cpu_ms;

// Median thread CPU time of `runs` calls; `prepare` runs untimed before each.
constexpr auto median_ms = bench_support::median_thread_ms;

std::vector<RemoteTrack> library(std::size_t n)
{
    std::vector<RemoteTrack> tracks;
    tracks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        RemoteTrack t;
        t.id = fmt::format("{:032x}", i);
        t.name = fmt::format("Love Song {}", (i * 7919) % n);
        t.artists = { fmt::format("Artist {}", i % 137) };
        t.album = fmt::format("Album {}", i % 523);
        t.run_time_ticks = 1'800'000'000 + (i % 120) * 10'000'000;
        t.date_created = fmt::format("2024-{:02}-{:02}T10:00:00.0000000Z", 1 + i % 12, 1 + i % 7);
        tracks.push_back(std::move(t));
    }
    return tracks;
}

void line(const char* what, double ms, const char* baseline, double base_ms)
{
    std::printf("%-34s %9.2f ms   %-30s %9.2f ms   ratio %.2f\n", what, ms, baseline, base_ms,
        base_ms > 0 ? ms / base_ms : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 50'000;
    int runs = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--tracks")
            count = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--runs")
            runs = std::atoi(argv[i + 1]);
    }
    const std::vector<RemoteTrack> tracks = library(count);
    const app::library_state::Rows rows = app::library_state::build_rows(tracks);
    const std::vector<Playlist> playlists { { "p-road", "Road", 200 }, { "p-calm", "Calm", 200 },
        { "p-gym", "Gym", 200 } };

    // The scan result: every item with one record per playlist; playlist k holds 200 tracks spread
    // over the library.
    std::map<std::string, std::vector<Membership>> memberships;
    const std::size_t stride = std::max<std::size_t>(count / 200, 1);
    for (std::size_t i = 0; i < count; ++i) {
        auto& records = memberships[tracks[i].id];
        for (std::size_t k = 0; k < playlists.size(); ++k) {
            Membership record { playlists[k], std::nullopt };
            if ((i + k * 7) % stride == 0)
                record.entry_ids = std::vector<std::string> { fmt::format("e-{}-{}", k, i) };
            records.push_back(std::move(record));
        }
    }

    char folder[] = "/tmp/membership-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    auto database = storage::Database::spawn(std::filesystem::path(folder) / "library.sqlite3");
    if (!database) {
        std::fprintf(stderr, "%s\n", database.error().message.c_str());
        return 1;
    }

    app::App app;
    app.session = jellyfin::model::Session { "http://127.0.0.1:1", "ana", "u1", "token" };
    app.database = std::make_shared<storage::Database>(std::move(*database));
    app.playlists = playlists;
    app.displayed_view = std::string(jellyfin::library::ALL_SONGS_ID);
    const auto show = [&] {
        app.snapshot.clear();
        app.snapshot.tracks = std::make_shared<app::library_state::Tracks>(tracks);
        app.snapshot.rows = std::make_shared<app::library_state::Rows>(rows);
        app.snapshot.total = count;
    };
    namespace discovery = app::membership_discovery;
    const app::api_event::MembershipBatch regrouped = discovery::regroup(memberships);
    std::optional<app::api_event::MembershipBatchLoaded> event;
    const auto prepare_batch = [&] {
        show();
        event = app::api_event::MembershipBatchLoaded { std::string(jellyfin::library::ALL_SONGS_ID), { 0, 1 },
            regrouped };
    };
    const double batch_ms = median_ms(runs, prepare_batch, [&] {
        app.apply(*event);
        event.reset();
    });

    // The same lookups, no rebuild: every row passed over unless it has lists or is a member, then
    // its records looked up.
    const auto guards = app.membership_guards();
    const discovery::Acceptance accepts(guards);
    std::size_t found_rows = 0;
    const auto pass = [&] {
        std::unordered_set<std::string_view> members(regrouped.members.begin(), regrouped.members.end());
        for (const auto& track : *app.snapshot.tracks) {
            const bool has_lists = !track.playlist_ids.empty() || !track.playlist_names.empty()
                || !track.playlist_entries.empty() || !track.complete_playlist_ids.empty();
            if (!has_lists && !members.contains(track.id))
                continue;
            if (!discovery::scanned(regrouped, track.id))
                continue;
            for (std::size_t k = 0; k < regrouped.playlists.size(); ++k)
                if (accepts(track.id, regrouped.playlists[k].id, 1)
                    && discovery::find_observation(regrouped.observations[k], track.id))
                    found_rows += 1;
        }
    };
    const double pass_ms = median_ms(runs, show, pass);
    line("batch: apply the scan result", batch_ms, "one pass of the same lookups", pass_ms);
    std::printf("SUMMARY membership batch, %zu rows, 3 playlists of 200: ours %.2f ms | lookups only %.2f ms | ratio "
                "%.2f (goal <= 2, under 16 ms)\n",
        count, batch_ms, pass_ms, pass_ms > 0 ? batch_ms / pass_ms : 0.0);

    // One check item: the optimistic add or removal on every row of one track, each run a change
    // (without a runtime nothing is sent, and the confirmed state is forgotten before the next run).
    const std::string& item = tracks[count / 2].id;
    bool member = false;
    const double toggle_ms = median_ms(
        runs, [&] { app.membership_server_states.clear(); },
        [&] {
            app.toggle_remote_playlist_membership(item, "p-road", member, {}, false);
            member = !member;
        });
    line("toggle: one check item", toggle_ms, "one pass of the same lookups", pass_ms);
    std::printf("SUMMARY membership toggle, %zu rows: ours %.2f ms (goal under 2 ms) | lookups only %.2f ms\n", count,
        toggle_ms, pass_ms);

    // For reference: the whole snapshot built again from a copy of its rows.
    const double literal_ms = median_ms(runs, show, [&] {
        auto copied = *app.snapshot.tracks;
        const auto total = app.snapshot.total;
        app.snapshot.clear();
        app.snapshot.append_page(0, TrackPage { std::move(copied), total });
    });
    line("literal: clear + append_page", literal_ms, "one pass of the same lookups", pass_ms);
    std::printf("(%zu records found per pass)\n", found_rows / static_cast<std::size_t>(runs));
    app.database.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
