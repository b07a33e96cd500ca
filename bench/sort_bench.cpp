// The sort model at the size of a large library: 50,000 server track rows sorted by title, artist and
// duration through local::table_sort::sort_remote_indices, and the same title sort with compare_text against
// a plain byte comparison of the same rows (the cost of the case-insensitive, digit-aware rule).
// Two row sets: ASCII titles, and titles mixing Latin with accents, Cyrillic, Greek and Japanese.
// Times are the thread's CPU time, so that a busy machine inflates them less than wall time would.
//
//   sort_bench [--tracks N] [--runs N]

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

double thread_cpu_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median and minimum of `runs` sorts, each from the natural order.
template <typename Sort>
std::pair<double, double> time_sort(size_t n, int runs, Sort&& sort)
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
    return { median(ms), *std::min_element(ms.begin(), ms.end()) };
}

void report(const std::string& label, std::pair<double, double> t)
{
    std::printf("  %-52s  median %8.2f ms CPU   min %8.2f ms\n", label.c_str(), t.first, t.second);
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

    // The same stable sort of indices by title, once with each comparison.
    auto by_bytes = time_sort(n, options.runs, [&](std::vector<size_t>& ix) {
        std::stable_sort(ix.begin(), ix.end(), [&](size_t a, size_t b) {
            const int r = rows[a].name.compare(rows[b].name);
            return r < 0 || (r == 0 && a < b);
        });
    });
    auto by_text = time_sort(n, options.runs, [&](std::vector<size_t>& ix) {
        std::stable_sort(ix.begin(), ix.end(), [&](size_t a, size_t b) {
            const auto r = local::table_sort::compare_text(rows[a].name, rows[b].name, false);
            return r < 0 || (r == 0 && a < b);
        });
    });
    report("title by byte comparison", by_bytes);
    report("title by compare_text", by_text);
    std::printf("  compare_text / byte comparison: %.2fx (medians), %.2fx (minima)\n", by_text.first / by_bytes.first,
        by_text.second / by_bytes.second);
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
