// The test server's random faults land on the requests the player sends: every route they pick is one
// the player calls (through its own request code), and a fault picked for it reaches that call.
#include "analysis/server/client.h"
#include "app/app.h"
#include "jellyfin/favorites.h"
#include "jellyfin/http.h"
#include "jellyfin/library.h"
#include "jellyfin/library_ids.h"
#include "jellyfin/session.h"
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/fake_jellyfin/random_faults.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>

namespace {

// Whether the request got an answer (the outcome itself cannot be handed out of block_on).
rt::Task<bool> answered(jellyfin::http::Request request)
{
    // The request is taken by value, so it lives in the coroutine frame while the send is awaited.
    // Only the success flag leaves; an error's text is dropped here.
    auto outcome = co_await jellyfin::http::send(std::move(request));
    co_return outcome.has_value();
}

// Fixture with one user, one track, one playlist and one analysis document on the test server, so
// that each of the player's calls has something to ask for. The first test compares the routes the
// random faults pick from with the player's real requests by way of the server's counters. The
// second scripts a picked fault and checks that exactly one page request meets it.
class ServerFaultRoutes : public testing::Test {
protected:
    // The order matters: the playlist needs the ids of the user and the track, the analysis that
    // of the track, and the session the user's token. The session is filled in directly, so no
    // sign-in request is sent.
    void SetUp() override
    {
        user_id = server.add_user("ana", "right");
        test_support::FakeTrack t;
        t.name = "Faulted";
        t.file = test_support::audio_fixture({ "fault-routes-1s", "mp3", "mp3", 1.0, 44'100, 2, "sine:440", {} });
        track = server.add_track(std::move(t));
        playlist = server.add_playlist(user_id, "Mix", { track });
        server.set_analysis(track, test_support::AnalysisDocument { .duration_seconds = 1, .bpm = 120 },
            { test_support::AnalysisStep {} });
        app.start_runtime();
        session = jellyfin::model::Session { server.url(), "ana", user_id, server.token_for(user_id) };
    }

    // GET of one of the player's stream addresses, with its token.
    void get_stream(const std::string& url)
    {
        auto request = jellyfin::http::Request::get(url);
        // The headers must go on before the request is moved into the send. A failed assertion
        // leaves this helper only, not the test that called it.
        ASSERT_TRUE(jellyfin::session::add_token_headers(request, session));
        EXPECT_TRUE(app.runtime->block_on(answered(std::move(request)))) << url;
    }

    // Members are destroyed in reverse order, so the app and its runtime go before the directory
    // and the server they use.
    test_support::FakeJellyfin server;
    test_support::TempDir dir;
    app::App app;
    jellyfin::model::Session session;
    std::string user_id, track, playlist;
};

// The check runs one way: a picked route missing from the table fails, while a table entry that no
// fault picks is simply not run.
TEST_F(ServerFaultRoutes, EveryPickedRouteIsOneThePlayerCalls)
{
    namespace library = jellyfin::library;
    auto& rt = *app.runtime;
    // The player's calls, each with the route its request takes.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        { "GET /Items",
            [&] {
                (void)rt.block_on(library::fetch_library_page(session, std::string(library::ALL_SONGS_ID), 0, 50));
            } },
        { "GET /Playlists/*/Items",
            [&] { (void)rt.block_on(library::fetch_playlist_page(session, playlist, 0, 50)); } },
        { "GET /Items/*", [&] { (void)rt.block_on(library::fetch_track_metadata(session, track)); } },
        { "GET /Items/*/Images/**",
            [&] { (void)rt.block_on(library::fetch_primary_artwork_at(session, track, 512, 90)); } },
        { "POST /UserFavoriteItems/*",
            [&] { (void)rt.block_on(jellyfin::favorites::set_favorite_status(session, track, true)); } },
        { "DELETE /UserFavoriteItems/*",
            [&] { (void)rt.block_on(jellyfin::favorites::set_favorite_status(session, track, false)); } },
        { "GET /Audio/**",
            [&] {
                // Both addresses belong to one entry. The test asks only for a rise in the route's
                // count, so two requests are as good as one.
                get_stream(app::playable_audio_url(session.server_url, track));
                get_stream(app::original_audio_cache_url(session.server_url, track));
            } },
        { "GET /TrackAnalysis/**",
            [&] {
                analysis::server::client::ServerTrackAnalysisResolver resolver;
                (void)rt.block_on(resolver.resolve(session, track, std::nullopt));
            } },
    };
    // The set drops repeats, so a route listed more than once is still checked once.
    const std::set<std::string_view> routes(
        test_support::RANDOM_FAULT_ROUTES.begin(), test_support::RANDOM_FAULT_ROUTES.end());
    for (const auto route : routes) {
        SCOPED_TRACE(std::string(route));
        const auto call = std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == route; });
        // This has to end the test, because the code below dereferences the iterator.
        ASSERT_TRUE(call != calls.end()) << "a route the player does not call";
        // Read just before the call, since counts add up over the loop. With 0 before and 1 after
        // the check passes; a request that took another route leaves 0, and 0 > 0 fails.
        const auto before = server.count(route);
        call->second();
        EXPECT_GT(server.count(route), before) << "the player's request took another route";
    }
}

TEST_F(ServerFaultRoutes, AFaultPickedForTrackPagesReachesThePlayersPageRequest)
{
    // The first seed's pick of the track-page route, whatever its kind, scripted as the tool does.
    std::optional<test_support::RandomFault> picked;
    test_support::RandomFaultPicker picker(1);
    // Draws until the first 503 on the page route; other picks are thrown away. If the eighth draw
    // matches, the loop stops there, and 1000 draws without a match leave the optional empty.
    for (int i = 0; i < 1000 && !picked; ++i)
        if (auto next = picker.next_fault(); next.route == "GET /Items" && next.kind == "503")
            picked = std::move(next);
    ASSERT_TRUE(picked) << "the picker never chose a 503 on track pages";
    // The script holds a single fault, so the first fetch uses it up and the same fetch repeated
    // below has to succeed.
    server.script(picked->route, { picked->fault });
    auto page = app.runtime->block_on(
        jellyfin::library::fetch_library_page(session, std::string(jellyfin::library::ALL_SONGS_ID), 0, 50));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message, "Could not load Jellyfin library page: HTTP 503 Service Unavailable");
    EXPECT_TRUE(app.runtime->block_on(
        jellyfin::library::fetch_library_page(session, std::string(jellyfin::library::ALL_SONGS_ID), 0, 50)))
        << "one request only";
}

} // namespace
