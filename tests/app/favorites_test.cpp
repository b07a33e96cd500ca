// The optimistic favorite toggle against the test server: what the rows show, which requests go out,
// what the answers leave in the maps, the status line and the database.
#include "track_actions_fixture.h"

#include "jellyfin/library_ids.h"

#include <fmt/format.h>

namespace {

using namespace track_actions_test;
using app::api_event::FavoriteUpdated;
using jellyfin::library::FAVORITES_ID;

constexpr const char* FAVORITE = "POST /UserFavoriteItems/*";
constexpr const char* UNFAVORITE = "DELETE /UserFavoriteItems/*";

class Favorites : public SignedIn {
protected:
    // One flag per shown row, in row order, so a track listed twice gives two entries. A row
    // without user data and a row whose flag is unset both read as false; a test that must tell
    // unknown from not favorite has to look at the row itself.
    std::vector<bool> flags() const
    {
        std::vector<bool> out;
        for (const auto& t : *app.snapshot.tracks)
            out.push_back(t.user_data && t.user_data->is_favorite.value_or(false));
        return out;
    }

    // Reads the flag back from the database, not from the app's rows. The result is empty when no
    // page is stored for the view, when the item is not on it, and when its flag is unset, so an
    // empty result alone does not tell which of these happened.
    std::optional<bool> stored_flag(const std::string& view, const std::string& item)
    {
        // Has to come before the load: pages go to the storage by message (try_send), so reading
        // too early could still find the flag from before.
        settle_storage();
        auto page = app.runtime->block_on(app.database->load_cached_snapshot(scope(), view));
        if (page)
            for (const auto& t : page->items)
                if (t.id == item && t.user_data)
                    return t.user_data->is_favorite;
        return std::nullopt;
    }

    // With no flag given the track stays as track(i) built it, which is how the page cases get a
    // row that carries no flag of its own. A given flag replaces the whole user data, not just the
    // one field.
    RemoteTrack favorite(std::size_t i, std::optional<bool> flag)
    {
        auto t = track(i);
        if (flag)
            t.user_data = jellyfin::model::RemoteUserData { flag, std::nullopt };
        return t;
    }
};

// The first toggle wishes true at revision 1 and sends the POST. The second wishes false at
// revision 2 and sends nothing, because a request is in flight. The answer to the first says true,
// which differs from the wish, so applying it sends the DELETE at revision 2. Only the answer to
// that one settles the track.
TEST_F(Favorites, TwoQuickTogglesEndInAFollowUpAtRevisionTwoAndBothRowsOfTheTrackFollow)
{
    // The track is listed twice (a playlist holding it twice); a stored copy shows what is persisted.
    const std::string view(jellyfin::library::ALL_SONGS_ID);
    ASSERT_TRUE(app.database->try_send(
        storage::StorePage { scope(), view, 0, TrackPage { { favorite(0, false), favorite(1, false) }, 2 } }));
    show({ track(0), track(1), track(0) });
    // Put here to show when the status line is cleared: it must outlive the first answer, which
    // still leaves a follow-up due, and go with the second.
    app.status_message = "an older failure";

    app.toggle_remote_favorite(tracks[0]);
    EXPECT_EQ(flags(), (std::vector<bool> { true, false, true }));
    app.toggle_remote_favorite(tracks[0]);
    EXPECT_EQ(flags(), (std::vector<bool> { false, false, false }));
    EXPECT_EQ(app.favorite_revisions.at(tracks[0]), 2u);
    EXPECT_EQ(app.favorite_server_states.at(tracks[0]), false) << "seeded with the row's state";

    auto first = next<FavoriteUpdated>();
    ASSERT_TRUE(first);
    // The event's fields are checked before it is moved into apply_api_event; afterwards they
    // could be gone.
    EXPECT_EQ(first->revision, 1u);
    EXPECT_TRUE(first->desired);
    EXPECT_EQ(server.count(FAVORITE), 1u);
    EXPECT_EQ(server.count(UNFAVORITE), 0u) << "the second toggle waits for the first answer";
    ASSERT_TRUE(app.apply_api_event(std::move(*first)));
    EXPECT_EQ(app.favorite_server_states.at(tracks[0]), true);
    EXPECT_EQ(flags(), (std::vector<bool> { false, false, false })) << "the rows keep the wish";
    EXPECT_EQ(app.status_message, "an older failure");

    // No toggle came in between: this request was sent by applying the first answer.
    auto second = next<FavoriteUpdated>();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->revision, 2u);
    EXPECT_FALSE(second->desired);
    ASSERT_TRUE(app.apply_api_event(std::move(*second)));
    EXPECT_EQ(server.count(UNFAVORITE), 1u);
    EXPECT_FALSE(server.is_favorite(user_id, tracks[0]));
    // Wish, revision and stamp belong to a pending change and go together once wish and answer
    // agree. A stamp left behind would make the next toggle wait for an answer that never comes.
    EXPECT_TRUE(app.favorite_desired_states.empty());
    EXPECT_TRUE(app.favorite_revisions.empty());
    EXPECT_TRUE(app.favorite_request_stamps.empty());
    EXPECT_FALSE(app.status_message);
    EXPECT_EQ(stored_flag(view, tracks[0]), false);
}

// From not favorite, three toggles give true, false, true. The one request sent asked for true at
// revision 1, and the wish at revision 3 is true again. A follow-up therefore depends on the
// states being different after a success, not on the revision having moved on.
TEST_F(Favorites, ThreeTogglesInFlightFollowUpOnlyWhenTheLastWishDiffersFromTheAnswer)
{
    show({ track(0) });
    app.toggle_remote_favorite(tracks[0]);
    app.toggle_remote_favorite(tracks[0]);
    app.toggle_remote_favorite(tracks[0]);
    EXPECT_EQ(flags(), (std::vector<bool> { true }));
    auto answer = next<FavoriteUpdated>();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(app.apply_api_event(std::move(*answer)));
    EXPECT_TRUE(app.favorite_request_stamps.empty()) << "the wish equals the answer: settled";
    EXPECT_EQ(server.count(FAVORITE), 1u);
    EXPECT_TRUE(server.is_favorite(user_id, tracks[0]));
    EXPECT_EQ(flags(), (std::vector<bool> { true }));
}

// The toggle negates what the row shows: true becomes a wish for false. The recorded server state
// is false already, so there is nothing to ask for and no wish or stamp stays behind.
TEST_F(Favorites, ARowUnlikeTheRecordedServerStateShowsItAndSendsNothing)
{
    // A first page read from the database showed the track as a favorite; the server said otherwise.
    show({ favorite(0, true) });
    // Recorded before the toggle because a toggle seeds a missing state from the row. Seeded with
    // the row's true, the wish for false would differ from it and a DELETE would go out.
    app.favorite_server_states[tracks[0]] = false;
    app.toggle_remote_favorite(tracks[0]);
    EXPECT_EQ(flags(), (std::vector<bool> { false }));
    EXPECT_TRUE(app.favorite_desired_states.empty());
    EXPECT_TRUE(app.favorite_request_stamps.empty());
    EXPECT_EQ(server.count("/UserFavoriteItems/**"), 0u);
}

// Answers injected against stored stamps: what each outcome leaves behind.
TEST_F(Favorites, AnswersSettleResendOrRevert)
{
    struct Case {
        const char* name;
        std::optional<bool> server_state; // recorded before the request
        std::uint64_t revision_now; // the item's revision when the answer comes
        std::optional<bool> wish; // the desired state when the answer comes
        bool desired; // what the request asked for (revision 1)
        util::Result<bool> result;
        // Expected:
        bool row;
        // Empty when the answer settles the item; its stamp, wish and revision must then be gone.
        std::optional<bool> resend; // the state a follow-up asks for
        // Each case starts with the text "kept". Expecting "kept" means the answer leaves the line
        // alone because a follow-up is due, and an empty value means a settled success clears it.
        std::optional<std::string> status;
        // Empty when the answer must not write to the database; the check then expects the seeded
        // flag, which is the opposite of row.
        std::optional<bool> persisted;
    };
    const std::string expired = "Jellyfin session expired while updating favorite";
    // A failure without a later toggle goes back to the recorded state, or to the opposite of what
    // was asked when nothing is recorded: asked true, back to false. A failure after a later
    // toggle sends the wish again even if it equals the recorded state, as in the fifth case,
    // where false is recorded, false is wished and false is still sent. It does so too if the wish
    // equals the failed request, as in the last case.
    const std::vector<Case> cases {
        { "success equal to the wish", false, 1, true, true, true, true, std::nullopt, std::nullopt, true },
        { "success unlike the wish", false, 2, false, true, true, false, false, "kept", std::nullopt },
        { "failure, no later toggle", false, 1, true, true, util::fail(expired), false, std::nullopt, expired, false },
        { "failure, nothing recorded", std::nullopt, 1, true, true, util::fail(expired), false, std::nullopt, expired,
            false },
        { "failure, toggled back meanwhile", false, 2, false, true, util::fail(expired), false, false, "kept",
            std::nullopt },
        { "failure, toggled back and forth", true, 3, false, false, util::fail(expired), false, false, "kept",
            std::nullopt },
    };
    const std::string view(jellyfin::library::ALL_SONGS_ID);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the favorite maps of the case before. Without it, "nothing recorded" would find
        // the false that the third case recorded and no longer test the fallback.
        app.abort_favorite_tasks();
        server.clear_requests();
        // Stored with the opposite of the expected row, so a write by the answer can be told from
        // no write at all.
        ASSERT_TRUE(
            app.database->try_send(storage::StorePage { scope(), view, 0, TrackPage { { favorite(0, !c.row) }, 1 } }));
        show({ favorite(0, c.wish.value_or(!c.desired)) });
        app.status_message = "kept";
        if (c.server_state)
            app.favorite_server_states[tracks[0]] = *c.server_state;
        if (c.wish)
            app.favorite_desired_states[tracks[0]] = *c.wish;
        app.favorite_revisions[tracks[0]] = c.revision_now;
        // The stamp is entered by hand and no request goes out for it. The event below passes as
        // the answer in flight, and any request the server then sees must be the follow-up.
        const auto stamp = app.next_stamp();
        app.favorite_request_stamps[tracks[0]] = stamp;

        // The event carries revision 1, so a higher revision_now tells the app that the user has
        // toggled since the request: 2 for once more, 3 for twice more.
        ASSERT_TRUE(app.apply_api_event(FavoriteUpdated { tracks[0], c.result, stamp, 1, c.desired }));
        EXPECT_EQ(flags(), (std::vector<bool> { c.row }));
        EXPECT_EQ(app.status_message, c.status);
        if (c.resend) {
            ASSERT_TRUE(app.favorite_request_stamps.contains(tracks[0]));
            auto follow_up = next<FavoriteUpdated>();
            ASSERT_TRUE(follow_up);
            EXPECT_EQ(follow_up->desired, *c.resend);
            EXPECT_EQ(follow_up->revision, c.revision_now);
        } else {
            EXPECT_FALSE(app.favorite_request_stamps.contains(tracks[0]));
            EXPECT_FALSE(app.favorite_desired_states.contains(tracks[0]));
            EXPECT_FALSE(app.favorite_revisions.contains(tracks[0]));
            EXPECT_EQ(server.count("/UserFavoriteItems/**"), 0u);
        }
        EXPECT_EQ(stored_flag(view, tracks[0]), c.persisted.value_or(!c.row));
    }
}

// The optimistic change and its revert must both reach the retained snapshots as well as the shown
// rows. Otherwise going back to All Songs would show a flag that the server refused.
TEST_F(Favorites, AFailedUnfavoriteShowsTheServersTextAndRevertsTheRetainedViewToo)
{
    server.set_favorite(user_id, tracks[3], true);
    // All Songs with the track far down was shown before; Favorites is shown now.
    app::library_state::RetainedPlaylistSnapshot all_songs;
    // Track 3 is in the second row here but in the first row of the shown view, so the row has to
    // be found by id and not by position. Track 2 beside it must keep its false throughout.
    ASSERT_TRUE(all_songs.snapshot.append_page(0, TrackPage { { favorite(2, false), favorite(3, true) }, 2 }));
    app.retained_snapshots.insert(std::string(jellyfin::library::ALL_SONGS_ID), std::move(all_songs));
    show({ favorite(3, true) }, std::string(FAVORITES_ID));
    server.script(UNFAVORITE, { test_support::fault::status(500) });

    app.toggle_remote_favorite(tracks[3]);
    // A reference into the store, read again after the answer; it stays valid only while the entry
    // remains in the store.
    auto& retained = app.retained_snapshots.snapshots.at(std::string(jellyfin::library::ALL_SONGS_ID)).snapshot;
    EXPECT_FALSE((*retained.tracks)[1].user_data->is_favorite.value()) << "every loaded row shows the wish";
    auto answer = next<FavoriteUpdated>();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(app.apply_api_event(std::move(*answer)));
    EXPECT_EQ(app.status_message, "Could not update favorite: HTTP 500 Internal Server Error");
    EXPECT_EQ(flags(), (std::vector<bool> { true }));
    EXPECT_TRUE((*retained.tracks)[1].user_data->is_favorite.value()) << "the retained view went back as well";
    EXPECT_FALSE((*retained.tracks)[0].user_data->is_favorite.value());
    EXPECT_TRUE(server.is_favorite(user_id, tracks[3]));
    EXPECT_TRUE(app.page_requests.empty()) << "a failure does not reload the view";
}

// An unfavorited track no longer belongs in the Favorites view, so its confirmation opens the view
// again. The favorite goes first, and the check for no page requests after it makes sure that the
// later one stems from the unfavorite.
TEST_F(Favorites, AConfirmedUnfavoriteReloadsTheFavoritesViewAndAFavoriteDoesNot)
{
    server.set_favorite(user_id, tracks[1], true);
    show({ favorite(1, true), favorite(2, false) }, std::string(FAVORITES_ID));

    app.toggle_remote_favorite(tracks[2]);
    auto favorited = next<FavoriteUpdated>();
    ASSERT_TRUE(favorited);
    ASSERT_TRUE(app.apply_api_event(std::move(*favorited)));
    EXPECT_TRUE(app.page_requests.empty());

    app.toggle_remote_favorite(tracks[1]);
    auto unfavorited = next<FavoriteUpdated>();
    ASSERT_TRUE(unfavorited);
    ASSERT_TRUE(app.apply_api_event(std::move(*unfavorited)));
    ASSERT_FALSE(app.page_requests.empty()) << "the view is opened afresh";
    EXPECT_EQ(app.page_requests.begin()->second.view_id, FAVORITES_ID);
    EXPECT_EQ(app.selected_view, FAVORITES_ID);
}

// Three sources compete for a row's flag. A wish in flight wins over the page. A confirmed state
// wins over a page whose sequence is not above the confirmation's. Otherwise the page's own flag
// wins and is recorded.
TEST_F(Favorites, PagesAreReconciledWithTheConfirmedAndTheWantedStates)
{
    // Track 0 confirmed favorite at sequence 10; track 1 in flight wishing favorite; track 2 known
    // not favorite; track 3 unknown.
    app.favorite_server_states = { { tracks[0], true }, { tracks[1], false }, { tracks[2], false } };
    app.favorite_server_sequences = { { tracks[0], 10 }, { tracks[2], 3 } };
    app.favorite_desired_states = { { tracks[1], true } };
    app.favorite_request_stamps = { { tracks[1], app::RequestStamp { app.session_generation, 11 } } };

    struct Case {
        const char* name;
        std::uint64_t page_sequence;
        std::vector<std::optional<bool>> page; // flags of tracks 0..3 (none: no UserData)
        std::vector<bool> shown;
        bool track0_recorded_false;
    };
    // Track 0 is confirmed true at 10 while the pages say false: sequences 9 and 10 still show
    // true, and 12 shows false and records it. Track 1 shows its wish for true each time against
    // the page's false. Track 2 is known at 3, so the pages at 9 and 10 may turn it true. Track 3
    // shows the page's flag, and false where the page has none.
    const std::vector<Case> cases {
        { "requested before the confirmation", 9, { false, false, true, std::nullopt }, { true, true, true, false },
            false },
        { "requested at the confirmation", 10, { false, false, true, true }, { true, true, true, true }, false },
        { "requested after it", 12, { false, false, std::nullopt, std::nullopt }, { false, true, false, false }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reconciling changes both maps, so they are put back after each case. Otherwise the third
        // case would leave track 0 at false, and track 2 would no longer stand at sequence 3 for
        // the check after the loop.
        auto saved_states = app.favorite_server_states;
        auto saved_sequences = app.favorite_server_sequences;
        std::vector<RemoteTrack> page;
        for (std::size_t i = 0; i < 4; ++i)
            page.push_back(favorite(i, c.page[i]));
        app.reconcile_server_favorites(page, c.page_sequence);
        std::vector<bool> shown;
        for (const auto& t : page)
            shown.push_back(t.user_data && t.user_data->is_favorite.value_or(false));
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(app.favorite_server_states.at(tracks[0]), !c.track0_recorded_false);
        app.favorite_server_states = saved_states;
        app.favorite_server_sequences = saved_sequences;
    }
    // A page with its own flag for a track known at an older sequence records it.
    std::vector<RemoteTrack> page { favorite(2, true) };
    app.reconcile_server_favorites(page, 12);
    EXPECT_EQ(app.favorite_server_states.at(tracks[2]), true);
    EXPECT_EQ(app.favorite_server_sequences.at(tracks[2]), 12u);
}

// The event is taken out before the maps are emptied, as an answer already on its way would be.
// Applying it must return false and put nothing back into the maps of the new session.
TEST_F(Favorites, AnAnswerAfterSignOutAndInIsDiscardedOnEmptyMaps)
{
    show({ track(0) });
    app.toggle_remote_favorite(tracks[0]);
    auto answer = next<FavoriteUpdated>();
    ASSERT_TRUE(answer);
    app.abort_favorite_tasks();
    // A request stamp holds the session generation it was made in, so raising the generation is
    // what makes this answer stale.
    app.session_generation += 1;
    EXPECT_TRUE(app.favorite_server_states.empty());
    EXPECT_TRUE(app.favorite_desired_states.empty());
    EXPECT_FALSE(app.apply_api_event(std::move(*answer)));
    EXPECT_TRUE(app.favorite_server_states.empty());
    EXPECT_EQ(flags(), (std::vector<bool> { true })) << "the rows are not touched";

    // Without a session the wish is kept and nothing is sent.
    app.session.reset();
    // Track 1 is not among the shown rows. The toggle then starts from not favorite, which makes
    // the wish true.
    app.toggle_remote_favorite(tracks[1]);
    EXPECT_TRUE(app.favorite_desired_states.at(tracks[1]));
    EXPECT_TRUE(app.favorite_request_stamps.empty());
}

} // namespace

TEST_F(Favorites, AConfirmedStateHoldsOnAnOlderPageAmongThousandsOfRecordedTracks)
{
    // A large library's pages record a flag per track; ids of other shapes sit beside the server's.
    std::vector<RemoteTrack> library;
    // Every 50th id is a short text such as "local-0". The others have 32 hex digits: i = 1 gives
    // "ab", zeros and then 1ef0, which is 7920. The flag is true for every third track.
    for (std::size_t i = 0; i < 5'000; ++i) {
        RemoteTrack t;
        t.id = i % 50 == 0 ? fmt::format("local-{}", i) : fmt::format("ab{:030x}", i * 7919 + 1);
        t.name = t.id;
        t.user_data = jellyfin::model::RemoteUserData { i % 3 == 0, std::nullopt };
        library.push_back(std::move(t));
    }
    app.reconcile_server_favorites(library, 4);
    show({ track(0) });
    app.toggle_remote_favorite(tracks[0]);
    auto answer = next<FavoriteUpdated>();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(app.apply_api_event(std::move(*answer)));

    // A page of another view that was asked for before the answer lists the track as not a favorite.
    std::vector<RemoteTrack> older { favorite(0, false) };
    // The page carries the current request_sequence, which is not above the sequence of the
    // confirmation, so the confirmed true must win over the page's false.
    app.reconcile_server_favorites(older, app.request_sequence);
    ASSERT_TRUE(older[0].user_data);
    EXPECT_EQ(older[0].user_data->is_favorite, true);
    // Steps of 7 meet both id shapes (0 and 350 are "local-" ids) and both flag values, so a
    // lookup that fails for one shape only is still found.
    for (std::size_t i = 0; i < library.size(); i += 7) {
        ASSERT_EQ(app.favorite_server_states.at(library[i].id), i % 3 == 0) << library[i].id;
        ASSERT_EQ(app.favorite_server_sequences.at(library[i].id), 4u) << library[i].id;
    }
    // The toggled track adds exactly one entry to the 5,000 and must not displace or double
    // another.
    EXPECT_EQ(app.favorite_server_states.size(), library.size() + 1);
}
