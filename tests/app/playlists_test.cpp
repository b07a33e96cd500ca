// The sidebar's playlist list and playlist management: event sequences through apply_api_event, and
// runs on the real runtime against the test Jellyfin server and a real library database.
#include "app/app.h"
#include "jellyfin/library.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/semaphore.h"
#include "storage/database.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::FakeJellyfin;
namespace fault = test_support::fault;
using jellyfin::model::Playlist;
using Action = app::PlaylistManagementAction;
using Names = std::vector<std::string>;

// A fault set on this route hits each GET of /Items, not only the playlist load, so tests that
// count requests must also look at the query, as list_loads does.
constexpr const char* ITEMS = "GET /Items";

// Keeps the order of the list, so comparing the result checks sorting as well as content. Ids and
// entry counts are not compared.
Names names(const std::vector<Playlist>& list)
{
    Names out;
    for (const auto& p : list)
        out.push_back(p.name);
    return out;
}

// The id is derived from the name: "Mix" becomes "id-Mix". Tests below use such ids directly as
// operation keys and as the selected view, so the prefix must stay in step with them.
std::vector<Playlist> playlists(const Names& list)
{
    std::vector<Playlist> out;
    for (const auto& name : list)
        out.push_back(Playlist { "id-" + name, name, std::nullopt });
    return out;
}

// ---- the two loads, by event sequences ----------------------------------------------------------

TEST(SidebarPlaylists, EventSequencesOfTheTwoLoads)
{
    using app::api_event::CachedPlaylistsLoaded;
    using app::api_event::PlaylistsLoaded;
    // A step: which load answers, with a list or (an empty list and) an error text.
    struct Step {
        // True sends the step as the local copy's answer, false as the server's.
        bool cached;
        Names list;
        // When set, it replaces the list as the result. A step with an empty list and no error is
        // a successful, empty answer, which is a different case.
        const char* error = nullptr;
    };
    struct Case {
        const char* name;
        Names shown_before;
        std::vector<Step> steps;
        Names shown;
        // The text expected after the last step. "page failed" is the text seeded before the
        // steps, so it means the loads left the status line alone, while nullopt means a server
        // success cleared it.
        std::optional<std::string> status;
        bool failed;
        // The expected return value of apply_api_event, read by step index, so it needs one entry
        // for each step.
        std::vector<bool> applied; // per step
    };
    // The rows pin who wins. After a server success the local copy is refused; after a server
    // failure it is let in, even over a list already shown. An empty local answer is applied
    // without changing the list and uses up the local load, so the second local answer in that row
    // returns false.
    const Case cases[] = {
        { "local, then the server replaces it and clears the status", {},
            { { true, { "cached" } }, { false, { "beta", "Alpha" } } }, { "beta", "Alpha" }, std::nullopt, false,
            { true, true } },
        { "server first: the local copy is discarded", {}, { { false, { "beta" } }, { true, { "cached" } } },
            { "beta" }, std::nullopt, false, { true, false } },
        { "server failed: a local copy replaces even a shown list", { "old" },
            { { false, {}, "Could not load playlists: HTTP 500" }, { true, { "cached" } } }, { "cached" },
            "Could not load playlists: HTTP 500", true, { true, true } },
        { "double failure: the last applied text shows", { "old" },
            { { false, {}, "Could not load playlists: HTTP 500" }, { true, {}, "Database worker stopped" } }, { "old" },
            "Local playlist cache unavailable: Database worker stopped", true, { true, true } },
        { "an empty local copy changes nothing and counts as done", { "old" }, { { true, {} }, { true, { "cached" } } },
            { "old" }, "page failed", false, { true, false } },
        { "a local copy over a shown list while the server is outstanding", { "old" }, { { true, { "cached" } } },
            { "old" }, "page failed", false, { true } },
        { "an empty server list empties the list", { "old" }, { { false, {} } }, {}, std::nullopt, false, { true } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh App for each row, with no runtime started: events are handed to it by direct
        // calls, so their order is exactly the order in the table.
        app::App a;
        a.session_generation = 3;
        a.request_sequence = 10;
        a.session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
        // Both loads are marked as outstanding by hand, as generation and sequence. The events
        // below carry the same pairs, 3/9 and 3/10, so a refusal can only come from what an
        // earlier step did and not from a mismatched stamp.
        a.cached_playlists_stamp = app::RequestStamp { 3, 9 };
        a.playlists_stamp = app::RequestStamp { 3, 10 };
        a.playlists = playlists(c.shown_before);
        a.status_message = "page failed";
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            util::Result<std::vector<Playlist>> result = playlists(step.list);
            if (step.error)
                result = util::fail(step.error);
            const bool applied = step.cached
                ? a.apply_api_event(CachedPlaylistsLoaded { result, app::RequestStamp { 3, 9 } })
                : a.apply_api_event(PlaylistsLoaded { result, app::RequestStamp { 3, 10 } });
            // The step index is printed because a row with two steps would otherwise not tell
            // which answer was misjudged.
            EXPECT_EQ(applied, c.applied[i]) << "step " << i;
        }
        EXPECT_EQ(names(a.playlists), c.shown);
        EXPECT_EQ(a.status_message, c.status);
        // The flag follows the server load only: it stays true when a local copy fills the list
        // after a server failure.
        EXPECT_EQ(a.playlists_failed, c.failed);
    }
}

TEST(SidebarPlaylists, SortOrder)
{
    // Each pair is the input and the expected order. ASCII case is ignored, so "eclair" comes
    // before "Zebra", but accented capitals are not treated as their base letters and "Éclair"
    // follows "Zebra". Digits compare as characters, which puts "10 Songs" before "2 Songs", and a
    // prefix comes before the longer name.
    const std::pair<Names, Names> cases[] = {
        { { "beta", "Alpha", "alpha" }, { "Alpha", "alpha", "beta" } },
        { { "Zebra", "Éclair", "eclair", "élan", "Apple", "apple pie" },
            { "Apple", "apple pie", "eclair", "Zebra", "Éclair", "élan" } },
        { { "İstanbul", "Istanbul", "ist" }, { "ist", "Istanbul", "İstanbul" } },
        { { "2 Songs", "10 Songs" }, { "10 Songs", "2 Songs" } },
        { { "ab", "a", "" }, { "", "a", "ab" } },
    };
    for (const auto& [input, sorted] : cases) {
        // The sort works in place, so each row needs its own mutable copy of the input.
        auto list = playlists(input);
        app::App::sort_sidebar_playlists(list);
        EXPECT_EQ(names(list), sorted);
    }
}

// ---- management by event injection --------------------------------------------------------------

TEST(PlaylistManagement, KeysAcrossSignInAndSignOut)
{
    // Two checks guard an answer: its stamp must belong to the current generation, and its key
    // must still be in the in-flight set. This test makes each of them fail in turn.
    app::App a;
    a.session_generation = 3;
    a.session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
    a.playlists = playlists({ "Mix" });
    a.playlist_actions_in_flight = { "id-Mix" };

    // A sign-in cleared the set and raised the generation; a new rename for the key runs.
    a.abort_playlist_membership_tasks();
    // The set has to be empty here, or a key left from the earlier sign-in would block the same
    // playlist in the new one.
    EXPECT_TRUE(a.playlist_actions_in_flight.empty());
    a.session_generation = 4;
    a.playlist_actions_in_flight.insert("id-Mix");
    // The first field is the error text, and an empty optional means success. The stamp carries
    // generation 3 while the app is now at 4.
    const app::api_event::PlaylistManaged old { std::optional<std::string> {}, "id-Mix",
        Action { Action::Rename { "Old" } }, app::RequestStamp { 3, 1 } };
    EXPECT_FALSE(a.apply_api_event(old));
    // If the old answer erased the key, a second operation on the playlist could start while the
    // new rename is still running.
    EXPECT_TRUE(a.playlist_actions_in_flight.contains("id-Mix")) << "an old answer keeps the new key";
    EXPECT_EQ(names(a.playlists), Names { "Mix" });

    const app::api_event::PlaylistManaged current { std::optional<std::string> {}, "id-Mix",
        Action { Action::Rename { "New" } }, app::RequestStamp { 4, 2 } };
    EXPECT_TRUE(a.apply_api_event(current));
    EXPECT_EQ(names(a.playlists), Names { "New" });
    // The same event, with a valid generation, is refused the second time only because its key is
    // gone.
    EXPECT_FALSE(a.apply_api_event(current)) << "the key was freed by the first answer";
}

TEST(PlaylistManagement, SuccessDiscardsListLoadsInFlightAndRenamesOnlyListedPlaylists)
{
    app::App a;
    a.session_generation = 3;
    a.session = jellyfin::model::Session { "http://s", "ana", "u1", "t" };
    a.playlists = playlists({ "beta", "gamma" });
    // Two list loads are outstanding with sequences 5 and 4, both started before the rename with
    // sequence 6. Their lists may therefore still hold the old name.
    a.playlists_stamp = app::RequestStamp { 3, 5 };
    a.cached_playlists_stamp = app::RequestStamp { 3, 4 };
    a.selected_view = "id-gamma";
    a.view_title = "gamma";
    a.status_message = "old failure";
    // "gone" is in flight but has no entry in the list, which sets up the last check of this test.
    a.playlist_actions_in_flight = { "id-gamma", "gone" };

    ASSERT_TRUE(a.apply_api_event(app::api_event::PlaylistManaged { std::optional<std::string> {}, "id-gamma",
        Action { Action::Rename { "Alpha" } }, app::RequestStamp { 3, 6 } }));
    EXPECT_EQ(names(a.playlists), (Names { "Alpha", "beta" })) << "renamed and re-sorted";
    // The title changes because the renamed playlist is also the selected view.
    EXPECT_EQ(a.view_title, "Alpha");
    EXPECT_FALSE(a.status_message);
    // The stamp 3/5 is the very one set above, so the refusal shows that the successful rename
    // withdrew the outstanding load.
    EXPECT_FALSE(a.apply_api_event(
        app::api_event::PlaylistsLoaded { playlists({ "beta", "gamma" }), app::RequestStamp { 3, 5 } }))
        << "the list load under way cannot bring back the old name";
    EXPECT_FALSE(a.apply_api_event(
        app::api_event::CachedPlaylistsLoaded { playlists({ "gamma" }), app::RequestStamp { 3, 4 } }));

    // A rename answered after the playlist left the list changes nothing locally.
    ASSERT_TRUE(a.apply_api_event(app::api_event::PlaylistManaged {
        std::optional<std::string> {}, "gone", Action { Action::Rename { "aaa" } }, app::RequestStamp { 3, 7 } }));
    // The answer itself is accepted and frees its key. Had the rename added an entry, "aaa" would
    // now stand before "Alpha".
    EXPECT_EQ(names(a.playlists), (Names { "Alpha", "beta" }));
}

// ---- on the real runtime ------------------------------------------------------------------------

class Playlists : public testing::Test {
protected:
    test_support::ScopedEnv env; // the variables SetUp sets, put back after the test

    void SetUp() override
    {
        env.set("SORVANE_TALV_DATA_DIR", dir.path().string());
        user_id = server.add_user("ana", "right");
        track = server.add_track({ .name = "Song" });
        // No test here advances this clock. The waiting helpers below measure their deadlines with
        // steady_clock instead.
        app.clock = std::make_shared<rt::ManualClock>();
        app.start_runtime();
        // The session is filled in directly with a token from the test server, so no sign-in
        // request is made. The playlist loads start with a later poll_api call, which lets a test
        // first prepare storage, server lists and faults.
        app.session = jellyfin::model::Session { server.url(), "ana", user_id, server.token_for(user_id) };
        auto database = storage::Database::spawn(dir.path() / "library.sqlite3");
        ASSERT_TRUE(database) << database.error().message;
        app.database = std::make_shared<storage::Database>(std::move(*database));
        // No settings load: it would open All Songs, whose pages share the list's route and faults.
        app.settings_load_started = true;
    }

    // GoogleTest calls this even when the assertion in SetUp failed, and then there is no database
    // to read, hence the check.
    void TearDown() override
    {
        // The storage thread outlives the App: let it finish its queue before the folder goes.
        if (app.database)
            (void)stored();
    }

    // The signed-in account of SetUp, also after a test signed out (TearDown reads through it).
    storage::AccountScope scope() const { return { server.url(), user_id }; }

    // Blocks the test thread until the storage thread answers. A failed read records a test
    // failure and yields an empty list. It goes through app.database, so a test that takes the
    // database away must put it back first.
    Names stored()
    {
        auto loaded = app.runtime->block_on(app.database->load_playlists(scope()));
        EXPECT_TRUE(loaded) << loaded.error().message;
        return names(loaded.value_or(std::vector<Playlist> {}));
    }

    // Applies arrived events on the test thread and checks the condition after each poll, so at
    // least one poll happens even if the condition already holds. It gives up after 15 seconds of
    // real time and returns false; callers have to assert the result. The condition runs many
    // times and should tolerate that.
    bool pump(const std::function<bool()>& done)
    {
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            app.poll_api();
            if (done())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Takes events off the channel without applying them, so a test can deliver them later and in
    // a changed state. On timeout it returns fewer than asked, so callers check the size. A
    // poll_api call in between would consume the events first.
    std::vector<app::ApiEvent> take_events(std::size_t n)
    {
        std::vector<app::ApiEvent> events;
        for (auto deadline = std::chrono::steady_clock::now() + 15s;
             events.size() < n && std::chrono::steady_clock::now() < deadline;) {
            if (auto event = app.api_channel->try_receive()) {
                // The account picture loads beside the lists; it is not theirs to count.
                if (!std::holds_alternative<app::api_event::AvatarLoaded>(*event))
                    events.push_back(std::move(*event));
            } else
                std::this_thread::sleep_for(2ms);
        }
        return events;
    }

    // Requests for the playlist list (the settings load opens All Songs on the same route).
    std::size_t list_loads() const
    {
        // Each comparison adds 0 or 1.
        std::size_t n = 0;
        for (const auto& request : server.requests(ITEMS))
            n += request.target.find("IncludeItemTypes=Playlist") != std::string::npos;
        return n;
    }

    // Runs the operation to its answer; the status line after it.
    std::optional<std::string> manage(std::string key, Action action)
    {
        // The key is copied into the call because the wait below still needs it. The wait relies
        // on manage_playlist putting the key into the set before it returns; otherwise it could
        // end before the answer came.
        app.manage_playlist(key, std::move(action));
        EXPECT_TRUE(pump([&] { return !app.playlist_actions_in_flight.contains(key); }));
        return app.status_message;
    }

    // Members are destroyed in reverse order: the App goes first, then the server and the folder
    // it uses, and the environment is restored last. Moving the App above them would break that.
    test_support::TempDir dir;
    FakeJellyfin server;
    std::string user_id;
    std::string track;
    app::App app;
};

TEST_F(Playlists, TheCachedListShowsUntilTheServersReplacesItAndIsWrittenBack)
{
    // Stored before the first poll, since that poll starts the loads and the local one must find
    // this list.
    ASSERT_TRUE(app.runtime->block_on(app.database->store_playlists(scope(), playlists({ "cached" }))));
    server.add_playlist(user_id, "beta");
    server.add_playlist(user_id, "Alpha");

    // Every library permit taken: the server load waits for one, the local copy does not.
    std::vector<rt::Permit> held;
    while (auto permit = app.library_semaphore->try_acquire())
        held.push_back(std::move(*permit));
    // Holding fewer than all permits would let the server load through and make the checks below
    // meaningless, so the expected number is asserted.
    ASSERT_EQ(held.size(), 3u);
    ASSERT_TRUE(pump([&] { return !app.playlists.empty(); }));
    EXPECT_EQ(names(app.playlists), Names { "cached" });
    // A stamp that is still set means the server load is outstanding although a list already
    // shows.
    EXPECT_TRUE(app.playlists_stamp);
    // The server load may still be on its way to the semaphore when the local copy shows.
    EXPECT_TRUE(pump([&] { return app.library_semaphore->waiting() >= 1u; }));
    EXPECT_EQ(list_loads(), 0u);

    // Destroying the permits gives them back, and the waiting server load can go on.
    held.clear();
    // The stamp is emptied when the server's answer is applied, which makes it the signal to wait
    // for; a filled list would not do, as the local copy has already filled it.
    ASSERT_TRUE(pump([&] { return !app.playlists_stamp; }));
    EXPECT_EQ(names(app.playlists), (Names { "Alpha", "beta" })) << "the server's order";
    EXPECT_EQ(list_loads(), 1u);
    EXPECT_FALSE(app.status_message);
    // The write-back only upserts: what the server no longer lists stays for a failed start.
    EXPECT_TRUE(pump([&] { return stored() == Names { "Alpha", "beta", "cached" }; }));

    // Not loaded again within the sign-in, also not after a failure.
    for (int i = 0; i < 5; ++i)
        app.poll_api();
    // The playlists_requested flag holds the loads back; the tests below reset it by hand to start
    // them again.
    EXPECT_EQ(list_loads(), 1u);
}

TEST_F(Playlists, AFailedServerLoadLeavesTheLocalCopyAndNoStorageMeansNoWrite)
{
    ASSERT_TRUE(app.runtime->block_on(app.database->store_playlists(scope(), playlists({ "cached" }))));
    server.always(ITEMS, fault::status(404));
    // The two answers may arrive in either order. Both orders end in the same state: a local copy
    // that came first stays, and one that comes second is let in because the server failed.
    ASSERT_TRUE(pump([&] { return !app.playlists_stamp && !app.cached_playlists_stamp; }));
    EXPECT_EQ(names(app.playlists), Names { "cached" });
    EXPECT_EQ(app.status_message, "Could not load playlists: HTTP 404 Not Found");
    EXPECT_TRUE(app.playlists_failed);
    server.clear_faults();

    // Without storage only the server load runs.
    auto database = std::move(app.database);
    // The list must be empty for the next wait to mean anything, and the flag must be reset for
    // the load to start again.
    app.playlists.clear();
    app.playlists_requested = false;
    server.add_playlist(user_id, "fresh");
    ASSERT_TRUE(pump([&] { return !app.playlists.empty(); }));
    // Without a database the local load is not started, so it leaves no stamp behind.
    EXPECT_FALSE(app.cached_playlists_stamp);
    EXPECT_EQ(names(app.playlists), Names { "fresh" });
    app.database = std::move(database);
    // "fresh" was shown but not written, as the storage was away when the server's list arrived.
    EXPECT_EQ(stored(), Names { "cached" });
}

TEST_F(Playlists, ResultsOfAnEarlierSignInAreDropped)
{
    server.add_playlist(user_id, "Mix");
    app.poll_api();
    // One poll has started both loads; their two answers are caught here before the App sees them.
    auto old_events = take_events(2);
    ASSERT_EQ(old_events.size(), 2u);

    // A second sign-in: a new generation re-arms the loads. Started without draining the channel:
    // a drain could already apply the new server list, which the next checks must not see yet.
    app.session_generation += 1;
    // Both changes are needed: the generation makes the caught answers stale, and the flag lets
    // the new loads start.
    app.playlists_requested = false;
    app.start_playlist_loads();
    for (auto& event : old_events)
        EXPECT_FALSE(app.apply_api_event(std::move(event)));
    // The list was empty before, so a single accepted old answer could have put "Mix" here too
    // early.
    EXPECT_TRUE(app.playlists.empty());
    ASSERT_TRUE(pump([&] { return !app.playlists_stamp; }));
    EXPECT_EQ(names(app.playlists), Names { "Mix" });
}

TEST_F(Playlists, CreateRenameRemoveOnTheServerAndInTheDatabase)
{
    const std::string beta = server.add_playlist(user_id, "beta");
    ASSERT_TRUE(pump([&] { return !app.playlists_stamp; }));
    // Waits for the first load's write-back, so that the later database checks see only what the
    // operations did.
    ASSERT_TRUE(pump([&] { return stored() == Names { "beta" }; }));

    // Create: the track becomes the first entry; the list shows it in sorted place with one entry.
    const std::string key = app::App::create_playlist_key(track);
    // A playlist to be created has no id yet, so its key is derived from the track.
    EXPECT_EQ(manage(key, Action { Action::Create { "Alpha", track } }), std::nullopt);
    auto created = server.last("POST /Playlists");
    ASSERT_TRUE(created);
    // The body is searched for its parts, which leaves the order of the JSON members free.
    EXPECT_NE(created->body.find("\"Ids\":[\"" + track + "\"]"), std::string::npos) << created->body;
    EXPECT_NE(created->body.find("\"Name\":\"Alpha\""), std::string::npos) << created->body;
    ASSERT_EQ(names(app.playlists), (Names { "Alpha", "beta" }));
    const std::string alpha = app.playlists[0].id;
    EXPECT_EQ(app.playlists[0].child_count, 1u);
    EXPECT_EQ(server.playlist_name(alpha), "Alpha");
    // The new playlist already counts as containing the track, without a separate membership
    // request; at() throws if the entry is missing.
    EXPECT_TRUE(app.membership_server_states.at({ track, alpha }));
    EXPECT_EQ(app.membership_server_sequences.at({ track, alpha }), app.request_sequence);
    EXPECT_TRUE(pump([&] { return stored() == Names { "Alpha", "beta" }; }));

    // Rename the shown playlist: the title follows and the list re-sorts.
    app.open_playlist(beta);
    EXPECT_EQ(manage(beta, Action { Action::Rename { "zulu" } }), std::nullopt);
    EXPECT_EQ(server.last("POST /Playlists/*")->body, R"({"Name":"zulu"})");
    EXPECT_EQ(server.playlist_name(beta), "zulu");
    EXPECT_EQ(names(app.playlists), (Names { "Alpha", "zulu" }));
    EXPECT_EQ(app.view_title, "zulu");
    EXPECT_TRUE(pump([&] { return stored() == Names { "Alpha", "zulu" }; }));

    // Remove the shown playlist: All Songs opens and its rows are not retained.
    app.radio_page_shown = true;
    // The variable beta still holds the id of the playlist now named "zulu"; a rename does not
    // change the id.
    EXPECT_EQ(manage(beta, Action { Action::Remove {} }), std::nullopt);
    auto removed = server.last("DELETE /Items/*");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->target, "/Items/" + beta + "?userId=" + user_id);
    EXPECT_FALSE(server.playlist_name(beta));
    EXPECT_EQ(names(app.playlists), Names { "Alpha" });
    EXPECT_EQ(app.selected_view, std::string(jellyfin::library::ALL_SONGS_ID));
    EXPECT_FALSE(app.radio_page_shown);
    EXPECT_FALSE(app.retained_snapshots.take(beta));
    EXPECT_TRUE(pump([&] { return stored() == Names { "Alpha" }; }));
}

TEST_F(Playlists, FailuresShowTheirTextAndChangeNothing)
{
    const std::string mine = server.add_playlist(user_id, "Mine");
    // Belongs to another account, so it is not in this user's list, and renaming it draws a
    // refusal from the server without a fault.
    const std::string theirs = server.add_playlist(server.add_user("bob", "pw"), "Bob's");
    ASSERT_TRUE(pump([&] { return !app.playlists_stamp; }));
    ASSERT_TRUE(pump([&] { return stored() == Names { "Mine" }; }));

    struct Case {
        std::string key;
        Action action;
        // When empty, the server answers by its own rules and the route of the case is not used.
        std::optional<test_support::Fault> fault;
        const char* route;
        // The whole expected status line, which also labels the case in the test output.
        std::string text;
    };
    // The second row answers the create request with an ID of one blank, which must count as no ID
    // at all. The row with status 401 expects the permission text and not the HTTP status, unlike
    // the rows with 404 and 500.
    const Case cases[] = {
        { app::App::create_playlist_key(track), Action { Action::Create { "New", track } }, fault::status(500),
            "POST /Playlists", "Could not create playlist: HTTP 500 Internal Server Error" },
        { app::App::create_playlist_key(track), Action { Action::Create { "New", track } },
            fault::body(R"({"Id":" "})"), "POST /Playlists", "Jellyfin did not return the created playlist ID" },
        { theirs, Action { Action::Rename { "x" } }, std::nullopt, "", "You don't have permission to rename playlist" },
        { mine, Action { Action::Rename { "x" } }, fault::status(404), "POST /Playlists/*",
            "Could not rename playlist: HTTP 404 Not Found" },
        { mine, Action { Action::Remove {} }, fault::status(401), "DELETE /Items/*",
            "You don't have permission to remove playlist" },
        { "", Action { Action::Remove {} }, std::nullopt, "", "Invalid Jellyfin URL: empty playlist ID" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.fault)
            server.always(c.route, *c.fault);
        // Selected anew for each case, so that a failed removal which still switched to All Songs
        // would be noticed below.
        app.selected_view = mine;
        EXPECT_EQ(manage(c.key, c.action), c.text);
        // Cleared before the next case, since a fault set with always would otherwise stay on its
        // route.
        server.clear_faults();
        EXPECT_EQ(names(app.playlists), Names { "Mine" });
        EXPECT_EQ(app.selected_view, mine);
        // A failed create must not leave a record that the track belongs to a playlist.
        EXPECT_TRUE(app.membership_server_states.empty());
    }
    EXPECT_EQ(server.playlist_name(mine), "Mine");
    EXPECT_EQ(stored(), Names { "Mine" });
}

TEST_F(Playlists, ASecondOperationForAKeyInFlightIsDropped)
{
    const std::string mix = server.add_playlist(user_id, "Mix");
    ASSERT_TRUE(pump([&] { return !app.playlists_stamp; }));
    const std::string other = server.add_track({ .name = "Other" });

    // No poll runs between these calls, so no answer is applied and the first key stays in flight.
    // "First" is sent; "Second" and the removal share its key and are dropped, not queued.
    app.manage_playlist(mix, Action { Action::Rename { "First" } });
    app.manage_playlist(mix, Action { Action::Rename { "Second" } });
    app.manage_playlist(mix, Action { Action::Remove {} });
    // "A" and "B" share the key of one track, so only "A" is created. "C" starts from another
    // track and runs beside it.
    app.manage_playlist(app::App::create_playlist_key(track), Action { Action::Create { "A", track } });
    app.manage_playlist(app::App::create_playlist_key(track), Action { Action::Create { "B", track } });
    app.manage_playlist(app::App::create_playlist_key(other), Action { Action::Create { "C", other } });
    ASSERT_TRUE(pump([&] { return app.playlist_actions_in_flight.empty(); }));
    EXPECT_EQ(server.count("POST /Playlists/*"), 1u);
    EXPECT_EQ(server.count("DELETE /Items/*"), 0u);
    // Two creates out of three calls: "A" and "C".
    EXPECT_EQ(server.count("POST /Playlists"), 2u);
    EXPECT_EQ(names(app.playlists), (Names { "A", "C", "First" }));

    // Signed out: nothing starts.
    app.session.reset();
    app.manage_playlist(mix, Action { Action::Remove {} });
    // An operation refused for lack of a session must not leave its key behind, as no answer would
    // come to free it.
    EXPECT_TRUE(app.playlist_actions_in_flight.empty());
}

} // namespace
