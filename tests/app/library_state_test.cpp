/*
 * Exercises the state behind the track lists: a snapshot that holds tracks and their prebuilt
 * display rows side by side, the store of recently left views, the view ids and the page trace.
 * Pages enter a snapshot at its end or replace its head, and after each change tracks, rows,
 * totals, revision and the id index have to agree. The lists are shared pointers, so a reader may
 * hold them while the snapshot changes, and what it holds must not change. Some tests replace the
 * clock, the date formatter or environment variables for the whole process and have to put them
 * back.
 */
#include "app/app.h"
#include "app/library_state.h"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace {

using app::library_state::LibrarySnapshot;
using app::library_state::PageMark;
using app::library_state::RetainedPlaylistSnapshot;
using app::library_state::RetainedPlaylistSnapshots;
using jellyfin::model::RemoteTrack;
using jellyfin::model::TrackPage;

// The same number gives the same id and name, so two pages built apart agree on their entries
// unless a test changes one.
RemoteTrack item(
    std::size_t i, std::optional<std::string> entry = std::nullopt, std::optional<std::uint64_t> ticks = {})
{
    RemoteTrack t;
    t.id = "t" + std::to_string(i);
    t.name = "Track " + std::to_string(i);
    t.playlist_item_id = std::move(entry);
    t.run_time_ticks = ticks;
    t.date_created = "2024-01-02T00:00:00Z";
    return t;
}

// Items have 10 ticks each, so the expected runtime of a snapshot is ten times its rows. The total
// is given separately, because several tests announce a total that does not match the items.
TrackPage page(std::size_t from, std::size_t count, std::uint64_t total)
{
    TrackPage p;
    for (std::size_t i = from; i < from + count; ++i)
        p.items.push_back(item(i, std::nullopt, 10));
    p.total_record_count = total;
    return p;
}

// Rows and tracks are matched by index, so both lists must have the same length and order. Every
// row is compared with one built afresh from its track, by title key alone. A failed size check
// leaves only this helper, and the calling test goes on.
void expect_consistent(const LibrarySnapshot& s)
{
    ASSERT_EQ(s.tracks->size(), s.rows->size());
    for (std::size_t i = 0; i < s.tracks->size(); ++i)
        EXPECT_EQ((*s.rows)[i]->title_key(), app::track_display::TrackDisplay::from_track((*s.tracks)[i]).title_key());
}

// A queue being built from the rows shares the lists: a measured value waits for them rather than
// copying every track on the frame thread, and lands once the snapshot holds them alone.
TEST(LibrarySnapshot, AValueForSharedListsIsHeldUntilTheyAreTheSnapshotsAlone)
{
    for (const bool bitrate : { false, true })
        for (const bool share_rows : { false, true }) {
            SCOPED_TRACE(std::string(bitrate ? "bitrate" : "bpm") + (share_rows ? ", rows shared" : ", tracks shared"));
            LibrarySnapshot s;
            ASSERT_TRUE(s.append_page(0, page(0, 3, 3)));
            const auto set = [&](const std::string& id) {
                return bitrate ? s.set_cached_audio_bitrate(id, 320000) : s.set_cached_bpm(id, 120);
            };
            const auto has_value = [&](std::size_t i) {
                const RemoteTrack& t = (*s.tracks)[i];
                return bitrate ? t.cached_audio_bitrate.has_value() : t.cached_bpm.has_value();
            };
            // Stands in for the task that still reads a list. Holding either one of the two lists
            // is enough to put the write off, since a value changes the track and its row
            // together.
            std::shared_ptr<const void> task
                = share_rows ? std::shared_ptr<const void>(s.rows) : std::shared_ptr<const void>(s.tracks);
            const auto* tracks = s.tracks.get();
            const auto revision = s.revision;
            // The setter returns false for a value put off and for an id that is not loaded;
            // holds_writes tells that something is waiting.
            EXPECT_FALSE(set("t1"));
            EXPECT_FALSE(set("absent"));
            EXPECT_TRUE(s.holds_writes());
            EXPECT_FALSE(has_value(1)) << "the shared list is not changed under the task";
            EXPECT_FALSE(s.write_held()) << "still shared";
            EXPECT_EQ(s.revision, revision);
            task.reset();
            EXPECT_TRUE(s.write_held());
            EXPECT_FALSE(s.holds_writes());
            EXPECT_EQ(s.tracks.get(), tracks) << "written in place, nothing copied";
            EXPECT_TRUE(has_value(1));
            EXPECT_FALSE(has_value(0));
            EXPECT_GT(s.revision, revision);
            if (!bitrate) {
                // The display row has to follow as well, because its bpm text was made before the
                // value was known.
                EXPECT_EQ((*s.rows)[1]->bpm(), "120");
            }
            expect_consistent(s);
        }
}

TEST(LibrarySnapshot, AppendsOnlyContiguousPagesAndTracksTotals)
{
    LibrarySnapshot s;
    ASSERT_TRUE(s.append_page(0, page(0, 150, 1000)));
    // A refused page must leave no trace: the loaded count, total, revision and page mark are
    // compared with their state before it.
    const auto revision = s.revision;
    s.page_mark = PageMark::Seen;
    EXPECT_FALSE(s.append_page(200, page(200, 10, 1000))) << "a late page for offset 200 with 150 loaded";
    EXPECT_EQ(s.loaded(), 150u);
    EXPECT_EQ(s.total, 1000u);
    EXPECT_EQ(s.revision, revision);
    EXPECT_EQ(s.page_mark, PageMark::Seen);

    EXPECT_TRUE(s.append_page(150, page(150, 0, 1000))) << "an empty page at the loaded count";
    // An empty page at the end means that the server has no more, so the announced 1000 drops to
    // the 150 loaded.
    EXPECT_EQ(s.total, 150u);
    EXPECT_EQ(s.page_mark, PageMark::Fresh);
    EXPECT_EQ(s.revision, revision + 1);

    EXPECT_TRUE(s.append_page(150, page(150, 10, 20)));
    // The total never falls below what is loaded: 150 + 10 rows against an announced 20 gives 160,
    // and 160 rows of 10 ticks give 1600.
    EXPECT_EQ(s.total, 160u) << "a smaller total than what is loaded";
    EXPECT_EQ(s.total_runtime_ticks, 1600u);
    expect_consistent(s);
}

TEST(LibrarySnapshot, ReplacesAPrefixOnlyWhenEveryEntryAgrees)
{
    LibrarySnapshot s;
    TrackPage first = page(0, 500, 500);
    // Without runtimes the sum starts at 0, so the 50 fresh rows of 10 ticks must bring it to
    // exactly 500 further down.
    for (auto& t : first.items)
        t.run_time_ticks.reset();
    ASSERT_TRUE(s.append_page(0, first));
    EXPECT_EQ(s.total_runtime_ticks, 0u);

    EXPECT_FALSE(s.replace_prefix_if_same_entries(page(0, 0, 500))) << "empty";
    EXPECT_FALSE(s.replace_prefix_if_same_entries(page(0, 501, 501))) << "longer than loaded";
    EXPECT_FALSE(s.replace_prefix_if_same_entries(page(0, 50, 499))) << "total below loaded";
    // The item ids agree in both rounds and only the playlist entry differs, once by another id
    // and once by having none. A missing entry id is a difference too, not a match for anything.
    for (auto entry : { std::optional<std::string>("e"), std::optional<std::string>() }) {
        LibrarySnapshot playlist;
        TrackPage entries = page(0, 3, 3);
        entries.items[1].playlist_item_id = "x";
        ASSERT_TRUE(playlist.append_page(0, entries));
        TrackPage other = page(0, 3, 3);
        other.items[1].playlist_item_id = entry;
        EXPECT_FALSE(playlist.replace_prefix_if_same_entries(other)) << entry.value_or("absent");
    }

    TrackPage fresh = page(0, 50, 500);
    // A changed name does not make it another entry; taking over such fresh details is what the
    // replacement is for. The display row is rebuilt with it, and rows 50 to 499 stay as they
    // were.
    fresh.items[0].name = "Renamed";
    EXPECT_TRUE(s.replace_prefix_if_same_entries(fresh));
    EXPECT_EQ(s.loaded(), 500u);
    EXPECT_EQ((*s.tracks)[0].name, "Renamed");
    EXPECT_EQ((*s.rows)[0]->title_key(), "renamed");
    EXPECT_EQ((*s.tracks)[499].id, "t499");
    EXPECT_EQ(s.total_runtime_ticks, 500u) << "old sum 0: grows by the new sum";
    expect_consistent(s);
}

TEST(LibrarySnapshot, AppendsACachedTailWhoseHeadMatches)
{
    LibrarySnapshot empty;
    // With nothing loaded there is no head to compare, so even a full cached page is refused.
    EXPECT_FALSE(empty.append_cached_tail_if_same_entries(page(0, 120, 120)));
    LibrarySnapshot s;
    ASSERT_TRUE(s.append_page(0, page(0, 50, 50)));
    EXPECT_FALSE(s.append_cached_tail_if_same_entries(page(0, 50, 50))) << "no longer than loaded";
    EXPECT_TRUE(s.append_cached_tail_if_same_entries(page(0, 120, 120)));
    EXPECT_EQ(s.loaded(), 120u);
    EXPECT_EQ((*s.tracks)[119].id, "t119");
    expect_consistent(s);

    // The loaded head (the server's, fresher) stays; the tail's rows built by the task are taken;
    // a reader's copies of the lists keep what they held, whether the head is moved or copied.
    for (const bool held : { false, true }) {
        SCOPED_TRACE(held ? "lists held by a reader" : "lists held by the snapshot alone");
        LibrarySnapshot t;
        TrackPage network = page(0, 50, 50);
        network.items[0].name = "From The Server";
        ASSERT_TRUE(t.append_page(0, network));
        std::shared_ptr<const app::library_state::Tracks> reader_tracks;
        std::shared_ptr<const app::library_state::Rows> reader_rows;
        if (held) {
            reader_tracks = t.tracks;
            reader_rows = t.rows;
        }
        TrackPage cached = page(0, 120, 120);
        cached.items[0].name = "From The Cache";
        auto rows = app::library_state::build_rows(cached.items);
        // The row's address is kept to show that the very object built beforehand ends up in the
        // snapshot and not an equal one built again.
        const auto* tail_row = rows[100].get();
        const auto revision = t.revision;
        ASSERT_TRUE(t.append_cached_tail_if_same_entries(cached, std::move(rows)));
        EXPECT_EQ(t.loaded(), 120u);
        EXPECT_EQ(t.total, 120u);
        EXPECT_EQ((*t.tracks)[0].name, "From The Server");
        // The prebuilt rows include a row 0 made from the cached name; it has to be dropped
        // together with the cached track.
        EXPECT_EQ((*t.rows)[0]->title_key(), "from the server");
        EXPECT_EQ((*t.rows)[100].get(), tail_row);
        EXPECT_EQ(t.total_runtime_ticks, 1200u);
        EXPECT_EQ(t.revision, revision + 1);
        expect_consistent(t);
        if (held) {
            ASSERT_EQ(reader_tracks->size(), 50u);
            ASSERT_EQ(reader_rows->size(), 50u);
            EXPECT_EQ((*reader_tracks)[0].name, "From The Server");
            EXPECT_EQ((*reader_rows)[0]->title_key(), "from the server");
        }
    }
}

// Prebuilt rows are used only if there are as many as tracks. An empty list for three tracks would
// leave rows and tracks out of step, so the rows are built anew.
TEST(LibrarySnapshot, PrebuiltRowsAreTakenAndAWrongCountIsRebuilt)
{
    TrackPage p = page(0, 3, 3);
    auto rows = app::library_state::build_rows(p.items);
    const auto* first = rows[0].get();
    LibrarySnapshot s;
    ASSERT_TRUE(s.append_page(0, p, std::move(rows)));
    EXPECT_EQ((*s.rows)[0].get(), first);
    LibrarySnapshot t;
    ASSERT_TRUE(t.append_page(0, p, app::library_state::Rows {}));
    expect_consistent(t);
}

// Appending must not grow a list that somebody else holds: the holder keeps 50 entries while the
// snapshot moves on to a list of 100.
TEST(LibrarySnapshot, AHeldCopyKeepsItsLength)
{
    LibrarySnapshot s;
    ASSERT_TRUE(s.append_page(0, page(0, 50, 100)));
    auto held_rows = s.rows;
    auto held_tracks = s.tracks;
    ASSERT_TRUE(s.append_page(50, page(50, 50, 100)));
    EXPECT_EQ(held_rows->size(), 50u);
    EXPECT_EQ(held_tracks->size(), 50u);
    EXPECT_EQ(s.loaded(), 100u);
}

TEST(LibrarySnapshot, KeepsTheServerBitrateWithoutTheMediaLists)
{
    using jellyfin::model::RemoteMediaSource;
    using jellyfin::model::RemoteMediaStream;
    // The bitrate of a source's audio stream, of the track's own stream, of the source, and none.
    TrackPage p = page(0, 4, 4);
    // The audio stream's 320,000 is chosen over the source's own 900 and over the video stream's
    // 1, and the type is matched without regard to case.
    p.items[0].media_sources = { RemoteMediaSource { 900, { { "Video", 1 }, { "AUDIO", 320'000 } } } };
    p.items[1].media_streams = { RemoteMediaStream { "audio", 128'000 } };
    p.items[2].media_sources = { RemoteMediaSource { 256'000, {} } };
    p.items[3].media_streams = { RemoteMediaStream { "Subtitle", 7 } };
    // Worked out from the page before it goes into a snapshot, as the stored tracks no longer have
    // the lists that the value comes from.
    std::vector<std::optional<std::uint64_t>> expected;
    for (const RemoteTrack& t : p.items)
        expected.push_back(t.audio_bitrate_bps());
    ASSERT_EQ(expected, (std::vector<std::optional<std::uint64_t>> { 320'000, 128'000, 256'000, std::nullopt }));

    // Both ways in, an appended page and replaced tracks, must keep the bitrate and drop the
    // lists. The page is passed as a copy, so the second round still has its media lists.
    for (int way = 0; way < 2; ++way) {
        LibrarySnapshot s;
        if (way == 0)
            ASSERT_TRUE(s.append_page(0, p));
        else
            s.replace_tracks(p.items);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const RemoteTrack& t = (*s.tracks)[i];
            EXPECT_EQ(t.audio_bitrate_bps(), expected[i]) << way << " " << i;
            // Capacity and not size is checked, because a list that was only cleared would still
            // hold its memory.
            EXPECT_EQ(t.media_sources.capacity() + t.media_streams.capacity(), 0u) << way << " " << i;
        }
        expect_consistent(s);
    }
}

TEST(LibrarySnapshot, AFinishedListHoldsNoUnusedRoom)
{
    LibrarySnapshot s;
    const std::size_t total = 5'000;
    ASSERT_TRUE(s.append_page(0, page(0, 50, total)));
    // The last page is shorter: at 4,850 just 150 tracks are left, which brings the list to
    // exactly 5,000.
    for (std::size_t start = 50; start < total; start += 200)
        ASSERT_TRUE(s.append_page(start, page(start, std::min<std::size_t>(200, total - start), total)));
    ASSERT_EQ(s.loaded(), total);
    EXPECT_EQ(s.tracks->capacity(), total);
    EXPECT_EQ(s.rows->capacity(), total);
    expect_consistent(s);
    // A server that announces more than it sends: the list still grows, geometrically.
    LibrarySnapshot short_total;
    // Five pages of 200 against an announced total of 10, so the total cannot serve as the size to
    // reserve.
    for (std::size_t start = 0; start < 1'000; start += 200)
        ASSERT_TRUE(short_total.append_page(start, page(start, 200, 10)));
    EXPECT_EQ(short_total.loaded(), 1'000u);
}

TEST(LibrarySnapshot, DateLabelsAreRebuiltAfterMidnightWithoutARevision)
{
    // The last second of day 19,000 since the epoch; one second more is day 19,001. The clock
    // reads this variable by reference, so the test moves time by changing it.
    std::int64_t seconds = 19'000 * 86'400 + 86'399;
    app::library_state::set_system_time(
        [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); });
    std::string label = "old";
    app::track_display::set_date_formatter([&](const app::track_display::CalendarDate&) { return label; });
    LibrarySnapshot s;
    ASSERT_TRUE(s.append_page(0, page(0, 3, 3)));
    auto held = s.rows;
    EXPECT_EQ((*s.rows)[0]->added(), "old");
    const auto revision = s.revision;
    // Still the same day as when the rows were built, so the labels have no reason to change.
    s.refresh_date_labels_if_needed();
    EXPECT_EQ(s.date_label_day, 19'000u);

    label = "new";
    seconds += 1;
    s.refresh_date_labels_if_needed();
    EXPECT_EQ(s.date_label_day, 19'001u);
    EXPECT_EQ((*s.rows)[2]->added(), "new");
    EXPECT_EQ((*held)[2]->added(), "old") << "a reader's rows do not change";
    // New labels do not count as a change of the tracks, so whoever compares revisions sees
    // nothing new.
    EXPECT_EQ(s.revision, revision);

    // A clock set before the epoch gives day 0; the negative count must not wrap round to a huge
    // unsigned day.
    seconds = -5;
    EXPECT_EQ(app::library_state::today(), 0u);
    // Both hooks refer to local variables of this test, so they must be removed before it returns.
    app::library_state::set_system_time(nullptr);
    app::track_display::set_date_formatter(nullptr);
}

// The row order gets one entry per row, to match the snapshot. Zero rows give the empty snapshot
// that insert refuses.
RetainedPlaylistSnapshot retained(std::size_t rows)
{
    RetainedPlaylistSnapshot r;
    r.snapshot.append_page(0, page(0, rows, rows));
    r.row_order.resize(rows);
    return r;
}

// An insert under a known id moves it to the newest place instead of adding a fourth: a, b, c
// becomes b, c, a. Then d pushes out b, the oldest. Taking a view removes it from the order as
// well, so it no longer counts towards the three.
TEST(RetainedPlaylistSnapshots, KeepsTheThreeNewest)
{
    RetainedPlaylistSnapshots store;
    store.insert("a", retained(1));
    store.insert("b", retained(1));
    store.insert("c", retained(1));
    store.insert("a", retained(2)); // moves to the newest, replacing its rows
    EXPECT_EQ(store.order, (std::deque<std::string> { "b", "c", "a" }));
    store.insert("d", retained(1));
    EXPECT_EQ(store.order, (std::deque<std::string> { "c", "a", "d" }));
    EXPECT_FALSE(store.snapshots.contains("b"));
    store.insert("e", retained(0));
    EXPECT_EQ(store.order.size(), 3u) << "an empty snapshot is refused";
    EXPECT_FALSE(store.take("zzz"));
    EXPECT_EQ(store.order.size(), 3u);
    auto a = store.take("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->snapshot.loaded(), 2u);
    EXPECT_EQ(store.order, (std::deque<std::string> { "c", "d" }));
}

TEST(ViewIds, LibraryCacheIdsAndTitles)
{
    for (const char* id : { "__sorvane_all_songs__", "__sorvane_favorites__", "__sorvane_recently_added__",
             "__sorvane_albums__", "__sorvane_artists__", "__sorvane_album_tracks__:", "__sorvane_artist_albums__:x" })
        EXPECT_TRUE(app::is_library_cache_id(id)) << id;
    // The album tracks id counts only with its colon, after which the album's id follows. Recently
    // Played has a title but is not a library cache id, so the two questions are answered apart.
    for (const char* id : { "__sorvane_recently_played__", "abc", "__sorvane_album_tracks__" })
        EXPECT_FALSE(app::is_library_cache_id(id)) << id;
    EXPECT_EQ(app::library_view_title("__sorvane_recently_played__"), "Recently Played");
    EXPECT_EQ(app::library_view_title("__sorvane_album_tracks__:1"), std::nullopt);
}

TEST(PageTrace, WritesDebugFormsInOneAppend)
{
    TrackPage p;
    RemoteTrack t = item(0, std::string("e\"1"));
    t.name = "a\\b\n\t\x01";
    t.artists = { "X", "Y\r" };
    p.items.push_back(t);
    RemoteTrack bare = item(1);
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end.
    bare.name = std::string("n\0", 2);
    p.items.push_back(bare);
    p.total_record_count = 7;
    // Positions count from the page's start, so the second item of a page at 200 is 201.
    EXPECT_EQ(app::track_page_trace("network", "v", 200, p),
        "source=network list=v start=200 count=2 total=7\n"
        "position=200 id=t0 entry=Some(\"e\\\"1\") name=\"a\\\\b\\n\\t\\u{1}\" artists=[\"X\", \"Y\\r\"] album=None\n"
        "position=201 id=t1 entry=None name=\"n\\0\" artists=[] album=None\n");

    test_support::TempDir dir;
    const auto file = dir.path() / "trace.txt";
    setenv("SORVANE_TRACK_TRACE", file.c_str(), 1);
    // The mask would otherwise take bits off the mode of the new file, and the check for 0666
    // would depend on who runs the test. The old mask is put back right after the writes.
    const mode_t mask = ::umask(0);
    app::trace_track_page("cache", "v", 0, p);
    app::trace_track_page("cache", "v", 0, p);
    ::umask(mask);
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), app::track_page_trace("cache", "v", 0, p) + app::track_page_trace("cache", "v", 0, p));

    // The parent directory does not exist: the trace is dropped without an error, and the
    // directory is not created.
    setenv("SORVANE_TRACK_TRACE", (dir.path() / "missing" / "trace.txt").c_str(), 1);
    app::trace_track_page("cache", "v", 0, p);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    unsetenv("SORVANE_TRACK_TRACE");
}

} // namespace

namespace {

// The plain scan is the measure for the index: slow, but it depends on nothing except the tracks.
std::vector<std::size_t> scanned_rows(const LibrarySnapshot& s, const std::string& id)
{
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < s.tracks->size(); ++i)
        if ((*s.tracks)[i].id == id)
            rows.push_back(i);
    return rows;
}

// A server id (32 hex digits) for odd numbers, a short one for even numbers.
std::string mixed_id(std::size_t i) { return i % 2 ? fmt::format("{:032x}", i) : "t" + std::to_string(i); }

// The entry id is made from position and number, so an item listed twice has two entries: numbers
// 1, 2, 3, 1 give "entry-0-1" and "entry-3-1" for the same item.
TrackPage mixed_page(std::vector<std::size_t> numbers, std::uint64_t total)
{
    TrackPage p;
    for (std::size_t n : numbers) {
        RemoteTrack t = item(n, "entry-" + std::to_string(p.items.size()) + "-" + std::to_string(n), 10);
        t.id = mixed_id(n);
        p.items.push_back(std::move(t));
    }
    p.total_record_count = total;
    return p;
}

// Asks for numbers that are not loaded too; those must give no rows and a null pointer. first_of
// points into the track list, so subtracting the list's start gives the row to compare.
void expect_rows_found(const LibrarySnapshot& s, std::size_t numbers)
{
    for (std::size_t n = 0; n < numbers; ++n) {
        const std::string id = mixed_id(n);
        const auto expected = scanned_rows(s, id);
        EXPECT_EQ(s.rows_of(id), expected) << id;
        const auto* first = s.first_of(id);
        EXPECT_EQ(first ? std::optional<std::size_t>(static_cast<std::size_t>(first - s.tracks->data())) : std::nullopt,
            expected.empty() ? std::nullopt : std::optional<std::size_t>(expected.front()))
            << id;
    }
}

} // namespace

// The id index follows every change of the tracks: appended pages, entries that move, a copy of the
// snapshot changed apart from the original, repeated items.
TEST(LibrarySnapshot, RowsOfAnItemFollowEveryChangeOfTheTracks)
{
    LibrarySnapshot s;
    expect_rows_found(s, 12);
    ASSERT_TRUE(s.append_page(0, mixed_page({ 1, 2, 3, 1 }, 9)));
    expect_rows_found(s, 12);
    ASSERT_TRUE(s.append_page(4, mixed_page({ 4, 5, 1, 6 }, 9)));
    expect_rows_found(s, 12);

    // The copy and the original now take different ninth rows. An index still shared between them
    // would report item 7 or 8 in the wrong snapshot.
    LibrarySnapshot copy = s;
    ASSERT_TRUE(copy.append_page(8, mixed_page({ 7 }, 9)));
    ASSERT_TRUE(s.append_page(8, mixed_page({ 8 }, 9)));
    expect_rows_found(copy, 12);
    expect_rows_found(s, 12);

    // The same ids at other places, in a list longer than the one before.
    s.clear();
    ASSERT_TRUE(s.append_page(0, mixed_page({ 6, 5, 4, 3, 2, 1, 0, 8, 7, 9, 11 }, 11)));
    expect_rows_found(s, 12);
    // Item 9 fills the first two rows and item 11 is gone, so old places have to be forgotten as
    // well as new ones found.
    s.replace_tracks(mixed_page({ 9, 9, 10, 1, 0, 2, 4, 3, 5, 6, 7, 8 }, 12).items);
    expect_rows_found(s, 12);
    s.replace_leading_tracks(mixed_page({ 11, 9 }, 2).items);
    expect_rows_found(s, 12);
    ASSERT_TRUE(s.replace_page(mixed_page({ 2, 3 }, 2)));
    expect_rows_found(s, 12);

    // A longer cached list whose head is the loaded rows.
    TrackPage longer = mixed_page({ 2, 3, 5, 2 }, 4);
    // The head matches only if the playlist entry ids agree, so they are taken from the loaded
    // rows.
    longer.items[0].playlist_item_id = (*s.tracks)[0].playlist_item_id;
    longer.items[1].playlist_item_id = (*s.tracks)[1].playlist_item_id;
    ASSERT_TRUE(s.append_cached_tail_if_same_entries(std::move(longer)));
    expect_rows_found(s, 12);
    expect_rows_found(copy, 12);

    // A value written into the item's rows only.
    ASSERT_TRUE(s.set_cached_bpm(mixed_id(2), 128));
    for (std::size_t i = 0; i < s.tracks->size(); ++i)
        EXPECT_EQ((*s.tracks)[i].cached_bpm,
            (*s.tracks)[i].id == mixed_id(2) ? std::optional<std::uint16_t>(128) : std::nullopt);
    expect_consistent(s);
}
