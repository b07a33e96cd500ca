// Optimistic playlist membership changes against the test server, and the pure per-row rules.
#include "track_actions_fixture.h"

#include "app/memberships.h"

namespace {

using namespace track_actions_test;
using app::api_event::PlaylistMembershipUpdated;
using jellyfin::model::CachedPlaylistEntry;
using Strings = std::vector<std::string>;

// Request patterns as the test server counts them; the star stands where the playlist's id goes,
// so one pattern covers both test playlists.
constexpr const char* ADD = "POST /Playlists/*/Items";
constexpr const char* REMOVE = "DELETE /Playlists/*/Items";

// Signed-in fixture with two server playlists that the app's sidebar list also knows. The tests
// call the app directly, take its answer with next and hand that to apply_api_event themselves.
// Between the toggle and that last call a test can therefore look at the optimistic state on its
// own.
class Memberships : public SignedIn {
protected:
    void SetUp() override
    {
        // Must run first: the playlists below need the server and the user id that the base class
        // sets up.
        SignedIn::SetUp();
        // tracks[0] is in Mix twice, at positions 0 and 2, so the tests can tell a track's
        // membership from its single entries.
        mix = server.add_playlist(user_id, "Mix", { tracks[0], tracks[1], tracks[0] });
        empty = server.add_playlist(user_id, "Empty");
        // The display names in playlist_names are looked up here by id; a server playlist that is
        // missing from this list could not give a row its name.
        app.playlists = { { mix, "Mix", 3 }, { empty, "Empty", 0 } };
    }

    // A row that claims membership of Mix but carries no entry ids and no completeness mark. A
    // removal started from it has to ask the server for the entries. The claim need not be true on
    // the server, which the failure cases use.
    RemoteTrack in_mix(std::size_t i) const
    {
        auto t = track(i);
        t.playlist_ids = { mix };
        t.playlist_names = { "Mix" };
        return t;
    }

    Strings ids_of_row(std::size_t row) const { return (*app.snapshot.tracks)[row].playlist_ids; }

    std::string mix;
    std::string empty;
};

// Both toggles run before the first answer is applied. The add goes out at once, while the second
// toggle only records the newer wish; applying the add's answer finds that wish differs from the
// confirmed state and starts the removal. The maps for wishes, revisions and stamps empty only
// when wish and server agree.
TEST_F(Memberships, AFirstAddIsSeededAndConfirmedAndAQuickSecondToggleRemovesAtRevisionTwo)
{
    show({ track(2), track(3) });
    app.status_message = "older";
    // The third argument is the state shown before the click, so false asks for an add. The empty
    // list and the last false say that no entry ids are known.
    app.toggle_remote_playlist_membership(tracks[2], empty, false, {}, false);
    EXPECT_EQ(ids_of_row(0), (Strings { empty })) << "shown at once";
    EXPECT_EQ((*app.snapshot.tracks)[0].playlist_names, (Strings { "Empty" }));
    // The state before the click is stored as the server's state. That gives a failed request
    // something to revert to.
    EXPECT_EQ(app.membership_server_states.at({ tracks[2], empty }), false);
    app.toggle_remote_playlist_membership(tracks[2], empty, true, {}, false);
    EXPECT_TRUE(ids_of_row(0).empty());

    auto added = next<PlaylistMembershipUpdated>();
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->added);
    ASSERT_TRUE(app.apply_api_event(std::move(*added)));
    EXPECT_EQ(app.membership_server_states.at({ tracks[2], empty }), true);
    EXPECT_EQ(app.status_message, "older") << "a follow-up is pending";
    auto removed = next<PlaylistMembershipUpdated>();
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->added);
    // Two toggles of the same track and playlist raised the revision to 2, and the follow-up
    // request carries that number.
    EXPECT_EQ(removed->revision, 2u);
    ASSERT_TRUE(removed->result) << removed->result.error().message;
    EXPECT_EQ(removed->result->size(), 1u) << "the entry found by the lookup";
    ASSERT_TRUE(app.apply_api_event(std::move(*removed)));
    // The last confirmation clears the older message; the one before it left the message alone
    // because work was still open.
    EXPECT_FALSE(app.status_message);
    EXPECT_TRUE(app.membership_desired_states.empty());
    EXPECT_TRUE(app.membership_revisions.empty());
    EXPECT_TRUE(app.membership_request_stamps.empty());
    EXPECT_EQ(app.membership_server_states.at({ tracks[2], empty }), false);
    EXPECT_TRUE(server.playlist_entries(empty).empty());
    EXPECT_EQ(server.count(ADD), 1u);
    EXPECT_EQ(server.count(REMOVE), 1u);
}

// A failed change puts the row back to the last known server state and shows the error. If the
// user has meanwhile toggled back, wish and server already agree, so no follow-up request is sent.
TEST_F(Memberships, FailuresRevertAndShowTheServersTextUnlessANewerWishDiffers)
{
    struct Case {
        const char* name;
        std::string playlist;
        std::size_t track;
        bool shown_member;
        int toggles; // before the answer is applied
        std::optional<std::string> status;
        bool member_after;
        std::size_t adds, removes;
    };
    // Stays in force for the whole test, so both add cases get a 500 without setting the fault
    // again.
    server.always(ADD, test_support::fault::status(500));
    const std::vector<Case> cases {
        { "add fails", "empty", 2, false, 1, "Could not add track to playlist: HTTP 500 Internal Server Error", false,
            1, 0 },
        { "add fails after a toggle back", "empty", 2, false, 2,
            "Could not add track to playlist: HTTP 500 Internal Server Error", false, 1, 0 },
        { "removal of an entry the playlist lacks", "mix", 4, true, 1, "Playlist entry is not available for removal",
            true, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one app and one server, so leftover wishes, stamps and counted requests
        // would leak into the next case's checks.
        app.abort_playlist_membership_tasks();
        server.clear_requests();
        // Playlist ids exist only once SetUp has run; the table uses words and they are mapped to
        // ids here.
        const std::string playlist = c.playlist == "mix" ? mix : empty;
        show({ c.shown_member ? in_mix(c.track) : track(c.track) });
        app.status_message.reset();
        bool current = c.shown_member;
        for (int i = 0; i < c.toggles; ++i) {
            app.toggle_remote_playlist_membership(tracks[c.track], playlist, current, {}, false);
            // Each toggle is given the state the row shows by then. With two toggles from false,
            // the calls pass false and then true, which is an add followed by its withdrawal.
            current = !current;
        }
        auto answer = next<PlaylistMembershipUpdated>();
        ASSERT_TRUE(answer);
        ASSERT_TRUE(app.apply_api_event(std::move(*answer)));
        EXPECT_EQ(app.status_message, c.status);
        EXPECT_TRUE(app.membership_request_stamps.empty()) << "no follow-up";
        EXPECT_TRUE(app.membership_desired_states.empty());
        const auto ids = ids_of_row(0);
        EXPECT_EQ(std::find(ids.begin(), ids.end(), playlist) != ids.end(), c.member_after);
        EXPECT_EQ(server.count(ADD), c.adds);
        // The third case expects 0: Mix holds no entry of tracks[4], so the lookup comes back
        // without one and there is nothing to put in a DELETE.
        EXPECT_EQ(server.count(REMOVE), c.removes);
    }
}

// The open view is loaded again only when the removal concerns that same playlist, because only
// then does a row have to disappear from it. A removal elsewhere just changes the lists on the
// row.
TEST_F(Memberships, ARemovalFromTheOpenPlaylistReopensItAndFromAnotherLeavesTheView)
{
    const auto other = server.add_playlist(user_id, "Other", { tracks[1] });
    app.playlists.push_back({ other, "Other", 1 });

    // Removing from another playlist while Mix is open.
    auto row = in_mix(1);
    row.playlist_ids.push_back(other);
    row.playlist_names = { "Mix", "Other" };
    show({ row }, mix);
    app.toggle_remote_playlist_membership(tracks[1], other, true, {}, false);
    auto elsewhere = next<PlaylistMembershipUpdated>();
    ASSERT_TRUE(elsewhere);
    ASSERT_TRUE(app.apply_api_event(std::move(*elsewhere)));
    EXPECT_TRUE(app.page_requests.empty());
    EXPECT_EQ((*app.snapshot.tracks)[0].playlist_names, (Strings { "Mix" }));

    // Removing from the open playlist with the row's known, complete entry: no lookup, one DELETE.
    const auto entry = server.playlist_entries(mix)[1].entry_id;
    // The removal from Other has sent requests of its own; without the reset they would be counted
    // below.
    server.clear_requests();
    // The last argument marks the given entry list as complete, which lets the app skip the lookup
    // and delete just these entries.
    app.remove_track_from_playlist_confirmed(tracks[1], mix, { entry }, true);
    auto here = next<PlaylistMembershipUpdated>();
    ASSERT_TRUE(here);
    EXPECT_EQ(*here->result, (Strings { entry }));
    EXPECT_EQ(server.count("GET /Playlists/*/Items"), 0u) << "no lookup";
    EXPECT_EQ(server.count(REMOVE), 1u);
    ASSERT_TRUE(app.apply_api_event(std::move(*here)));
    ASSERT_FALSE(app.page_requests.empty());
    EXPECT_EQ(app.page_requests.begin()->second.view_id, mix);
}

// Each row knows its own entry only, so both confirmations pass an incomplete list. The second
// arrives while the first is in flight and must repeat the wish to remove; read as a toggle, it
// would turn into an add.
TEST_F(Memberships, ConfirmingTheRemovalOfBothRowsOfATrackSendsOneDeleteAndNoAdd)
{
    auto first = in_mix(0);
    first.playlist_item_id = server.playlist_entries(mix)[0].entry_id;
    auto second = in_mix(0);
    second.playlist_item_id = server.playlist_entries(mix)[2].entry_id;
    show({ first, in_mix(1), second }, mix);

    app.remove_track_from_playlist_confirmed(tracks[0], mix, { std::string(*first.playlist_item_id) }, false);
    app.remove_track_from_playlist_confirmed(tracks[0], mix, { std::string(*second.playlist_item_id) }, false);
    auto answer = next<PlaylistMembershipUpdated>();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(app.apply_api_event(std::move(*answer)));
    EXPECT_TRUE(app.membership_request_stamps.empty()) << "no re-add";
    EXPECT_EQ(server.count(REMOVE), 2u) << "one removal: the lookup found both entries";
    EXPECT_EQ(server.count(ADD), 0u);
    // Mix began with three entries, two of them tracks[0]; the one of tracks[1] remains.
    EXPECT_EQ(server.playlist_entries(mix).size(), 1u);
}

// Names are stored without their ids, so dropping a name needs a check whether another playlist of
// the same name still holds the track. Only the optimistic change is looked at here; no answer is
// awaited.
TEST_F(Memberships, SameNamedPlaylistsKeepTheNameWhileOneStillHoldsTheTrack)
{
    const auto twin = server.add_playlist(user_id, "Mix", { tracks[1] });
    app.playlists.push_back({ twin, "Mix", 1 });
    auto row = in_mix(1);
    row.playlist_ids.push_back(twin);
    // The row has two ids but the name "Mix" once, so names and ids cannot be paired by position.
    show({ row });
    app.toggle_remote_playlist_membership(tracks[1], mix, true, {}, false);
    EXPECT_EQ((*app.snapshot.tracks)[0].playlist_names, (Strings { "Mix" }));
    EXPECT_EQ(ids_of_row(0), (Strings { twin }));
    app.toggle_remote_playlist_membership(tracks[1], twin, true, {}, false);
    EXPECT_TRUE((*app.snapshot.tracks)[0].playlist_names.empty());
}

// Rows 0 and 2 show the same track and must both be replaced, while the others keep their row
// objects. The revision still moves by one, since both replacements belong to a single change.
TEST_F(Memberships, AToggleRebuildsOnlyTheTracksRowsAndMovesTheRevisionOnce)
{
    show({ track(0), track(1), track(0), track(2) });
    app.snapshot.total = 40;
    app.snapshot.page_mark = app::library_state::PageMark::Seen;
    // A copy of the list, so that the old row pointers are still there to compare after the
    // toggle.
    const auto before = *app.snapshot.rows;
    const auto revision = app.snapshot.revision;
    app.toggle_remote_playlist_membership(tracks[0], empty, false, {}, false);
    const auto& after = *app.snapshot.rows;
    EXPECT_NE(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_NE(after[2], before[2]);
    EXPECT_EQ(after[3], before[3]);
    EXPECT_EQ(after[0]->playlists(), "Empty");
    EXPECT_EQ(app.snapshot.revision, revision + 1);
    EXPECT_EQ(app.snapshot.total, 40u);
    EXPECT_EQ(app.snapshot.page_mark, app::library_state::PageMark::Seen);

    // A state the rows already show changes nothing, not even the revision.
    app.apply_remote_playlist_membership(tracks[0], empty, true);
    EXPECT_EQ(app.snapshot.revision, revision + 1);
    // A track with no shown row: the maps change, the snapshot does not.
    app.toggle_remote_playlist_membership(tracks[5], empty, false, {}, false);
    EXPECT_EQ(app.snapshot.revision, revision + 1);
    EXPECT_TRUE(app.membership_desired_states.contains({ tracks[5], empty }));
}

// A page may have been requested before a change was confirmed and then show the old membership.
// Each confirmation stores a sequence number: a page with that number or a lower one is corrected,
// a later one is taken as it is. An open wish overrides the page whatever its number.
TEST_F(Memberships, PagesPredatingAConfirmationAreCorrectedOrDropped)
{
    const app::App::MembershipKey confirmed { tracks[0], empty };
    app.membership_server_states = { { confirmed, true }, { { tracks[1], mix }, false } };
    app.membership_server_sequences = { { confirmed, 20 } };
    app.membership_desired_states = { { { tracks[1], mix }, false } };

    // The confirmation has number 20. Pages 19 and 20 get the empty playlist added to tracks[0];
    // page 21 already reflects the server and keeps its empty list.
    for (std::uint64_t sequence : { 19u, 20u, 21u }) {
        SCOPED_TRACE(sequence);
        std::vector<RemoteTrack> page { track(0), in_mix(1) };
        page[1].playlist_entries = { { mix, "e1" } };
        page[1].complete_playlist_ids = { mix };
        app.reconcile_playlist_memberships(page, sequence);
        EXPECT_EQ(page[0].playlist_ids, sequence <= 20 ? Strings { empty } : Strings {});
        EXPECT_TRUE(page[1].playlist_ids.empty()) << "the wish applies to every page";
        EXPECT_TRUE(page[1].playlist_entries.empty());
        EXPECT_TRUE(page[1].complete_playlist_ids.empty());
        EXPECT_EQ(page[1].playlist_names, (Strings { "Mix" })) << "names are not reconciled";
        EXPECT_EQ(app.playlist_page_predates_membership(empty, sequence), sequence <= 20);
    }
    EXPECT_FALSE(app.playlist_page_predates_membership(mix, 0)) << "a pair without a sequence";
}

// Freshly fetched rows would lose the memberships learned so far, so these are copied from the
// shown rows. Rows are matched by track id, not position: tracks[0] is shown second but fetched
// first.
TEST_F(Memberships, FetchedRowsTakeTheShownListsAndTheirOwnPlaylistsEntry)
{
    auto shown = in_mix(0);
    shown.playlist_entries = { { mix, "e0" } };
    shown.complete_playlist_ids = { mix };
    show({ track(1), shown });

    // A library page: lists copied, nothing added.
    std::vector<RemoteTrack> library { track(0), track(1) };
    app.carry_over_playlist_memberships(library, std::string(jellyfin::library::ALL_SONGS_ID));
    EXPECT_EQ(library[0].playlist_ids, (Strings { mix }));
    EXPECT_EQ(library[0].complete_playlist_ids, (Strings { mix }));
    EXPECT_EQ(library[0].playlist_names, (Strings { "Mix" }));
    EXPECT_TRUE(library[1].playlist_ids.empty());

    // A page of another playlist: the view and the row's own entry join, once.
    std::vector<RemoteTrack> playlist_page { track(0), track(1) };
    playlist_page[0].playlist_item_id = "p0";
    playlist_page[1].playlist_item_id = "p1";
    // Every row of a playlist page belongs to that playlist, so the view's id and the row's own
    // item id are added to the copied lists.
    app.carry_over_playlist_memberships(playlist_page, empty);
    EXPECT_EQ(playlist_page[0].playlist_ids, (Strings { mix, empty }));
    EXPECT_EQ(playlist_page[0].playlist_entries, (std::vector<CachedPlaylistEntry> { { mix, "e0" }, { empty, "p0" } }));
    EXPECT_EQ(playlist_page[1].playlist_ids, (Strings { empty }));
    EXPECT_EQ(playlist_page[1].playlist_names, Strings {}) << "names come from the sidebar's lists only";
    // A second run over the same page must not add the pair again.
    app.carry_over_playlist_memberships(playlist_page, empty);
    EXPECT_EQ(playlist_page[0].playlist_entries.size(), 2u);
}

// An answer taken from the queue before the sign-out can still be delivered afterwards. It carries
// the old session generation, so apply_api_event returns false and changes nothing.
TEST_F(Memberships, AResultAfterSignOutAndInIsIgnored)
{
    show({ track(2) });
    app.toggle_remote_playlist_membership(tracks[2], empty, false, {}, false);
    auto answer = next<PlaylistMembershipUpdated>();
    ASSERT_TRUE(answer);
    app.abort_playlist_membership_tasks();
    app.session_generation += 1;
    EXPECT_FALSE(app.apply_api_event(std::move(*answer)));
    EXPECT_TRUE(app.membership_server_states.empty());
    EXPECT_EQ(ids_of_row(0), (Strings { empty })) << "the rows are not touched";

    // Without a session no request starts and the wish is dropped.
    app.session.reset();
    app.toggle_remote_playlist_membership(tracks[3], empty, false, {}, false);
    EXPECT_TRUE(app.membership_desired_states.empty());
    EXPECT_TRUE(app.membership_request_stamps.empty());
}

// Works on a single track without app or server. Adding needs only the playlist's id, but an entry
// id is given out by the server, so an add cannot create an entry. Removing takes out each
// occurrence of the id and its entries.
TEST(ApplyMembershipToTrack, AddsIdsOnceAndRemovesIdsAndEntriesButNeverAddsEntries)
{
    RemoteTrack t;
    t.id = "t";
    t.playlist_ids = { "a", "b", "a" };
    t.playlist_entries = { { "a", "1" }, { "b", "2" }, { "a", "3" } };
    t.complete_playlist_ids = { "a", "b" };
    // "b" is already listed, so the ids stay as they are, including the double "a"; only the
    // completeness mark of "b" goes.
    app::apply_membership_to_track(t, "b", true);
    EXPECT_EQ(t.playlist_ids, (Strings { "a", "b", "a" }));
    EXPECT_EQ(t.complete_playlist_ids, (Strings { "a" })) << "a change makes the local copy incomplete";
    app::apply_membership_to_track(t, "a", false);
    EXPECT_EQ(t.playlist_ids, (Strings { "b" }));
    EXPECT_EQ(t.playlist_entries, (std::vector<CachedPlaylistEntry> { { "b", "2" } }));
    EXPECT_TRUE(t.complete_playlist_ids.empty());
    app::apply_membership_to_track(t, "c", true);
    EXPECT_EQ(t.playlist_ids, (Strings { "b", "c" }));
    EXPECT_EQ(t.playlist_entries.size(), 1u);
}

} // namespace
