// Library database at the size of a large library: stores 50,000 tracks in pages of 500, as the
// application sends them, then reads back the first page of the view and its whole stored head.
// The membership index holds 70,000 rows so that the computed playlist columns do real work. The
// whole head (opening a cached view) stands beside the same SELECT stepped in raw sqlite3. Times are
// the thread's CPU time.
//
//   storage_bench [--tracks N] [--page N] [--runs N] [--reads N]

#include "storage/library_data.h"
#include "storage/pages.h"
#include "storage/schema.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Thread CPU time: the figures stay comparable on a loaded machine.
struct Clock {
    using time_point = std::chrono::nanoseconds;
    static time_point now()
    {
        timespec t {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
};
using jellyfin::model::RemoteTrack;
using jellyfin::model::TrackPage;

const storage::AccountScope SCOPE { "https://music.example", "bench-user" };

struct Options {
    size_t tracks = 50'000;
    size_t page = 500;
    int runs = 3;
    int reads = 5; // head and raw SELECT, alternately, per view and run
};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

RemoteTrack make_track(size_t i, bool with_entry)
{
    RemoteTrack t;
    t.id = fmt::format("{:032x}", i * 2654435761u);
    if (with_entry)
        t.playlist_item_id = fmt::format("{:032x}", i * 40503u + 7);
    t.name = fmt::format("Track number {} of the benchmark library", i);
    t.album = fmt::format("Album {}", i / 12);
    t.artists = { fmt::format("Artist {}", i / 120), "Featured Guest" };
    t.run_time_ticks = 2'400'000'000ull + i;
    t.date_created = "2023-05-01T12:00:00.0000000Z";
    t.media_sources.push_back({ .bitrate = 320'000, .media_streams = {} });
    t.user_data = jellyfin::model::RemoteUserData { .is_favorite = i % 17 == 0, .play_count = i % 50 };
    return t;
}

struct Timing {
    std::string name;
    std::vector<double> ms;
};

void print(const Timing& t)
{
    auto sorted = t.ms;
    std::sort(sorted.begin(), sorted.end());
    const char* unit = t.name.ends_with("(x)") ? "x " : "ms";
    std::printf("%-58s  min %9.2f %s   median %9.2f %s   (%zu samples)\n", t.name.c_str(), sorted.front(), unit,
        sorted[sorted.size() / 2], unit, sorted.size());
}

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
    std::exit(1);
}

template <typename T>
T check(util::Result<T> result, std::string_view what)
{
    if (!result)
        die(fmt::format("{}: {}", what, result.error().message));
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Steps the page SELECT over `count` rows, reading every column as sqlite3 hands it out.
void raw_rows(sqlite3* db, const std::string& view_id, std::size_t count)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, storage::page_select_sql(), -1, &stmt, nullptr) != SQLITE_OK)
        die(fmt::format("prepare: {}", sqlite3_errmsg(db)));
    sqlite3_bind_text(stmt, 1, SCOPE.server_url.data(), static_cast<int>(SCOPE.server_url.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, SCOPE.user_id.data(), static_cast<int>(SCOPE.user_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, view_id.data(), static_cast<int>(view_id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 4, 0);
    sqlite3_bind_int64(stmt, 5, static_cast<sqlite3_int64>(count));
    std::size_t rows = 0, bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++rows;
        for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
            if (sqlite3_column_type(stmt, c) == SQLITE_TEXT)
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            else
                bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, c) != 0);
        }
    }
    sqlite3_finalize(stmt);
    if (rows != count || bytes == 0)
        die(fmt::format("raw SELECT gave {} rows, expected {}", rows, count));
}

// Stores `tracks` as pages into `view`, then reads them back. One run on a fresh file.
void run_once(const Options& options, const std::filesystem::path& folder, std::vector<Timing>& timings)
{
    auto file = folder / "sorvane.sqlite3";
    std::filesystem::remove(file);
    auto db = check(storage::open_database(file), "open");

    // 70,000 membership rows: 50 playlists of 1,400 tracks each, as a membership scan reports them.
    std::vector<storage::PlaylistObservations> scan;
    for (size_t p = 0; p < 50; ++p) {
        storage::PlaylistObservations observed { fmt::format("playlist-{:02}", p), {} };
        for (size_t k = 0; k < 1'400; ++k) {
            size_t i = (p * 977 + k * 31) % options.tracks;
            observed.observations.push_back(
                { make_track(i, false).id, std::vector<std::string> { fmt::format("entry-{}-{}", p, k) } });
        }
        scan.push_back(std::move(observed));
    }
    std::vector<jellyfin::model::Playlist> playlists;
    for (size_t p = 0; p < 50; ++p)
        playlists.push_back({ fmt::format("playlist-{:02}", p), fmt::format("Playlist {}", p), 1'400 });
    check(storage::store_playlists(db, SCOPE, playlists), "store playlists");
    check(storage::observe_playlist_memberships(db, SCOPE, scan), "observe");

    struct View {
        std::string id;
        bool entries;
        std::string label;
    };
    const View views[] = {
        { std::string(storage::ALL_SONGS_ID), false, "library view" },
        { "playlist-big", true, "playlist view" },
    };
    size_t slot = 0;
    for (const auto& view : views) {
        std::vector<RemoteTrack> all;
        all.reserve(options.tracks);
        for (size_t i = 0; i < options.tracks; ++i)
            all.push_back(make_track(i, view.entries));

        auto start = Clock::now();
        for (size_t first = 0; first < all.size(); first += options.page) {
            TrackPage page;
            size_t last = std::min(all.size(), first + options.page);
            page.items.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.begin() + static_cast<std::ptrdiff_t>(last));
            page.total_record_count = all.size();
            check(storage::store_page(db, SCOPE, view.id, first, page), "store page");
        }
        timings[slot++].ms.push_back(ms_since(start));

        start = Clock::now();
        auto first_page = check(storage::load_page(db, SCOPE, view.id, 0, options.page), "load page");
        timings[slot++].ms.push_back(ms_since(start));
        if (first_page.items.size() != std::min(options.page, options.tracks))
            die("first page has the wrong size");

        // The whole head beside the same SELECT stepped in raw sqlite3, every column's value taken
        // (what decoding the rows into tracks adds to opening a cached view), alternately, so that
        // both see the same machine.
        for (int read = 0; read < options.reads; ++read) {
            start = Clock::now();
            auto head = check(storage::load_cached_snapshot(db, SCOPE, view.id), "load head");
            const double ours = ms_since(start);
            if (head.items.size() != options.tracks)
                die(fmt::format("head has {} tracks, expected {}", head.items.size(), options.tracks));
            head = {};
            start = Clock::now();
            raw_rows(db.handle(), view.id, options.tracks);
            const double raw = ms_since(start);
            timings[slot].ms.push_back(ours);
            timings[slot + 1].ms.push_back(raw);
            timings[slot + 2].ms.push_back(ours / raw);
        }
        slot += 3;

        // The first page of a view that is already stored, as when it is opened again.
        start = Clock::now();
        TrackPage again;
        again.items.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(options.page, all.size())));
        again.total_record_count = all.size();
        check(storage::store_page(db, SCOPE, view.id, 0, again), "store first page again");
        timings[slot++].ms.push_back(ms_since(start));
    }
    std::printf("  file size after run: %.1f MB\n", static_cast<double>(std::filesystem::file_size(file)) / 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        long value = std::strtol(argv[i + 1], nullptr, 10);
        if (value <= 0)
            die(fmt::format("{} needs a positive number", flag));
        if (flag == "--tracks")
            options.tracks = static_cast<size_t>(value);
        else if (flag == "--page")
            options.page = static_cast<size_t>(value);
        else if (flag == "--runs")
            options.runs = static_cast<int>(value);
        else if (flag == "--reads")
            options.reads = static_cast<int>(value);
        else
            die(fmt::format("unknown option {}", flag));
    }

    char pattern[] = "/tmp/sorvane-bench-XXXXXX";
    if (!mkdtemp(pattern))
        die("cannot create a temporary folder");
    std::filesystem::path folder = pattern;

    std::vector<Timing> timings;
    for (const char* view : { "library view", "playlist view" }) {
        timings.push_back({ fmt::format("{}: store {} tracks in pages of {}", view, options.tracks, options.page), {} });
        timings.push_back({ fmt::format("{}: read the first page ({} tracks)", view, options.page), {} });
        timings.push_back({ fmt::format("{}: read the whole head ({} tracks)", view, options.tracks), {} });
        timings.push_back({ fmt::format("{}:   baseline, the same SELECT in raw sqlite3", view), {} });
        timings.push_back({ fmt::format("{}:   ratio head / baseline, read by read (x)", view), {} });
        timings.push_back({ fmt::format("{}: store the same first page again", view), {} });
    }
    std::printf("storage_bench: %zu tracks, pages of %zu, 70,000 membership rows, %d runs\n", options.tracks,
        options.page, options.runs);
    for (int run = 0; run < options.runs; ++run)
        run_once(options, folder, timings);
    for (const auto& t : timings)
        print(t);
    // Per view: the head's and the raw SELECT's medians and the median ratio, read by read.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    for (std::size_t view = 0; view < 2; ++view) {
        const std::size_t head = view * 6 + 2;
        const double ratio = median(timings[head + 2].ms);
        std::printf(
            "SUMMARY cached open, load_cached_snapshot of %zu tracks (%s): ours %.1f ms | the same SELECT in raw "
            "sqlite3 %.1f ms | ratio %.2f (goal <= 1.30) %s\n",
            options.tracks, view == 0 ? "library view" : "playlist view", median(timings[head].ms),
            median(timings[head + 1].ms), ratio, ratio <= 1.3 ? "met" : "missed");
    }
    std::filesystem::remove_all(folder);
    return 0;
}
