// The sort model at the size of a large library: 50,000 server track rows sorted by title, artist and
// duration through local::table_sort::sort_remote_indices as the views call it (key building
// included), against std::sort of the same titles as plain std::strings, and the older stable index
// sort with compare_text in every comparison; beside them, the title groups the views cache (their
// build, and a sort by them).
// Two row sets: ASCII titles, and titles mixing Latin with accents, Cyrillic, Greek and Japanese.
// Times are the thread's CPU time, so that a busy machine inflates them less than wall time would.
//
//   sort_bench [--tracks N] [--runs N]

#include "bench_support.h"
#include "jellyfin/model.h"
#include "local/table_sort.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bench_support::median;
using bench_support::thread_cpu_ms;

using jellyfin::model::RemoteTrack;
using local::table_sort::SortKey;
using local::table_sort::SortOrder;

struct Options {
    size_t tracks = 50'000;
    int runs = 7;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "sort_bench: %s\n", what.c_str());
    std::exit(1);
}

// A fixed sequence on every machine (std distributions are not).
struct Rng {
    std::uint64_t state;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

constexpr std::array ASCII_WORDS { "love", "Night", "the", "River", "blue", "Song", "dance", "Home", "FIRE", "rain",
    "Heart", "moon", "Road", "light", "Dream", "stone", "city", "Summer", "ghost", "Gold" };
constexpr std::array MIXED_WORDS { "Été", "Ångström", "Öl", "Señor", "Ça", "naïve", "Любовь", "ночь", "Река",
    "Λύχνος", "ΟΔΟΣ", "θάλασσα", "夜", "東京", "さくら", "İstanbul", "Straße", "love", "Night", "blue" };

template <typename Words>
std::string phrase(Rng& rng, const Words& words, size_t count)
{
    std::string s;
    for (size_t k = 0; k < count; ++k) {
        if (k)
            s += ' ';
        s += words[rng.below(words.size())];
    }
    return s;
}

// Titles as libraries hold them: numbered tracks ("Track 2", "Track 10"), words in varied case,
// digits inside words, and shared prefixes so that comparisons run past the first characters.
template <typename Words>
std::vector<RemoteTrack> make_rows(size_t n, const Words& words, std::uint64_t seed)
{
    Rng rng { seed };
    std::vector<RemoteTrack> rows(n);
    for (size_t i = 0; i < n; ++i) {
        auto& t = rows[i];
        t.id = fmt::format("{:032x}", i * 2654435761u);
        switch (rng.below(4)) {
        case 0:
            t.name = fmt::format("Track {}", rng.below(400));
            break;
        case 1:
            t.name = fmt::format("{} {}", phrase(rng, words, 1 + rng.below(4)), rng.below(30));
            break;
        case 2:
            t.name = fmt::format("{:02} - {}", rng.below(20), phrase(rng, words, 2 + rng.below(3)));
            break;
        default:
            t.name = phrase(rng, words, 1 + rng.below(5));
        }
        t.artists = { phrase(rng, words, 1 + rng.below(2)) };
        if (rng.below(3) == 0)
            t.artists.push_back(phrase(rng, words, 1));
        if (rng.below(50) != 0) // a few rows without a duration (they go last)
            t.run_time_ticks = 600'000'000ull + rng.below(6'000) * 1'000'000ull;
        t.album = phrase(rng, words, 2);
    }
    return rows;
}

std::vector<size_t> natural(size_t n)
{
    std::vector<size_t> v(n);
    std::iota(v.begin(), v.end(), size_t { 0 });
    return v;
}

struct Times {
    double median;
    double min;
    double max;
};

// Median, minimum and maximum of `runs` sorts, each from the natural order.
template <typename Sort> Times time_sort(size_t n, int runs, Sort&& sort)
{
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        auto indices = natural(n);
        const double start = thread_cpu_ms();
        sort(indices);
        ms.push_back(thread_cpu_ms() - start);
        if (indices.size() != n)
            die("lost rows");
    }
    return { median(ms), *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()) };
}

void report(const std::string& label, Times t)
{
    std::printf("  %-52s  median %8.2f ms CPU   min %8.2f   max %8.2f\n", label.c_str(), t.median, t.min, t.max);
}

void run_set(const char* label, const std::vector<RemoteTrack>& rows, const Options& options)
{
    const size_t n = rows.size();
    std::printf("%s: %zu rows\n", label, n);

    struct Case {
        const char* name;
        SortKey key;
        SortOrder order;
    };
    const Case cases[] = {
        { "title ascending", SortKey::Title, SortOrder::Ascending },
        { "title descending", SortKey::Title, SortOrder::Descending },
        { "artist ascending", SortKey::Artist, SortOrder::Ascending },
        { "duration ascending", SortKey::Duration, SortOrder::Ascending },
        { "duration descending", SortKey::Duration, SortOrder::Descending },
    };
    for (const auto& c : cases)
        report(fmt::format("sort_remote_indices: {}", c.name), time_sort(n, options.runs, [&](std::vector<size_t>& ix) {
            local::table_sort::sort_remote_indices(ix, rows, { c.key, c.order });
        }));

    // The views' cached path: the title groups built once per list, then a sort of integers.
    std::vector<std::uint32_t> groups;
    report("text_sort_groups: title (the cache's build)", time_sort(n, options.runs, [&](std::vector<size_t>&) {
        groups = local::table_sort::text_sort_groups(rows, SortKey::Title);
    }));
    report("sort_indices_by_groups: title descending", time_sort(n, options.runs, [&](std::vector<size_t>& ix) {
        local::table_sort::sort_indices_by_groups(ix, groups, true);
    }));

    // Baselines: std::sort of copies of the titles as plain strings (no index, no rule), and the
    // stable index sort with compare_text in every comparison that the views used before.
    const Times ours = time_sort(n, options.runs, [&](std::vector<size_t>& ix) {
        local::table_sort::sort_remote_indices(ix, rows, { SortKey::Title, SortOrder::Ascending });
    });
    std::vector<std::string> titles;
    for (const auto& row : rows)
        titles.push_back(row.name);
    std::vector<double> string_ms;
    for (int r = 0; r < options.runs; ++r) {
        auto copy = titles; // copied outside the timing
        const double start = thread_cpu_ms();
        std::sort(copy.begin(), copy.end());
        string_ms.push_back(thread_cpu_ms() - start);
    }
    const Times plain { median(string_ms), *std::min_element(string_ms.begin(), string_ms.end()),
        *std::max_element(string_ms.begin(), string_ms.end()) };
    const Times by_text = time_sort(n, options.runs, [&](std::vector<size_t>& ix) {
        std::stable_sort(ix.begin(), ix.end(), [&](size_t a, size_t b) {
            const auto r = local::table_sort::compare_text(rows[a].name, rows[b].name, false);
            return r < 0 || (r == 0 && a < b);
        });
    });
    report("sort_remote_indices: title ascending (again)", ours);
    report("std::sort of the title strings", plain);
    report("stable index sort with compare_text", by_text);
    std::printf("  sort_remote_indices / std::sort of strings: %.2fx (medians)\n", ours.median / plain.median);
    std::printf("SUMMARY sort %zu titles (%s): sort_remote_indices %.1f ms (%.1f-%.1f) | std::sort of the strings "
                "%.1f ms (%.1f-%.1f) | ratio %.2fx (goal <= 2x)\n",
        n, label, ours.median, ours.min, ours.max, plain.median, plain.min, plain.max, ours.median / plain.median);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; i += 2) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc)
            die(fmt::format("{} needs a value", flag));
        long value = std::strtol(argv[i + 1], nullptr, 10);
        if (value <= 0)
            die(fmt::format("{} needs a positive number", flag));
        if (flag == "--tracks")
            options.tracks = static_cast<size_t>(value);
        else if (flag == "--runs")
            options.runs = static_cast<int>(value);
        else
            die(fmt::format("unknown option {}", flag));
    }
    std::printf("sort_bench: %zu tracks, %d runs each\n", options.tracks, options.runs);
    run_set("ASCII titles", make_rows(options.tracks, ASCII_WORDS, 0x9e3779b97f4a7c15ull), options);
    run_set("mixed scripts", make_rows(options.tracks, MIXED_WORDS, 0x2545f4914f6cdd1dull), options);
    return 0;
}
