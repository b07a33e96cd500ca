/*
 * Checks what the Jellyfin client puts on the wire and what it makes of the replies, for library
 * pages, playlists, favorites, avatars, artwork and track metadata. Two tests look at the query
 * builder alone; the rest run client tasks against a fake server and then read its request log.
 * Many are tables whose rows hold a lambda that returns the error text, with "" for success, so
 * one loop can drive unlike calls. Faults are either scripted for single requests or kept in force
 * until cleared, and the log is emptied between steps so that counts cover one call. Limits,
 * retries and the switch to legacy routes are pinned through exact counts and texts.
 */
#include "jellyfin/favorites.h"
#include "jellyfin/library.h"
#include "jellyfin/playlist_membership.h"
#include "jellyfin/playlist_requests.h"
#include "jellyfin/playlists.h"
#include "jellyfin/profile.h"

#include "jellyfin/requests_test_support.h"
#include "rt/semaphore.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace library = jellyfin::library;
namespace model = jellyfin::model;
namespace fault = test_support::fault;
using requests_test::Account;

namespace {

// The same three names as the plain list in the query test below, with each comma form-encoded as
// %2C. A change to the requested fields has to be made in both.
constexpr std::string_view TRACK_FIELDS_ENCODED = "MediaSources%2CMediaStreams%2CDateCreated";

// The comparison is on the whole vector, so a pair in the wrong place fails just like a wrong
// value. The order is: common pairs, Fields if the view has it, EnableUserData, then the pairs
// special to the view.
TEST(LibraryQuery, ViewIdsGiveTheirPairsInOrder)
{
    struct Case {
        std::string view;
        std::vector<std::pair<std::string, std::string>> extra; // after the common pairs
        std::string types, sort_by, order, fields; // fields "": no Fields pair
    };
    // Only ItemFields values: Album and Artists come without asking.
    const std::string tracks = "MediaSources,MediaStreams,DateCreated";
    // An id that takes an argument is split at the colon, and the text after it is passed on as it
    // stands. Nothing after the colon still counts as an argument and gives an empty ParentId,
    // whereas the same id without a colon is refused in the next test.
    const Case cases[] = {
        { "__sorvane_all_songs__", {}, "Audio", "SortName", "Ascending", tracks },
        { "__sorvane_favorites__", { { "IsFavorite", "true" } }, "Audio", "SortName", "Ascending", tracks },
        { "__sorvane_recently_added__", {}, "Audio", "DateCreated,SortName", "Descending", tracks },
        { "__sorvane_albums__", {}, "MusicAlbum", "SortName", "Ascending", "" },
        { "__sorvane_artists__", {}, "MusicArtist", "SortName", "Ascending", "" },
        { "__sorvane_album_tracks__:abc", { { "ParentId", "abc" } }, "Audio", "SortName", "Ascending", tracks },
        { "__sorvane_album_tracks__:", { { "ParentId", "" } }, "Audio", "SortName", "Ascending", tracks },
        { "__sorvane_artist_albums__:Some Id", { { "AlbumArtistIds", "Some Id" } }, "MusicAlbum", "SortName",
            "Ascending", "" },
    };
    for (const auto& c : cases) {
        auto pairs = library::library_page_query(c.view, 0, 200);
        ASSERT_TRUE(pairs) << c.view;
        jellyfin::http::QueryPairs want {
            { "IncludeItemTypes", c.types },
            { "Recursive", "true" },
            { "SortBy", c.sort_by },
            { "SortOrder", c.order },
            { "StartIndex", "0" },
            { "Limit", "200" },
        };
        // Of these views, the ones listing Audio ask for extra fields; albums and artists send no
        // Fields pair at all, not an empty one.
        if (!c.fields.empty())
            want.emplace_back("Fields", c.fields);
        want.emplace_back("EnableUserData", "true");
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(*pairs, want) << c.view;
    }
    // The largest 64-bit unsigned value, 2^64 - 1, has to come out digit for digit, so the start
    // index must not pass through a signed or narrower type. Positions 4 and 5 are StartIndex and
    // Limit in the list above.
    auto big = library::library_page_query("__sorvane_albums__", 18446744073709551615ull, 7);
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)[4].second, "18446744073709551615");
    EXPECT_EQ((*big)[5].second, "7");
}

TEST(LibraryQuery, OtherIdsAreRefused)
{
    // Matching is exact: an unknown name, other letter case, a trailing space, a missing colon
    // argument, a bare item id and an empty string each fail with the same text.
    for (std::string id : { "__sorvane_recently_played__", "__SORVANE_ALL_SONGS__", "__sorvane_all_songs__ ",
             "__sorvane_album_tracks__", "0123456789abcdef0123456789abcdef", "" }) {
        auto pairs = library::library_page_query(id, 0, 200);
        ASSERT_FALSE(pairs) << id;
        EXPECT_EQ(pairs.error().message, "Unsupported Jellyfin library collection");
    }
}

// The view id is checked before anything is sent, so even the id of an existing track gives the
// local error and not an answer from the server.
TEST_F(Account, RefusedViewSendsNothing)
{
    for (const std::string& id : std::vector<std::string> { "__sorvane_recently_played__", tracks[0] }) {
        auto page = run(library::fetch_library_page(session, id, 0, 200));
        EXPECT_EQ(error_of(page), "Unsupported Jellyfin library collection");
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

// The address and query of every request exactly as they reach the server, and its token headers.
TEST_F(Account, RequestsGoOutWithTheirExactQueryStrings)
{
    auto playlist = server.add_playlist(user, "Mix", { tracks[0], tracks[1] });
    // Both pictures have to exist, or the artwork and avatar rows below would not reach the
    // requests they check.
    server.set_item_image(tracks[0], test_support::image_fixture("jpeg"));
    server.set_user_image(user, test_support::image_fixture("png"), "image/png");
    auto semaphore = rt::Semaphore::create(runtime.executor(), 3);
    const std::string u = user;
    const std::string fields(TRACK_FIELDS_ENCODED);
    const std::string common_tail = "&Fields=" + fields + "&EnableUserData=true";
    // The tag the profile names, as the avatar request sends it.
    ASSERT_TRUE(run(jellyfin::profile::fetch_primary_user_avatar(session)));
    // The tag is chosen by the server, so it is read back from a first avatar request. The check
    // for emptiness keeps the avatar row from comparing against a bare "&tag=".
    const std::string avatar_tag = server.last("GET /UserImage")->query_value("tag").value_or("");
    ASSERT_FALSE(avatar_tag.empty());

    struct Case {
        std::string name;
        // The lambdas capture the locals of this test by reference and run later, in the loop, so
        // those locals must outlive the table.
        std::function<std::string()> call; // the error text, "" on success
        std::string route; // the request to look at (the last one matching)
        std::string path;
        std::string query;
    };
    // Rows run in order against one server, and the playlist rows share one playlist; the row that
    // removes it therefore has to stay last. Key spelling is part of the check: the playlist item
    // routes get "UserId", the others "userId". The artwork viewer row shows that a quality of 255
    // goes out unchanged. Rename and create must leave the query empty; their bodies are not
    // looked at here.
    const std::vector<Case> cases = {
        { "all songs",
            [&] { return error_of(run(library::fetch_library_page(session, "__sorvane_all_songs__", 0, 200))); },
            "GET /Items", "/Items",
            "userId=" + u
                + "&IncludeItemTypes=Audio&Recursive=true&SortBy=SortName&SortOrder=Ascending&StartIndex=0&Limit=200&"
                  "Fields="
                + fields + "&EnableUserData=true" },
        { "favorites",
            [&] { return error_of(run(library::fetch_library_page(session, "__sorvane_favorites__", 200, 100))); },
            "GET /Items", "/Items",
            "userId=" + u
                + "&IncludeItemTypes=Audio&Recursive=true&SortBy=SortName&SortOrder=Ascending&StartIndex=200&Limit=100"
                + common_tail + "&IsFavorite=true" },
        { "recently added",
            [&] { return error_of(run(library::fetch_library_page(session, "__sorvane_recently_added__", 0, 50))); },
            "GET /Items", "/Items",
            "userId=" + u
                + "&IncludeItemTypes=Audio&Recursive=true&SortBy=DateCreated%2CSortName&SortOrder=Descending&"
                  "StartIndex=0"
                  "&Limit=50"
                + common_tail },
        { "albums", [&] { return error_of(run(library::fetch_library_page(session, "__sorvane_albums__", 0, 200))); },
            "GET /Items", "/Items",
            "userId=" + u
                + "&IncludeItemTypes=MusicAlbum&Recursive=true&SortBy=SortName&SortOrder=Ascending&StartIndex=0&Limit="
                  "200"
                  "&EnableUserData=true" },
        { "artists", [&] { return error_of(run(library::fetch_library_page(session, "__sorvane_artists__", 0, 200))); },
            "GET /Items", "/Items",
            "userId=" + u
                + "&IncludeItemTypes=MusicArtist&Recursive=true&SortBy=SortName&SortOrder=Ascending&StartIndex=0&Limit="
                  "200"
                  "&EnableUserData=true" },
        { "album tracks, id form-encoded",
            [&] {
                // Form encoding, traced: the space becomes "+", "/" becomes %2F, and "ü" becomes
                // its two UTF-8 bytes, %C3%BC. The characters * - . _ stay as they are, while "~"
                // becomes %7E, which plain URL percent-encoding would leave alone.
                return error_of(
                    run(library::fetch_library_page(session, "__sorvane_album_tracks__:a b/ü*-._~", 0, 200)));
            },
            "GET /Items", "/Items",
            "userId=" + u
                + "&IncludeItemTypes=Audio&Recursive=true&SortBy=SortName&SortOrder=Ascending&StartIndex=0&Limit=200"
                + common_tail + "&ParentId=a+b%2F%C3%BC*-._%7E" },
        { "artist albums",
            [&] {
                return error_of(run(library::fetch_library_page(session, "__sorvane_artist_albums__:" + u, 0, 200)));
            },
            "GET /Items", "/Items",
            "userId=" + u
                + "&IncludeItemTypes=MusicAlbum&Recursive=true&SortBy=SortName&SortOrder=Ascending&StartIndex=0&Limit="
                  "200"
                  "&EnableUserData=true&AlbumArtistIds="
                + u },
        { "playlist page", [&] { return error_of(run(library::fetch_playlist_page(session, playlist, 0, 200))); },
            "GET /Playlists/*/Items", "/Playlists/" + playlist + "/Items",
            "UserId=" + u + "&StartIndex=0&Limit=200" + common_tail },
        { "playlist list", [&] { return error_of(run(jellyfin::playlists::fetch_playlists(session))); }, "GET /Items",
            "/Items", "userId=" + u + "&IncludeItemTypes=Playlist&Recursive=true&SortBy=SortName&Fields=ChildCount" },
        { "membership page",
            [&] {
                return error_of(run(
                    jellyfin::playlist_membership::fetch_track_playlist_memberships(session, tracks[0], semaphore)));
            },
            "GET /Playlists/*/Items", "/Playlists/" + playlist + "/Items",
            "UserId=" + u + "&StartIndex=0&Limit=200&EnableImages=false&EnableUserData=false" },
        { "artwork", [&] { return error_of(run(library::fetch_primary_artwork_at(session, tracks[0], 96, 80))); },
            "GET /Items/*/Images/Primary", "/Items/" + tracks[0] + "/Images/Primary", "maxWidth=96&quality=80" },
        { "artwork viewer",
            [&] { return error_of(run(library::fetch_primary_artwork_at(session, tracks[0], 1600, 255))); },
            "GET /Items/*/Images/Primary", "/Items/" + tracks[0] + "/Images/Primary", "maxWidth=1600&quality=255" },
        { "user profile", [&] { return error_of(run(jellyfin::profile::fetch_primary_user_avatar(session))); },
            "GET /Users/*", "/Users/" + u, "" },
        { "avatar", [&] { return error_of(run(jellyfin::profile::fetch_primary_user_avatar(session))); },
            "GET /UserImage", "/UserImage", "userId=" + u + "&tag=" + avatar_tag },
        { "track metadata", [&] { return error_of(run(library::fetch_track_metadata(session, tracks[1]))); },
            "GET /Items/*", "/Items/" + tracks[1], "userId=" + u + "&Fields=" + fields + "&EnableUserData=true" },
        { "favorite", [&] { return error_of(run(jellyfin::favorites::set_favorite_status(session, tracks[2], true))); },
            "POST /UserFavoriteItems/*", "/UserFavoriteItems/" + tracks[2], "userId=" + u },
        { "favorite cleared",
            [&] { return error_of(run(jellyfin::favorites::set_favorite_status(session, tracks[2], false))); },
            "DELETE /UserFavoriteItems/*", "/UserFavoriteItems/" + tracks[2], "userId=" + u },
        { "add track",
            [&] {
                return error_of(run(jellyfin::playlist_mutations::add_track_to_playlist(session, playlist, tracks[3])));
            },
            "POST /Playlists/*/Items", "/Playlists/" + playlist + "/Items", "UserId=" + u + "&Ids=" + tracks[3] },
        { "remove entry",
            [&] {
                // The space in the entry id shows that ids in this query are form-encoded too:
                // "entry 1" arrives as "entry+1".
                return error_of(run(jellyfin::playlist_mutations::remove_track_from_playlist(
                    session, playlist, tracks[3], { "entry 1" }, true)));
            },
            "DELETE /Playlists/*/Items", "/Playlists/" + playlist + "/Items", "UserId=" + u + "&EntryIds=entry+1" },
        { "rename playlist",
            [&] { return error_of(run(jellyfin::playlist_management::rename_playlist(session, playlist, "Renamed"))); },
            "POST /Playlists/*", "/Playlists/" + playlist, "" },
        { "create playlist",
            [&] {
                return error_of(
                    run(jellyfin::playlist_management::create_playlist_for_track(session, "New", tracks[0])));
            },
            "POST /Playlists", "/Playlists", "" },
        { "remove playlist",
            [&] { return error_of(run(jellyfin::playlist_management::remove_playlist(session, playlist))); },
            "DELETE /Items/*", "/Items/" + playlist, "userId=" + u },
    };
    for (const auto& c : cases) {
        // The loop over server.requests() below must see this row's requests alone.
        server.clear_requests();
        EXPECT_EQ(c.call(), "") << c.name;
        // One call may send several requests, as the avatar does with the profile first and then
        // the picture, so the row names the route whose request is compared.
        auto sent = server.last(c.route);
        ASSERT_TRUE(sent) << c.name;
        EXPECT_EQ(sent->path, c.path) << c.name;
        EXPECT_EQ(sent->query, c.query) << c.name;
        // Helper requests made along the way have to carry the token headers as well, not just the
        // one compared above.
        for (const auto& request : server.requests()) {
            expect_token_headers(request);
            // A 12.0 server: nothing went to a route it no longer serves.
            EXPECT_NE(request.status, 404) << c.name << ": " << request.target;
        }
    }
}

// A server older than 10.9 answers the documented routes 404: each kind of request finds the legacy
// route once, and the session keeps to the legacy routes from then on.
TEST_F(Account, OlderServerGetsTheLegacyRoutesForTheRestOfTheSession)
{
    // The picture is needed for the avatar row: without one the client stops after the profile and
    // no image route is asked.
    server.set_user_image(user, test_support::image_fixture("png"), "image/png");
    make_server_older_than_10_9();
    struct Case {
        std::string name;
        std::function<std::string()> call;
        std::string legacy_route;
    };
    const std::vector<Case> cases = {
        { "library page",
            [&] { return error_of(run(library::fetch_library_page(session, "__sorvane_all_songs__", 0, 50))); },
            "GET /Users/*/Items" },
        { "playlist list", [&] { return error_of(run(jellyfin::playlists::fetch_playlists(session))); },
            "GET /Users/*/Items" },
        { "track metadata", [&] { return error_of(run(library::fetch_track_metadata(session, tracks[0]))); },
            "GET /Users/*/Items/*" },
        { "avatar", [&] { return error_of(run(jellyfin::profile::fetch_primary_user_avatar(session))); },
            "GET /Users/*/Images/Primary" },
    };
    const auto documented
        = [&] { return server.count("GET /Items") + server.count("GET /Items/*") + server.count("GET /UserImage"); };
    // Four rows of two rounds make eight calls, and the documented route may be tried in the first
    // of them only. What the library page learned must therefore hold for playlists, metadata and
    // avatars too, which is why the order of rows and rounds matters.
    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {
            server.clear_requests();
            EXPECT_EQ(c.call(), "") << c.name << " round " << round;
            EXPECT_EQ(server.count(c.legacy_route), 1u) << c.name << " round " << round;
            // Only the session's first request of all tried the documented route.
            const bool first = &c == &cases.front() && round == 0;
            EXPECT_EQ(documented(), first ? 1u : 0u) << c.name << " round " << round;
        }
    }
    // Another session on the same server starts with the documented routes again.
    auto other = session;
    // The copy keeps the server address and the user id, so the learned choice of routes cannot
    // hang on those two alone.
    other.access_token = server.token_for(user);
    server.clear_requests();
    EXPECT_EQ(error_of(run(library::fetch_library_page(other, "__sorvane_all_songs__", 0, 50))), "");
    EXPECT_EQ(server.count("GET /Items"), 1u);
    EXPECT_EQ(server.count("GET /Users/*/Items"), 1u);
}

// A 404 of a current server (an item that is gone) stays a 404 and leaves the session on the
// documented routes.
TEST_F(Account, MissingItemOnACurrentServerKeepsTheDocumentedRoutes)
{
    // Both routes answer 404 here, whereas on an older server the legacy one succeeds. A failure
    // of both says nothing about the server's age, so the session must not switch.
    auto gone = run(library::fetch_track_metadata(session, "0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(error_of(gone), "Could not load track metadata: HTTP 404 Not Found");
    EXPECT_EQ(server.count("GET /Items/*"), 1u);
    EXPECT_EQ(server.count("GET /Users/*/Items/*"), 1u) << "the legacy twin was tried once";
    server.clear_requests();
    // An item that exists now has to be found on the documented route at the first try, which
    // would fail if the lookup above had moved the session to the legacy routes.
    EXPECT_EQ(error_of(run(library::fetch_track_metadata(session, tracks[0]))), "");
    EXPECT_EQ(server.count("GET /Items/*"), 1u);
    EXPECT_EQ(server.count("GET /Users/*/Items/*"), 0u);
    for (const auto& request : server.requests())
        EXPECT_EQ(request.status, 200) << request.target;
}

TEST_F(Account, LibraryPagesFollowStartIndexToTheEnd)
{
    // A second server with a library of known size. The client finds it through the session's
    // address, so the fixture's runner can be used unchanged.
    test_support::FakeJellyfin big;
    auto owner = big.add_user("bob", "pw");
    auto ids = big.generate_library({ .tracks = 25, .audio_files = 1, .seconds = 1.0, .images = false });
    model::Session bob { big.url(), "bob", owner, big.token_for(owner) };
    std::vector<std::string> seen;
    // 25 tracks in steps of 10 give pages of 10, 10 and 5. The last page is short, yet the total
    // stays 25 on each.
    for (std::uint64_t start : { 0u, 10u, 20u }) {
        auto page = run(library::fetch_library_page(bob, "__sorvane_all_songs__", start, 10));
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(page->total_record_count, 25u);
        EXPECT_EQ(page->items.size(), start == 20 ? 5u : 10u);
        for (const auto& item : page->items)
            seen.push_back(item.id);
    }
    // Sets are compared because order is not the point. The pages gave 25 items, so matching the
    // 25 generated ids also rules out a track that came twice while another was skipped.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), std::set<std::string>(ids.begin(), ids.end()));
    // A start beyond the end is a valid, empty page and not an error, and it still reports the
    // full total.
    auto past = run(library::fetch_library_page(bob, "__sorvane_all_songs__", 30, 10));
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->items.empty());
    EXPECT_EQ(past->total_record_count, 25u);
}

// A reply that lacks Items or TotalRecordCount is still accepted: a missing list reads as empty
// and a missing total as 0. The total is not worked out from the items, so one item without a
// total gives 1 and 0, and a total of 7 without items gives 0 and 7.
TEST_F(Account, PagesWithMissingKeys)
{
    const std::string track = R"({"Id":"a1","Name":"One","PlaylistItemId":"e1"})";
    struct Case {
        std::string body;
        std::size_t items;
        std::uint64_t total;
    };
    const Case cases[] = {
        { "{\"Items\":[" + track + "]}", 1, 0 }, // no TotalRecordCount
        { R"({"TotalRecordCount":7})", 0, 7 }, // no Items
        { R"({"Items":[],"TotalRecordCount":0,"StartIndex":0})", 0, 0 },
    };
    auto playlist = server.add_playlist(user, "Mix", {});
    for (const auto& c : cases) {
        // The same body goes through both page readers, so they have to agree on the defaults.
        server.script("GET /Items", { fault::body(c.body) });
        auto page = run(library::fetch_library_page(session, "__sorvane_all_songs__", 0, 200));
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(page->items.size(), c.items) << c.body;
        EXPECT_EQ(page->total_record_count, c.total) << c.body;

        server.script("GET /Playlists/*/Items", { fault::body(c.body) });
        auto entries = run(library::fetch_playlist_page(session, playlist, 0, 200));
        ASSERT_TRUE(entries) << entries.error().message;
        EXPECT_EQ(entries->items.size(), c.items);
        // Guards the index, since two of the bodies give no items.
        if (c.items) {
            EXPECT_EQ(entries->items[0].playlist_item_id, "e1");
        }
    }
}

TEST_F(Account, PlaylistPagesCarryEntryIds)
{
    server.set_random_entry_ids(true);
    // The first track is in the list twice, so its track id cannot tell entries 0 and 2 apart; the
    // entry id can.
    auto playlist = server.add_playlist(user, "Mix", { tracks[0], tracks[1], tracks[0] });
    // Starting at 1 with room for 5 returns entries 1 and 2, so item i of the page belongs to
    // entry i + 1 of the server's list.
    auto page = run(library::fetch_playlist_page(session, playlist, 1, 5));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total_record_count, 3u);
    ASSERT_EQ(page->items.size(), 2u);
    auto entries = server.playlist_entries(playlist);
    EXPECT_EQ(page->items[0].id, tracks[1]);
    EXPECT_EQ(page->items[0].playlist_item_id, entries[1].entry_id);
    EXPECT_EQ(page->items[1].playlist_item_id, entries[2].entry_id);
}

TEST_F(Account, PlaylistListInServerOrderAndEmpty)
{
    auto empty = run(jellyfin::playlists::fetch_playlists(session));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    // Added in the reverse of the order expected back. A bytewise sort in the client would put
    // "Zebra" first, because capital letters come before small ones, so this also catches a client
    // that reorders the list.
    server.add_playlist(user, "Zebra", { tracks[0] });
    server.add_playlist(user, "alpha", { tracks[0], tracks[1] });
    auto listed = run(jellyfin::playlists::fetch_playlists(session));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "alpha");
    EXPECT_EQ((*listed)[0].child_count, 2u);
    EXPECT_EQ((*listed)[1].name, "Zebra");

    // An object without Items means no playlists, not an unreadable reply.
    server.script("GET /Items", { fault::body("{}") });
    auto absent = run(jellyfin::playlists::fetch_playlists(session));
    ASSERT_TRUE(absent) << absent.error().message;
    EXPECT_TRUE(absent->empty());
}

TEST_F(Account, ServerErrorsAreRetriedOnlyForThePlaylistList)
{
    // Records the pauses between attempts, so the test can check their lengths.
    auto clock = std::make_shared<rt::ManualClock>();
    server.always("GET /Items", fault::status(500));
    auto listed = run(jellyfin::playlists::fetch_playlists(session, clock));
    EXPECT_EQ(error_of(listed), "Could not load playlists: HTTP 500 Internal Server Error");
    // Three attempts with two pauses between them, 250 ms and then 500 ms; no pause follows the
    // last failure.
    EXPECT_EQ(server.count("GET /Items"), 3u);
    EXPECT_EQ(clock->sleeps(),
        (std::vector<std::chrono::steady_clock::duration> {
            std::chrono::milliseconds(250), std::chrono::milliseconds(500) }));

    server.clear_requests();
    // The fault set with always is still in force and this call uses the same GET /Items route.
    // The different count shows that retrying belongs to the playlist list call and not to the
    // route.
    auto page = run(library::fetch_library_page(session, "__sorvane_all_songs__", 0, 200));
    EXPECT_EQ(error_of(page), "Could not load Jellyfin library page: HTTP 500 Internal Server Error");
    EXPECT_EQ(server.count("GET /Items"), 1u);

    auto playlist = server.add_playlist(user, "Mix", { tracks[0] });
    server.always("GET /Playlists/*/Items", fault::status(500));
    auto entries = run(library::fetch_playlist_page(session, playlist, 0, 200));
    EXPECT_EQ(error_of(entries), "Could not load playlist: HTTP 500 Internal Server Error");
    EXPECT_EQ(server.count("GET /Playlists/*/Items"), 1u);
}

// Transport failure, failure status and unreadable reply for one request of each kind.
TEST_F(Account, FailureFamilies)
{
    auto playlist = server.add_playlist(user, "Mix", { tracks[0] });
    server.set_item_image(tracks[0], test_support::image_fixture("jpeg"));
    server.set_user_image(user, test_support::image_fixture("png"));
    auto semaphore = rt::Semaphore::create(runtime.executor(), 3);
    // Handed to the calls that accept a clock, so that a retry among them waits on it and not on
    // real time.
    auto clock = std::make_shared<rt::ManualClock>();
    struct Case {
        std::string name;
        std::string route;
        std::function<std::string()> call;
        std::string load; // the family's prefix for transport and status failures
        // For requests that do return JSON this is the prefix used for syntax errors and for
        // replies over the size cap.
        std::string unreadable; // "" for requests without a JSON reply
        std::string reading; // a body cut short after the status
    };
    // The user profile and user avatar rows make the same call; the faulted route decides which of
    // its two steps fails, and the text has to name that step. The library page row must stay
    // first, because the check after the loop runs cases[0].
    const std::vector<Case> cases = {
        { "library page", "GET /Items",
            [&] { return error_of(run(library::fetch_library_page(session, "__sorvane_all_songs__", 0, 200))); },
            "Could not load Jellyfin library page", "Unexpected Jellyfin library response",
            "Unexpected Jellyfin library response" },
        { "playlist page", "GET /Playlists/*/Items",
            [&] { return error_of(run(library::fetch_playlist_page(session, playlist, 0, 200))); },
            "Could not load playlist", "Unexpected playlist response", "Unexpected playlist response" },
        { "playlist list", "GET /Items",
            [&] { return error_of(run(jellyfin::playlists::fetch_playlists(session, clock))); },
            "Could not load playlists", "Unexpected playlist response", "Unexpected playlist response" },
        { "membership page", "GET /Playlists/*/Items",
            [&] {
                return error_of(run(
                    jellyfin::playlist_membership::fetch_track_playlist_memberships(session, tracks[0], semaphore)));
            },
            "Could not load playlist membership", "Invalid playlist membership response",
            "Invalid playlist membership response" },
        { "track metadata", "GET /Items/*",
            [&] { return error_of(run(library::fetch_track_metadata(session, tracks[0], clock))); },
            "Could not load track metadata", "Unexpected track metadata response",
            "Unexpected track metadata response" },
        { "user profile", "GET /Users/*",
            [&] { return error_of(run(jellyfin::profile::fetch_primary_user_avatar(session, clock))); },
            "Could not load user profile", "Unexpected user profile response", "Unexpected user profile response" },
        { "user avatar", "GET /UserImage",
            [&] { return error_of(run(jellyfin::profile::fetch_primary_user_avatar(session, clock))); },
            "Could not load user avatar", "", "Could not read user avatar" },
        { "artwork", "GET /Items/*/Images/Primary",
            [&] { return error_of(run(library::fetch_primary_artwork_at(session, tracks[0], 96, 80, clock))); },
            "Could not load artwork", "", "Could not read artwork" },
        { "favorite", "POST /UserFavoriteItems/*",
            [&] { return error_of(run(jellyfin::favorites::set_favorite_status(session, tracks[0], true))); },
            "Could not update favorite", "", "Could not read favorite response" },
    };
    // These strings must match the row names exactly, or a row silently skips its JSON checks.
    // Favorite is left out although its reply can hold JSON: its reader words errors by line and
    // column, which a later test covers.
    const std::set<std::string> json_reads { "library page", "playlist page", "playlist list", "membership page",
        "track metadata", "user profile" };
    for (const auto& c : cases) {
        // Every attempt: curl silently resends once when a reused connection closes unanswered.
        server.always(c.route, fault::close());
        auto transport = c.call();
        // A fault set with always stays until cleared and would otherwise hide the ones scripted
        // next.
        server.clear_faults();
        // The reason first and short: no address path, user id or query.
        EXPECT_EQ(transport,
            c.load + ": the server closed the connection without replying (127.0.0.1:" + std::to_string(server.port())
                + ")")
            << c.name;

        // For reads with a legacy twin, a 404 makes the client try that route as well. The server
        // here is a current one, so the result is still a 404 and the session stays on the
        // documented routes that the later steps script.
        server.script(c.route, { fault::status(404) });
        EXPECT_EQ(c.call(), c.load + ": HTTP 404 Not Found") << c.name;

        // Just one fault is scripted, so a client that retried on this status would meet a healthy
        // reply, return "" and fail the comparison.
        server.script(c.route, { fault::status(418) });
        EXPECT_EQ(c.call(), c.load + ": HTTP 418 I'm a teapot") << c.name;

        if (json_reads.count(c.name)) {
            server.script(c.route, { fault::malformed_json() }); // 18 bytes, cut inside an object
            EXPECT_EQ(c.call(), c.unreadable + ": the server's reply is not valid JSON at byte 18") << c.name;
            // Offsets count from 0: the brace is 0, "Items" with its quotes takes 1 to 7, the
            // colon is 8, the list runs from 10 to 12, and the stray x is byte 14. By the same
            // count, byte 18 in the step above is the end of the 18-byte text.
            server.script(c.route, { fault::body("{\"Items\": [1] x") });
            EXPECT_EQ(c.call(), c.unreadable + ": the server's reply is not valid JSON at byte 14") << c.name;
        }
        // A 401 says what to do about it.
        if (c.name != "favorite") {
            // Favorite is excluded because it has its own wording for an expired session, checked
            // with its other replies below.
            server.script(c.route, { fault::status(401) });
            EXPECT_EQ(c.call(),
                c.load + ": HTTP 401 Unauthorized: the saved session is no longer valid — log out and sign in again")
                << c.name;
        }
        // A body cut short after a success status is a reading failure, never retried.
        server.clear_requests();
        // The status has already arrived as a success, so the text comes from the reading family
        // and not the loading one. For JSON reads the two prefixes of that row are the same.
        server.script(c.route, { fault::truncate_after(5) });
        auto cut = c.call();
        EXPECT_EQ(cut, c.reading + ": the reply ended early") << c.name;
        EXPECT_EQ(server.count(c.route), 1u) << c.name;
        server.clear_faults();

        // A JSON reply announced over the cap is refused before its body is read.
        if (json_reads.count(c.name)) {
            auto announced = fault::body("{}");
            // The body is just "{}"; the announced length alone is over the cap, so the refusal
            // must come from the header.
            announced.content_length = library::JSON_REPLY_LIMIT + 1;
            server.always(c.route, announced);
            EXPECT_EQ(c.call(), c.unreadable + ": reply larger than 64 MiB") << c.name;
            server.clear_faults();
        }
    }

    // One that delivers more without announcing it stops at the cap.
    std::string huge(library::JSON_REPLY_LIMIT + 1, ' ');
    // Spaces after the object are legal JSON whitespace, so this text would parse. Its size, one
    // byte over the cap, is the sole reason to refuse it.
    huge.replace(0, 2, "{}");
    // A chunked reply carries no length header, so the client has to count the bytes as they come
    // in.
    server.script("GET /Items", { fault::body(std::move(huge)).with_chunked() });
    EXPECT_EQ(cases[0].call(), "Unexpected Jellyfin library response: reply larger than 64 MiB");
}

// A line break in the token would break up a header line, so building the headers fails with a
// text of its own. One read and one write are tried, and the server must have seen neither.
TEST_F(Account, AuthorizationThatCannotBeBuiltSendsNothing)
{
    auto broken = session;
    broken.access_token = "abc\ndef";
    auto page = run(library::fetch_library_page(broken, "__sorvane_all_songs__", 0, 200));
    EXPECT_EQ(error_of(page), "Access token contains a control character");
    auto favorite = run(jellyfin::favorites::set_favorite_status(broken, tracks[0], true));
    EXPECT_EQ(error_of(favorite), "Access token contains a control character");
    EXPECT_EQ(server.requests().size(), 0u);
}

// Only the server is switched to the other mode; the session and the call stay the same, so the
// headers the client normally sends must satisfy both.
TEST_F(Account, LegacyServersAcceptTheSameRequests)
{
    server.set_auth_mode(test_support::AuthMode::Legacy);
    auto page = run(library::fetch_library_page(session, "__sorvane_all_songs__", 0, 200));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->items.size(), tracks.size());
}

// ---- favorites ----------------------------------------------------------------------------------

TEST_F(Account, FavoriteMarkedAndCleared)
{
    // The result has two layers: whether the call worked, and the favorite state afterwards.
    // Clearing therefore succeeds with the value false. The state is also checked in the server's
    // own record and, after marking, in the favorites view.
    auto marked = run(jellyfin::favorites::set_favorite_status(session, tracks[0], true));
    ASSERT_TRUE(marked) << marked.error().message;
    EXPECT_TRUE(*marked);
    EXPECT_TRUE(server.is_favorite(user, tracks[0]));
    auto favorites = run(library::fetch_library_page(session, "__sorvane_favorites__", 0, 200));
    ASSERT_TRUE(favorites);
    ASSERT_EQ(favorites->items.size(), 1u);
    EXPECT_EQ(favorites->items[0].id, tracks[0]);

    auto cleared = run(jellyfin::favorites::set_favorite_status(session, tracks[0], false));
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_FALSE(*cleared);
    EXPECT_FALSE(server.is_favorite(user, tracks[0]));
}

TEST_F(Account, FavoriteReplies)
{
    struct Case {
        std::string name;
        test_support::Fault reply;
        bool desired;
        // Compared as a prefix, since the end of a parser message is not pinned here.
        std::string result; // "true", "false" or the failure text's beginning
    };
    // A value in the reply wins over the request: marking that is answered with false gives false.
    // Where there is no body, or the value is null or absent, the state asked for is returned. A
    // value of the wrong type is an error and does not fall back.
    const Case cases[] = {
        { "204 without body", fault::status(204), true, "true" },
        { "200 without body", fault::body(""), false, "false" },
        { "IsFavorite false after marking", fault::body(R"({"IsFavorite":false,"PlayCount":3})"), true, "false" },
        { "empty object", fault::body("{}"), false, "false" },
        { "IsFavorite null", fault::body(R"({"IsFavorite":null})"), true, "true" },
        { "not JSON", fault::body("<html>"), true, "Unexpected favorite response: " },
        { "wrong type", fault::body(R"({"IsFavorite":"yes"})"), true, "Unexpected favorite response: invalid type" },
        { "401", fault::status(401), true, "Jellyfin session expired while updating favorite" },
        { "403", fault::status(403), true, "Could not update favorite: HTTP 403 Forbidden" },
    };
    for (const auto& c : cases) {
        // The wanted state picks the method: POST marks and DELETE clears, on the same path. The
        // fault has to be scripted on the matching one.
        auto route = c.desired ? "POST /UserFavoriteItems/*" : "DELETE /UserFavoriteItems/*";
        server.script(route, { c.reply });
        auto result = run(jellyfin::favorites::set_favorite_status(session, tracks[1], c.desired));
        // Folds both layers of the result into one string, so success and failure rows share a
        // single column.
        std::string got = result ? (*result ? "true" : "false") : result.error().message;
        EXPECT_TRUE(got.starts_with(c.result)) << c.name << ": " << got;
    }
    // The reader's own position text, not the client's description.
    server.script("POST /UserFavoriteItems/*", { fault::body("<html>") });
    auto unreadable = run(jellyfin::favorites::set_favorite_status(session, tracks[1], true));
    EXPECT_NE(error_of(unreadable).find(" at line 1 column "), std::string::npos) << error_of(unreadable);
}

TEST_F(Account, InvalidAddressesAreRefusedBeforeSending)
{
    auto broken = session;
    // The bracket that opens the IPv6 address is not closed, so the address cannot be parsed.
    // Three write calls from different parts of the client must report it with the same prefix and
    // send nothing.
    broken.server_url = "http://[::1";
    auto favorite = run(jellyfin::favorites::set_favorite_status(broken, tracks[0], true));
    EXPECT_TRUE(error_of(favorite).starts_with("Invalid Jellyfin URL: ")) << error_of(favorite);
    auto removed = run(jellyfin::playlist_management::remove_playlist(broken, "p1"));
    EXPECT_TRUE(error_of(removed).starts_with("Invalid Jellyfin URL: ")) << error_of(removed);
    auto added = run(jellyfin::playlist_mutations::add_track_to_playlist(broken, "p1", tracks[0]));
    EXPECT_TRUE(error_of(added).starts_with("Invalid Jellyfin URL: ")) << error_of(added);
    EXPECT_EQ(server.requests().size(), 0u);
}

// ---- profile and avatar -------------------------------------------------------------------------

TEST_F(Account, AvatarFollowsTheProfileTag)
{
    // The call takes two steps: the profile is read for a picture tag, then the picture is
    // fetched. A user without a picture is a success that holds an empty optional, so callers have
    // to check for an error first and for a value second.
    auto none = run(jellyfin::profile::fetch_primary_user_avatar(session));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(server.requests().size(), 1u) << "no picture: no second request";

    // Runs both forms in which the fake server can present the tag; either has to lead to the same
    // picture request.
    for (bool as_image_tags : { false, true }) {
        server.clear_requests();
        auto png = test_support::image_fixture("png");
        server.set_user_image(user, png, "image/png", as_image_tags);
        auto avatar = run(jellyfin::profile::fetch_primary_user_avatar(session));
        ASSERT_TRUE(avatar) << avatar.error().message;
        ASSERT_TRUE(avatar->has_value());
        EXPECT_EQ(std::string((*avatar)->begin(), (*avatar)->end()), png);
        ASSERT_EQ(server.count("GET /UserImage"), 1u);
        EXPECT_FALSE(server.last("GET /UserImage")->query_value("tag").value_or("").empty());
        auto decoded = library::decode_artwork(**avatar);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(decoded->width, 64u);
    }

    // A tag present but empty is used as it is.
    server.script("GET /Users/*", { fault::body(R"({"Id":"x","PrimaryImageTag":""})") });
    // Drops the request log but not the fault scripted just above.
    server.clear_requests();
    auto empty_tag = run(jellyfin::profile::fetch_primary_user_avatar(session));
    ASSERT_TRUE(empty_tag) << empty_tag.error().message;
    EXPECT_TRUE(empty_tag->has_value());
    EXPECT_EQ(server.last("GET /UserImage")->query, "userId=" + user + "&tag=");
}

// /UserImage sends the picture as stored (up to the artwork limit); the legacy route of an older server
// scales it and keeps the 4 MiB limit.
TEST_F(Account, AvatarSizeLimit)
{
    struct Case {
        std::string name;
        std::size_t extra; // bytes beyond the limit
        bool chunked;
        bool passes;
    };
    // The limit itself is allowed and one byte more is not. Replies with a length header can be
    // refused up front, while chunked ones have to be counted during reading, so both edges are
    // tried each way. The last row goes 1 << 22 = 4,194,304 bytes over.
    const Case cases[] = {
        { "exactly the limit", 0, false, true },
        { "exactly the limit, chunked", 0, true, true },
        { "one byte more", 1, false, false },
        { "one byte more, chunked", 1, true, false },
        { "far more, chunked", 1 << 22, true, false },
    };
    struct Server {
        bool older;
        std::string route;
        std::size_t limit;
    };
    // The current server has to come first: turning it into an older one lasts for the rest of the
    // test.
    for (const Server& kind : { Server { false, "GET /UserImage", jellyfin::profile::USER_IMAGE_LIMIT },
             Server { true, "GET /Users/*/Images/Primary", jellyfin::profile::AVATAR_LIMIT } }) {
        if (kind.older)
            make_server_older_than_10_9();
        for (const auto& c : cases) {
            const std::size_t size = kind.limit + c.extra;
            // The content is not a real image. The fetch checks size and leaves decoding to
            // others, so filler bytes are enough.
            server.set_user_image(user, std::string(size, 'x'), "image/png");
            // An otherwise empty fault changes just the framing; the stored picture is still what
            // gets sent.
            if (c.chunked)
                server.script(kind.route, { test_support::Fault {}.with_chunked() });
            auto avatar = run(jellyfin::profile::fetch_primary_user_avatar(session));
            if (c.passes) {
                ASSERT_TRUE(avatar) << c.name << ": " << avatar.error().message;
                // Two layers are unwrapped here: the result and the optional picture inside it.
                EXPECT_EQ((*avatar)->size(), size) << c.name;
            } else {
                EXPECT_EQ(error_of(avatar), "User avatar exceeds the image size limit") << c.name;
            }
        }
        // An announced length over the limit is refused before the body is read.
        server.set_user_image(user, std::string(100, 'x'), "image/png");
        test_support::Fault announced;
        // Only 100 bytes are stored, so counting the body could not trigger the refusal; the
        // announced length must.
        announced.content_length = kind.limit + 1;
        server.script(kind.route, { announced });
        EXPECT_EQ(error_of(run(jellyfin::profile::fetch_primary_user_avatar(session))),
            "User avatar exceeds the image size limit");
    }
}

// ---- artwork and metadata -----------------------------------------------------------------------

TEST_F(Account, ArtworkBytesAndLimits)
{
    // 16 x 1024 x 1024 bytes, written out here, so a change of the client's limit makes this test
    // fail.
    constexpr std::size_t LIMIT = 16'777'216;
    auto jpeg = test_support::image_fixture("jpeg", 1000, 500);
    server.set_item_image(tracks[0], jpeg);
    auto bytes = run(library::fetch_primary_artwork_at(session, tracks[0], 96, 80));
    ASSERT_TRUE(bytes) << bytes.error().message;
    // The bytes must come back as stored; asking for a width of 96 does not make the client scale
    // them. Scaling happens in decode_artwork.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), jpeg);
    auto thumbnail = library::decode_artwork(*bytes);
    ASSERT_TRUE(thumbnail) << thumbnail.error().message;
    // The longer side is brought to 96 and the ratio is kept: 1000 x 500 times 0.096 is 96 x 48.
    EXPECT_EQ(thumbnail->width, 96u);
    EXPECT_EQ(thumbnail->height, 48u);

    // Filler of exactly the limit passes, which shows that the bound is inclusive and that
    // fetching does not decode.
    server.set_item_image(tracks[1], std::string(LIMIT, 'a'));
    auto exact = run(library::fetch_primary_artwork_at(session, tracks[1], 1600, 90));
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->size(), LIMIT);

    server.set_item_image(tracks[1], std::string(LIMIT + 1, 'a'));
    EXPECT_EQ(error_of(run(library::fetch_primary_artwork_at(session, tracks[1], 1600, 90))),
        "Artwork exceeds the cache item limit");
    // The stored picture is still one byte too large, but now no length is announced, so the limit
    // has to be enforced while reading.
    server.script("GET /Items/*/Images/Primary", { test_support::Fault {}.with_chunked() });
    EXPECT_EQ(error_of(run(library::fetch_primary_artwork_at(session, tracks[1], 1600, 90))),
        "Artwork exceeds the cache item limit");

    // Announced over the limit: refused before any body byte is read (the body never comes).
    server.set_item_image(tracks[2], std::string(10, 'a'));
    test_support::Fault announced;
    announced.content_length = LIMIT + 1;
    // The server sends no body and leaves the connection hanging, so a client that waited for the
    // first byte would not give this error.
    announced.cut = test_support::Fault::Cut::Stall;
    announced.cut_after = 0;
    server.script("GET /Items/*/Images/Primary", { announced });
    EXPECT_EQ(error_of(run(library::fetch_primary_artwork_at(session, tracks[2], 96, 80))),
        "Artwork exceeds the cache item limit");

    // An empty picture is a successful fetch of zero bytes; the error comes from the decoder. Code
    // that uses the bytes has to handle that second failure.
    server.script("GET /Items/*/Images/Primary", { fault::body("", "image/jpeg") });
    auto empty = run(library::fetch_primary_artwork_at(session, tracks[2], 96, 80));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(error_of(library::decode_artwork(*empty)).starts_with("Invalid artwork: "));
}

TEST_F(Account, ArtworkOfEachFormatDecodes)
{
    for (std::string format : { "jpeg", "png", "tiff" }) {
        server.set_item_image(tracks[0], test_support::image_fixture(format, 200, 100));
        auto bytes = run(library::fetch_primary_artwork_at(session, tracks[0], 96, 80));
        ASSERT_TRUE(bytes) << format << ": " << bytes.error().message;
        // Full decoding keeps the 200 x 100 size, while the thumbnail of the same bytes shrinks to
        // 96 x 48.
        auto full = library::decode_artwork_full(*bytes);
        ASSERT_TRUE(full) << format << ": " << full.error().message;
        EXPECT_EQ(full->width, 200u);
        EXPECT_EQ(full->height, 100u);
        auto thumbnail = library::decode_artwork(*bytes);
        ASSERT_TRUE(thumbnail) << format;
        EXPECT_EQ(thumbnail->width, 96u);
        EXPECT_EQ(thumbnail->height, 48u);
    }
    // Unsupported formats are still fetched without error, as the client does not judge the
    // content before decoding.
    for (std::string format : { "gif", "bmp" }) {
        server.set_item_image(tracks[0], test_support::image_fixture(format, 20, 20));
        auto bytes = run(library::fetch_primary_artwork_at(session, tracks[0], 96, 80));
        ASSERT_TRUE(bytes) << format;
        EXPECT_EQ(error_of(library::decode_artwork(*bytes)), "Invalid artwork: unrecognised image format") << format;
    }
}

TEST_F(Account, TrackMetadataIsReadFresh)
{
    // Set on the server just before the request, so the values checked below must come from this
    // reply.
    server.set_play_count(user, tracks[0], 4);
    server.set_favorite(user, tracks[0], true);
    auto track = run(library::fetch_track_metadata(session, tracks[0]));
    ASSERT_TRUE(track) << track.error().message;
    EXPECT_EQ(track->id, tracks[0]);
    EXPECT_EQ(track->name, server.track(tracks[0])->name);
    ASSERT_TRUE(track->user_data);
    EXPECT_EQ(track->user_data->play_count, 4u);
    EXPECT_EQ(track->user_data->is_favorite, true);
    EXPECT_FALSE(track->media_sources.empty());
    EXPECT_TRUE(track->playlist_ids.empty());

    // Name is required: an item without it makes the whole reply unreadable, unlike a page without
    // Items or a total, which falls back to defaults.
    server.script("GET /Items/*", { fault::body(R"({"Id":"abc"})") });
    auto missing_name = run(library::fetch_track_metadata(session, tracks[0]));
    EXPECT_TRUE(error_of(missing_name).starts_with("Unexpected track metadata response: ")) << error_of(missing_name);
}

} // namespace
