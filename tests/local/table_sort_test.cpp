#include "local/table_sort.h"

#include "jellyfin/model.h"
#include "local/fixture_track.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using jellyfin::model::RemoteTrack;
using jellyfin::model::RemoteUserData;
using local::table_sort::compare_text;
using local::table_sort::SortKey;
using local::table_sort::SortOrder;
using local::table_sort::SortPreference;

int sign(std::weak_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

struct TextCase {
    std::string a;
    std::string b;
    int expected; // ascending: -1 a first, 0 equal, 1 b first
};

TEST(CompareText, Table)
{
    const std::vector<TextCase> cases {
        { "Track 2", "Track 10", -1 },
        { "track 2", "TRACK 2", 0 },
        { "a1", "a01", -1 }, // equal numbers: the shorter text first
        { "007", "7", 1 },
        { "a", "a1", -1 },
        { "1", "a", -1 },
        { " ", "1", -1 },
        { "", "", 0 },
        { "", "a", -1 },
        { "99999999999999999999", "100000000000000000000", -1 }, // beyond any machine integer
        { "x18446744073709551616", "x18446744073709551615", 1 },
        { "\u0662", "\u0661\u0660", 1 }, // Arabic-Indic digits are characters, not numbers
        { "\u00e9", "e", 1 }, // no accent folding
        { "\u00c9cole", "\u00e9COLE", 0 },
        { "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3", 0 }, // ΟΔΟΣ and οδοσ: per character
        { "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", 1 }, // σ after final ς
        { "\u0130", "i", 1 }, // İ lower-cases to i + combining dot
        { "I", "i", 0 },
        { "\xff", "a", 1 }, // invalid UTF-8 reads as U+FFFD
        // Where the length rule alone would break transitivity, a piece prefix decides.
        { "01", "1a", -1 },
        { "1a", "1b", -1 },
        { "0001", "1azzz", -1 },
        { "1azzz", "1b", -1 },
        { "0001", "1b", -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " <=> " + c.b);
        EXPECT_EQ(sign(compare_text(c.a, c.b, false)), c.expected);
        EXPECT_EQ(sign(compare_text(c.b, c.a, false)), -c.expected);
        // Descending reverses everything, the length rule included.
        EXPECT_EQ(sign(compare_text(c.a, c.b, true)), -c.expected);
    }
}

TEST(CompareText, IgnoresTheDefaultLocale)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(sign(compare_text("I", "i", false)), 0);
    EXPECT_NE(sign(compare_text("I", "\u0131", false)), 0); // dotless ı
}

// Every text of length 0–3 over a few symbols chosen to mix digits, case, space and a two-byte
// letter, and texts where the length and prefix rules meet.
std::vector<std::string> generated_texts()
{
    const std::vector<std::string> symbols { "0", "1", "2", "a", "b", "A", " ", "\u00e9" };
    std::vector<std::string> texts { "" };
    for (size_t length = 1, begin = 0; length <= 3; ++length) {
        const size_t end = texts.size();
        for (size_t i = begin; i < end; ++i)
            for (const auto& symbol : symbols)
                texts.push_back(texts[i] + symbol);
        begin = end;
    }
    for (const auto* extra : { "0001", "1azzz", "1b", "01", "1a", "007", "a01", "a1" })
        texts.push_back(extra);
    return texts;
}

// The comparison must be a strict weak ordering in both orders, or sorting is undefined.
TEST(CompareText, IsAStrictWeakOrdering)
{
    const auto texts = generated_texts();
    for (const bool descending : { false, true }) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        auto sorted = texts;
        // A merge sort never reads outside the range, whatever the comparison does.
        std::stable_sort(sorted.begin(), sorted.end(),
            [&](const std::string& a, const std::string& b) { return compare_text(a, b, descending) < 0; });
        std::vector<int> rank(sorted.size());
        for (size_t i = 1; i < sorted.size(); ++i)
            rank[i] = rank[i - 1] + (compare_text(sorted[i - 1], sorted[i], descending) < 0 ? 1 : 0);
        // The relation must be exactly "rank less than": that makes it transitive, with transitive ties.
        size_t violations = 0;
        for (size_t i = 0; i < sorted.size(); ++i)
            for (size_t j = 0; j < sorted.size(); ++j)
                if (sign(compare_text(sorted[i], sorted[j], descending)) != sign(rank[i] <=> rank[j])
                    && ++violations < 5)
                    ADD_FAILURE() << '"' << sorted[i] << "\" vs \"" << sorted[j] << '"';
        EXPECT_EQ(violations, 0u);
    }
}

// The byte order of the sort keys is compare_text's order for every pair: the generated texts, and
// texts at the edges of the key's form (İ against i and i + U+0307, a NUL, runs of nine digits and
// more, invalid UTF-8, characters of three and four bytes, numbers against punctuation).
TEST(CompareText, SortKeysOrderAsCompareText)
{
    auto texts = generated_texts();
    for (const auto* extra : { "\u0130", "\u0130a", "i", "I", "i\u0307", "i\u0307a", "i\u30a2", "iz", "i0", "i ",
             "123456789", "0123456789", "1234567890", "99999999", "100000000", "x999999999999", "x1000000000000",
             "a\xff", "a\u00ff", "\xc3", "\xff\xff\xff", "00000000000x", "x0000000000000001", "\U0001F600", "\u6771\u4eac", "9:", "/9", "a/", "a:", "10.5", "10,5" })
        texts.push_back(extra);
    texts.push_back(std::string("a\0b", 3));
    texts.push_back(std::string("a\0", 2));
    std::vector<std::string> keys;
    for (const auto& text : texts)
        keys.push_back(local::table_sort::text_sort_key(text));
    size_t mismatches = 0;
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t j = 0; j < texts.size(); ++j)
            if (sign(keys[i] <=> keys[j]) != sign(compare_text(texts[i], texts[j], false)) && ++mismatches < 5)
                ADD_FAILURE() << '"' << texts[i] << "\" vs \"" << texts[j] << '"';
    EXPECT_EQ(mismatches, 0u);
}

// "x" and one character.
std::string after_x(UChar32 c)
{
    std::string out = "x";
    icu::UnicodeString(c).toUTF8String(out);
    return out;
}

// Every character's key against the next character's and against its own upper and title case, as
// compare_text orders them: one table lookup per script must not leave out a case mapping.
TEST(CompareText, EveryCharacterKeysAsCompareText)
{
    using local::table_sort::text_sort_key;
    size_t mismatches = 0;
    const auto check = [&](const std::string& a, const std::string& b) {
        if (sign(text_sort_key(a) <=> text_sort_key(b)) != sign(compare_text(a, b, false)) && ++mismatches < 5)
            ADD_FAILURE() << '"' << a << "\" vs \"" << b << '"';
    };
    std::string previous = "a";
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c) || (c >= 0x20000 && c % 97 != 0))
            continue; // beyond the first supplementary plane, a sample
        const std::string text = after_x(c);
        check(previous, text);
        check(text, after_x(u_toupper(c)));
        check(text, after_x(u_totitle(c)));
        previous = text;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(SortKeys, FromHeader)
{
    const std::vector<std::pair<std::string, std::optional<SortKey>>> cases {
        { "#", SortKey::Natural },
        { "TITLE", SortKey::Title },
        { "name", SortKey::Title },
        { "Station", SortKey::Title },
        { "DETAILS", SortKey::Artist },
        { "STYLE", SortKey::Album },
        { "PLAYLIST", SortKey::Playlist },
        { "KBPS", SortKey::Bitrate },
        { "bpm", SortKey::Bpm },
        { "PLAYED", SortKey::Played },
        { "Date Added", SortKey::DateAdded },
        { "ADDED", SortKey::DateAdded },
        { "  duration ", SortKey::Duration },
        { "\u00a0TIME\u2007", SortKey::Duration }, // Unicode white space
        { "FAVORITE", SortKey::Favorite },
        { "Dauer", std::nullopt },
        { "DATEADDED", std::nullopt },
        { "   ", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& [header, key] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(local::table_sort::sort_key_from_header(header), key);
    }
}

TEST(SortKeys, HeaderClicks)
{
    using local::table_sort::after_header_click;
    const SortPreference title_down { SortKey::Title, SortOrder::Descending };
    const SortPreference title_up { SortKey::Title, SortOrder::Ascending };
    const SortPreference bpm_up { SortKey::Bpm, SortOrder::Ascending };
    EXPECT_EQ(after_header_click({}, SortKey::Title), title_up);
    EXPECT_EQ(after_header_click(title_up, SortKey::Title), title_down);
    EXPECT_EQ(after_header_click(title_down, SortKey::Title), title_up);
    EXPECT_EQ(after_header_click(title_down, SortKey::Bpm), bpm_up);
    EXPECT_EQ(after_header_click(title_down, SortKey::Natural), SortPreference {});
    EXPECT_EQ(after_header_click({ SortKey::Natural, SortOrder::Descending }, SortKey::Natural), SortPreference {});
}

RemoteTrack track(std::string name)
{
    RemoteTrack t;
    t.id = name;
    t.name = std::move(name);
    return t;
}

// Four tracks that every key orders differently; t1 lacks every optional value and t3 has blank texts.
std::vector<RemoteTrack> fixture()
{
    std::vector<RemoteTrack> tracks { track("Track 10"), track("track 2"), track("alpha"), track("Alpha") };
    auto& t0 = tracks[0];
    t0.artists = { "Beta" };
    t0.album = "B";
    t0.playlist_names = { "Mix" };
    t0.cached_audio_bitrate = 320000;
    t0.cached_bpm = 120;
    t0.user_data = RemoteUserData { true, 5 };
    t0.date_created = "2024-01-02T00:00:00.0000000Z";
    t0.run_time_ticks = 3000;
    auto& t2 = tracks[2];
    t2.artists = { "Alpha", "Gamma" };
    t2.album = "A";
    t2.playlist_names = { "Mix", "Chill" };
    t2.cached_audio_bitrate = 128000;
    t2.cached_bpm = 90;
    t2.user_data = RemoteUserData { false, 0 };
    t2.date_created = "2023-05-01T00:00:00.0000000Z";
    t2.run_time_ticks = 1000;
    auto& t3 = tracks[3];
    t3.artists = { "alpha" };
    t3.album = "   ";
    t3.playlist_names = { "  " };
    t3.cached_audio_bitrate = 128000;
    t3.cached_bpm = 140;
    t3.user_data = RemoteUserData {};
    t3.date_created = " ";
    t3.run_time_ticks = 2000;
    return tracks;
}

std::vector<size_t> sorted_remote(
    const std::vector<RemoteTrack>& tracks, SortPreference preference, std::vector<size_t> indices = { 3, 1, 0, 2 })
{
    local::table_sort::sort_remote_indices(indices, tracks, preference);
    return indices;
}

TEST(SortRemote, EveryKeyInBothOrders)
{
    struct Case {
        SortKey key;
        std::vector<size_t> ascending;
        std::vector<size_t> descending;
    };
    const std::vector<Case> cases {
        { SortKey::Natural, { 0, 1, 2, 3 }, { 3, 2, 1, 0 } },
        { SortKey::Title, { 2, 3, 1, 0 }, { 0, 1, 2, 3 } }, // equal titles keep the smaller index first
        { SortKey::Artist, { 1, 3, 2, 0 }, { 0, 2, 3, 1 } }, // no artists is the empty text, not missing
        { SortKey::Album, { 2, 0, 1, 3 }, { 0, 2, 1, 3 } }, // absent and blank last in both orders
        { SortKey::Playlist, { 0, 2, 1, 3 }, { 2, 0, 1, 3 } },
        { SortKey::Bitrate, { 2, 3, 0, 1 }, { 0, 2, 3, 1 } },
        { SortKey::Bpm, { 2, 0, 3, 1 }, { 3, 0, 2, 1 } },
        { SortKey::Played, { 2, 0, 1, 3 }, { 0, 2, 1, 3 } },
        { SortKey::DateAdded, { 2, 0, 1, 3 }, { 0, 2, 1, 3 } },
        { SortKey::Duration, { 2, 3, 0, 1 }, { 0, 3, 2, 1 } },
        { SortKey::Favorite, { 1, 2, 3, 0 }, { 0, 1, 2, 3 } },
    };
    const auto tracks = fixture();
    for (const auto& c : cases) {
        SCOPED_TRACE(local::table_sort::file_name(c.key));
        EXPECT_EQ(sorted_remote(tracks, { c.key, SortOrder::Ascending }), c.ascending);
        EXPECT_EQ(sorted_remote(tracks, { c.key, SortOrder::Descending }), c.descending);
    }
}

TEST(SortRemote, MissingAlbumsComeLastInTableOrder)
{
    std::vector<RemoteTrack> tracks { track("0"), track("1"), track("2"), track("3") };
    tracks[0].album = "B";
    tracks[2].album = "A";
    tracks[3].album = "   ";
    const std::vector<size_t> ascending { 2, 0, 1, 3 };
    const std::vector<size_t> descending { 0, 2, 1, 3 };
    EXPECT_EQ(sorted_remote(tracks, { SortKey::Album, SortOrder::Ascending }, { 0, 1, 2, 3 }), ascending);
    EXPECT_EQ(sorted_remote(tracks, { SortKey::Album, SortOrder::Descending }, { 0, 1, 2, 3 }), descending);
}

TEST(SortRemote, IndicesPastTheListGoLast)
{
    const auto tracks = fixture();
    const std::vector<size_t> expected { 2, 3, 1, 0, 4, 9 };
    EXPECT_EQ(sorted_remote(tracks, { SortKey::Title, SortOrder::Ascending }, { 9, 0, 4, 1, 2, 3 }), expected);
}

// In every key and both orders, for server rows, local rows and the group sort: the valid indices
// come first, in the order they have alone, then the indices past the list in ascending order.
TEST(SortRemote, EveryKeyAndOrderPutsIndicesPastTheListLast)
{
    const auto tracks = fixture();
    const std::vector<local::FixtureTrack> local_tracks {
        { "b", "y", "2", 0 },
        { "a", "z", "1", 1 },
        { "c", "x", "3", 2 },
        { "a", "x", "2", 3 },
    };
    const std::vector<size_t> mixed { 9, 0, 5, 3, 4, 1, 2, 4 };
    const std::vector<size_t> past { 4, 4, 5, 9 };
    const auto split = [](const std::vector<size_t>& sorted, size_t count) {
        const auto first_past = std::find_if(sorted.begin(), sorted.end(), [count](size_t i) { return i >= count; });
        return std::pair { std::vector<size_t>(sorted.begin(), first_past),
            std::vector<size_t>(first_past, sorted.end()) };
    };
    for (int k = 0; k <= static_cast<int>(SortKey::Favorite); ++k) {
        const auto key = static_cast<SortKey>(k);
        for (SortOrder order : { SortOrder::Ascending, SortOrder::Descending }) {
            const SortPreference preference { key, order };
            SCOPED_TRACE(std::string(local::table_sort::file_name(key)) + " "
                + std::string(local::table_sort::file_name(order)));

            auto remote = sorted_remote(tracks, preference, mixed);
            auto [valid, rest] = split(remote, tracks.size());
            EXPECT_EQ(valid, sorted_remote(tracks, preference, { 0, 3, 1, 2 }));
            EXPECT_EQ(rest, past);

            std::vector<size_t> local = mixed;
            local::table_sort::sort_local_indices(local, local_tracks, preference);
            std::vector<size_t> local_alone { 0, 3, 1, 2 };
            local::table_sort::sort_local_indices(local_alone, local_tracks, preference);
            std::tie(valid, rest) = split(local, local_tracks.size());
            EXPECT_EQ(valid, local_alone);
            EXPECT_EQ(rest, past);

            if (local::table_sort::is_text_sort_key(key)) {
                std::vector<size_t> grouped = mixed;
                local::table_sort::sort_indices_by_groups(
                    grouped, local::table_sort::text_sort_groups(tracks, key), order == SortOrder::Descending);
                EXPECT_EQ(grouped, remote);
            }
        }
    }
}

TEST(SortLocal, TextKeysAndTheOwnOrder)
{
    const std::vector<local::FixtureTrack> tracks {
        { "Song 10", "Zed", "b", 0 },
        { "song 9", "Abe", "B", 1 },
        { "Alpha", "abe", "a", 2 },
    };
    struct Case {
        SortPreference preference;
        std::vector<size_t> expected;
    };
    const std::vector<Case> cases {
        { { SortKey::Title, SortOrder::Ascending }, { 2, 1, 0 } },
        { { SortKey::Title, SortOrder::Descending }, { 0, 1, 2 } },
        { { SortKey::Artist, SortOrder::Ascending }, { 1, 2, 0 } },
        { { SortKey::Artist, SortOrder::Descending }, { 0, 1, 2 } },
        { { SortKey::Album, SortOrder::Ascending }, { 2, 0, 1 } },
        { { SortKey::Album, SortOrder::Descending }, { 0, 1, 2 } },
        // Local rows keep their own order for the natural key in both orders, and for keys they lack.
        { { SortKey::Natural, SortOrder::Descending }, { 0, 1, 2 } },
        { { SortKey::Duration, SortOrder::Descending }, { 0, 1, 2 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(local::table_sort::file_name(c.preference.key)) + " "
            + std::string(local::table_sort::file_name(c.preference.order)));
        std::vector<size_t> indices { 2, 0, 1 };
        local::table_sort::sort_local_indices(indices, tracks, c.preference);
        EXPECT_EQ(indices, c.expected);
    }
}

class Preferences : public ::testing::Test {
protected:
    void SetUp() override { env.set("SORVANE_TALV_DATA_DIR", (dir / "data").c_str()); }

    fs::path file() const { return dir / "data" / "track-sort-preferences.json"; }
    void write(const std::string& text) const
    {
        fs::create_directories(dir / "data");
        std::ofstream(file()) << text;
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path);
        return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    }

    test_support::TempDir dir;
    test_support::ScopedEnv env; // put back after each test
};

TEST_F(Preferences, SaveAndLoadRoundTrip)
{
    EXPECT_TRUE(local::table_sort::load_preferences().empty()) << "a missing file";

    const local::table_sort::Preferences preferences {
        { "radio", { SortKey::Title, SortOrder::Descending } },
        { "__sorvane_all_songs__", { SortKey::DateAdded, SortOrder::Ascending } },
        { "local:AllSongs", { SortKey::Natural, SortOrder::Ascending } },
    };
    local::table_sort::save_preferences(preferences); // creates the data folder
    EXPECT_EQ(read(file()),
        R"({"__sorvane_all_songs__":{"key":"dateAdded","order":"ascending"},)"
        R"("local:AllSongs":{"key":"natural","order":"ascending"},"radio":{"key":"title","order":"descending"}})");
    EXPECT_EQ(local::table_sort::load_preferences(), preferences);

    // A later save replaces the whole file and leaves no temporary file behind.
    local::table_sort::save_preferences({ { "radio", { SortKey::Bitrate, SortOrder::Ascending } } });
    EXPECT_EQ(read(file()), R"({"radio":{"key":"bitrate","order":"ascending"}})");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "data"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string> { "track-sort-preferences.json" });
}

// A save killed half-way leaves its temporary file; the next run's first save removes it.
TEST_F(Preferences, FirstSaveRemovesTemporariesOfKilledSaves)
{
    fs::create_directories(dir / "data");
    for (auto name : { ".track-sort-preferences.json.tmp-1-0-killed", ".track-sort-preferences.json.tmp-2-0-killed" })
        std::ofstream(dir / "data" / name) << "{\"radio\":";
    local::table_sort::save_preferences({ { "radio", { SortKey::Title, SortOrder::Ascending } } });
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "data"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string> { "track-sort-preferences.json" });
}

TEST_F(Preferences, ReadingIsStrict)
{
    // The text, and whether it holds one preference; every other text is dropped whole.
    const std::vector<std::pair<std::string, bool>> cases {
        { R"({"t":{"order":"descending","key":"bpm","extra":[1,{"x":null}]}})", true },
        { R"(  {}  )", false },
        { R"({"t":{"key":"bpm"}})", false }, // no order: the whole file is dropped
        { R"({"t":{"order":"ascending"}})", false },
        { R"({"t":{"key":"bpm","key":"title","order":"ascending"}})", false },
        { R"({"t":{"key":"dateadded","order":"ascending"}})", false }, // names are case-sensitive
        { R"({"t":{"key":"bpm","order":"up"}})", false },
        { R"({"t":{"key":"bpm","order":"ascending"},"u":{"key":1,"order":"ascending"}})", false },
        { R"({"t":{"key":"bpm","order":"ascending"}} x)", false },
        { R"({"t":{"key":"bpm","order":"ascending"})", false },
        { R"({"t":["bpm","ascending"]})", false },
        { R"([])", false },
        { R"(null)", false },
        { "", false },
    };
    for (const auto& [text, accepted] : cases) {
        SCOPED_TRACE(text);
        write(text);
        const auto loaded = local::table_sort::load_preferences();
        EXPECT_EQ(loaded.size(), accepted ? 1u : 0u);
        if (accepted) {
            const SortPreference expected { SortKey::Bpm, SortOrder::Descending };
            EXPECT_EQ(loaded.at("t"), expected);
        }
        EXPECT_EQ(read(file()), text) << "the file is left alone";
    }
}

TEST_F(Preferences, AFailedSaveIsOnlyAWarning)
{
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_pattern("%l %n: %v");
    util::log::get("sorvane_talv::table_sort")->sinks().push_back(sink);

    // A folder where the file should be: the rename onto it fails.
    fs::create_directories(file());
    local::table_sort::save_preferences({ { "radio", { SortKey::Title, SortOrder::Ascending } } });

    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning sorvane_talv::table_sort: Could not save track sort preferences: Is a directory\n");
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
    EXPECT_TRUE(local::table_sort::load_preferences().empty());

    // Without a data folder nothing happens and nothing is logged.
    env.set("SORVANE_TALV_DATA_DIR", "");
    local::table_sort::save_preferences({});
    EXPECT_EQ(sink->last_formatted().size(), 1u);
}

TEST(SortRemote, SeveralArtistsCompareAsTheirJoinedText)
{
    std::vector<RemoteTrack> tracks(3);
    tracks[0].artists = { "B", "A" };
    tracks[1].artists = { "B" };
    tracks[2].artists = { "A", "Z" };
    tracks[0].playlist_names = { "Road", "Alpha" };
    tracks[2].playlist_names = { "Road" };
    EXPECT_EQ(sorted_remote(tracks, { SortKey::Artist, SortOrder::Ascending }, { 0, 1, 2 }),
        (std::vector<size_t> { 2, 1, 0 }));
    EXPECT_EQ(sorted_remote(tracks, { SortKey::Artist, SortOrder::Descending }, { 0, 1, 2 }),
        (std::vector<size_t> { 0, 1, 2 }));
    // No playlists is missing and stays last in both orders.
    EXPECT_EQ(sorted_remote(tracks, { SortKey::Playlist, SortOrder::Ascending }, { 0, 1, 2 }),
        (std::vector<size_t> { 2, 0, 1 }));
    EXPECT_EQ(sorted_remote(tracks, { SortKey::Playlist, SortOrder::Descending }, { 0, 1, 2 }),
        (std::vector<size_t> { 0, 2, 1 }));
}

// Titles that differ only after a long common prefix, in scripts of one to four bytes a character,
// each on two rows, sort as a stable sort with compare_text in every comparison, from a shuffled
// subset of the rows: equal titles by index, not by their place in the input.
TEST(SortRemote, TitlesSortAsCompareTextPastLongCommonPrefixes)
{
    std::vector<std::string> prefixes { "", "Track ", "\u041b\u044e\u0431\u043e\u0432\u044c \u043d\u043e\u0447\u044c ",
        "\u6771\u4eac\u3055\u304f\u3089 ", "\U0001F600\U0001F3B5 ", "01 - ", "1234567 " };
    prefixes.push_back(std::string(37, 'a'));
    std::string long_prefix;
    for (int i = 0; i < 12; ++i)
        long_prefix += "\u00c9t\u00e9 \u039b\u03cd\u03c7\u03bd\u03bf\u03c2 \u591c ";
    prefixes.push_back(long_prefix);
    const std::vector<std::string> suffixes { "", "1", "2", "10", "01", "a", "A", "\u00e9", "\u00c9", "\u0436",
        "\u0416", "\u591c", "\U0001F600", "\u0130", "i\u0307", " ", "ab", "a b", "123456789012", "x\xff" };
    std::vector<RemoteTrack> tracks;
    for (int copy = 0; copy < 2; ++copy)
        for (const auto& prefix : prefixes)
            for (const auto& suffix : suffixes)
                tracks.push_back(track(prefix + suffix));
    std::vector<size_t> indices;
    for (size_t i = 0; i < tracks.size(); ++i)
        if (i % 7 != 3)
            indices.push_back((i * 7919) % tracks.size());
    for (const bool descending : { false, true }) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        auto expected = indices;
        std::sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
            const auto order = compare_text(tracks[a].name, tracks[b].name, descending);
            return order < 0 || (order == 0 && a < b);
        });
        EXPECT_EQ(sorted_remote(
                      tracks, { SortKey::Title, descending ? SortOrder::Descending : SortOrder::Ascending }, indices),
            expected);
    }
}

} // namespace

// Sorting by groups built once gives the direct sort's order for every text key, in both orders, over
// lists with repeated texts, missing values, blank texts, a subset of the rows and indices past the end.
TEST(SortRemote, SortGroupsGiveTheDirectOrder)
{
    const auto texts = generated_texts();
    std::vector<RemoteTrack> tracks;
    for (size_t i = 0; i < 600; ++i) {
        RemoteTrack t = track(texts[(i * 7919) % texts.size()]);
        const std::string& other = texts[(i * 104729 + 3) % texts.size()];
        if (i % 5 != 0)
            t.album = other; // every fifth album is missing; the generated texts include blanks
        if (i % 3 == 0)
            t.artists = { other, t.name };
        else if (i % 3 == 1)
            t.artists = { other };
        if (i % 4 != 0)
            t.date_created = "2024-0" + std::to_string(1 + i % 9) + "-01T00:00:00Z";
        if (i % 6 != 0)
            t.playlist_names = { other };
        tracks.push_back(std::move(t));
    }
    std::vector<size_t> all(tracks.size());
    std::iota(all.begin(), all.end(), size_t { 0 });
    std::vector<size_t> subset;
    for (size_t i = tracks.size() + 2; i-- > 0;)
        if (i % 3 != 1)
            subset.push_back(i); // backwards, with two indices past the end
    for (SortKey key : { SortKey::Title, SortKey::Artist, SortKey::Album, SortKey::DateAdded, SortKey::Playlist }) {
        const auto groups = local::table_sort::text_sort_groups(tracks, key);
        ASSERT_EQ(groups.size(), tracks.size());
        for (SortOrder order : { SortOrder::Ascending, SortOrder::Descending }) {
            for (const auto& indices : { all, subset }) {
                auto expected = indices;
                local::table_sort::sort_remote_indices(expected, tracks, { key, order });
                auto actual = indices;
                local::table_sort::sort_indices_by_groups(actual, groups, order == SortOrder::Descending);
                EXPECT_EQ(actual, expected) << "key " << static_cast<int>(key) << " order " << static_cast<int>(order);
            }
        }
    }
    EXPECT_TRUE(local::table_sort::text_sort_groups(tracks, SortKey::Duration).empty());
}
