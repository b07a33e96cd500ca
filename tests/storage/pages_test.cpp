/*
 * Stores pages of tracks under view ids and checks what remains and what reads back. Storing a
 * page updates the shared track rows, the view's entries by position, the membership index and the
 * view's complete flag. Reads join these again, so a track loaded through one view also reports
 * its other playlists. Most tests store twice, because the result depends on how a new page
 * compares with the rows already there: whether it matches, where it starts, and whether it
 * reaches the server's total.
 */
#include "storage/library_data.h"
#include "storage_fixture.h"
#include "util/json_reader.h"

#include <fmt/format.h>

#include <gmock/gmock.h>

using namespace storage_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using jellyfin::model::CachedPlaylistEntry;

namespace {

class Pages : public StoredViews {
protected:
    // Returns the run of entries from position 0 up to the first gap, in contrast to load(), which
    // reads a window. On failure the test is marked failed and an empty page is returned.
    TrackPage head(std::string_view view)
    {
        auto p = storage::load_cached_snapshot(db(), SCOPE, view);
        EXPECT_TRUE(p) << p.error().message;
        return p.value_or(TrackPage {});
    }
    // Gives each entry as "position:track", for example "37:other", sorted by the position column
    // and not by this text. The view id is pasted into the statement, so it must not contain a
    // single quote.
    std::vector<std::string> positions(std::string_view view)
    {
        return raw().column("SELECT position || ':' || item_id FROM playlist_entries WHERE playlist_id = '"
            + std::string(view) + "' ORDER BY position");
    }
    // Gives each index row as the track id, an equals sign and the stored JSON list, for example
    // t2=["t2"]. The playlist id is pasted in here as well.
    std::vector<std::string> index_rows(std::string_view playlist)
    {
        return raw().column("SELECT item_id || '=' || entry_ids_json FROM playlist_membership_index "
                            "WHERE playlist_id = '"
            + std::string(playlist) + "' ORDER BY item_id");
    }
};

} // namespace

TEST_F(Pages, TrackRoundTripsEveryStoredField)
{
    RemoteTrack t = track("t1", "E1", "Title");
    t.album = "Album";
    t.artists = { "A \"quoted\" one", "Bé" };
    t.run_time_ticks = 1'800'000'000;
    // The three bitrate-related fields differ on purpose. The source's 320000 comes back as
    // audio_bitrate, the measured 256000 stays separate, and the list of media sources itself is
    // not stored.
    t.media_sources.push_back({ .bitrate = 320'000, .media_streams = {} });
    t.cached_audio_bitrate = 256'000;
    t.cached_bpm = 128;
    t.date_created = "2024-01-02T03:04:05.0000000Z";
    t.user_data = RemoteUserData { .is_favorite = true, .play_count = 7 };
    store("p1", 0, page({ t }, 1));

    auto got = load("p1");
    ASSERT_EQ(got.items.size(), 1u);
    EXPECT_EQ(got.total_record_count, 1u);
    const auto& r = got.items[0];
    EXPECT_EQ(r.id, "t1");
    EXPECT_EQ(r.playlist_item_id, "E1");
    EXPECT_EQ(r.name, "Title");
    EXPECT_EQ(r.album, "Album");
    EXPECT_EQ(r.artists, t.artists);
    EXPECT_EQ(r.run_time_ticks, 1'800'000'000u);
    EXPECT_EQ(r.audio_bitrate, 320'000u);
    EXPECT_EQ(r.cached_audio_bitrate, 256'000u);
    EXPECT_EQ(r.cached_bpm, 128);
    EXPECT_EQ(r.date_created, t.date_created);
    EXPECT_EQ(r.user_data, (RemoteUserData { .is_favorite = true, .play_count = 7 }));
    EXPECT_TRUE(r.media_sources.empty());
    // The membership fields were not set on the track. They are worked out on load from the
    // playlist it was stored under.
    EXPECT_EQ(r.playlist_ids, (std::vector<std::string> { "p1" }));
    EXPECT_EQ(r.playlist_entries, (std::vector<CachedPlaylistEntry> { { "p1", "E1" } }));
    EXPECT_EQ(r.complete_playlist_ids, (std::vector<std::string> { "p1" }));
    EXPECT_THAT(r.playlist_names, IsEmpty()) << "a playlist without a stored name has none to show";
}

TEST_F(Pages, MatchingFirstPageKeepsTheStoredTail)
{
    store("p1", 0, page(tracks("t", 0, 250), 250));
    ASSERT_EQ(complete("p1"), 1);

    // The first 100 entries agree with the stored ones, so positions 100 to 249 are kept. The flag
    // still falls, because this page ends at 100 of 250 and says nothing about the rest.
    store("p1", 0, page(tracks("t", 0, 100), 250));
    EXPECT_EQ(positions("p1").size(), 250u);
    EXPECT_EQ(complete("p1"), 0);
}

TEST_F(Pages, DifferingFirstPageReplacesTheWholeView)
{
    store("p1", 0, page(tracks("t", 0, 250), 250));
    auto first = tracks("t", 0, 100);
    // One different track at position 37 is enough to distrust everything stored after it.
    first[37] = track("other", "Eother");

    store("p1", 0, page(first, 250));
    auto stored = positions("p1");
    // Positions 100 to 249 are gone, although the new page did not cover them.
    ASSERT_EQ(stored.size(), 100u);
    EXPECT_EQ(stored[37], "37:other");
    EXPECT_EQ(stored[99], "99:t99");
    EXPECT_EQ(complete("p1"), 0);
}

TEST_F(Pages, StoredListLongerThanTheServersIsNotKept)
{
    store("p1", 0, page(tracks("t", 0, 250), 250));
    // Same first 100, but the server now counts 200: the stored positions up to 249 cannot all exist.
    store("p1", 0, page(tracks("t", 0, 100), 200));
    EXPECT_EQ(positions("p1").size(), 100u);
}

// The complete flag needs two things: the page must reach the total, and every position before it
// must be stored.
TEST_F(Pages, CompletenessOfPagesAtTheEnd)
{
    struct Case {
        std::string name;
        bool remove_entry_150;
        int64_t expected;
    };
    for (const auto& c : std::vector<Case> { { "gap-free", false, 1 }, { "entry 150 missing", true, 0 } }) {
        SCOPED_TRACE(c.name);
        // The expected value doubles as the view name, p-1 and p-0, so the two cases do not share
        // rows.
        auto view = "p-" + std::to_string(c.expected);
        store(view, 0, page(tracks("t", 0, 200), 250));
        if (c.remove_entry_150)
            raw().exec("DELETE FROM playlist_entries WHERE playlist_id = '" + view + "' AND position = 150");
        // 200 + 50 reaches the total of 250. With position 150 deleted only 249 entries are
        // stored, so the flag must stay 0 even though this is the last page.
        store(view, 200, page(tracks("t", 200, 50), 250));
        EXPECT_EQ(complete(view), c.expected);
    }

    store("zero-total", 0, page(tracks("z", 0, 3), 0));
    EXPECT_EQ(complete("zero-total"), 0) << "a page with items and a total of 0 is never complete";
    // No items and a total of 0 is a whole list, unlike the contradictory page before it.
    store("empty", 0, page({}, 0));
    EXPECT_EQ(complete("empty"), 1);
}

TEST_F(Pages, WindowStoreReplacesOnlyItsPositions)
{
    store("p1", 0, page(tracks("t", 0, 10), 10));
    // This page starts at 4, so it overwrites positions 4 and 5 and leaves both sides alone. A
    // differing page at position 0 would have dropped the rest of the view.
    store("p1", 4, page({ track("n4", "En4"), track("n5", "En5") }, 10));
    EXPECT_THAT(positions("p1"),
        ElementsAre("0:t0", "1:t1", "2:t2", "3:t3", "4:n4", "5:n5", "6:t6", "7:t7", "8:t8", "9:t9"));
    // The replaced tracks lost their only entry in p1, so their index rows went with it.
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM playlist_membership_index WHERE item_id IN ('t4', 't5')"), 0);
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM playlist_membership_index WHERE item_id IN ('n4', 'n5')"), 2);
    // The queue rows are replaced along with the entries, so their number stays at 10.
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM queue_items WHERE queue_id = 'p1'"), 10);
    // The window ends at 4 + 2 = 6 of 10, so the flag set by the first store is cleared even
    // though all ten positions are filled.
    EXPECT_EQ(complete("p1"), 0) << "only a store that reaches the end of the list marks it complete";
}

TEST_F(Pages, EntryWithoutPlaylistItemIdIsKeyedByPosition)
{
    auto items = tracks("t", 0, 10);
    items[7].playlist_item_id.reset();
    store("p1", 0, page(items, 10));
    // The stored key falls back to the position, while the column for the server's id stays NULL,
    // which keeps the two distinguishable.
    EXPECT_EQ(raw().text("SELECT entry_id || '|' || IFNULL(server_playlist_item_id, 'NULL') FROM playlist_entries "
                         "WHERE position = 7"),
        "position:7|NULL");
    // The made-up key must not be handed out as if the server had issued it. The window starts at
    // 7, so item 0 of the result is position 7.
    EXPECT_FALSE(load("p1", 7, 1).items.at(0).playlist_item_id.has_value());
}

TEST_F(Pages, EmptyValuesKeepStoredOnesAndFavoritesNeedAnExplicitFlag)
{
    RemoteTrack full = track("t1", std::nullopt, "Stored name");
    full.album = "Stored album";
    full.artists = { "Stored artist" };
    full.user_data = RemoteUserData { .is_favorite = true, .play_count = std::nullopt };
    store("p1", 0, page({ full }, 1));

    RemoteTrack bare;
    bare.id = "t1"; // empty name, no artists, no album, no user data
    // Both playlists refer to one row for t1, so writing the blanks from this page would also
    // damage what p1 shows.
    store("p2", 0, page({ bare, track("t2") }, 2));

    auto got = load("p2");
    ASSERT_EQ(got.items.size(), 2u);
    EXPECT_EQ(got.items[0].name, "Stored name");
    EXPECT_EQ(got.items[0].album, "Stored album");
    EXPECT_THAT(got.items[0].artists, ElementsAre("Stored artist"));
    // A missing flag is read as "not said" and keeps the stored true. For t2 there is nothing
    // stored, so it starts as false.
    EXPECT_EQ(got.items[0].user_data->is_favorite, true);
    EXPECT_EQ(got.items[1].user_data->is_favorite, false) << "a new track without the flag is not a favorite";

    RemoteTrack unfavorited = track("t1");
    // Here the flag is present and false, which does overwrite. The change is then read through
    // p1, although it arrived with p3.
    unfavorited.user_data = RemoteUserData { .is_favorite = false, .play_count = std::nullopt };
    store("p3", 0, page({ unfavorited }, 1));
    EXPECT_EQ(load("p1").items[0].user_data->is_favorite, false);
}

TEST_F(Pages, GapFreeHead)
{
    store("p1", 0, page(tracks("t", 0, 3), 10));
    // Leaves positions 0, 1, 2 and 4 stored, with a hole at 3 that must end the head.
    store("p1", 4, page(tracks("t", 4, 1), 10));
    auto got = head("p1");
    EXPECT_THAT(ids_of(got), ElementsAre("t0", "t1", "t2"));
    EXPECT_EQ(got.total_record_count, 10u);

    // An unknown view is not an error: it reads as an empty page with a total of 0.
    auto never = head("never-stored");
    EXPECT_THAT(never.items, IsEmpty());
    EXPECT_EQ(never.total_record_count, 0u);

    // Never longer than the stored total, even when more entries are stored.
    store("p2", 0, page(tracks("t", 0, 5), 5));
    // Lowers the total by hand, so five entries face a total of 3 and the reader has to cut the
    // list itself.
    raw().exec("UPDATE playlists SET total_count = 3 WHERE playlist_id = 'p2'");
    EXPECT_EQ(head("p2").items.size(), 3u);

    // A window read starts anywhere and stops at the limit.
    EXPECT_THAT(ids_of(load("p1", 1, 2)), ElementsAre("t1", "t2"));
    // Position 3 is the hole, and a window read skips it and goes on to t4, where the head would
    // stop.
    EXPECT_THAT(ids_of(load("p1", 3, 10)), ElementsAre("t4"));
}

TEST_F(Pages, ComputedPlaylistColumns)
{
    // Two playlists share the name "Alpha", so t1 belongs to three playlists but must show two
    // names.
    ASSERT_TRUE(storage::store_playlists(db(), SCOPE,
        { Playlist { "pB", "beta", 1 }, Playlist { "pA", "Alpha", 2 }, Playlist { "pC", "Alpha", 1 } }));
    store("pB", 0, page({ track("t1", "B1") }, 1));
    // The track appears twice in pA, so it must report two entries for that playlist but list the
    // id once.
    store("pA", 0, page({ track("t1", "A1"), track("t1", "A2") }, 2));
    store("pC", 0, page({ track("t1", "C1") }, 5)); // incomplete

    store(storage::ALL_SONGS_ID, 0, page({ track("t1"), track("t2") }, 2));
    auto from_library = load(storage::ALL_SONGS_ID);
    ASSERT_EQ(from_library.items.size(), 2u);
    const auto& t1 = from_library.items[0];
    EXPECT_THAT(t1.playlist_names, ElementsAre("Alpha", "beta")) << "distinct, non-empty, byte order";
    EXPECT_THAT(t1.playlist_ids, ElementsAre("pA", "pB", "pC")) << "a virtual view lists no id of its own";
    // pC stored 1 item of 5, so it counts as a playlist of the track but not as a complete one.
    EXPECT_THAT(t1.complete_playlist_ids, ::testing::UnorderedElementsAre("pA", "pB"));
    EXPECT_THAT(t1.playlist_entries,
        ::testing::UnorderedElementsAre(CachedPlaylistEntry { "pA", "A1" }, CachedPlaylistEntry { "pA", "A2" },
            CachedPlaylistEntry { "pB", "B1" }, CachedPlaylistEntry { "pC", "C1" }));
    EXPECT_THAT(from_library.items[1].playlist_ids, IsEmpty());

    // A playlist view lists its own id even without an index row, and as complete only when it is.
    raw().exec("DELETE FROM playlist_membership_index WHERE playlist_id = 'pB'");
    // pB no longer has an index row, so its id can only come from the view being read.
    EXPECT_THAT(load("pB").items[0].playlist_ids, ElementsAre("pA", "pB", "pC"));
    EXPECT_THAT(load("pB").items[0].complete_playlist_ids, ::testing::UnorderedElementsAre("pA", "pB"));
    // pB is still complete, but without its index row nothing links t1 to it when reading through
    // pC. pC itself is incomplete, which leaves pA.
    EXPECT_THAT(load("pC").items[0].complete_playlist_ids, ::testing::UnorderedElementsAre("pA"));
}

TEST_F(Pages, UnreadableStoredValuesGiveEmptyOrAbsentFields)
{
    store("p1", 0, page({ track("t1", "E1"), track("t2", "E2") }, 2));
    // Plants text that is not JSON, a bpm that is too large, and negative numbers in fields that
    // cannot be negative. Each must read as empty or absent on its own, without affecting the rest
    // of the track.
    raw().exec("UPDATE tracks SET artists_json = 'not json', cached_bpm = 70000, runtime_ticks = -5, "
               "audio_bitrate = -1, play_count = -3 WHERE item_id = 't1'");
    // The first text is broken JSON; the second, for t2, is valid JSON with numbers where texts
    // are expected.
    raw().exec("UPDATE playlist_membership_index SET entry_ids_json = '{\"broken\"' WHERE item_id = 't1'");
    raw().exec("UPDATE playlist_membership_index SET entry_ids_json = '[1, 2]' WHERE item_id = 't2'");

    auto got = load("p1");
    ASSERT_EQ(got.items.size(), 2u) << "a bad stored text does not fail the page";
    const auto& t1 = got.items[0];
    EXPECT_THAT(t1.artists, IsEmpty());
    EXPECT_FALSE(t1.cached_bpm);
    EXPECT_FALSE(t1.run_time_ticks);
    EXPECT_FALSE(t1.audio_bitrate);
    EXPECT_FALSE(t1.user_data->play_count);
    EXPECT_THAT(t1.playlist_entries, IsEmpty());
    // The playlist id does not depend on the entry list being readable.
    EXPECT_THAT(t1.playlist_ids, ElementsAre("p1"));
    EXPECT_THAT(got.items[1].playlist_entries, IsEmpty()) << "entries that are not texts do not read";
}

TEST_F(Pages, ExtremeNumbersAreClampedNotWrapped)
{
    RemoteTrack t = track("t1");
    // SQLite integers are signed 64-bit. Stored bit for bit, UINT64_MAX would become -1, so it is
    // cut to INT64_MAX, and the page total is treated the same way.
    t.run_time_ticks = UINT64_MAX;
    store("p1", 0, page({ t }, UINT64_MAX));
    EXPECT_EQ(raw().integer("SELECT runtime_ticks FROM tracks"), INT64_MAX);
    EXPECT_EQ(raw().integer("SELECT total_count FROM playlists"), INT64_MAX);
    // What reads back is the clamped value, not the original one.
    EXPECT_EQ(load("p1").items.at(0).run_time_ticks, static_cast<uint64_t>(INT64_MAX));
}

TEST_F(Pages, RepairedTrackUpdatesMetadataButNotTheMeasuredBitrate)
{
    RemoteTrack t = track("t1", "E1", "Old");
    t.cached_audio_bitrate = 192'000;
    store("p1", 0, page({ t }, 1));

    RemoteTrack repaired = track("t1", std::nullopt, "New");
    // A value that differs from the stored 192000, so a repair that wrote it would be noticed
    // below.
    repaired.cached_audio_bitrate = 1; // not written by a repair
    repaired.run_time_ticks = 42;
    ASSERT_TRUE(storage::store_repaired_track(db(), SCOPE, repaired));
    auto got = load("p1").items.at(0);
    EXPECT_EQ(got.name, "New");
    EXPECT_EQ(got.run_time_ticks, 42u);
    EXPECT_EQ(got.cached_audio_bitrate, 192'000u);
    EXPECT_EQ(got.playlist_item_id, "E1") << "entries are untouched";

    // A repair of a track that is not stored yet inserts it.
    ASSERT_TRUE(storage::store_repaired_track(db(), SCOPE, track("fresh")));
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM tracks WHERE item_id = 'fresh'"), 1);
}

TEST_F(Pages, AccountsDoNotSeeEachOthersRows)
{
    store("p1", 0, page(tracks("t", 0, 2), 2));
    // Reads the same view id under another account. The result is a successful empty page, not an
    // error.
    auto other = storage::load_page(db(), OTHER_SCOPE, "p1", 0, 10);
    ASSERT_TRUE(other);
    EXPECT_THAT(other->items, IsEmpty());
    EXPECT_EQ(other->total_record_count, 0u);
}

TEST_F(Pages, OutsideTextNeverBecomesStatementText)
{
    // The quote would end a text literal if a value were pasted into a statement. The same text
    // serves as view id, track id, entry id and name, so all four must go in and come back as
    // plain values.
    const std::string hostile = "x'); DROP TABLE tracks; --";
    store(hostile, 0, page({ track(hostile, hostile, hostile) }, 1));
    auto got = load(hostile);
    ASSERT_EQ(got.items.size(), 1u);
    EXPECT_EQ(got.items[0].id, hostile);
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'tracks'"), 1);
}

// The membership index keeps what the server reported about tracks outside a stored page.
TEST_F(Pages, ShorterDifferingPageKeepsIndexRowsItDoesNotContradict)
{
    ASSERT_TRUE(storage::store_playlists(db(), SCOPE, { Playlist { "p1", "Road", 250 } }));
    store("p1", 0, page(tracks("t", 0, 100), 250));
    // T is also stored in a second view, because loading it there shows what the index says about
    // p1.
    store("other", 0, page({ track("T", "ET-other") }, 1));
    // Reports T as a member of p1, somewhere beyond the 100 positions that are stored.
    storage::PlaylistObservations scan { "p1", { { "T", std::vector<std::string> { "ET" } } } };
    ASSERT_TRUE(storage::observe_playlist_memberships(db(), SCOPE, { scan }));

    // A first page of 100 that differs from the stored one and does not hold T.
    auto differing = tracks("u", 0, 100);
    store("p1", 0, page(differing, 250));
    EXPECT_THAT(index_rows("p1"), ::testing::Contains("T=[\"ET\"]"));
    // "other" has no stored name, so "Road" is the only name shown although two ids are listed.
    auto elsewhere = load("other").items.at(0);
    EXPECT_THAT(elsewhere.playlist_ids, ElementsAre("other", "p1"));
    EXPECT_THAT(elsewhere.playlist_names, ElementsAre("Road"));
    EXPECT_THAT(index_rows("p1"), ::testing::Contains("u0=[\"Eu0\"]"));

    // A page holding the whole list without T contradicts it.
    store("p1", 0, page(tracks("u", 0, 100), 100));
    // Now 100 items meet a total of 100, so the page is the whole list and T, which is not in it,
    // cannot be a member.
    EXPECT_THAT(index_rows("p1"), ::testing::Not(::testing::Contains("T=[\"ET\"]")));
    EXPECT_THAT(load("other").items.at(0).playlist_ids, ElementsAre("other"));
}

// The server drops t5 from a playlist whose first page was stored; storing the new list page by page
// makes the view complete, and a complete view leaves no index row for a track it does not hold.
TEST_F(Pages, CompletingAViewDropsIndexRowsOfTracksItNoLongerHolds)
{
    ASSERT_TRUE(storage::store_playlists(db(), SCOPE, { Playlist { "p1", "Road", 250 } }));
    store("p1", 0, page(tracks("t", 0, 100), 250));
    store("other", 0, page({ track("t5", "Eother") }, 1));
    EXPECT_THAT(load("other").items.at(0).playlist_ids, ElementsAre("other", "p1"));

    // Builds the list without t5: t0 to t4, then 244 tracks from t6 to t249, which makes 249.
    std::vector<RemoteTrack> changed = tracks("t", 0, 5);
    for (auto& t : tracks("t", 6, 244))
        changed.push_back(std::move(t));
    ASSERT_EQ(changed.size(), 249u);
    const std::vector<RemoteTrack> all = changed;
    // The windows cover positions 0 to 99, 100 to 199 and 200 to 248; the last one is cut to 49
    // items. The first differs from the stored page from position 5 on, so the old entries are
    // replaced.
    for (uint64_t start : { 0u, 100u, 200u }) {
        std::vector<RemoteTrack> window(all.begin() + start, all.begin() + std::min<uint64_t>(start + 100, all.size()));
        store("p1", start, page(window, 249));
        // Until the view is complete, an index row may come from a scan of the unstored rest.
        if (start < 200) {
            // t5 has lost its entry by now, but its index row must survive until the last window
            // arrives.
            EXPECT_THAT(index_rows("p1"), ::testing::Contains("t5=[\"Et5\"]")) << start;
        }
    }
    EXPECT_EQ(head("p1").items.size(), 249u);
    EXPECT_THAT(index_rows("p1"), ::testing::Not(::testing::Contains(::testing::StartsWith("t5="))));
    // Exactly one row per track of the new list, so nothing is left over and nothing is missing.
    EXPECT_EQ(index_rows("p1").size(), 249u);
    // Checks the effect from outside: t5, read through the other view, must no longer mention p1
    // in its ids, names or entries.
    auto t5 = load("other").items.at(0);
    EXPECT_THAT(t5.playlist_ids, ElementsAre("other"));
    EXPECT_THAT(t5.playlist_names, IsEmpty());
    EXPECT_THAT(t5.playlist_entries,
        ::testing::Not(::testing::Contains(::testing::Field(&CachedPlaylistEntry::playlist_id, "p1"))));
}

// The stored lists read exactly as the JSON reader reads them, whatever their bytes: every escape,
// non-ASCII text, malformed UTF-8, white space and broken shapes.
TEST_F(Pages, StoredListsReadAsTheJsonReaderReadsThem)
{
    // No expected results are written beside these texts; they are worked out further down with
    // the JSON reader. In the raw string literals the backslashes belong to the JSON itself.
    const std::string lists[] = {
        R"([])",
        R"(["a"])",
        R"(["Featured Guest","Ночь","🎧 mix","a/b"])",
        R"(["say \"hi\"","back\\slash","tab\tnew\nline","\u00e9\u0041","\ud83c\udfa7"])",
        R"([ "spaced" , "out" ])",
        R"(["a",])",
        R"(["a"]x)",
        R"(["a" ])",
        R"(["unterminated])",
        R"([1,"a"])",
        R"({"a":1})",
        "[\"raw\ttab\"]",
        "[\"\xC3\"]",
        "[\"\xC0\xAF\"]",
        "[\"\xED\xA0\x80\"]",
        "[\"\xF4\x90\x80\x80\"]",
        "[\"\xE2\x82\xAC \xF0\x9F\x8E\xA7\"]",
        "",
        "[",
    };
    std::vector<RemoteTrack> tracks;
    // The row number is part of the track id, t00, t01 and so on, and the updates below must use
    // the same two-digit format to find the rows.
    for (std::size_t i = 0; i < std::size(lists); ++i)
        tracks.push_back(track(fmt::format("t{:02}", i), fmt::format("E{}", i)));
    store("p1", 0, page(tracks, tracks.size()));
    // Writes the bytes as hex digits, so quotes and malformed text reach the column unchanged
    // while the statement stays plain ASCII. The loop uses unsigned char because a negative char
    // would not format as two digits.
    auto hex = [](std::string_view text) {
        std::string out;
        for (unsigned char c : text)
            out += fmt::format("{:02X}", c);
        return out;
    };
    // Overwrites the column after the normal store, since going through store() would write
    // well-formed JSON instead.
    for (std::size_t i = 0; i < std::size(lists); ++i)
        raw().exec(fmt::format(
            "UPDATE tracks SET artists_json = CAST(X'{}' AS TEXT) WHERE item_id = 't{:02}'", hex(lists[i]), i));

    auto got = load("p1");
    ASSERT_EQ(got.items.size(), std::size(lists));
    for (std::size_t i = 0; i < std::size(lists); ++i) {
        SCOPED_TRACE(lists[i]);
        // Text the reader rejects stands for an empty list, so one broken row does not fail the
        // page. Items come back in position order, so index i matches lists[i].
        const auto expected = util::json::read<std::vector<std::string>>(lists[i]);
        EXPECT_EQ(got.items[i].artists, expected.value_or(std::vector<std::string> {}));
    }
    // Fixed results for two rows, because the loop alone would also pass if both readers made the
    // same mistake.
    EXPECT_THAT(got.items[2].artists, ElementsAre("Featured Guest", "Ночь", "🎧 mix", "a/b"));
    EXPECT_THAT(got.items[3].artists, ElementsAre("say \"hi\"", "back\\slash", "tab\tnew\nline", "éA", "🎧"));

    // Entry lists come from SQLite's json_object: escaped and non-ASCII ids read back as stored.
    store("pQ", 0, page({ track("t00", "E\"1\\é") }, 1));
    // t00 also belongs to p1, so the entry is looked for among others.
    EXPECT_THAT(load("pQ").items[0].playlist_entries, ::testing::Contains(CachedPlaylistEntry { "pQ", "E\"1\\é" }));
}

// A track that occurs twice: servers from Jellyfin 10.10.2 on give both entries the track's own id
// as PlaylistItemId, older ones a random id each. Either way both entries are stored and read back,
// and a later page that repeats an id kept by an earlier one leaves that one in place.
TEST_F(Pages, ATrackTwiceInAPlaylistKeepsBothEntries)
{
    // With a shared id the two entries cannot be told apart by PlaylistItemId, yet a store keyed
    // on it alone would lose one of them. With distinct ids there is no such clash, and both cases
    // must give the same list.
    for (const bool shared_id : { true, false }) {
        SCOPED_TRACE(shared_id ? "the same PlaylistItemId" : "distinct PlaylistItemIds");
        const std::string view = shared_id ? "shared" : "distinct";
        store(view, 0,
            page({ track("t1", shared_id ? "t1" : "E1"), track("t2", "t2"), track("t1", shared_id ? "t1" : "E3") }, 3));
        EXPECT_THAT(positions(view), ElementsAre("0:t1", "1:t2", "2:t1"));
        const auto got = head(view);
        // The head has no gap, so the second occurrence really sits at position 2.
        EXPECT_THAT(ids_of(got), ElementsAre("t1", "t2", "t1"));
        ASSERT_EQ(got.items.size(), 3u);
        EXPECT_EQ(got.items[2].playlist_item_id, shared_id ? "t1" : "E3") << "the server's id is kept";
        EXPECT_EQ(complete(view), 1);

        // The same list stored again: nothing moves.
        store(view, 0,
            page({ track("t1", shared_id ? "t1" : "E1"), track("t2", "t2"), track("t1", shared_id ? "t1" : "E3") }, 3));
        // On the repeated store both occurrences match what is there, and neither may push the
        // other out.
        EXPECT_THAT(ids_of(head(view)), ElementsAre("t1", "t2", "t1"));
    }

    // Across pages: the second page repeats the first page's entry id.
    store("paged", 0, page({ track("t1", "t1"), track("t2", "t2") }, 4));
    // Position 3 brings entry id t1 again, which position 0 already holds from the first page.
    // Both must remain, and since 2 + 2 reaches the total of 4, the view becomes complete.
    store("paged", 2, page({ track("t3", "t3"), track("t1", "t1") }, 4));
    EXPECT_THAT(positions("paged"), ElementsAre("0:t1", "1:t2", "2:t3", "3:t1"));
    EXPECT_THAT(ids_of(head("paged")), ElementsAre("t1", "t2", "t3", "t1"));
    EXPECT_EQ(complete("paged"), 1);
    // One index row per track: the row for t1 lists an id for each occurrence, even though the two
    // are equal.
    EXPECT_THAT(index_rows("paged"), ElementsAre("t1=[\"t1\",\"t1\"]", "t2=[\"t2\"]", "t3=[\"t3\"]"));
}
