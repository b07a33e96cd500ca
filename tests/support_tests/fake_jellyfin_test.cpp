// The test server speaks the Jellyfin API: authorization in both modes, library pages, playlists,
// favorites, images and the track-analysis routes. Driven over plain sockets.

#include "http_probe.h"

#include "support/fake_jellyfin/fake_jellyfin.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>

using namespace test_support;
namespace json = boost::json;

namespace {

// True for exactly 32 lowercase hex digits: regex_match must cover the whole string, so the
// hyphenated 36-character form and uppercase letters are refused.
bool is_id(std::string_view s) { return std::regex_match(std::string(s), std::regex("[0-9a-f]{32}")); }

json::value parse(const std::string& body) { return json::parse(body); }

// A fresh server for each test, with one user and a token. The initializers depend on each other
// in this order; the library starts empty and each test adds what it needs.
struct FakeJellyfinApi : ::testing::Test {
    FakeJellyfin server;
    std::string user = server.add_user("alice", "secret");
    std::string token = server.token_for(user);

    probe::HttpReply get(const std::string& target)
    {
        return probe::http(server.port(), "GET", target, { { "Authorization", probe::media_browser(token) } });
    }
    // Sends as alice, like get(). The JSON content type goes along only when there is a body, so a
    // bodyless POST or DELETE carries none.
    probe::HttpReply send(const std::string& method, const std::string& target, const std::string& body = {})
    {
        test_support::Headers h { { "Authorization", probe::media_browser(token) } };
        if (!body.empty())
            h.emplace_back("Content-Type", "application/json");
        return probe::http(server.port(), method, target, h, body);
    }
    // Gives the item names in reply order, so that a test can check sorting and filtering with one
    // comparison. A reply without "Items" makes at() throw, which fails the test.
    std::vector<std::string> names(const probe::HttpReply& r)
    {
        std::vector<std::string> out;
        auto doc = parse(r.body);
        for (const auto& item : doc.at("Items").as_array())
            out.emplace_back(item.at("Name").as_string());
        return out;
    }
};

const std::string login_body = R"({"Username":"alice","Pw":"secret"})";

} // namespace

// Logs in once per case, each on a new server in the case's mode, so no case sees another's users
// or tokens. A header that the mode does not accept gives 400, bad credentials behind a good
// header give 401.
TEST(FakeJellyfinLogin, AnswersEachAuthorizationFormAsTheServerVersionDoes)
{
    const std::string full = R"(MediaBrowser Client="c", Device="d", DeviceId="i", Version="1")";
    struct Case {
        const char* name;
        AuthMode mode;
        Headers headers;
        std::string body;
        int status;
    };
    // substr(12) cuts off "MediaBrowser", which has 12 letters, and keeps the space after it:
    // "Emby" + full.substr(12) starts with Emby Client="c". The scheme is then the only difference
    // from the standard header.
    const Case cases[] = {
        { "standard header, 12.0", AuthMode::Modern, { { "Authorization", full } }, login_body, 200 },
        { "standard header, 10.11", AuthMode::Legacy, { { "Authorization", full } }, login_body, 200 },
        { "legacy header only, 12.0", AuthMode::Modern, { { "X-Emby-Authorization", full } }, login_body, 400 },
        { "legacy header only, 10.11", AuthMode::Legacy, { { "X-Emby-Authorization", full } }, login_body, 200 },
        { "Emby scheme, 12.0", AuthMode::Modern, { { "Authorization", "Emby" + full.substr(12) } }, login_body, 400 },
        { "Emby scheme, 10.11", AuthMode::Legacy, { { "Authorization", "Emby" + full.substr(12) } }, login_body, 200 },
        { "no DeviceId", AuthMode::Modern,
            { { "Authorization", R"(MediaBrowser Client="c", Device="d", Version="1")" } }, login_body, 400 },
        { "empty Version", AuthMode::Legacy,
            { { "Authorization", R"(MediaBrowser Client="c", Device="d", DeviceId="i", Version="")" } }, login_body,
            400 },
        { "no authorization", AuthMode::Legacy, {}, login_body, 400 },
        { "wrong password", AuthMode::Modern, { { "Authorization", full } }, R"({"Username":"alice","Pw":"x"})", 401 },
        { "unknown user", AuthMode::Modern, { { "Authorization", full } }, R"({"Username":"bob","Pw":"secret"})", 401 },
        { "user name without case", AuthMode::Modern, { { "Authorization", full } },
            R"({"Username":"ALICE","Pw":"secret"})", 200 },
        { "body not JSON", AuthMode::Modern, { { "Authorization", full } }, "Username=alice", 400 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJellyfinOptions options;
        options.auth = c.mode;
        FakeJellyfin server(options);
        auto id = server.add_user("alice", "secret");
        auto headers = c.headers;
        headers.emplace_back("Content-Type", "application/json");
        auto r = probe::http(server.port(), "POST", "/Users/AuthenticateByName", headers, c.body);
        // A wrong status ends the whole test here, since the checks below read a login reply that
        // would not be there.
        ASSERT_EQ(r.status, c.status) << r.raw;
        // Refused logins end here; only an accepted one has a token and a user to look at.
        if (c.status != 200)
            continue;
        auto reply = parse(r.body).as_object();
        EXPECT_TRUE(is_id(reply.at("AccessToken").as_string()));
        EXPECT_EQ(reply.at("User").at("Id").as_string(), id);
        EXPECT_EQ(reply.at("User").at("Name").as_string(), "alice");
        EXPECT_EQ(reply.at("ServerId").as_string(), server.server_id());
        // "i" is the DeviceId written in the `full` header, so the session is built from the
        // header and not from the JSON body.
        EXPECT_EQ(reply.at("SessionInfo").at("DeviceId").as_string(), "i");
        EXPECT_FALSE(reply.at("User").as_object().contains("PrimaryImageTag")); // nulls are omitted
        // The token it gave opens the library.
        auto token = std::string(reply.at("AccessToken").as_string());
        // The token is added as one more parameter of the same header value: MediaBrowser
        // Client="c", and so on, then Token="...".
        auto items = probe::http(
            server.port(), "GET", "/Items?userId=" + id, { { "Authorization", full + ", Token=\"" + token + "\"" } });
        EXPECT_EQ(items.status, 200);
    }
}

// Tries each way of carrying a token against both modes. The token is valid throughout, so a 401
// inside the table means that the carrier was not read.
TEST(FakeJellyfinAuth, AcceptsTokenCarriersByMode)
{
    struct Case {
        const char* name;
        bool header; // else query
        std::string key;
        int modern, legacy;
    };
    // The last two numbers are the statuses expected in Modern and in Legacy mode. Only the
    // Authorization header and the ApiKey query work in both; the other four need Legacy.
    const Case cases[] = {
        { "Authorization Token", true, "Authorization", 200, 200 },
        { "X-Emby-Token", true, "X-Emby-Token", 401, 200 },
        { "X-MediaBrowser-Token", true, "X-MediaBrowser-Token", 401, 200 },
        { "X-Emby-Authorization Token", true, "X-Emby-Authorization", 401, 200 },
        { "ApiKey query", false, "ApiKey", 200, 200 },
        { "api_key query", false, "api_key", 401, 200 },
    };
    for (auto mode : { AuthMode::Modern, AuthMode::Legacy }) {
        FakeJellyfinOptions options;
        options.auth = mode;
        FakeJellyfin server(options);
        auto user = server.add_user("alice", "secret");
        auto token = server.token_for(user);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == AuthMode::Modern ? " (12.0)" : " (10.11)"));
            auto path = "/Users/" + user;
            Headers headers;
            std::string target = path;
            // Three shapes: a query parameter, a full MediaBrowser value with the token inside it
            // for the two Authorization headers, and the bare token for the remaining headers.
            if (!c.header)
                target += "?" + c.key + "=" + token;
            else if (c.key == "Authorization" || c.key == "X-Emby-Authorization")
                headers.emplace_back(c.key, probe::media_browser(token));
            else
                headers.emplace_back(c.key, token);
            EXPECT_EQ(probe::http(server.port(), "GET", target, headers).status,
                mode == AuthMode::Modern ? c.modern : c.legacy);
        }
        // No token, a wrong token and a revoked token are refused the same way.
        EXPECT_EQ(probe::http(server.port(), "GET", "/Users/" + user).status, 401);
        // A new id has the form of a token but was never handed out, so this tests the lookup and
        // not the parsing.
        EXPECT_EQ(probe::http(server.port(), "GET", "/Users/" + user,
                      { { "Authorization", probe::media_browser(new_jellyfin_id()) } })
                      .status,
            401);
        // The same token in the same header gave 200 in the table above in both modes, so the 401
        // that follows is due to the revocation.
        server.revoke_tokens();
        EXPECT_EQ(
            probe::http(server.port(), "GET", "/Users/" + user, { { "Authorization", probe::media_browser(token) } })
                .status,
            401);
    }
}

// Alice's token is valid in both requests: asking for the items of an existing other user gives
// 403, while the profile of an id that no user has gives 404.
TEST_F(FakeJellyfinApi, AnotherUsersLibraryIsForbidden)
{
    auto bob = server.add_user("bob", "pw");
    EXPECT_EQ(get("/Items?userId=" + bob).status, 403);
    EXPECT_EQ(get("/Users/" + new_jellyfin_id()).status, 404);
}

TEST_F(FakeJellyfinApi, PagesFollowStartIndexLimitAndTotalRecordCount)
{
    // 25 tracks in pages of 10 give two full pages and a last one of 5, so the short last page is
    // covered too.
    LibrarySpec spec;
    spec.tracks = 25;
    spec.images = false;
    server.generate_library(spec);
    // The sort is fixed for all pages: without one stable order, pages fetched one by one could
    // repeat or miss tracks. The status is checked here, so a query meant to fail must call get()
    // itself.
    auto page = [&](std::string q) {
        auto r = get("/Items?userId=" + user + "&IncludeItemTypes=Audio&Recursive=true&SortBy=SortName" + q);
        EXPECT_EQ(r.status, 200);
        return parse(r.body).as_object();
    };
    std::vector<std::string> seen;
    for (int start : { 0, 10, 20 }) {
        auto p = page("&StartIndex=" + std::to_string(start) + "&Limit=10");
        EXPECT_EQ(p.at("TotalRecordCount").as_int64(), 25);
        EXPECT_EQ(p.at("StartIndex").as_int64(), start);
        EXPECT_EQ(p.at("Items").as_array().size(), start == 20 ? 5u : 10u);
        for (const auto& item : p.at("Items").as_array())
            seen.emplace_back(item.at("Id").as_string());
    }
    // The pages brought 10 + 10 + 5 = 25 ids; 25 distinct ones mean that no track came twice and
    // none was left out.
    std::set<std::string> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 25u);
    // A start beyond the end is no error: the page is empty, yet the total still tells the client
    // how many there are.
    auto past = page("&StartIndex=40&Limit=10");
    EXPECT_TRUE(past.at("Items").as_array().empty());
    EXPECT_EQ(past.at("TotalRecordCount").as_int64(), 25);
    EXPECT_EQ(page("").at("Items").as_array().size(), 25u); // no Limit: everything
    EXPECT_EQ(get("/Items?userId=" + user + "&Recursive=true&StartIndex=-1").status, 400);
}

// Asks for the same single track twice, without and with Fields, to tell the keys that must be
// requested from those that are there regardless.
TEST_F(FakeJellyfinApi, FieldsDecideWhichKeysAnItemCarries)
{
    FakeTrack t;
    t.name = "Only";
    t.album = "Record";
    t.artists = { "Band" };
    server.add_track(t);
    // Must stay a copy: the parsed document is a temporary that is gone after this statement, and
    // a reference into it would dangle.
    auto bare = parse(get("/Items?userId=" + user + "&IncludeItemTypes=Audio&Recursive=true").body)
                    .at("Items")
                    .at(0)
                    .as_object(); // a copy
    EXPECT_FALSE(bare.contains("MediaSources"));
    EXPECT_FALSE(bare.contains("DateCreated"));
    EXPECT_EQ(bare.at("Album").as_string(), "Record"); // not an ItemFields member: always there
    EXPECT_EQ(bare.at("Type").as_string(), "Audio");
    auto full = parse(get("/Items?userId=" + user
                          + "&IncludeItemTypes=Audio&Recursive=true&Fields=Album%2CArtists%2CMediaSources%2C"
                            "MediaStreams%2CDateCreated&EnableUserData=true")
                          .body)
                    .at("Items")
                    .at(0)
                    .as_object();
    // Stops the test before the lookups below, whose at() would throw on a missing key.
    ASSERT_TRUE(full.contains("MediaSources"));
    EXPECT_GT(full.at("MediaSources").at(0).at("Bitrate").as_int64(), 0);
    EXPECT_EQ(full.at("MediaStreams").at(0).at("Type").as_string(), "Audio");
    // The fraction has seven digits, as in 2024-01-01T00:00:00.0000000Z, and the time ends in Z
    // for UTC.
    EXPECT_TRUE(std::regex_match(
        std::string(full.at("DateCreated").as_string()), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z)")));
    // Ticks are 100 ns long, so the bound of 9'000'000 is 0.9 s.
    EXPECT_GT(full.at("RunTimeTicks").as_int64(), 9'000'000);
    EXPECT_EQ(full.at("UserData").at("IsFavorite").as_bool(), false);
}

// Three small tracks are chosen so that each sort and filter gives a different, hand-checkable
// list.
TEST_F(FakeJellyfinApi, SortsAndFiltersAsTheLibraryViewsAsk)
{
    auto add = [&](std::string name, std::string album, std::string artist, std::string date) {
        FakeTrack t;
        t.name = std::move(name);
        t.album = std::move(album);
        t.artists = { std::move(artist) };
        t.date_created = std::move(date);
        return server.add_track(t);
    };
    // Bravo and The Alpha share a date, so sorting by date alone cannot order them and the second
    // key has to decide. Charlie is a month newer and stands alone in its album and under its
    // artist.
    auto b = add("Bravo", "One", "Ann", "2024-01-01T00:00:00.0000000Z");
    add("The Alpha", "One", "Ann", "2024-01-01T00:00:00.0000000Z");
    add("Charlie", "Two", "Ben", "2024-02-01T00:00:00.0000000Z");
    auto base = "/Items?userId=" + user + "&IncludeItemTypes=Audio&Recursive=true";
    // "The Alpha" comes first because the sort name leaves out the leading article; sorted by its
    // full name it would come last, after Charlie.
    EXPECT_EQ(names(get(base + "&SortBy=SortName&SortOrder=Ascending")),
        (std::vector<std::string> { "The Alpha", "Bravo", "Charlie" }));
    // A second key takes the first order: both descending.
    EXPECT_EQ(names(get(base + "&SortBy=DateCreated%2CSortName&SortOrder=Descending")),
        (std::vector<std::string> { "Charlie", "Bravo", "The Alpha" }));
    // Only Bravo is marked; the two queries that follow ask for it in the two accepted spellings,
    // IsFavorite=true and Filters=IsFavorite.
    server.set_favorite(user, b, true);
    EXPECT_EQ(names(get(base + "&SortBy=SortName&IsFavorite=true")), (std::vector<std::string> { "Bravo" }));
    EXPECT_EQ(names(get(base + "&Filters=IsFavorite")), (std::vector<std::string> { "Bravo" }));
    EXPECT_EQ(names(get(base + "&SortBy=SortName&ParentId=" + server.album_id("One"))),
        (std::vector<std::string> { "The Alpha", "Bravo" }));
    // The tracks above set only `artists`, so the album Two is found here through the artist of
    // its one track.
    EXPECT_EQ(names(get("/Items?userId=" + user
                  + "&IncludeItemTypes=MusicAlbum&Recursive=true&SortBy=SortName"
                    "&AlbumArtistIds="
                  + server.artist_id("Ben"))),
        (std::vector<std::string> { "Two" }));
    EXPECT_EQ(names(get("/Items?userId=" + user + "&IncludeItemTypes=MusicArtist&Recursive=true&SortBy=SortName")),
        (std::vector<std::string> { "Ann", "Ben" }));
    // "arl" lies in the middle of "Charlie", so the search has to match inside a name and not just
    // at its start.
    EXPECT_EQ(names(get(base + "&SearchTerm=arl")), (std::vector<std::string> { "Charlie" }));
}

// Repeats the same query text around each change, so an answer or order kept from the earlier
// request would show up as a stale list.
TEST_F(FakeJellyfinApi, ChangesShowInTheNextAnswerOfARepeatedQuery)
{
    const auto ids = server.generate_library({ .tracks = 6, .audio_files = 1, .seconds = 1, .images = false });
    const auto base = "/Items?userId=" + user + "&IncludeItemTypes=Audio&Recursive=true&SortBy=SortName";
    const auto favorites = base + "&Filters=IsFavorite&StartIndex=0&Limit=50";
    // Must run before the first favorite is set: it makes the server answer this exact query once
    // while the list is empty.
    EXPECT_TRUE(names(get(favorites)).empty());
    server.set_favorite(user, ids[2], true);
    EXPECT_EQ(names(get(favorites)), (std::vector<std::string> { server.track(ids[2])->name }));
    // The same through the server's own route, and a page of the cached order.
    ASSERT_EQ(send("POST", "/UserFavoriteItems/" + ids[3] + "?userId=" + user).status, 200);
    EXPECT_EQ(names(get(favorites)).size(), 2u);

    // The full list is the reference for the page below: StartIndex=2 with Limit=2 has to return
    // its entries 2 and 3, counted from 0.
    const auto all = names(get(base + "&Limit=50"));
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(names(get(base + "&StartIndex=2&Limit=2")), (std::vector<std::string> { all[2], all[3] }));
    server.remove_item(ids[0]);
    const auto after = names(get(base + "&Limit=50"));
    EXPECT_EQ(after.size(), 5u);
    // The neighbor of the removed track must still be there, exactly once; a count of 5 alone
    // would not show that the right one went.
    EXPECT_EQ(std::count(after.begin(), after.end(), server.track(ids[1])->name), 1);
    const auto albums
        = parse(get("/Items?userId=" + user + "&IncludeItemTypes=MusicAlbum&Recursive=true&Fields=ChildCount").body);
    // Summed over all albums, because the test does not depend on how the library spreads its
    // tracks: 6 generated less 1 removed leaves 5.
    std::uint64_t children = 0;
    for (const auto& album : albums.at("Items").as_array())
        children += album.at("ChildCount").as_int64();
    EXPECT_EQ(children, 5u) << "album counts follow the removal";
}

// Takes one playlist through its whole life: create, add, page, remove, rename, requests by
// another user, delete. Each step relies on the entries left by the one before, so the order of
// the requests matters.
TEST_F(FakeJellyfinApi, PlaylistsKeepEntriesAndAnswerChangesWithTheServersStatuses)
{
    // One FakeTrack is reused with a new name; the two calls of add_track still give two items
    // with ids of their own.
    FakeTrack t;
    t.name = "A";
    auto a = server.add_track(t);
    t.name = "B";
    auto b = server.add_track(t);

    auto created = send("POST", "/Playlists",
        R"({"Ids":[")" + a + R"("],"IsPublic":false,"MediaType":"Audio","Name":"Mix","UserId":")" + user + R"("})");
    ASSERT_EQ(created.status, 200) << created.raw;
    std::string id(parse(created.body).at("Id").as_string());
    EXPECT_TRUE(is_id(id));
    EXPECT_EQ(server.playlist_name(id), "Mix");

    // Adding a track already there appends a second entry; since 10.10.2 the entry id is the item id.
    EXPECT_EQ(send("POST", "/Playlists/" + id + "/Items?Ids=" + a + "," + b + "&UserId=" + user).status, 204);
    EXPECT_EQ(send("POST", "/Playlists/" + id + "/Items?ids=" + a).status, 204);
    // The list is now a, a, b, a: one from the creation, two from the first POST, one from the
    // second. StartIndex=1 with Limit=2 therefore shows a and b, and the total is 4.
    auto page = parse(get("/Playlists/" + id + "/Items?UserId=" + user + "&StartIndex=1&Limit=2").body).as_object();
    EXPECT_EQ(page.at("TotalRecordCount").as_int64(), 4);
    EXPECT_EQ(page.at("Items").at(0).at("Id").as_string(), a);
    EXPECT_EQ(page.at("Items").at(0).at("PlaylistItemId").as_string(), a);
    EXPECT_EQ(page.at("Items").at(1).at("PlaylistItemId").as_string(), b);

    // One DELETE removes every entry of that item; a second one matches nothing and is still 204.
    EXPECT_EQ(send("DELETE", "/Playlists/" + id + "/Items?UserId=" + user + "&EntryIds=" + a).status, 204);
    // Removing a took out three of the four entries, which leaves only b.
    EXPECT_EQ(server.playlist_entries(id).size(), 1u);
    EXPECT_EQ(send("DELETE", "/Playlists/" + id + "/Items?EntryIds=" + a).status, 204);
    // Cuts b's id to 31 characters and adds an X, which makes an id that is not hex. It is
    // accepted with 204 like any id that matches nothing, and the count after it shows that b
    // stayed.
    EXPECT_EQ(send("DELETE",
                  "/Playlists/" + id + "/Items?EntryIds=" + server.playlist_entries(id)[0].item_id.substr(0, 31) + "X")
                  .status,
        204);
    EXPECT_EQ(server.playlist_entries(id).size(), 1u);

    EXPECT_EQ(send("POST", "/Playlists/" + id, R"({"Name":"Renamed"})").status, 204);
    EXPECT_EQ(server.playlist_name(id), "Renamed");
    // The playlist is the only one on this server, so it is item 0, and its ChildCount of 1 is the
    // remaining entry b.
    auto list = parse(get("/Items?userId=" + user
        + "&IncludeItemTypes=Playlist&Recursive=true&SortBy=SortName"
          "&Fields=ChildCount")
                          .body);
    EXPECT_EQ(list.at("Items").at(0).at("ChildCount").as_int64(), 1);

    // Someone else's playlist.
    auto bob = server.add_user("bob", "pw");
    auto bob_token = server.token_for(bob);
    // Returns only the status, as the requests of the other user are judged by nothing else.
    auto as_bob = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
        return probe::http(
            server.port(), method, target, { { "Authorization", probe::media_browser(bob_token) } }, body)
            .status;
    };
    // Bob's token is valid, so these are refusals of permission. Changing the playlist gives 403,
    // but deleting it through /Items gives 401; client code must not expect one status for both.
    EXPECT_EQ(as_bob("POST", "/Playlists/" + id, R"({"Name":"Mine"})"), 403);
    EXPECT_EQ(as_bob("POST", "/Playlists/" + id + "/Items?ids=" + b), 403);
    EXPECT_EQ(as_bob("DELETE", "/Playlists/" + id + "/Items?entryIds=" + b), 403);
    EXPECT_EQ(as_bob("DELETE", "/Items/" + id + "?userId=" + bob), 401);
    // A well-formed id that does not exist is 404, while a creation without a name or with an id
    // that cannot be parsed is 400.
    EXPECT_EQ(send("POST", "/Playlists/" + new_jellyfin_id(), R"({"Name":"x"})").status, 404);
    EXPECT_EQ(send("POST", "/Playlists", R"({"Ids":[]})").status, 400);
    EXPECT_EQ(send("POST", "/Playlists", R"({"Name":"bad","Ids":["nope"]})").status, 400);
    // The owner deletes by the same route that refused bob; afterwards the name lookup is empty
    // and the entries route answers 404.
    EXPECT_EQ(send("DELETE", "/Items/" + id + "?userId=" + user).status, 204);
    EXPECT_FALSE(server.playlist_name(id));
    EXPECT_EQ(get("/Playlists/" + id + "/Items").status, 404);
}

// With random entry ids the same track can be in a playlist twice and one copy be removed, unlike
// above, where one DELETE takes every entry of the item.
TEST_F(FakeJellyfinApi, RandomEntryIdsTellDuplicateEntriesApart)
{
    // Switched on before the playlist is made, so that both of its entries get an id of their own.
    server.set_random_entry_ids(true);
    auto a = server.add_track(FakeTrack { .name = "A" });
    auto id = server.add_playlist(user, "P", { a, a });
    auto entries = server.playlist_entries(id);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].entry_id, entries[1].entry_id);
    EXPECT_NE(entries[0].entry_id, a);
    EXPECT_EQ(send("DELETE", "/Playlists/" + id + "/Items?entryIds=" + entries[0].entry_id).status, 204);
    ASSERT_EQ(server.playlist_entries(id).size(), 1u);
    // The survivor must be the second entry: both hold the same track, so only the entry id shows
    // which one was removed.
    EXPECT_EQ(server.playlist_entries(id)[0].entry_id, entries[1].entry_id);
}

// Checks each change in three places: the reply to the change itself, the server's own state, and,
// after the POST, the item as a later GET returns it.
TEST_F(FakeJellyfinApi, FavoritesPersistAndReplyWithUserItemData)
{
    auto a = server.add_track(FakeTrack { .name = "A" });
    auto set = send("POST", "/UserFavoriteItems/" + a + "?userId=" + user);
    ASSERT_EQ(set.status, 200);
    auto data = parse(set.body).as_object();
    EXPECT_TRUE(data.at("IsFavorite").as_bool());
    EXPECT_EQ(data.at("ItemId").as_string(), a);
    EXPECT_TRUE(server.is_favorite(user, a));
    EXPECT_EQ(parse(get("/Items/" + a + "?userId=" + user).body).at("UserData").at("IsFavorite").as_bool(), true);
    EXPECT_FALSE(parse(send("DELETE", "/UserFavoriteItems/" + a + "?userId=" + user).body).at("IsFavorite").as_bool());
    EXPECT_FALSE(server.is_favorite(user, a));
    // An id that belongs to no item is refused with 404 instead of being stored as a favorite.
    EXPECT_EQ(send("POST", "/UserFavoriteItems/" + new_jellyfin_id() + "?userId=" + user).status, 404);
}

// Item images are fetched without a token and recognized by their first bytes; the avatar goes
// from absent, through upload, to the other place where a profile can carry its tag.
TEST_F(FakeJellyfinApi, ServesRealImagesAndTheAvatar)
{
    auto a = server.add_track(FakeTrack { .name = "A" });
    struct Case {
        std::string format, type, magic;
    };
    for (const auto& c : { Case { "jpeg", "image/jpeg", "\xff\xd8\xff" }, Case { "png", "image/png", "\x89PNG" },
             Case { "tiff", "image/tiff", "II*" } }) {
        SCOPED_TRACE(c.format);
        // Replaces the image of the same item in each round, so the next reply must follow the new
        // type and not the previous one.
        server.set_item_image(a, image_fixture(c.format, 40, 30), c.type);
        auto r = probe::http(server.port(), "GET", "/Items/" + a + "/Images/Primary?maxWidth=96&quality=80");
        ASSERT_EQ(r.status, 200); // images need no token, as on the server
        EXPECT_EQ(r.header("Content-Type"), c.type);
        // Only as many bytes as `magic` has are compared: the size and quality parameters in the
        // request may change the rest, but not the format.
        EXPECT_EQ(r.body.substr(0, c.magic.size()), c.magic);
    }
    // Before an upload there is neither a tag in the profile nor an image to fetch; clients can
    // tell from the missing key that there is no avatar.
    EXPECT_FALSE(parse(get("/Users/" + user).body).as_object().contains("PrimaryImageTag"));
    EXPECT_EQ(probe::http(server.port(), "GET", "/UserImage?userId=" + user).status, 404);
    auto png = image_fixture("png", 96, 96);
    server.set_user_image(user, png);
    auto tag = std::string(parse(get("/Users/" + user).body).at("PrimaryImageTag").as_string());
    auto avatar = probe::http(server.port(), "GET", "/UserImage?userId=" + user + "&tag=" + tag);
    EXPECT_EQ(avatar.status, 200);
    EXPECT_EQ(avatar.body, png); // the original upload, whatever the size pairs say
    // The same picture again, now with the last argument true: the tag leaves PrimaryImageTag and
    // appears under ImageTags.Primary, with an unchanged value because the picture is the same.
    server.set_user_image(user, png, "image/png", true);
    auto profile = parse(get("/Users/" + user).body).as_object();
    EXPECT_FALSE(profile.contains("PrimaryImageTag"));
    EXPECT_EQ(profile.at("ImageTags").at("Primary").as_string(), tag);
}

// Walks an item through its analysis states. The GETs are not neutral: repeating the same request
// moves the state on, so an extra or missing one would shift the expectations after it.
TEST_F(FakeJellyfinApi, TrackAnalysisRunsTheDefaultScriptAndAnswersIfNoneMatch)
{
    auto a = server.add_track(FakeTrack { .name = "A" });
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12. Requests use this form, while the
    // itemId in the reply is the plain id, so the server has to accept both.
    auto hyphenated
        = a.substr(0, 8) + "-" + a.substr(8, 4) + "-" + a.substr(12, 4) + "-" + a.substr(16, 4) + "-" + a.substr(20);
    auto caps = parse(get("/TrackAnalysis/v1/Capabilities").body).as_object();
    EXPECT_EQ(caps.at("apiVersion").as_int64(), 1);
    EXPECT_TRUE(caps.at("analysisAvailable").as_bool());

    auto item = "/TrackAnalysis/v1/Items/" + hyphenated;
    auto first = get(item);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(parse(first.body).at("status").as_string(), "stale");
    auto queued = send("POST", item + "/Analyze", R"({"force":false})");
    EXPECT_EQ(queued.status, 202);
    EXPECT_EQ(parse(queued.body).at("status").as_string(), "queued");
    // This GET sees "running" and the next one "ready"; nothing waits in between, as the requests
    // themselves drive the progress.
    EXPECT_EQ(parse(get(item).body).at("status").as_string(), "running");
    auto ready = get(item);
    auto envelope = parse(ready.body).as_object();
    EXPECT_EQ(envelope.at("status").as_string(), "ready");
    EXPECT_EQ(envelope.at("itemId").as_string(), a);
    auto beats = envelope.at("result").at("beatTimestampsSeconds").as_array();
    ASSERT_GE(beats.size(), 2u);
    // Beats half a second apart are a tempo of 60 / 0.5 = 120 beats per minute.
    EXPECT_DOUBLE_EQ(beats[1].to_number<double>() - beats[0].to_number<double>(), 0.5);
    // An assertion and not an expectation, because the header is dereferenced just below and must
    // be present.
    ASSERT_TRUE(ready.header("ETag"));
    auto again = probe::http(server.port(), "GET", item,
        { { "Authorization", probe::media_browser(token) }, { "If-None-Match", *ready.header("ETag") } });
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    // The * stands for the item id in the recorded route; the body must have arrived exactly as it
    // was sent.
    EXPECT_EQ(server.last("POST /TrackAnalysis/v1/Items/*/Analyze")->body, R"({"force":false})");

    // A script of its own, with a retry delay and a denial.
    server.set_analysis_script(a,
        { AnalysisStep { .http_status = 429, .status = "", .retry_after = "3" },
            AnalysisStep { .http_status = 403, .status = "" } });
    // The new script replaces the states used so far and is taken one step per GET: first the 429
    // with its delay, then the 403.
    auto limited = get(item);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("Retry-After"), "3");
    EXPECT_EQ(get(item).status, 403);
    EXPECT_EQ(get("/TrackAnalysis/v1/Items/" + new_jellyfin_id()).status, 404);
    // With the feature off even the capabilities route is 404, the same answer that a client gets
    // for an unknown item.
    server.set_analysis_enabled(false);
    EXPECT_EQ(get("/TrackAnalysis/v1/Capabilities").status, 404);
}
