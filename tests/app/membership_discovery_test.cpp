// Membership discovery: the pure rules, and the scans over the shown rows and of the playing track
// against the test server, with their writes to a real library database.
#include "track_actions_fixture.h"

#include "app/membership_discovery.h"
#include "storage/storage_fixture.h"

namespace {

using namespace track_actions_test;
using app::api_event::MembershipBatchLoaded;
using app::api_event::PlaybackQueueLoaded;
using app::api_event::PlaylistMembershipUpdated;
using app::api_event::TrackMembershipsObserved;
using app::membership_discovery::Membership;
using app::membership_discovery::MembershipLists;
using jellyfin::model::CachedPlaylistEntry;
using jellyfin::model::Playlist;
using Strings = std::vector<std::string>;
namespace discovery = app::membership_discovery;

// Each refused pair trips one guard, so a failing row names the rule that broke. Scan number 99 is
// higher than any number in the guards, which shows that a rename, a request or a wish refuses a
// pair however new the scan is. A confirmation at 10 is different: scan 10 is refused and scan 11
// accepted, so the scan has to be strictly newer.
TEST(DiscoveryRules, AcceptsOnlyPairsNobodyIsChanging)
{
    const std::set<std::string> managed { "renamed" };
    const std::map<discovery::Key, app::RequestStamp> stamps { { { "t", "requested" }, { 0, 4 } } };
    const std::map<discovery::Key, bool> wishes { { { "t", "wished" }, true } };
    const std::map<discovery::Key, std::uint64_t> confirmed { { { "t", "confirmed" }, 10 } };
    const discovery::Guards guards { managed, stamps, wishes, confirmed };
    struct Case {
        const char* item;
        const char* playlist;
        std::uint64_t scan;
        bool accepted;
    };
    const Case cases[] = {
        { "t", "plain", 1, true }, { "t", "renamed", 99, false }, // a rename or delete in flight
        { "t", "requested", 99, false }, { "t", "wished", 99, false },
        { "t", "confirmed", 10, false }, // confirmed after the scan was requested
        { "t", "confirmed", 11, true }, { "other", "requested", 1, true }, // the pair is (item, playlist)
    };
    for (const auto& c : cases)
        EXPECT_EQ(discovery::accepted(guards, c.item, c.playlist, c.scan), c.accepted) << c.item << "/" << c.playlist;
}

TEST(DiscoveryRules, BatchAndObservationChangeTheListsAsScanned)
{
    // Two playlists share the name Road, so a name cannot stand for a playlist and the lists must
    // be worked out by id.
    const std::vector<Playlist> sidebar { { "a", "Road", 1 }, { "b", "Road", 1 }, { "c", "Calm", 1 } };
    const Membership in_a { sidebar[0], Strings { "E1", "E2" } };
    // No entry list means the track is not in the playlist. The empty list in the next value means
    // it is a member whose entry ids are unknown; the two must not be mixed up.
    const Membership not_b { sidebar[1], std::nullopt };
    const Membership in_c_no_entries { sidebar[2], Strings {} };

    // The batch: b and its entries leave, a comes back at the end, not complete; names from the ids.
    MembershipLists batch { { "Old", "Road" }, { "a", "b", "x" }, { { "a", "E0" }, { "b", "F" } }, { "a", "b" } };
    // A null pointer marks a non-member. From {a, b, x} both scanned ids are taken out, leaving x,
    // and a is added again behind it. The entries E0 and F go, and a gets E1 and E2. Old
    // disappears because no remaining id carries that name.
    discovery::apply_batch_records(batch, { { "a", &*in_a.entry_ids }, { "b", nullptr } }, sidebar);
    EXPECT_EQ(batch.ids, (Strings { "x", "a" }));
    EXPECT_EQ(batch.names, (Strings { "Road" })) << "x names no sidebar playlist";
    EXPECT_EQ(batch.entries, (std::vector<CachedPlaylistEntry> { { "a", "E1" }, { "a", "E2" } }));
    EXPECT_TRUE(batch.complete.empty());

    // The observation: two playlists named Road, the track only in a: the name stays.
    MembershipLists observed { { "Road" }, { "a", "b" }, { { "a", "E1" }, { "a", "E2" }, { "b", "F" } }, { "a" } };
    // Here a keeps its place, b leaves and c is added. Road has to survive b's removal because a
    // still carries it. c is not marked complete, since its entry ids are unknown.
    discovery::apply_observed_records(observed, { in_a, not_b, in_c_no_entries }, sidebar);
    EXPECT_EQ(observed.ids, (Strings { "a", "c" }));
    EXPECT_EQ(observed.names, (Strings { "Calm", "Road" }));
    EXPECT_EQ(observed.entries, (std::vector<CachedPlaylistEntry> { { "a", "E1" }, { "a", "E2" } }));
    EXPECT_EQ(observed.complete, (Strings { "a" })) << "equal entries keep the playlist complete";
    // The same two ids in another order count as different entries, so the completeness mark is
    // lost.
    const Membership a_reordered { sidebar[0], Strings { "E2", "E1" } };
    discovery::apply_observed_records(observed, { a_reordered }, sidebar);
    EXPECT_TRUE(observed.complete.empty()) << "other entries are no longer the complete list";

    // Storage keeps them by playlist.
    const auto grouped = discovery::by_playlist({ { "t1", { &in_a, &not_b } }, { "t2", { &in_a } } });
    // Two tracks with three observations become two groups: a with t1 and t2, b with t1 alone. A
    // non-member stays in its group as an observation without entry ids, which tells storage to
    // remove rather than skip it.
    ASSERT_EQ(grouped.size(), 2u);
    EXPECT_EQ(grouped[0].playlist_id, "a");
    ASSERT_EQ(grouped[0].observations.size(), 2u);
    EXPECT_EQ(grouped[0].observations[1].item_id, "t2");
    EXPECT_EQ(grouped[1].playlist_id, "b");
    EXPECT_FALSE(grouped[1].observations[0].entry_ids.has_value());
}

TEST(DiscoveryRules, TheScanIsRegroupedByPlaylistWithSortedItems)
{
    const Playlist a { "a", "Road", 1 };
    const Playlist b { "b", "Calm", 1 };
    // The map orders its keys as text, so t10 comes before t2 and t3. The members and the
    // observations below are expected in that same order, not in numeric order.
    std::map<std::string, std::vector<Membership>> scan;
    scan["t2"] = { { a, std::nullopt }, { b, Strings {} } };
    scan["t10"] = { { a, Strings { "E1" } }, { b, std::nullopt } };
    scan["t3"] = { { a, std::nullopt }, { b, std::nullopt } };
    const auto batch = discovery::regroup(scan);

    EXPECT_EQ(batch.playlists, (std::vector<Playlist> { a, b }));
    // t3 is in neither playlist and still counts as scanned; that is how a track the server no
    // longer lists differs from one nobody asked about.
    for (const char* id : { "t10", "t2", "t3" })
        EXPECT_TRUE(discovery::scanned(batch, id)) << id;
    // Near misses: "t1" is the beginning of "t10" and "t20" continues "t2", so a lookup that
    // compares less than the whole id would fail here.
    for (const char* id : { "t", "t1", "t20", "t4", "" })
        EXPECT_FALSE(discovery::scanned(batch, id)) << id;
    // t10 is a member through a, t2 through b with an empty entry list, and t3 is left out.
    EXPECT_EQ(batch.members, (Strings { "t10", "t2" })) << "a member without entry ids is still a member";
    ASSERT_EQ(batch.observations.size(), 2u);
    EXPECT_EQ(batch.observations[1].playlist_id, "b");
    Strings order;
    for (const auto& o : batch.observations[0].observations)
        order.push_back(o.item_id);
    EXPECT_EQ(order, (Strings { "t10", "t2", "t3" }));
    const auto* found = discovery::find_observation(batch.observations[0], "t10");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->entry_ids, (std::optional<Strings> { Strings { "E1" } }));
    // The lookup has to match the whole id as well: b holds an observation for t10 but none for
    // t1.
    EXPECT_EQ(discovery::find_observation(batch.observations[1], "t1"), nullptr);

    // An empty scan: nothing scanned, nothing to write.
    const auto none = discovery::regroup({});
    EXPECT_FALSE(discovery::scanned(none, "t1"));
    EXPECT_TRUE(none.observations.empty());
}

// Adds two playlists to the signed-in test server. Mix holds track 0 twice, around track 1, so its
// entries 0 and 2 belong to track 0 and entry 1 to track 1. Empty has no tracks, so a scan reports
// "not a member" for everything in it.
class Discovery : public SignedIn {
protected:
    void SetUp() override
    {
        // The base set-up comes first, because the server, the user id and the tracks used below
        // come from it.
        SignedIn::SetUp();
        mix = server.add_playlist(user_id, "Mix", { tracks[0], tracks[1], tracks[0] });
        empty = server.add_playlist(user_id, "Empty");
        app.playlists = { { mix, "Mix", 3 }, { empty, "Empty", 0 } };
    }

    // Waits for pending storage work on each call, not just the first, so a read sees the writes
    // made by the event applied before it. The connection is opened on first use and then kept.
    storage_test::RawDb& raw()
    {
        settle_storage();
        if (!db)
            db = std::make_unique<storage_test::RawDb>(dir.path() / "library.sqlite3");
        return *db;
    }

    // "item=entries" of the stored membership index, for the test's track names.
    Strings index()
    {
        Strings out;
        for (const auto& row : raw().column(
                 "SELECT playlist_id || ' ' || item_id || '=' || entry_ids_json FROM playlist_membership_index"))
            out.push_back(row);
        // Server ids are replaced by short names so that rows can be compared as text: a row of
        // track 1 in Mix becomes mix t1=["<entry id>"]. Entry ids stay as the server gave them.
        for (auto& row : out) {
            for (std::size_t i = 0; i < tracks.size(); ++i)
                if (auto at = row.find(tracks[i]); at != std::string::npos)
                    row.replace(at, tracks[i].size(), "t" + std::to_string(i));
            if (auto at = row.find(mix); at != std::string::npos)
                row.replace(at, mix.size(), "mix");
        }
        // The query sets no order, so the rows are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Goes through the snapshot on each call, so after an applied event it reads the tracks as
    // they are then. The index is the row's position, not the track's number.
    const RemoteTrack& row(std::size_t i) const { return (*app.snapshot.tracks)[i]; }

    std::string mix;
    std::string empty;
    std::unique_ptr<storage_test::RawDb> db;
};

TEST_F(Discovery, TheBatchShowsWhatTheServerHoldsAndStoresItInOneWrite)
{
    // Track 3 claims to be in Mix, but the server's Mix does not hold it, so the scan must take
    // the claim away.
    auto stale = track(3);
    stale.playlist_ids = { mix };
    stale.playlist_names = { "Mix" };
    // Rows and track numbers differ: rows 0 and 2 are both track 0, row 3 is the stale track 3,
    // row 4 is track 4 and row 5 is track 2.
    show({ track(0), track(1), track(0), stale, track(4), track(2) });
    // A wish pending for (t2, Mix): the scan's "not a member" must not undo it.
    app.membership_desired_states[{ tracks[2], mix }] = true;
    app.membership_request_stamps[{ tracks[2], mix }] = { 0, 999 };
    // Keeps the display row's pointer, so the later comparison tells whether the row was left in
    // place or built again with equal content.
    const auto untouched_row = (*app.snapshot.rows)[4];
    const auto revision = app.snapshot.revision;

    app.start_displayed_membership_batch(std::string(jellyfin::library::ALL_SONGS_ID));
    // The sequence is set while a batch is running and is empty again once its answer has been
    // applied.
    ASSERT_TRUE(app.membership_batch_sequence);
    auto loaded = next<MembershipBatchLoaded>();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->result) << loaded->result.error().message;
    // The event is moved into the call, so its result has to be checked before this line.
    ASSERT_TRUE(app.apply_api_event(std::move(*loaded)));

    EXPECT_FALSE(app.membership_batch_sequence);
    const auto entries = server.playlist_entries(mix);
    // Both rows of the repeated track get the result, each with both of its entries in Mix.
    for (std::size_t i : { 0u, 2u }) {
        EXPECT_EQ(row(i).playlist_ids, (Strings { mix }));
        EXPECT_EQ(row(i).playlist_names, (Strings { "Mix" }));
        EXPECT_EQ(row(i).playlist_entries,
            (std::vector<CachedPlaylistEntry> { { mix, entries[0].entry_id }, { mix, entries[2].entry_id } }));
    }
    EXPECT_EQ(row(1).playlist_names, (Strings { "Mix" }));
    EXPECT_TRUE(row(3).playlist_ids.empty()) << "the server does not hold it";
    EXPECT_TRUE(row(3).playlist_names.empty());
    EXPECT_FALSE((*app.snapshot.rows)[3]->playlists()) << "its row was built again";
    EXPECT_EQ((*app.snapshot.rows)[4], untouched_row) << "a row without a change keeps its display row";
    // Rows 0 to 3 change, yet the revision moves by one, because the batch is applied as a single
    // change.
    EXPECT_EQ(app.snapshot.revision, revision + 1) << "one step for the whole batch";
    EXPECT_EQ(app.snapshot.total, 6u);

    EXPECT_EQ(index(),
        (Strings { "mix t0=[\"" + entries[0].entry_id + "\",\"" + entries[2].entry_id + "\"]",
            "mix t1=[\"" + entries[1].entry_id + "\"]" }))
        << "non-members leave no row; the pending pair is not written";

    // The same scan again changes no row: the revision stays.
    app.start_displayed_membership_batch(std::string(jellyfin::library::ALL_SONGS_ID));
    auto again = next<MembershipBatchLoaded>();
    ASSERT_TRUE(again);
    ASSERT_TRUE(app.apply_api_event(std::move(*again)));
    EXPECT_EQ(app.snapshot.revision, revision + 1);
}

TEST_F(Discovery, ABatchLeavesAPlaylistBeingRenamedAlone)
{
    show({ track(0), track(1), track(2) });
    // Mix holds tracks 0 and 1 on the server, so without this mark rows 0 and 1 would change and
    // be stored.
    app.playlist_actions_in_flight.insert(mix);
    const auto revision = app.snapshot.revision;
    app.start_displayed_membership_batch(std::string(jellyfin::library::ALL_SONGS_ID));
    auto loaded = next<MembershipBatchLoaded>();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->result);
    ASSERT_TRUE(app.apply_api_event(std::move(*loaded)));
    EXPECT_TRUE(row(0).playlist_ids.empty());
    EXPECT_EQ(app.snapshot.revision, revision) << "Empty holds none of them: no row changed";
    EXPECT_TRUE(index().empty());
}

TEST_F(Discovery, MembershipResultsLeaveThePlayQueueAlone)
{
    // Playing from a partly loaded view: the queue fetches the rest in pages of 50 itself.
    const std::string view(jellyfin::library::ALL_SONGS_ID);
    app.snapshot.clear();
    // Four of six tracks are loaded, which leaves the queue two to fetch by itself.
    ASSERT_TRUE(app.snapshot.append_page(0, TrackPage { { track(0), track(1), track(2), track(3) }, 6 }));
    app.selected_view = view;
    app.displayed_view = view;
    app.schedule_remote_filter();
    ASSERT_EQ(app.row_order.size(), 4u);
    app.begin_playback_queue(tracks[1], tracks[1]);
    app.now_playing_item = tracks[1]; // as the controller's start sets them
    app.now_playing_source = view;
    auto completed = next<PlaybackQueueLoaded>();
    ASSERT_TRUE(completed);
    ASSERT_TRUE(app.apply_api_event(std::move(*completed)));
    ASSERT_EQ(app.playback_queue.tracks.size(), 6u);
    // Counts the queue's own page requests by their page size, which tells them apart from the
    // membership scans in the server's log.
    const auto queue_pages = [&] {
        const auto log = server.requests();
        return std::count_if(
            log.begin(), log.end(), [](const auto& r) { return r.query.find("Limit=50") != std::string::npos; });
    };
    const auto pages = queue_pages();
    // At least one such request must have been seen; otherwise the unchanged count at the end
    // would prove nothing.
    ASSERT_GT(pages, 0);
    // Taken after the queue is filled to six tracks, so any later step comes from the membership
    // results.
    const auto queue_revision = app.queue_revision;

    // A batch result that changes rows, then the frame's filter step.
    app.start_displayed_membership_batch(view);
    auto loaded = next<MembershipBatchLoaded>();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->result);
    // Read before the result is applied: the check on the queue has meaning only if the rows
    // really changed.
    const auto rows_revision = app.snapshot.revision;
    ASSERT_TRUE(app.apply_api_event(std::move(*loaded)));
    ASSERT_GT(app.snapshot.revision, rows_revision) << "rows of Mix changed";
    app.schedule_remote_filter();

    // A check item of the row menu, its answer, and the filter step after each.
    app.toggle_remote_playlist_membership(tracks[2], empty, false, {}, false);
    app.schedule_remote_filter();
    auto updated = next<PlaylistMembershipUpdated>();
    ASSERT_TRUE(updated);
    ASSERT_TRUE(app.apply_api_event(std::move(*updated)));
    app.schedule_remote_filter();
    EXPECT_EQ(row(2).playlist_ids, (Strings { empty }));

    // Rows changed twice and the filter ran after each change, but the queue keeps its revision,
    // its six tracks and its idle completion task.
    EXPECT_EQ(app.queue_revision, queue_revision);
    EXPECT_FALSE(app.queue_completion_task.holds()) << "no completion started";
    EXPECT_EQ(queue_pages(), pages) << "no Limit=50 request";
    EXPECT_EQ(app.playback_queue.tracks.size(), 6u);
}

TEST_F(Discovery, OnlyTheLatestBatchOfTheShownLibraryViewIsApplied)
{
    // A server playlist never starts one; a view without rows neither.
    show({ track(0) }, mix);
    app.start_displayed_membership_batch(mix);
    EXPECT_FALSE(app.membership_batch_sequence);
    show({});
    app.start_displayed_membership_batch(std::string(jellyfin::library::ALL_SONGS_ID));
    EXPECT_FALSE(app.membership_batch_sequence);

    // A page appended while a batch runs starts another over all rows; the first one's answer is dropped.
    show({ track(0) });
    app.start_displayed_membership_batch(std::string(jellyfin::library::ALL_SONGS_ID));
    // Copied out now, because starting the next batch replaces the stored sequence.
    const auto first = *app.membership_batch_sequence;
    ASSERT_TRUE(app.snapshot.append_page(1, TrackPage { { track(1) }, 2 }));
    app.start_displayed_membership_batch(std::string(jellyfin::library::ALL_SONGS_ID));
    ASSERT_NE(*app.membership_batch_sequence, first);
    const auto second = *app.membership_batch_sequence;
    std::optional<MembershipBatchLoaded> latest;
    // The replaced batch may or may not still deliver an answer, so the loop accepts either case
    // and ends at the answer with the second sequence. A missing answer ends the test through the
    // assertion.
    while (!latest) {
        auto answer = next<MembershipBatchLoaded>();
        ASSERT_TRUE(answer);
        if (answer->stamp.sequence == second) {
            latest = std::move(answer);
        } else {
            EXPECT_FALSE(app.apply_api_event(std::move(*answer))) << "the replaced batch's answer is dropped";
        }
    }
    ASSERT_TRUE(latest->result);
    // One end per scanned item: the second batch covers the row of the first page and the appended
    // one.
    EXPECT_EQ(latest->result->item_ends.size(), 2u) << "over all loaded rows";

    // Another view was opened meanwhile: dropped.
    app.displayed_view = std::string(jellyfin::library::FAVORITES_ID);
    // The sequence still matches here, so it is the changed view that makes the answer unwanted.
    EXPECT_FALSE(app.apply_api_event(std::move(*latest)));
    EXPECT_TRUE(row(1).playlist_ids.empty());
}

TEST_F(Discovery, TheObservationCoolsDownAfterASuccessAndRetriesAfterAFailure)
{
    show({ track(1), track(3) });
    // Counts the entry requests over all playlists, so one scan can add more than one.
    const auto scans = [&] { return server.count("GET /Playlists/*/Items"); };

    // A failed scan: logged only, no cooldown.
    server.script("GET /Playlists/*/Items", { test_support::fault::status(500) });
    // The start of playback triggers the observation by itself; later steps call it directly.
    app.record_playback_start(tracks[1], std::nullopt);
    auto failed = next<TrackMembershipsObserved>();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->result);
    // A failed answer is still accepted as the current one. That ends the running observation, so
    // the next call can start a new one.
    ASSERT_TRUE(app.apply_api_event(std::move(*failed)));
    EXPECT_TRUE(app.membership_observation_cooldowns.empty());
    EXPECT_TRUE(row(0).playlist_ids.empty());

    // The next start tries again; the success is shown, stored and cools the item down.
    server.clear_faults();
    app.observe_playback_playlist_memberships(tracks[1]);
    app.observe_playback_playlist_memberships(tracks[1]); // already running: nothing new
    auto observed = next<TrackMembershipsObserved>();
    ASSERT_TRUE(observed);
    ASSERT_TRUE(observed->result) << observed->result.error().message;
    ASSERT_TRUE(app.apply_api_event(std::move(*observed)));
    EXPECT_EQ(row(0).playlist_ids, (Strings { mix }));
    EXPECT_EQ(row(0).playlist_names, (Strings { "Mix" }));
    EXPECT_EQ(index(), (Strings { "mix t1=[\"" + server.playlist_entries(mix)[1].entry_id + "\"]" }));
    const auto after_success = scans();

    app.observe_playback_playlist_memberships(tracks[1]);
    // The clock stops at 299 s and then at 301 s, on either side of the end of the cooldown. The
    // calls made in between must not extend it, or the one at 301 s would start nothing.
    clock->advance(299s);
    app.observe_playback_playlist_memberships(tracks[1]);
    EXPECT_FALSE(app.membership_observation_task.holds()) << "cooling down";
    clock->advance(2s);
    app.observe_playback_playlist_memberships(tracks[1]);
    EXPECT_TRUE(app.membership_observation_task.holds());
    auto later = next<TrackMembershipsObserved>();
    ASSERT_TRUE(later);
    EXPECT_GT(scans(), after_success);

    // Equal to the rows: the snapshot stays, the database is still written.
    raw().exec("DELETE FROM playlist_membership_index");
    // The stored index was just emptied while the rows still show Mix. The answer therefore has
    // nothing to change on screen, and the one row found afterwards can only come from its write.
    const auto revision = app.snapshot.revision;
    ASSERT_TRUE(app.apply_api_event(std::move(*later)));
    EXPECT_EQ(app.snapshot.revision, revision);
    EXPECT_EQ(index().size(), 1u);
}

TEST_F(Discovery, AnObservationOfPairsBeingChangedChangesAndWritesNothing)
{
    show({ track(1) });
    // The two pairs are held back by different guards: Mix by the playlist action, Empty by a wish
    // to add the track. The server has the track in Mix and not in Empty, so the scan disagrees
    // with what is shown or wished in both.
    app.playlist_actions_in_flight.insert(mix);
    app.membership_desired_states[{ tracks[1], empty }] = true;
    app.membership_request_stamps[{ tracks[1], empty }] = { 0, 999 };
    app.observe_playback_playlist_memberships(tracks[1]);
    auto observed = next<TrackMembershipsObserved>();
    ASSERT_TRUE(observed);
    ASSERT_TRUE(observed->result);
    const auto revision = app.snapshot.revision;
    ASSERT_TRUE(app.apply_api_event(std::move(*observed)));
    EXPECT_EQ(app.snapshot.revision, revision);
    EXPECT_TRUE(row(0).playlist_ids.empty());
    EXPECT_TRUE(index().empty());
    // The cooldown follows the success of the scan, not whether any of its pairs was accepted.
    EXPECT_EQ(app.membership_observation_cooldowns.count(tracks[1]), 1u) << "the scan itself succeeded";

    // Sign-out and sign-in forget the cooldowns; an answer from before is dropped.
    app.observe_playback_playlist_memberships(tracks[0]);
    // Aborting also forgets which item is being observed, so a late answer finds no running
    // observation to belong to.
    app.abort_playlist_membership_tasks();
    EXPECT_TRUE(app.membership_observation_cooldowns.empty());
    EXPECT_FALSE(app.observed_membership_item);
}

} // namespace
