/*
 * Pins the exact outcome and error text of two playlist write helpers by running them against a
 * fake Jellyfin server. The fixture sets up one user, three tracks and a playlist holding the
 * first track. A test scripts a fault on a route, blocks on the client task, then compares its
 * result with what the server recorded. Scripting therefore has to come before the call it is
 * meant for. One helper sends a prepared request itself; the other judges a reply that has already
 * arrived.
 */
#include "jellyfin/model.h"
#include "jellyfin/playlist_management.h"
#include "jellyfin/playlist_mutations.h"

#include "rt/runtime.h"
#include "support/fake_jellyfin/fake_jellyfin.h"

#include <gtest/gtest.h>

namespace http = jellyfin::http;
namespace fault = test_support::fault;

namespace {

class PlaylistChanges : public ::testing::Test {
protected:
    // The order matters: the playlist needs the user and a track id, and the session needs a token
    // for that same user. With tracks[0] alone in the playlist, adding tracks[1] must bring it to
    // two entries.
    PlaylistChanges()
    {
        server.set_auth_mode(test_support::AuthMode::Legacy);
        auto user = server.add_user("alice", "secret");
        tracks = server.generate_library({ .tracks = 3, .images = false });
        playlist = server.add_playlist(user, "Mix", { tracks[0] });
        session = { server.url(), "alice", user, server.token_for(user) };
    }

    // Sets no token header, so a token that reaches the server must have been added by the code
    // under test.
    http::Request add_track_request() const
    {
        http::Request request;
        request.method = http::Method::Post;
        request.url = session.server_url + "/Playlists/" + playlist + "/Items";
        request.query = { { "ids", tracks[1] }, { "userId", session.user_id } };
        return request;
    }

    // Blocks until the task has ended, so a test can read the server's records straight
    // afterwards.
    util::Result<void> mutate(http::Request request, std::string action)
    {
        return runtime.block_on(jellyfin::playlist_mutations::mutate(session, std::move(request), std::move(action)));
    }

    rt::Runtime runtime;
    test_support::FakeJellyfin server;
    std::vector<std::string> tracks;
    std::string playlist;
    jellyfin::model::Session session;
};

TEST_F(PlaylistChanges, MutateSendsTheTokenOnceAndSucceedsOn2xx)
{
    auto done = mutate(add_track_request(), "add track to playlist");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(server.playlist_entries(playlist).size(), 2u);
    auto sent = server.requests("POST /Playlists/*/Items");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-Emby-Token"), session.access_token);

    // A reply without a body has to count as success too.
    server.script("POST /Playlists/*/Items", { fault::status(204) });
    EXPECT_TRUE(mutate(add_track_request(), "add track to playlist"));
}

TEST_F(PlaylistChanges, MutateFailureTexts)
{
    struct Case {
        int status;
        std::string action;
        std::string text;
    };
    // 401 has a sentence of its own, while the others put the action and the status line into one
    // pattern. The action is wording only: the 403 case says "remove" although the request sent is
    // still an add.
    const Case cases[] = {
        { 401, "add track to playlist", "Jellyfin session expired while trying to add track to playlist" },
        { 403, "remove track from playlist", "Could not remove track from playlist: HTTP 403 Forbidden" },
        { 404, "add track to playlist", "Could not add track to playlist: HTTP 404 Not Found" },
        { 503, "add track to playlist", "Could not add track to playlist: HTTP 503 Service Unavailable" },
    };
    for (const auto& c : cases) {
        // Without this the count below would include the requests of earlier cases.
        server.clear_requests();
        server.script("POST /Playlists/*/Items", { fault::status(c.status) });
        auto done = mutate(add_track_request(), c.action);
        ASSERT_FALSE(done) << c.status;
        EXPECT_EQ(done.error().message, c.text);
        EXPECT_EQ(server.count("POST /Playlists/*/Items"), 1u) << "never retried";
    }

    // Twice: curl sends again once on a fresh connection when a reused one closes before answering.
    server.script("POST /Playlists/*/Items", { fault::close(), fault::close() });
    auto dropped = mutate(add_track_request(), "add track to playlist");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message,
        "Could not add track to playlist: the server closed the connection without replying (127.0.0.1:"
            + std::to_string(server.port()) + ")");
}

TEST_F(PlaylistChanges, CheckResponseMapsPermissionAndStatus)
{
    struct Case {
        int status;
        std::optional<std::string> text;
    };
    // Unlike mutate, check_response words 401 and 403 alike, as a missing permission.
    const Case cases[] = {
        { 200, std::nullopt },
        { 204, std::nullopt },
        { 401, "You don't have permission to rename playlist" },
        { 403, "You don't have permission to rename playlist" },
        { 500, "Could not rename playlist: HTTP 500 Internal Server Error" },
        { 404, "Could not rename playlist: HTTP 404 Not Found" },
    };
    for (const auto& c : cases) {
        server.script("GET /Playlists/*", { fault::status(c.status) });
        // The address is a parameter rather than a capture, so the coroutine frame holds its own
        // copy. A plain GET will do, because check_response gets only the reply and the action
        // text.
        auto checked = runtime.block_on([](std::string url) -> rt::Task<util::Result<int>> {
            auto request = http::Request::get(std::move(url));
            auto response = co_await http::send(std::move(request));
            if (!response)
                co_return util::fail(response.error().text());
            auto result = jellyfin::playlist_management::check_response(std::move(*response), "rename playlist");
            if (!result)
                co_return tl::unexpected(result.error());
            co_return result->status();
        }(session.server_url + "/Playlists/" + playlist));
        if (c.text) {
            ASSERT_FALSE(checked) << c.status;
            EXPECT_EQ(checked.error().message, *c.text);
        } else {
            ASSERT_TRUE(checked) << checked.error().message;
            EXPECT_EQ(*checked, c.status);
        }
    }
}

} // namespace
