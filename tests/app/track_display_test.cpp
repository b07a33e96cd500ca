/*
 * Checks how a track's metadata becomes the texts and lower-cased search keys of a table row, and
 * how a search string then picks rows by those keys. Rows are built from a track singly or as a
 * page, and their copies must stay readable after the source row or list is gone. The date
 * formatter and its per-day memo are shared by the whole process, so a test that installs a
 * formatter puts null back at its end; the locale test then sees the default date text. The search
 * tests build rows from tracks and compare the matching row indices, with a cancel flag that can
 * end the search without a result.
 */
#include "app/library_state.h"
#include "app/search.h"
#include "app/track_display.h"
#include "util/text.h"

#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using app::track_display::TrackDisplay;
using jellyfin::model::RemoteTrack;

// Sets just the id and the name, so each test fills in the fields it checks and the rest show how
// a row treats missing data.
RemoteTrack track(std::string name = "Song")
{
    RemoteTrack t;
    t.id = "id";
    t.name = std::move(name);
    return t;
}

// The visible text drops a blank artist while the key joins every entry with one space. For "A",
// two spaces and "B" the key therefore has 1 + 2 + 1 = 4 spaces between the letters.
TEST(TrackDisplay, JoinsNamesSkippingBlankOnesButKeepsThemInTheSearchKey)
{
    RemoteTrack t = track();
    t.artists = { "A", "  ", "B" };
    TrackDisplay row = TrackDisplay::from_track(t);
    EXPECT_EQ(row.artists(), "A, B");
    EXPECT_EQ(row.artist_key(), "a    b");

    // Blankness only decides whether a name is skipped; a name that is kept is not trimmed.
    t.artists = { " Name " };
    EXPECT_EQ(TrackDisplay::from_track(t).artists(), " Name ");
    t.artists = {};
    EXPECT_EQ(TrackDisplay::from_track(t).artists(), "");
}

// The capital with an accent lies outside ASCII, so a byte-wise ASCII lower-casing would leave it
// unchanged and fail here.
TEST(TrackDisplay, LowerCasesKeysWithTheFullMapping)
{
    RemoteTrack t = track("\u00c0B");
    EXPECT_EQ(TrackDisplay::from_track(t).title_key(), "\u00e0b");
    EXPECT_EQ(TrackDisplay::from_track(t).album_key(), "") << "no album";
    // A final capital sigma becomes the final small sigma.
    t.name = "\u039f\u0394\u039f\u03a3";
    EXPECT_EQ(TrackDisplay::from_track(t).title_key(), "\u03bf\u03b4\u03bf\u03c2");
    t.album = "ALBUM";
    EXPECT_EQ(TrackDisplay::from_track(t).album_key(), "album");
}

TEST(TrackDisplay, FormatsBitrateTempoPlaysAndDuration)
{
    struct Case {
        std::optional<std::uint64_t> bits;
        std::string kbps;
    };
    // Bits round to the nearest thousand: 127'499 gives 127 and 127'500 gives 128. Zero counts as
    // no bitrate and shows nothing, while 499 rounds down to a visible "0". The largest value
    // guards the rounding against overflow: adding 500 with plain unsigned arithmetic would wrap
    // to 499 and show "0". Its expected text is the truncated quotient, although the remainder is
    // 615.
    for (const Case& c : std::vector<Case> { { std::nullopt, "" }, { 0, "" }, { 499, "0" }, { 127'499, "127" },
             { 127'500, "128" }, { UINT64_MAX, std::to_string(UINT64_MAX / 1000) } }) {
        RemoteTrack t = track();
        t.cached_audio_bitrate = c.bits;
        EXPECT_EQ(TrackDisplay::from_track(t).kbps(), c.kbps) << c.bits.value_or(0);
    }
    RemoteTrack server_only = track();
    server_only.audio_bitrate = 320'000;
    EXPECT_EQ(TrackDisplay::from_track(server_only).kbps(), "") << "only a measured bitrate shows";

    struct Duration {
        std::optional<std::uint64_t> ticks;
        std::string text;
    };
    // A second is 10'000'000 ticks and fractions are cut off: 1'234'567'890 ticks are 123.4
    // seconds, hence 2:03. Minutes are not carried into hours, so 3600 seconds read 60:00. A
    // length of zero is a real value and differs from an absent one, which shows a dash.
    for (const Duration& d : std::vector<Duration> {
             { 0, "0:00" }, { 1'234'567'890, "2:03" }, { 36'000'000'000, "60:00" }, { std::nullopt, "\u2014" } }) {
        RemoteTrack t = track();
        t.run_time_ticks = d.ticks;
        EXPECT_EQ(TrackDisplay::from_track(t).duration(), d.text);
    }

    // An unknown play count shows a dash, whether the user data is missing altogether or merely
    // lacks the count. A known count of zero shows "0".
    RemoteTrack t = track();
    EXPECT_EQ(TrackDisplay::from_track(t).played(), "\u2014");
    t.user_data = jellyfin::model::RemoteUserData {};
    EXPECT_EQ(TrackDisplay::from_track(t).played(), "\u2014");
    t.user_data->play_count = 0;
    EXPECT_EQ(TrackDisplay::from_track(t).played(), "0");
    t.cached_bpm = 128;
    EXPECT_EQ(TrackDisplay::from_track(t).bpm(), "128");

    // No playlist names at all gives an absent value, whereas a list holding only blank names
    // gives a present, empty text. Callers can tell the two apart.
    EXPECT_FALSE(TrackDisplay::from_track(t).playlists());
    t.playlist_names = { "Mix", "Road" };
    EXPECT_EQ(TrackDisplay::from_track(t).playlists(), "Mix, Road");
    t.playlist_names = { " " };
    EXPECT_EQ(TrackDisplay::from_track(t).playlists(), "") << "present but empty";
}

TEST(TrackDisplay, ACopyOwnsItsTextsAndADateChangeKeepsTheRest)
{
    RemoteTrack t;
    t.name = "Ünder the Sea, a long title";
    t.album = "Deep Blue Album";
    t.artists = { "Ana Lee", "Bo" };
    t.playlist_names = { "Mix" };
    t.run_time_ticks = 1'250'000'000;
    t.cached_bpm = 97;
    // Held in an optional so that the source row can be destroyed before its copies are read. A
    // copy that still pointed into the source's texts would then read freed memory.
    std::optional<TrackDisplay> original = TrackDisplay::from_track(t);
    TrackDisplay copy = *original;
    // Starts as an empty row so that copy assignment is exercised as well as copy construction.
    TrackDisplay assigned;
    assigned = copy;
    original.reset(); // the copies read none of its texts
    for (const TrackDisplay* row : { &copy, &assigned }) {
        EXPECT_EQ(*row, TrackDisplay::from_track(t));
        EXPECT_EQ(row->title_key(), "ünder the sea, a long title");
        EXPECT_EQ(row->artists(), "Ana Lee, Bo");
        EXPECT_EQ(row->playlists(), "Mix");
        EXPECT_EQ(row->duration(), "2:05");
    }
    TrackDisplay moved = std::move(assigned);
    EXPECT_EQ(moved, copy);

    // Replacing the date must leave the copy's other texts intact and must not reach the moved
    // row, which was equal until now.
    copy.set_added("1/2/24");
    EXPECT_EQ(copy.added(), "1/2/24");
    EXPECT_EQ(copy.album_key(), "deep blue album");
    EXPECT_EQ(copy.bpm(), "97");
    EXPECT_EQ(copy.playlists(), "Mix");
    EXPECT_NE(copy, moved) << "the date counts in the comparison";

    // Here the text comes from a setter and not from a track, so copying has to carry such a text
    // too, and playlists stay absent.
    TrackDisplay given; // a text set by itself, as a test row does
    given.set_bpm("120");
    const TrackDisplay given_copy = given;
    EXPECT_EQ(given_copy.bpm(), "120");
    EXPECT_FALSE(given_copy.playlists());
}

// Building a page at once must give the same rows as building each track alone, with no text
// leaking between neighbours. The page mixes a full track, an almost empty one and one with blank
// playlists, so present, absent and empty texts sit side by side.
TEST(TrackDisplay, APageOfRowsReadsEachTracksOwnTextsAndOutlivesItsList)
{
    app::track_display::set_date_formatter(
        [](const app::track_display::CalendarDate& d) { return fmt::format("{}/{}", d.month, d.day); });
    RemoteTrack full = track("Ünder the Sea");
    full.album = "Deep Blue";
    full.artists = { "Ana", "Bo" };
    full.playlist_names = { "Mix", "Road" };
    full.cached_audio_bitrate = 320'400;
    full.cached_bpm = 97;
    full.user_data = jellyfin::model::RemoteUserData { .is_favorite = true, .play_count = 12 };
    full.date_created = "2024-07-03T10:00:00Z";
    full.run_time_ticks = 1'250'000'000;
    RemoteTrack bare = track("");
    RemoteTrack blank_playlists = track("Zed");
    blank_playlists.playlist_names = { " " };

    // The views refer to string literals, which live for the whole program, so they can be
    // compared after the rows' list is gone.
    struct Expected {
        std::string_view title_key, artist_key, album_key, artists;
        std::optional<std::string_view> playlists;
        std::string_view kbps, bpm, played, added, duration;
    };
    // The full track comes first and last so that, once row 0 is edited, row 3 shows whether equal
    // texts elsewhere in the page were touched.
    const std::vector<RemoteTrack> page { full, bare, blank_playlists, full };
    const std::vector<Expected> expected {
        { "ünder the sea", "ana bo", "deep blue", "Ana, Bo", "Mix, Road", "320", "97", "12", "7/3", "2:05" },
        { "", "", "", "", std::nullopt, "", "", "\u2014", "", "\u2014" },
        { "zed", "", "", "", "", "", "", "\u2014", "", "\u2014" },
        { "ünder the sea", "ana bo", "deep blue", "Ana, Bo", "Mix, Road", "320", "97", "12", "7/3", "2:05" },
    };
    // Declared outside the inner scope because the copies have to outlive the vector they were
    // taken from.
    std::vector<TrackDisplay> kept;
    {
        std::vector<TrackDisplay> rows = TrackDisplay::from_tracks(page);
        ASSERT_EQ(rows.size(), page.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i], TrackDisplay::from_track(page[i])) << i;
        kept = rows;
    } // the list goes; its rows' copies still hold the block
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const TrackDisplay& row = kept[i];
        const Expected& e = expected[i];
        EXPECT_EQ(row.title_key(), e.title_key) << i;
        EXPECT_EQ(row.artist_key(), e.artist_key) << i;
        EXPECT_EQ(row.album_key(), e.album_key) << i;
        EXPECT_EQ(row.artists(), e.artists) << i;
        EXPECT_EQ(row.playlists(), e.playlists) << i;
        EXPECT_EQ(row.kbps(), e.kbps) << i;
        EXPECT_EQ(row.bpm(), e.bpm) << i;
        EXPECT_EQ(row.played(), e.played) << i;
        EXPECT_EQ(row.added(), e.added) << i;
        EXPECT_EQ(row.duration(), e.duration) << i;
    }
    // A changed text goes into the changed row only; the rows that share its block keep theirs.
    kept[0].set_bpm("120");
    // Setting no value returns the row to the absent state, which is different from setting an
    // empty text.
    kept[0].set_playlists(std::nullopt);
    kept[2].set_playlists("Late");
    EXPECT_EQ(kept[0].bpm(), "120");
    EXPECT_FALSE(kept[0].playlists());
    EXPECT_EQ(kept[0].title_key(), "ünder the sea");
    EXPECT_EQ(kept[2].playlists(), "Late");
    EXPECT_EQ(kept[3], TrackDisplay::from_track(full));
    EXPECT_EQ(kept[1], TrackDisplay::from_track(bare));
    EXPECT_TRUE(TrackDisplay::from_tracks({}).empty());
    app::track_display::set_date_formatter(nullptr);
}

TEST(TrackDisplay, ReadsOnlyRealDatesAtTheStartOfTheStamp)
{
    using app::track_display::CalendarDate;
    std::vector<CalendarDate> asked;
    // The lambda refers to a local vector, so the formatter has to be removed before this test's
    // locals go; a later call would use a dead reference.
    app::track_display::set_date_formatter([&](const CalendarDate& d) {
        asked.push_back(d);
        return std::string("day");
    });
    RemoteTrack t = track();
    struct Case {
        const char* stamp;
        std::optional<CalendarDate> date;
    };
    // The accepted stamps hold their date in exactly the first ten bytes. That is why "+12345-3-7"
    // passes with one-digit month and day, while the shorter "2024-4-1" does not. February 29
    // exists in 2000, which is divisible by 400, but not in 1900 or 2023. In the stamp ending in a
    // two-byte letter, the tenth byte falls in the middle of that letter. The four accepted dates
    // differ, so the per-day memo cannot hide a call between them.
    const Case cases[] = {
        { "2024-02-29T10:00:00Z", CalendarDate { 2024, 2, 29 } },
        { "2000-02-29", CalendarDate { 2000, 2, 29 } },
        { "+024-01-05", CalendarDate { 24, 1, 5 } },
        { "+12345-3-7", CalendarDate { 12345, 3, 7 } },
        { "2023-02-29", std::nullopt },
        { "1900-02-29", std::nullopt },
        { "2024-13-01", std::nullopt },
        { "2024-00-10", std::nullopt },
        { "2024-04-31", std::nullopt },
        { "2024-4-1", std::nullopt },
        { "2024-1-1xyz", std::nullopt },
        { "", std::nullopt },
        { "2024-01-0\xc3\xa9", std::nullopt },
        { "abcd-01-01", std::nullopt },
    };
    for (const Case& c : cases) {
        // Emptied for each case so that the comparison below covers the calls of this stamp alone.
        asked.clear();
        t.date_created = c.stamp;
        EXPECT_EQ(TrackDisplay::from_track(t).added(), c.date ? "day" : "") << c.stamp;
        EXPECT_EQ(asked, c.date ? std::vector<CalendarDate> { *c.date } : std::vector<CalendarDate> {}) << c.stamp;
    }
    app::track_display::set_date_formatter(nullptr);
}

// Two stamps on the same day with different times share one formatter call, so the memo depends on
// the date and not on the whole stamp. Clearing the memo forces a second call for the same day.
TEST(TrackDisplay, DateTextComesFromTheFormatterOncePerDay)
{
    int calls = 0;
    app::track_display::set_date_formatter([&](const app::track_display::CalendarDate& d) {
        ++calls;
        return std::to_string(d.day) + "/" + std::to_string(d.month);
    });
    RemoteTrack t = track();
    t.date_created = "2024-03-07T01:02:03Z";
    EXPECT_EQ(TrackDisplay::from_track(t).added(), "7/3");
    t.date_created = "2024-03-07T23:59:59Z";
    EXPECT_EQ(TrackDisplay::from_track(t).added(), "7/3");
    EXPECT_EQ(calls, 1) << "memoised per day";
    app::track_display::clear_date_memo();
    EXPECT_EQ(TrackDisplay::from_track(t).added(), "7/3");
    EXPECT_EQ(calls, 2);
    t.date_created = "garbage";
    EXPECT_EQ(TrackDisplay::from_track(t).added(), "");
    app::track_display::set_date_formatter(nullptr);
}

// The locale's variables as the test sets them, put back afterwards.
class LocaleEnvironment {
public:
    // Copies the values, since the pointers from getenv may stop being valid once the variables
    // change. A variable that is not set leaves its slot without a value, which keeps it distinct
    // from one set to an empty string.
    LocaleEnvironment()
    {
        for (std::size_t i = 0; i < NAMES.size(); ++i)
            if (const char* v = std::getenv(NAMES[i]))
                m_saved[i] = v;
    }
    // Variables that were unset before are unset again and not left empty. Being a destructor,
    // this also runs when a test returns early.
    ~LocaleEnvironment()
    {
        for (std::size_t i = 0; i < NAMES.size(); ++i)
            set(NAMES[i], m_saved[i] ? m_saved[i]->c_str() : nullptr);
    }
    // A copy would restore the environment a second time, possibly after it had been changed
    // again.
    LocaleEnvironment(const LocaleEnvironment&) = delete;
    LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

    // Null removes the variable, while an empty string sets it to empty; the locale cases need
    // both.
    static void set(const char* name, const char* value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    static constexpr std::array<const char*, 3> NAMES { "LC_ALL", "LC_TIME", "LANG" };

private:
    // Slot i belongs to NAMES[i], so the two arrays must keep the same length and order.
    std::array<std::optional<std::string>, 3> m_saved;
};

// Stricter than a digit check: any non-ASCII character other than the three bidi marks fails,
// letters included. An empty text passes, so the caller needs a further check that a date is there
// at all.
bool only_latin_digits(std::string_view text)
{
    // Arabic-Indic (U+0660…), extended Arabic-Indic (U+06F0…), Devanagari and other digits are all
    // outside ASCII; the bidi marks a right-to-left pattern carries (U+200E, U+200F, U+061C) are not.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
            continue;
        // These two marks take three bytes in UTF-8. Skipping two here and one in the loop header
        // lands on the next character; otherwise their trailing bytes would be taken for foreign
        // text. Near the end substr just returns fewer bytes, which cannot match.
        if (text.substr(i, 3) == "\u200e" || text.substr(i, 3) == "\u200f") {
            i += 2;
            continue;
        }
        // This mark takes two bytes, so one extra step is enough.
        if (text.substr(i, 2) == "\u061c") {
            i += 1;
            continue;
        }
        return false;
    }
    return true;
}

// The ADDED text of a row is the table's short date in the locale of the time variables.
TEST(TrackDisplay, TheAddedDateFollowsTheTimeLocaleWithLatinDigits)
{
    // Has to come before the first change of the variables, because it saves what it finds when it
    // is constructed.
    LocaleEnvironment keep;
    struct Case {
        const char* lc_all;
        const char* lc_time;
        const char* lang;
        const char* stamp;
        const char* expected; // exact, or null: Latin digits with the year's two digits
    };
    // LC_ALL wins over LC_TIME, which wins over LANG. Most rows use the same day under different
    // locales and the memo is not cleared between them, so a text remembered for one locale must
    // not show up under the next. The Thai row would end in 67 with Buddhist years, and year 12345
    // shows its last two digits, 45.
    const Case cases[] = {
        { nullptr, nullptr, "en_US.UTF-8", "2024-03-07T10:00:00Z", "3/7/24" },
        { nullptr, nullptr, "de_DE.UTF-8", "2024-03-07T10:00:00Z", "7.3.24" },
        { nullptr, "en_US.UTF-8", "de_DE.UTF-8", "2024-03-07T10:00:00Z", "3/7/24" },
        { "de_DE.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "2024-03-07T10:00:00Z", "7.3.24" },
        { "", "de_DE.UTF-8", "en_US.UTF-8", "2024-03-07T10:00:00Z", "7.3.24" }, // empty counts as unset
        { nullptr, nullptr, "th_TH.UTF-8", "2024-03-07T10:00:00Z", "7/3/24" }, // Gregorian years
        { nullptr, nullptr, nullptr, "2024-03-07T10:00:00Z", "3/7/24" },
        { nullptr, nullptr, "fa_IR.UTF-8", "2024-03-07T10:00:00Z", nullptr },
        { nullptr, nullptr, "ar_EG.UTF-8", "2024-03-07T10:00:00Z", nullptr },
        { nullptr, nullptr, "hi_IN.UTF-8", "2024-03-07T10:00:00Z", nullptr },
        { nullptr, nullptr, "en_US.UTF-8", "+12345-3-7", "3/7/45" },
        { nullptr, nullptr, "en_US.UTF-8", "2024-02-30T10:00:00Z", "" },
    };
    RemoteTrack t = track();
    for (const Case& c : cases) {
        LocaleEnvironment::set("LC_ALL", c.lc_all);
        LocaleEnvironment::set("LC_TIME", c.lc_time);
        LocaleEnvironment::set("LANG", c.lang);
        t.date_created = c.stamp;
        // Copied into a string because the row is a temporary that is gone at the end of this
        // statement, while the text is used further down.
        const std::string added(TrackDisplay::from_track(t).added());
        const std::string what = fmt::format("LC_ALL={} LC_TIME={} LANG={} {}", c.lc_all ? c.lc_all : "-",
            c.lc_time ? c.lc_time : "-", c.lang ? c.lang : "-", c.stamp);
        if (c.expected) {
            EXPECT_EQ(added, c.expected) << what;
        } else {
            EXPECT_TRUE(only_latin_digits(added)) << what << ": " << added;
            // Finding "24" shows that the text is not empty and has the Gregorian year in Latin
            // digits, without fixing the order or the separators of these locales.
            EXPECT_NE(added.find("24"), std::string::npos) << what << ": " << added;
        }
    }
}

// Each of the three keys provides one hit for "love": row 0 by its title, row 1 by its artist
// "LOVER" and row 3 by its album "Lovely". Row 2 has no such text and must stay out.
TEST(SearchMatcher, MatchesAnyKeyAndStopsWhenCancelled)
{
    std::vector<RemoteTrack> tracks;
    for (const char* name : { "Love Song", "Other", "Ночь" }) {
        RemoteTrack t = track(name);
        t.artists = { std::string(name) == "Other" ? "LOVER" : "X" };
        tracks.push_back(t);
    }
    tracks.push_back(track("Plain"));
    tracks.back().album = "Lovely";
    const auto rows = app::library_state::build_rows(tracks);
    std::atomic<bool> cancel { false };
    using app::search::matching_remote_display_indices;
    EXPECT_EQ(matching_remote_display_indices(rows, "love", cancel), (std::vector<std::size_t> { 0, 1, 3 }));
    EXPECT_EQ(matching_remote_display_indices(rows, "ночь", cancel), (std::vector<std::size_t> { 2 }));
    // An empty search keeps every row, in order.
    EXPECT_EQ(matching_remote_display_indices(rows, "", cancel), (std::vector<std::size_t> { 0, 1, 2, 3 }));
    EXPECT_EQ(matching_remote_display_indices(rows, "zzz", cancel), std::vector<std::size_t> {});
    EXPECT_EQ(matching_remote_display_indices({}, "a", cancel), std::vector<std::size_t> {});
    // A cancelled search yields no value, unlike a search without hits, which yields an empty
    // list. Callers can therefore tell an abandoned result from a real one.
    cancel = true;
    EXPECT_FALSE(matching_remote_display_indices(rows, "love", cancel));
}

// Right-to-left and CJK names match as typed: in logical order, lower-cased and nothing else folded
// (vowel marks, kana and width forms are letters of their own).
TEST(SearchMatcher, NamesInOtherScriptsMatchAsTypedInLogicalOrder)
{
    struct Case {
        const char* name;
        const char* typed;
        bool matches;
    };
    const Case cases[] = {
        { "سلام عليكم", "علي", true }, // Arabic, plain
        { "سَلَام", "سَلَام", true }, // marks typed as named
        { "سَلَام", "سلام", false }, // name with marks, typed without
        { "سلام", "سَلام", false }, // typed with a mark the name lacks
        { "سَلَام", "سَ", true }, // the start of a marked name
        { "שיר לשלום", "שלום", true }, // Hebrew, logical order
        { "שיר לשלום", "םולש", false }, // the drawn order
        { "שָׁלוֹם", "שלום", false }, // pointed Hebrew
        { "東京事変", "京事", true }, // CJK ideographs
        { "さくら", "サクラ", false }, // hiragana name, katakana typed
        { "Ｓｏｎｇ", "ｓｏｎ", true }, // full-width Latin lower-cases
        { "Ｓｏｎｇ", "son", false }, // but is not ASCII
        { "🎵 Tune", "🎵", true }, // above U+FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = app::library_state::build_rows({ track(c.name) });
        std::atomic<bool> cancel { false };
        // The keys are lower-cased, so the typed text goes through the same mapping first. The
        // matcher is given the search text ready for comparison.
        const auto found = app::search::matching_remote_display_indices(rows, util::text::lower(c.typed), cancel);
        // With a single row, a match is index 0 and a miss is a present but empty list; a search
        // that gave no value would fail in both cases.
        EXPECT_EQ(found, c.matches ? std::vector<std::size_t> { 0 } : std::vector<std::size_t> {}) << c.typed;
    }
}

} // namespace
