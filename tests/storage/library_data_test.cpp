/*
 * Exercises the storage calls for playlists, recent plays, favorites, membership, measured track
 * values and UI settings against a database. A test writes through those calls or the fixture's
 * store(), then reads back through the load calls, or through raw SQL when the question is which
 * rows exist. Track rows are shared between views, while entries and membership index rows belong
 * to one playlist, so several tests change one kind and check the others. Steps within a test
 * build on the rows left by earlier steps.
 */
#include "storage/library_data.h"
#include "storage_fixture.h"

#include <cmath>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <limits>

using namespace storage_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class LibraryData : public StoredViews {
protected:
    // Keeps the order load_playlists() returns, so callers can assert on sorting. A failed load is
    // recorded as a test failure and yields an empty list, which lets the calling test carry on.
    std::vector<std::string> playlist_names()
    {
        auto listed = storage::load_playlists(db(), SCOPE);
        EXPECT_TRUE(listed);
        std::vector<std::string> out;
        for (const auto& p : listed.value_or(std::vector<Playlist> {}))
            out.push_back(p.name);
        return out;
    }
    // ASSERT_TRUE returns from this helper only, not from the test that called it, so a failed
    // play is reported and the test continues with its next step. The macro also needs the void
    // return type.
    void play(const RemoteTrack& t)
    {
        auto done = storage::record_recently_played(db(), SCOPE, t);
        ASSERT_TRUE(done) << done.error().message;
    }
};

} // namespace

TEST_F(LibraryData, StorePlaylistsKeepsCompletenessOnlyWhileTheCountHolds)
{
    ASSERT_TRUE(storage::store_playlists(db(), SCOPE, { { "same", "Same", 2 }, { "grew", "Grew", 2 } }));
    store("same", 0, page(tracks("s", 0, 2), 2));
    store("grew", 0, page(tracks("g", 0, 2), 2));
    ASSERT_EQ(complete("same"), 1);

    // "same" changes its name but still counts 2, so its two stored entries still cover the list.
    // "grew" goes from 2 to 3, so its two entries no longer do and the complete flag must fall.
    ASSERT_TRUE(storage::store_playlists(db(), SCOPE, { { "same", "Same renamed", 2 }, { "grew", "Grew", 3 } }));
    EXPECT_EQ(complete("same"), 1);
    EXPECT_EQ(complete("grew"), 0);
    EXPECT_EQ(raw().integer("SELECT total_count FROM playlists WHERE playlist_id = 'grew'"), 3);

    // A playlist missing from a later list stays until it is removed.
    ASSERT_TRUE(storage::store_playlists(db(), SCOPE, { { "grew", "Grew", 3 } }));
    // The last call did not mention "same", yet it is listed with the name from the second call.
    EXPECT_THAT(playlist_names(), ElementsAre("Grew", "Same renamed"));
}

TEST_F(LibraryData, LoadPlaylistsIsInNameOrderAndListsNoVirtualView)
{
    // Ids and names sort differently on purpose. Plain byte order would give Alpha, Gamma, beta;
    // the expected Alpha, beta, Gamma shows that letter case is ignored.
    ASSERT_TRUE(storage::store_playlists(db(), SCOPE, { { "p1", "beta", 1 }, { "p2", "Alpha", std::nullopt },
        { "p3", "Gamma", 0 } }));
    // Storing a page also leaves a row in the playlists table, so load_playlists() has to filter
    // these views out.
    for (auto view : { storage::ALL_SONGS_ID, storage::FAVORITES_ID, storage::RECENTLY_PLAYED_ID })
        store(view, 0, page({ track("t1") }, 1));
    // Album views have one id per album behind a common prefix, so comparing against a fixed set
    // of ids would let this one through.
    store(std::string(storage::ALBUM_TRACKS_PREFIX) + "Blue", 0, page({ track("t1") }, 1));

    auto listed = storage::load_playlists(db(), SCOPE);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0], (Playlist { "p2", "Alpha", 0 })) << "a missing ChildCount is stored as 0";
    EXPECT_EQ((*listed)[1], (Playlist { "p1", "beta", 1 }));
    EXPECT_EQ((*listed)[2], (Playlist { "p3", "Gamma", 0 }));

    // A negative stored count must load as absent instead of turning into a huge unsigned number.
    // Index 2 is still p3, because the order depends on the names.
    raw().exec("UPDATE playlists SET total_count = -1 WHERE playlist_id = 'p3'");
    EXPECT_FALSE(storage::load_playlists(db(), SCOPE)->at(2).child_count);
}

TEST_F(LibraryData, RemovePlaylistDropsItsRowsButKeepsTracks)
{
    ASSERT_TRUE(storage::store_playlists(db(), SCOPE, { { "p1", "Road", 2 } }));
    store("p1", 0, page(tracks("t", 0, 2), 2));
    ASSERT_TRUE(storage::remove_playlist(db(), SCOPE, "p1"));
    // The counts need no playlist filter, because p1 is the only playlist this test stores.
    for (auto table : { "playlists", "playlist_entries", "queue_items", "playlist_membership_index" })
        EXPECT_EQ(raw().integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    // Tracks outlive the playlist because other views may refer to the same rows.
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM tracks"), 2);
}

TEST_F(LibraryData, RecentlyPlayedOrderingAndLimit)
{
    play(track("first"));
    // No server page is involved here: recording a play creates the view by itself, with a total
    // equal to its entries and the complete flag set.
    auto one = load(storage::RECENTLY_PLAYED_ID);
    EXPECT_THAT(ids_of(one), ElementsAre("first"));
    EXPECT_EQ(one.total_record_count, 1u);
    EXPECT_EQ(complete(storage::RECENTLY_PLAYED_ID), 1);

    // Plays t1 to t49 after "first", which makes exactly 50 entries, newest at the front.
    for (int i = 1; i < 50; ++i)
        play(track(fmt::format("t{}", i)));
    auto full = load(storage::RECENTLY_PLAYED_ID);
    ASSERT_EQ(full.items.size(), 50u);
    EXPECT_EQ(full.items.front().id, "t49");
    EXPECT_EQ(full.items.back().id, "first");

    // Playing the track at position 5 moves it to the front; the count stays 50.
    play(track("t44", std::nullopt, "Renamed"));
    // Before the replay the front reads t49, t48, t47, t46, t45, t44. Moving t44 from position 5
    // to 0 shifts the five ahead of it down by one, so t45 lands at 5, while t43 stays at 6.
    auto moved = load(storage::RECENTLY_PLAYED_ID);
    ASSERT_EQ(moved.items.size(), 50u);
    EXPECT_EQ(moved.items[0].id, "t44");
    // A replay also refreshes the track's metadata.
    EXPECT_EQ(moved.items[0].name, "Renamed");
    EXPECT_EQ(moved.items[1].id, "t49");
    EXPECT_EQ(moved.items[5].id, "t45");
    EXPECT_EQ(moved.items[6].id, "t43");
    EXPECT_EQ(moved.items.back().id, "first");

    // A new track on a full view drops the oldest.
    play(track("new"));
    // "first" was the oldest entry and falls off, which leaves t1 last.
    auto dropped = load(storage::RECENTLY_PLAYED_ID);
    ASSERT_EQ(dropped.items.size(), 50u);
    EXPECT_EQ(dropped.total_record_count, 50u);
    EXPECT_EQ(dropped.items.front().id, "new");
    EXPECT_EQ(dropped.items.back().id, "t1");
    // Counts the rows directly, since a reader that merely stopped at 50 would hide an entry that
    // had not been deleted.
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM playlist_entries WHERE playlist_id = '__sorvane_recently_played__'"),
        50);
}

TEST_F(LibraryData, FavoriteOfAnUnknownTrackWaitsForItsPage)
{
    ASSERT_TRUE(storage::persist_favorite(db(), SCOPE, "t1", true));
    // The flag needs a track row to live in, so one is created with an empty name. The text "|1"
    // is that empty name followed by the flag.
    EXPECT_EQ(raw().text("SELECT name || '|' || is_favorite FROM tracks WHERE item_id = 't1'"), "|1");
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM playlist_entries"), 0) << "it shows in no view";

    // This page brings the name but no favorite flag, so it fills in the row and leaves the stored
    // flag alone.
    store("p1", 0, page({ track("t1", std::nullopt, "Named later") }, 1));
    auto got = load("p1").items.at(0);
    EXPECT_EQ(got.name, "Named later");
    EXPECT_EQ(got.user_data->is_favorite, true);

    // Plants a recognizable value, so that a write of the current time would show up in the last
    // check.
    raw().exec("UPDATE tracks SET updated_at = 5");
    ASSERT_TRUE(storage::persist_favorite(db(), SCOPE, "t1", false));
    EXPECT_EQ(load("p1").items.at(0).user_data->is_favorite, false);
    EXPECT_EQ(raw().integer("SELECT updated_at FROM tracks"), 5) << "a favorite change keeps updated_at";
}

TEST_F(LibraryData, RemovingATrackWithTwoEntries)
{
    auto items = tracks("t", 0, 6);
    // The same track sits at positions 2 and 4 under two entry ids, and one call must remove both.
    items[2] = track("x", "Ex1");
    items[4] = track("x", "Ex2");
    store("p1", 0, page(items, 6));
    ASSERT_EQ(complete("p1"), 1);

    ASSERT_TRUE(storage::persist_playlist_membership(db(), SCOPE, "p1", "x", false, { "Ex1", "Ex2" }));
    // The remaining entries keep their positions and are not renumbered, which leaves holes at 2
    // and 4.
    EXPECT_THAT(raw().column("SELECT position FROM playlist_entries WHERE playlist_id = 'p1' ORDER BY position"),
        ElementsAre("0", "1", "3", "5"));
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM queue_items WHERE queue_id = 'p1'"), 4);
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM playlist_membership_index WHERE item_id = 'x'"), 0);
    EXPECT_EQ(complete("p1"), 0);
    // The snapshot stops at the first hole, position 2, so t3 and t5 are still stored but are not
    // part of it.
    auto head = storage::load_cached_snapshot(db(), SCOPE, "p1");
    ASSERT_TRUE(head);
    EXPECT_THAT(ids_of(*head), ElementsAre("t0", "t1"));
}

TEST_F(LibraryData, AddingATrackShowsInEveryView)
{
    ASSERT_TRUE(storage::store_playlists(db(), SCOPE, { { "p1", "Road", 1 } }));
    store("p1", 0, page({ track("t0", "E0") }, 1));
    store(storage::ALL_SONGS_ID, 0, page({ track("t9") }, 1));

    // Adding a track writes an index row and no entry. The ids are given as E9b, E9a to show that
    // their order is kept and not sorted.
    ASSERT_TRUE(storage::persist_playlist_membership(db(), SCOPE, "p1", "t9", true, { "E9b", "E9a" }));
    EXPECT_EQ(raw().text("SELECT entry_ids_json FROM playlist_membership_index WHERE item_id = 't9'"),
        "[\"E9b\",\"E9a\"]");
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM playlist_entries WHERE playlist_id = 'p1'"), 1)
        << "stored entries are not changed";
    // The playlist now has a member that its single stored entry does not cover.
    EXPECT_EQ(complete("p1"), 0);
    // The track is read through another view: its playlist ids come from the index row just
    // written, and the name "Road" from the playlists table.
    auto t9 = load(storage::ALL_SONGS_ID).items.at(0);
    EXPECT_THAT(t9.playlist_ids, ElementsAre("p1"));
    EXPECT_THAT(t9.playlist_names, ElementsAre("Road"));
}

TEST_F(LibraryData, ObservedMembershipsAreOneTransaction)
{
    // An empty list and an absent one mean different things: empty says the track is a member with
    // no known entry ids and is stored as [], while std::nullopt says it is not a member.
    std::vector<storage::PlaylistObservations> scan = {
        { "p1", { { "a", std::vector<std::string> {} }, { "b", std::vector<std::string> { "Eb" } } } },
        { "p2", { { "a", std::vector<std::string> { "Ea" } } } },
    };
    ASSERT_TRUE(storage::observe_playlist_memberships(db(), SCOPE, scan));
    EXPECT_THAT(raw().column("SELECT playlist_id || '/' || item_id || '=' || entry_ids_json "
                             "FROM playlist_membership_index ORDER BY 1"),
        ElementsAre("p1/a=[]", "p1/b=[\"Eb\"]", "p2/a=[\"Ea\"]"));

    // An absent list deletes; a failing row later in the same request leaves everything as it was.
    raw().exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON playlist_membership_index WHEN NEW.item_id = 'bad' "
               "BEGIN SELECT RAISE(ABORT, 'bad row'); END");
    // The deletion of b comes before the insert that the trigger refuses. The count of 3
    // afterwards shows that the deletion was rolled back too.
    std::vector<storage::PlaylistObservations> failing = {
        { "p1", { { "b", std::nullopt }, { "bad", std::vector<std::string> { "E" } } } },
    };
    auto refused = storage::observe_playlist_memberships(db(), SCOPE, failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "SQLite: bad row");
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM playlist_membership_index"), 3);

    // The trigger is still installed, but this request inserts nothing, so the same deletion now
    // goes through.
    ASSERT_TRUE(storage::observe_playlist_memberships(db(), SCOPE, { { "p1", { { "b", std::nullopt } } } }));
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM playlist_membership_index WHERE item_id = 'b'"), 0);
}

TEST_F(LibraryData, MeasuredValuesOnlyTouchStoredTracks)
{
    store("p1", 0, page({ track("t1") }, 1));
    ASSERT_TRUE(storage::persist_cached_audio_bitrate(db(), SCOPE, "t1", 320'000));
    ASSERT_TRUE(storage::persist_cached_bpm(db(), SCOPE, "t1", 174));
    auto got = load("p1").items.at(0);
    EXPECT_EQ(got.cached_audio_bitrate, 320'000u);
    EXPECT_EQ(got.cached_bpm, 174);

    // An explicit std::nullopt clears the stored value, unlike a page without a measurement, which
    // keeps it.
    ASSERT_TRUE(storage::persist_cached_audio_bitrate(db(), SCOPE, "t1", std::nullopt));
    ASSERT_TRUE(storage::persist_cached_bpm(db(), SCOPE, "t1", std::nullopt));
    got = load("p1").items.at(0);
    EXPECT_FALSE(got.cached_audio_bitrate);
    EXPECT_FALSE(got.cached_bpm);

    // Measuring an unknown track succeeds and changes nothing, whereas persist_favorite() creates
    // a row for one.
    ASSERT_TRUE(storage::persist_cached_bpm(db(), SCOPE, "unknown", 90));
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM tracks WHERE item_id = 'unknown'"), 0);

    // A later page that carries no measurement keeps the stored one.
    ASSERT_TRUE(storage::persist_cached_bpm(db(), SCOPE, "t1", 100));
    store("p1", 0, page({ track("t1") }, 1));
    EXPECT_EQ(load("p1").items.at(0).cached_bpm, 100);
}

TEST_F(LibraryData, SettingsWithQuotesAndNonFiniteValues)
{
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether any settings were stored.
    EXPECT_EQ(storage::load_settings(db(), SCOPE).value(), std::nullopt) << "no rows, no settings";

    storage::UiSettings settings;
    settings.search = "a\"b\\c/é\n";
    // JSON has no form for NaN, so it is written as null and reads back as 0.0.
    settings.playback_position_seconds = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(storage::save_settings(db(), SCOPE, settings));
    // Unset fields get a row holding null, and values are stored as JSON text. That is why the
    // quote, backslash and newline appear escaped, while é stays as it is.
    EXPECT_THAT(raw().column("SELECT setting_key || '=' || setting_value FROM app_settings ORDER BY setting_key"),
        ElementsAre("current_queue_index=null", "playback_position_seconds=null", "search=\"a\\\"b\\\\c/é\\n\"",
            "selected_playlist=null"));
    auto loaded = storage::load_settings(db(), SCOPE);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, (storage::UiSettings { std::nullopt, "a\"b\\c/é\n", std::nullopt, 0.0 }));

    storage::UiSettings full { "__sorvane_favorites__", "x", 12, 120.5 };
    ASSERT_TRUE(storage::save_settings(db(), SCOPE, full));
    EXPECT_EQ(*storage::load_settings(db(), SCOPE).value(), full);
    EXPECT_EQ(storage::load_settings(db(), OTHER_SCOPE).value(), std::nullopt);
}

TEST_F(LibraryData, SettingsNumbersAreWrittenInTheShortestForm)
{
    const std::vector<std::pair<double, std::string>> cases = {
        { 0.0, "0" },
        { 1.0, "1" },
        { 120.5, "120.5" },
        { 0.1, "0.1" },
        { 1e21, "1e+21" },
        { -0.0, "-0" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(storage::settings_json_number(value), text);
        storage::UiSettings settings;
        settings.playback_position_seconds = value;
        ASSERT_TRUE(storage::save_settings(db(), SCOPE, settings));
        // The comparison treats -0.0 and 0.0 as equal, so the sign is checked only by the text
        // comparison above.
        double expected = std::isfinite(value) ? value : 0.0;
        EXPECT_EQ(storage::load_settings(db(), SCOPE).value()->playback_position_seconds, expected);
    }
}

TEST_F(LibraryData, StoredSettingsFallBackFieldByField)
{
    // Writes stored text directly, bypassing save_settings(), so a test can plant values it would
    // not produce. The arguments are pasted into the statement and must not contain a single
    // quote. A second call for the same key replaces the first.
    auto put = [&](const std::string& key, const std::string& json) {
        raw().exec("INSERT OR REPLACE INTO app_settings(server_url, user_id, setting_key, setting_value) VALUES ('"
            + SCOPE.server_url + "', '" + SCOPE.user_id + "', '" + key + "', '" + json + "')");
    };
    // A single row is enough for settings to count as present; the other fields take their
    // defaults.
    put("search", "\"only search\"");
    auto only_search = storage::load_settings(db(), SCOPE);
    ASSERT_TRUE(only_search && *only_search);
    EXPECT_EQ(**only_search, (storage::UiSettings { std::nullopt, "only search", std::nullopt, 0.0 }));

    // Each known key gets JSON of the wrong type or range, and the unknown key gets broken JSON.
    // None of them may fail the load: the result is present and equals the defaults.
    put("selected_playlist", "42");
    put("search", "[\"not a string\"]");
    put("current_queue_index", "-1");
    put("playback_position_seconds", "\"soon\"");
    put("unknown_key", "{");
    auto wrong = storage::load_settings(db(), SCOPE).value();
    EXPECT_EQ(*wrong, storage::UiSettings {});

    put("current_queue_index", "3");
    // 1e400 is valid JSON but lies beyond the largest double, about 1.8e308.
    put("playback_position_seconds", "1e400");
    wrong = storage::load_settings(db(), SCOPE).value();
    EXPECT_EQ(wrong->current_queue_index, 3u);
    EXPECT_EQ(wrong->playback_position_seconds, 0.0) << "a position that reads as infinite is no position";
}
