// The test server reads requests as a 12.0 server does: the official client's form (camelCase keys,
// arrays as repeated keys) gets the same replies as the player's form (PascalCase keys, comma lists);
// the routes hidden since 10.9 are gone in the 12.0 mode and kept in the 10.x mode; and the routes a
// current client relies on (user views, logout, HEAD on a stream) are there.

#include "http_probe.h"

#include "support/fake_jellyfin/fake_jellyfin.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

using namespace test_support;
namespace json = boost::json;

namespace {

// Each test gets its own server, filled by the member initializers. These run in declaration order
// and each uses the ones above it (the token needs the user, the playlist needs the tracks), so
// the members must not be reordered.
struct ClientForms : ::testing::Test {
    FakeJellyfin server;
    std::string user = server.add_user("alice", "secret");
    std::string token = server.token_for(user);
    std::vector<std::string> tracks
        = server.generate_library({ .tracks = 12, .audio_files = 1, .seconds = 1.0, .images = false });
    // Track 3 is in the list twice, so paging through the entries also meets a repeated item.
    std::string playlist = server.add_playlist(user, "Mix", { tracks[3], tracks[1], tracks[3] });

    // An empty `with` means alice's token; the logout test passes a second token here to act as
    // another session of hers.
    probe::HttpReply send(const std::string& method, const std::string& target, const std::string& with = {})
    {
        return probe::http(
            server.port(), method, target, { { "Authorization", probe::media_browser(with.empty() ? token : with) } });
    }
    probe::HttpReply get(const std::string& target) { return send("GET", target); }
};

} // namespace

// Sends each query in both spellings and compares the two replies as raw text, so even the order
// of items and keys must agree.
TEST_F(ClientForms, OfficialClientFormGetsThePlayersReplies)
{
    // Without one favorite the "favorites" case would get an empty list, and the check for an "Id"
    // below would fail.
    server.set_favorite(user, tracks[2], true);
    const std::string u = user;
    struct Case {
        std::string name;
        std::string player; // as the player sends it
        std::string official; // as the official client sends it
        std::string must_hold; // a key the fields ask for
    };
    // %2C is an encoded comma: one Fields value with three names on the player's side stands
    // against three fields parameters on the other. The windows are smaller than the library:
    // StartIndex=2 with Limit=5 takes the third to seventh of 12 tracks, so ignoring either shows.
    // The fourth case is used again by its index, cases[3], after the loop; a new case belongs
    // after it.
    const std::vector<Case> cases = {
        { "all songs",
            "/Items?userId=" + u
                + "&IncludeItemTypes=Audio&Recursive=true&SortBy=SortName&SortOrder=Ascending&StartIndex=2&Limit=5"
                  "&Fields=MediaSources%2CMediaStreams%2CDateCreated&EnableUserData=true",
            "/Items?userId=" + u
                + "&includeItemTypes=Audio&recursive=true&sortBy=SortName&sortOrder=Ascending&startIndex=2&limit=5"
                  "&fields=MediaSources&fields=MediaStreams&fields=DateCreated&enableUserData=true",
            "MediaSources" },
        { "recently added, two sort keys",
            "/Items?userId=" + u
                + "&IncludeItemTypes=Audio&Recursive=true&SortBy=DateCreated%2CSortName&SortOrder=Descending"
                  "&StartIndex=0&Limit=4&Fields=DateCreated",
            "/Items?userId=" + u
                + "&includeItemTypes=Audio&recursive=true&sortBy=DateCreated&sortBy=SortName&sortOrder=Descending"
                  "&startIndex=0&limit=4&fields=DateCreated",
            "DateCreated" },
        { "favorites", "/Items?userId=" + u + "&IncludeItemTypes=Audio&Recursive=true&IsFavorite=true",
            "/Items?userId=" + u + "&includeItemTypes=Audio&recursive=true&isFavorite=true", "" },
        { "albums and artists in one list",
            "/Items?userId=" + u + "&IncludeItemTypes=MusicAlbum%2CMusicArtist&Recursive=true&SortBy=SortName",
            "/Items?userId=" + u
                + "&includeItemTypes=MusicAlbum&includeItemTypes=MusicArtist&recursive=true"
                  "&sortBy=SortName",
            "" },
        { "playlist list",
            "/Items?userId=" + u + "&IncludeItemTypes=Playlist&Recursive=true&SortBy=SortName&Fields=ChildCount",
            "/Items?userId=" + u + "&includeItemTypes=Playlist&recursive=true&sortBy=SortName&fields=ChildCount",
            "ChildCount" },
        { "one item", "/Items/" + tracks[4] + "?userId=" + u + "&Fields=MediaSources%2CDateCreated&EnableUserData=true",
            "/Items/" + tracks[4] + "?userId=" + u + "&fields=MediaSources&fields=DateCreated&enableUserData=true",
            "MediaSources" },
        { "playlist entries",
            "/Playlists/" + playlist + "/Items?UserId=" + u
                + "&StartIndex=1&Limit=2&Fields=MediaSources%2CMediaStreams",
            "/Playlists/" + playlist + "/Items?userId=" + u
                + "&startIndex=1&limit=2&fields=MediaSources&fields=MediaStreams",
            "MediaSources" },
    };
    for (const auto& c : cases) {
        auto player = get(c.player);
        auto official = get(c.official);
        ASSERT_EQ(player.status, 200) << c.name;
        ASSERT_EQ(official.status, 200) << c.name;
        EXPECT_EQ(official.body, player.body) << c.name;
        // The lists took effect in both forms (a form read as absent would give everything or nothing).
        EXPECT_NE(player.body.find("\"Id\""), std::string::npos) << c.name;
        // Two replies that both lack the field would still be equal, so its key is looked for by
        // name. An empty must_hold means that the query asks for no extra field.
        if (!c.must_hold.empty()) {
            EXPECT_NE(official.body.find("\"" + c.must_hold + "\""), std::string::npos) << c.name;
        }
    }
    // Only the two types asked for, both of them.
    auto mixed = json::parse(get(cases[3].official).body);
    // A set, because the library may hold several albums and artists and only the kinds matter:
    // reading just the first or last of the repeated keys would leave one type here.
    std::set<std::string> types;
    for (const auto& item : mixed.at("Items").as_array())
        types.emplace(item.at("Type").as_string());
    EXPECT_EQ(types, (std::set<std::string> { "MusicAlbum", "MusicArtist" }));
}

// Runs both modes on one server: first the 12.0 answers, then a switch to Legacy with the same
// user, token, tracks and image, so that only the mode can change the outcome.
TEST_F(ClientForms, HiddenRoutesAreGoneIn12AndKeptIn10)
{
    // The avatar has to exist first, since /UserImage answers 404 for a user without one, which
    // would look like a missing route.
    server.set_user_image(user, image_fixture("png"), "image/png");
    const std::vector<std::string> legacy = {
        "/Users/" + user + "/Items?IncludeItemTypes=Audio&Recursive=true",
        "/Users/" + user + "/Items/" + tracks[0],
        "/Users/" + user + "/Images/Primary",
    };
    // Paired by index with `legacy`: entry i asks for the same thing by the current route, and the
    // loop at the end compares the two bodies.
    const std::vector<std::string> documented = {
        "/Items?userId=" + user + "&IncludeItemTypes=Audio&Recursive=true",
        "/Items/" + tracks[0] + "?userId=" + user,
        "/UserImage?userId=" + user,
    };
    for (const auto& target : legacy)
        EXPECT_EQ(get(target).status, 404) << target;
    EXPECT_EQ(send("POST", "/Users/" + user + "/FavoriteItems/" + tracks[0]).status, 404);
    for (const auto& target : documented)
        EXPECT_EQ(get(target).status, 200) << target;

    server.set_auth_mode(AuthMode::Legacy);
    // A 200 alone would not show that the old route still does its work, so its body must also
    // equal that of its documented twin.
    for (std::size_t i = 0; i < legacy.size(); ++i) {
        auto old = get(legacy[i]);
        EXPECT_EQ(old.status, 200) << legacy[i];
        EXPECT_EQ(old.body, get(documented[i]).body) << legacy[i];
    }
}

TEST_F(ClientForms, UserViewsLogoutAndStreamHead)
{
    auto views = get("/UserViews?userId=" + user);
    ASSERT_EQ(views.status, 200);
    auto doc = json::parse(views.body);
    ASSERT_EQ(doc.at("Items").as_array().size(), 1u);
    EXPECT_EQ(doc.at("Items").at(0).at("CollectionType").as_string(), "music");
    EXPECT_EQ(doc.at("TotalRecordCount").as_int64(), 1);

    // HEAD on a static stream announces the real length and sends no body.
    const std::string stream = "/Audio/" + tracks[0] + "/stream?static=true";
    // The GET supplies the true length: HEAD must announce this many bytes in Content-Length while
    // its own body stays empty.
    auto whole = get(stream);
    ASSERT_EQ(whole.status, 200);
    auto head = send("HEAD", stream);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(whole.body.size()));
    EXPECT_TRUE(head.body.empty());

    // Logout ends exactly the token it carries.
    auto other = server.token_for(user);
    // The first request shows that the token worked before the logout, so the 401 after it comes
    // from the logout. A second logout with the dead token is refused as well, and the user's
    // other token still opens /Users/Me, which shows that logout goes by token and not by user.
    EXPECT_EQ(send("GET", "/Users/Me").status, 200);
    EXPECT_EQ(send("POST", "/Sessions/Logout").status, 204);
    EXPECT_EQ(send("GET", "/Users/Me").status, 401);
    EXPECT_EQ(send("POST", "/Sessions/Logout").status, 401);
    EXPECT_EQ(send("GET", "/Users/Me", other).status, 200);
}
