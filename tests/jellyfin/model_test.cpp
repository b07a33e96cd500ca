/*
 * Feeds JSON text to parse and checks either the filled struct or the exact failure text. Accepted
 * inputs are compared field by field or as whole structs, while tables of short inputs run through
 * expect_outcomes, which reduces a result to "ok" or its message. The messages carry a line and
 * column, so even one added space in an input changes the expected text. Sessions are also written
 * out and read back through the same parser, and the last test works on tracks built in memory,
 * without any JSON.
 */
#include "jellyfin/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace jellyfin::model;

// "ok" for a success, else the failure text.
template <class T> std::string outcome(std::string_view text)
{
    auto result = parse<T>(text);
    return result ? "ok" : result.error().message;
}

// Both views point at string literals here, so they stay valid for the whole run.
struct Case {
    std::string_view text;
    std::string_view expected; // "ok" or the whole failure text
};

// T cannot be deduced and must be named by the caller. A mismatch does not end the loop: the
// remaining rows still run, and the failing row prints its input.
template <class T> void expect_outcomes(std::initializer_list<Case> cases)
{
    for (const auto& c : cases)
        EXPECT_EQ(outcome<T>(c.text), c.expected) << c.text;
}

// A library page as the server sends it: 32-digit ids, keys with null values left out, many keys we do
// not read.
constexpr std::string_view LIBRARY_PAGE = R"({
  "Items": [
    {
      "Name": "Hyperballad",
      "ServerId": "6d1f9a0c3b2e4f5a8c7d9e0f1a2b3c4d",
      "Id": "b7e2c1d04f3a4e5b9c8d7a6f5e4d3c2b",
      "DateCreated": "2023-04-18T21:07:33.1234567Z",
      "HasLyrics": false,
      "RunTimeTicks": 3221510000,
      "ProductionYear": 1996,
      "IndexNumber": 3,
      "IsFolder": false,
      "Type": "Audio",
      "MediaSources": [
        {
          "Protocol": "File",
          "Id": "b7e2c1d04f3a4e5b9c8d7a6f5e4d3c2b",
          "Container": "flac",
          "Size": 34718226,
          "Bitrate": 862112,
          "MediaStreams": [
            {"Codec": "flac", "Type": "Audio", "BitRate": 862112, "Channels": 2, "SampleRate": 44100, "Index": 0},
            {"Codec": "mjpeg", "Type": "EmbeddedImage", "Index": 1, "Width": 600, "Height": 600}
          ]
        }
      ],
      "UserData": {"PlaybackPositionTicks": 0, "PlayCount": 4, "IsFavorite": true, "Played": true,
                   "Key": "Björk-Post-0003", "ItemId": "00000000000000000000000000000000"},
      "Artists": ["Björk"],
      "ArtistItems": [{"Name": "Björk", "Id": "1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f"}],
      "Album": "Post",
      "AlbumId": "9f8e7d6c5b4a39281706f5e4d3c2b1a0",
      "ImageTags": {"Primary": "3a9c0e1f5b7d2c4e6a8b0d1f3e5c7a9b"},
      "BackdropImageTags": [],
      "LocationType": "FileSystem",
      "MediaType": "Audio"
    },
    {
      "Name": "Track \"2\" \\ ünïcode ✓",
      "Id": "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
      "PlaylistItemId": "5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b",
      "RunTimeTicks": null,
      "Album": null,
      "UserData": null,
      "MediaStreams": [{"Type": "audio", "BitRate": 128000}]
    }
  ],
  "TotalRecordCount": 1874,
  "StartIndex": 0
})";

// Covers a full track and a sparse one in the same page, so values from the first must not show up
// in the second.
TEST(Model, ReadsARealLibraryPage)
{
    auto page = parse<TrackPage>(LIBRARY_PAGE);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total_record_count, 1874u);
    ASSERT_EQ(page->items.size(), 2u);

    // Only the fields the page fills are set here. Comparing the whole struct then also shows that
    // keys such as Container, Codec or ImageTags leave no trace in the track.
    RemoteTrack first;
    first.id = "b7e2c1d04f3a4e5b9c8d7a6f5e4d3c2b";
    first.name = "Hyperballad";
    first.album = "Post";
    first.artists = { "Björk" };
    first.media_sources = { RemoteMediaSource {
        862112, { RemoteMediaStream { "Audio", 862112 }, RemoteMediaStream { "EmbeddedImage", std::nullopt } } } };
    first.run_time_ticks = 3221510000;
    first.date_created = "2023-04-18T21:07:33.1234567Z";
    first.user_data = RemoteUserData { true, 4 };
    EXPECT_EQ(page->items[0], first);
    // The audio stream and its source both state 862112, so this does not tell which one was used;
    // the AudioBitrate test separates them.
    EXPECT_EQ(page->items[0].audio_bitrate_bps(), 862112u);

    // This track writes null for its duration, album and user data, and leaves its date and
    // artists out. It carries its streams directly, without a media source around them.
    const auto& second = page->items[1];
    EXPECT_EQ(second.name, "Track \"2\" \\ ünïcode ✓");
    EXPECT_EQ(second.playlist_item_id, "5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b");
    EXPECT_EQ(second.run_time_ticks, std::nullopt);
    EXPECT_EQ(second.album, std::nullopt);
    EXPECT_EQ(second.user_data, std::nullopt);
    // The type keeps the server's lower-case spelling; reading does not normalise it.
    EXPECT_EQ(second.media_streams, (std::vector<RemoteMediaStream> { { "audio", 128000 } }));
}

// Id and Name are the two keys a track cannot do without.
TEST(Model, TrackWithOnlyIdAndNameHasEverythingElseEmpty)
{
    auto track = parse<RemoteTrack>(R"({"Id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9","Name":"Solo"})");
    ASSERT_TRUE(track) << track.error().message;
    RemoteTrack expected;
    expected.id = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    expected.name = "Solo";
    // Equality covers every field, the seven local ones included.
    EXPECT_EQ(*track, expected);
    // These fields are not filled from the server's reply, so they must be empty after reading.
    EXPECT_FALSE(track->audio_bitrate || track->cached_audio_bitrate || track->cached_bpm);
    EXPECT_TRUE(track->playlist_names.empty() && track->playlist_ids.empty() && track->playlist_entries.empty()
        && track->complete_playlist_ids.empty());
}

// Optional values accept null, but lists and required strings refuse it. Unknown keys are skipped
// with everything nested in them, and key names are case-sensitive, so "id" is ignored and `Id` is
// then reported missing.
TEST(Model, TrackReadingRules)
{
    // The column counts from 1 and lies just past the last character read. In the Artists row null
    // fills columns 32 to 35, giving 36. A duplicate key is reported right after the key, before
    // its value; a missing one after the closing brace. For whole numbers the spelling counts, not
    // the value: 1.0 and 1e3 are refused as floating point. 18446744073709551615 is the largest
    // u64 and passes; one more no longer fits, is read as floating point and is refused.
    expect_outcomes<RemoteTrack>({
        { R"({"Id":"a","Name":"b","Album":null,"RunTimeTicks":null,"UserData":null,"DateCreated":null})", "ok" },
        { R"({"Id":"a","Name":"b","ImageTags":{"Primary":"x"},"Type":"Audio","Extra":{"Deep":[{"A":[null]}]}})", "ok" },
        { R"({"Id":"a","Name":"b","RunTimeTicks":18446744073709551615})", "ok" },
        { R"({"Id":"a","Name":"b","Artists":null})", "invalid type: null, expected a sequence at line 1 column 36" },
        { R"({"Id":"a","Name":"b","MediaSources":null})",
            "invalid type: null, expected a sequence at line 1 column 41" },
        { R"({"id":"a","Name":"b"})", "missing field `Id` at line 1 column 22" },
        { R"({"Id":"a","Name":"b","Id":"c"})", "duplicate field `Id` at line 1 column 26" },
        { R"({"Id":"a","Name":null})", "invalid type: null, expected a string at line 1 column 22" },
        { R"({"Id":"a","Name":"b","RunTimeTicks":-1})",
            "invalid value: integer `-1`, expected u64 at line 1 column 39" },
        { R"({"Id":"a","Name":"b","RunTimeTicks":1.5})",
            "invalid type: floating point `1.5`, expected u64 at line 1 column 40" },
        { R"({"Id":"a","Name":"b","RunTimeTicks":1.0})",
            "invalid type: floating point `1.0`, expected u64 at line 1 column 40" },
        { R"({"Id":"a","Name":"b","RunTimeTicks":1e3})",
            "invalid type: floating point `1000.0`, expected u64 at line 1 column 40" },
        { R"({"Id":"a","Name":"b","RunTimeTicks":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 57" },
        { R"({"Id":"a","Name":"b","Artists":["x",1]})",
            "invalid type: integer `1`, expected a string at line 1 column 38" },
        { R"({"Id":"a","Name":"b","UserData":{"IsFavorite":"yes"}})",
            "invalid type: string \"yes\", expected a boolean at line 1 column 52" },
        { R"({"Id":"a","Name":"b","UserData":[true]})",
            "invalid length 1, expected struct RemoteUserData with 2 elements at line 1 column 39" },
        { R"({"Id":"a","Name":"b","MediaSources":[{"MediaStreams":[{"Type":7}]}]})",
            "invalid type: integer `7`, expected a string at line 1 column 64" },
        { R"(["a"])", "invalid length 1, expected struct RemoteTrack with 10 elements at line 1 column 6" },
    });
}

// A struct may also arrive as an array of its values without keys. Position is then the sole link
// to a field, so reordering the fields for reading would change the meaning of such input.
TEST(Model, TrackArrayFormTakesTheKeyOrder)
{
    // The order is Id, PlaylistItemId, Name, Album, Artists, MediaSources, MediaStreams,
    // RunTimeTicks, DateCreated, UserData. Nested structs follow the same form: a source is
    // [bitrate, streams], a stream [type, bitrate] and user data [favorite, play count].
    auto track = parse<RemoteTrack>(
        R"(["id1","entry1","Name","Album",["A","B"],[[320000,[["audio",256000]]]],[],2400000000,"2024-01-01",[true,3]])");
    ASSERT_TRUE(track) << track.error().message;
    EXPECT_EQ(track->id, "id1");
    EXPECT_EQ(track->playlist_item_id, "entry1");
    EXPECT_EQ(track->artists, (std::vector<std::string> { "A", "B" }));
    EXPECT_EQ(track->media_sources.at(0).media_streams.at(0).bit_rate, 256000u);
    EXPECT_EQ(track->run_time_ticks, 2400000000u);
    EXPECT_EQ(track->user_data, (RemoteUserData { true, 3 }));

    // In this form null still stands for an absent optional value, but its place must be present.
    // The length errors point past the closing bracket: the three-element array ends at column 15,
    // so the text says 16.
    expect_outcomes<RemoteTrack>({
        { R"(["id",null,"n",null,[],[],[],null,null,null])", "ok" },
        // Optional values have no default, so the array may not stop before them.
        { R"(["id",null,"n"])", "invalid length 3, expected struct RemoteTrack with 10 elements at line 1 column 16" },
        { R"(["id",null,"n",null,[],[],[],null,null,null,0])",
            "invalid length 11, expected struct RemoteTrack with 10 elements at line 1 column 47" },
    });
}

// Contrasts two page types: a track page fills in whatever is left out, while a membership page
// insists on both of its keys.
TEST(Model, PagesAndTheirTotals)
{
    // An empty object equals a default page: no items and a total of 0.
    auto empty = parse<TrackPage>("{}");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, TrackPage {});
    // The total is taken from its key and not counted from the items: one item without
    // TotalRecordCount still gives 0.
    EXPECT_EQ(parse<TrackPage>(R"({"Items":[{"Id":"a","Name":"b"}]})").value().total_record_count, 0u);
    EXPECT_EQ(parse<TrackPage>(R"([[{"Id":"a","Name":"b"}],9])").value().total_record_count, 9u);
    expect_outcomes<TrackPage>({
        { R"([])", "ok" },
        { R"({"TotalRecordCount":null})", "invalid type: null, expected u64 at line 1 column 25" },
        { R"({"Items":null})", "invalid type: null, expected a sequence at line 1 column 14" },
        // One bad track fails the whole page.
        { "{\"Items\":[\n{\"Id\":\"a\",\"Name\":\"b\"},\n{\"Id\":\"c\"}\n],\"TotalRecordCount\":2}",
            "missing field `Name` at line 3 column 11" },
        { R"([[],1,2])", "invalid length 3, expected struct TrackPage with 2 elements at line 1 column 9" },
    });

    using playlist_membership::Page;
    // These entries need no Name, so a reply cut down to ids can be read. The second has no
    // PlaylistItemId and keeps that as absent.
    auto membership = parse<Page>(
        R"({"Items":[{"Id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9","PlaylistItemId":"5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b"},)"
        R"({"Id":"b7e2c1d04f3a4e5b9c8d7a6f5e4d3c2b"}],"TotalRecordCount":2,"StartIndex":0})");
    ASSERT_TRUE(membership) << membership.error().message;
    EXPECT_EQ(membership->total_record_count, 2u);
    EXPECT_EQ(membership->items,
        (std::vector<playlist_membership::Entry> {
            { "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b" },
            { "b7e2c1d04f3a4e5b9c8d7a6f5e4d3c2b", std::nullopt } }));
    // A missing total is an error here and not 0, so a caller cannot mistake an incomplete reply
    // for an empty playlist. An entry without Id fails the page at the end of that entry, column
    // 33, before the total is reached.
    expect_outcomes<Page>({
        { R"({"Items":[]})", "missing field `TotalRecordCount` at line 1 column 13" },
        { R"({"TotalRecordCount":0})", "missing field `Items` at line 1 column 23" },
        { R"({"Items":[{"PlaylistItemId":"e"}],"TotalRecordCount":1})", "missing field `Id` at line 1 column 33" },
        { R"([[]])", "invalid length 1, expected struct Page with 2 elements at line 1 column 5" },
    });
}

// Small replies differ in which keys they demand: an item list, a favorite reply and a user
// profile accept an empty object, while a playlist and a creation reply do not.
TEST(Model, PlaylistsAndSmallReplies)
{
    auto playlists = parse<ItemsResponse>(
        R"({"Items":[{"Name":"Running","Id":"4f3e2d1c0b5a69788796a5b4c3d2e1f0","ChildCount":42,"Type":"Playlist"},)"
        R"({"Name":"Empty","Id":"e1f0d2c3b4a5968778695a4b3c2d1e0f"}],"TotalRecordCount":2})");
    ASSERT_TRUE(playlists) << playlists.error().message;
    // ChildCount is optional, so a playlist without it has an unknown size, which is not the same
    // as 0.
    EXPECT_EQ(playlists->items,
        (std::vector<Playlist> { { "4f3e2d1c0b5a69788796a5b4c3d2e1f0", "Running", 42 },
            { "e1f0d2c3b4a5968778695a4b3c2d1e0f", "Empty", std::nullopt } }));
    EXPECT_EQ(parse<ItemsResponse>("{}").value(), ItemsResponse {});
    expect_outcomes<Playlist>({ { R"({"Id":"p"})", "missing field `Name` at line 1 column 11" } });

    EXPECT_EQ(parse<PlaylistCreationResponse>(R"({"Id":"4f3e2d1c0b5a69788796a5b4c3d2e1f0"})").value().id,
        "4f3e2d1c0b5a69788796a5b4c3d2e1f0");
    // With its single field required, the empty array fails as the empty object does, and the text
    // uses the singular "element".
    expect_outcomes<PlaylistCreationResponse>({
        { R"({})", "missing field `Id` at line 1 column 3" },
        { R"([])", "invalid length 0, expected struct PlaylistCreationResponse with 1 element at line 1 column 3" },
    });

    // A missing key and a null both give an absent value.
    EXPECT_EQ(parse<FavoriteResponse>("{}").value().is_favorite, std::nullopt);
    EXPECT_EQ(parse<FavoriteResponse>(R"({"IsFavorite":null})").value().is_favorite, std::nullopt);
    // Comparing an optional with false succeeds only if it holds false. An absent value would fail
    // here, so the two states stay distinct.
    EXPECT_EQ(
        parse<FavoriteResponse>(R"({"PlayCount":3,"IsFavorite":false,"Played":true})").value().is_favorite, false);
    // Broken JSON gets a message of its own kind, and empty input is told apart from wrong input.
    // Numbers are not converted to booleans, so 1 is refused.
    expect_outcomes<FavoriteResponse>({
        { "not json", "syntax error at line 1 column 1" },
        { "", "incomplete JSON at line 1 column 1" },
        { R"({"IsFavorite":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16" },
    });

    // Name and Id are present in the reply, but the checks look at the image tag and the tag map,
    // which keeps whatever keys the server sends.
    auto profile = parse<UserProfile>(
        R"({"Name":"ana","Id":"1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f","PrimaryImageTag":"3a9c0e1f5b7d2c4e6a8b0d1f3e5c7a9b",)"
        R"("ImageTags":{"Primary":"3a9c0e1f5b7d2c4e6a8b0d1f3e5c7a9b","Backdrop":"x"}})");
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_EQ(profile->primary_image_tag, "3a9c0e1f5b7d2c4e6a8b0d1f3e5c7a9b");
    EXPECT_EQ(profile->image_tags,
        (std::map<std::string, std::string> {
            { "Primary", "3a9c0e1f5b7d2c4e6a8b0d1f3e5c7a9b" }, { "Backdrop", "x" } }));
    EXPECT_EQ(parse<UserProfile>("{}").value(), UserProfile {});
    // The map itself may be left out, but a value inside it must be a string, so null is refused
    // there. A container of the wrong kind is reported just past its opening bracket: the bracket
    // is column 14, the error column 15.
    expect_outcomes<UserProfile>({
        { R"({"ImageTags":{"Primary":null}})", "invalid type: null, expected a string at line 1 column 29" },
        { R"({"ImageTags":["a"]})", "invalid type: sequence, expected a map at line 1 column 15" },
    });
}

// A login needs the token and a user with an Id; the user's name may be missing. SessionInfo,
// Policy and both ServerId keys are skipped.
TEST(Model, LoginReply)
{
    auto auth = parse<AuthResponse>(
        R"({"User":{"Name":"ana","ServerId":"6d1f9a0c3b2e4f5a8c7d9e0f1a2b3c4d","Id":"1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f",)"
        R"("Policy":{"IsAdministrator":false}},"SessionInfo":{"Id":"s"},"AccessToken":"a3f5c7e9b1d24680ace13579bdf02468",)"
        R"("ServerId":"6d1f9a0c3b2e4f5a8c7d9e0f1a2b3c4d"})");
    ASSERT_TRUE(auth) << auth.error().message;
    EXPECT_EQ(
        *auth, (AuthResponse { "a3f5c7e9b1d24680ace13579bdf02468", { "1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f", "ana" } }));
    // The shortest reply that is accepted.
    EXPECT_EQ(parse<AuthResponse>(R"({"AccessToken":"t","User":{"Id":"u"}})").value().user.name, std::nullopt);
    // An error inside the user is placed at the end of that inner object: its brace is column 38,
    // so the text says 39, although the outer object ends one character later. Null does not count
    // as a user with missing fields but as a wrong type.
    expect_outcomes<AuthResponse>({
        { R"({"User":{"Id":"u"}})", "missing field `AccessToken` at line 1 column 20" },
        { R"({"AccessToken":"t"})", "missing field `User` at line 1 column 20" },
        { R"({"AccessToken":"t","User":null})", "invalid type: null, expected struct AuthUser at line 1 column 31" },
        { R"({"AccessToken":"t","User":{"Name":"n"}})", "missing field `Id` at line 1 column 39" },
    });
}

TEST(Model, CachedPlaylistEntriesFromTheDatabaseText)
{
    // The shape SQLite's json_group_array(json_object(...)) produces.
    auto entries = parse<std::vector<CachedPlaylistEntry>>(
        R"([{"playlist_id":"4f3e2d1c0b5a69788796a5b4c3d2e1f0","entry_id":"5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b"},)"
        R"({"playlist_id":"e1f0d2c3b4a5968778695a4b3c2d1e0f","entry_id":""}])");
    ASSERT_TRUE(entries) << entries.error().message;
    // An empty entry_id is kept as an empty string and accepted, unlike null or a missing key,
    // which fail the whole list.
    EXPECT_EQ(*entries,
        (std::vector<CachedPlaylistEntry> { { "4f3e2d1c0b5a69788796a5b4c3d2e1f0", "5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b" },
            { "e1f0d2c3b4a5968778695a4b3c2d1e0f", "" } }));
    // An object in place of the list is refused as soon as its opening brace is read, hence column
    // 2.
    expect_outcomes<std::vector<CachedPlaylistEntry>>({
        { "[]", "ok" },
        { R"([{"playlist_id":"p"}])", "missing field `entry_id` at line 1 column 21" },
        { R"([{"playlist_id":"p","entry_id":null}])", "invalid type: null, expected a string at line 1 column 36" },
        { R"({"playlist_id":"p","entry_id":"e"})", "invalid type: map, expected a sequence at line 1 column 2" },
    });
}

// The written form is pinned byte for byte: fixed key order, no spaces, quotes and control
// characters escaped, other characters left as UTF-8.
TEST(Model, SessionIsWrittenCompactlyAndReadBack)
{
    const Session plain { "https://music.example.org:8920/jf", "ana", "1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f",
        "a3f5c7e9b1d24680ace13579bdf02468" };
    EXPECT_EQ(write_session(plain),
        R"({"server_url":"https://music.example.org:8920/jf","username":"ana",)"
        R"("user_id":"1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f","access_token":"a3f5c7e9b1d24680ace13579bdf02468"})");
    EXPECT_EQ(write_session(Session { "a\"b", "c\\d", "\n", "é" }),
        R"({"server_url":"a\"b","username":"c\\d","user_id":"\n","access_token":"é"})");

    // Here the exact escapes do not matter, only that reading undoes writing. The values cover a
    // control character, line separators, characters outside the basic plane and empty strings,
    // which are valid for all four fields.
    const Session cases[] = {
        plain,
        { "http://[::1]:8096", "quote \" and \\ backslash", "tab\tnew\nline\x01", "tok\"\\" },
        { "https://músic.example/ü", "Zoë 🎵 東京", "", "\u2028\u2029\u00a0" },
        { "", "", "", "" },
    };
    for (const auto& session : cases) {
        auto text = write_session(session);
        auto back = parse<Session>(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, session);
    }

    // All four keys are required under their exact names, so the camel-case "serverUrl" is skipped
    // and `server_url` reported missing. White space after the object is accepted, as is the array
    // form. Text that is not JSON comes back as an error, so a damaged stored session can be
    // handled as a failed read.
    expect_outcomes<Session>({
        { R"({"server_url":"u","username":"n","user_id":"i"})", "missing field `access_token` at line 1 column 48" },
        { R"({"server_url":"u","username":"n","user_id":"i","access_token":5})",
            "invalid type: integer `5`, expected a string at line 1 column 64" },
        { R"({"serverUrl":"u","username":"n","user_id":"i","access_token":"t"})",
            "missing field `server_url` at line 1 column 66" },
        { R"(["u","n","i","t"])", "ok" },
        { "{\"server_url\":\"u\",\"username\":\"n\",\"user_id\":\"i\",\"access_token\":\"t\"}\n", "ok" },
        { "keychain garbage", "syntax error at line 1 column 1" },
    });
}

// Pins the order in which a bitrate is chosen: a value already on the track, then the first audio
// stream, then the first source, else nothing.
TEST(Model, AudioBitrate)
{
    // Sets the two lists the search walks and leaves audio_bitrate empty, so that value cannot
    // hide the result of the search.
    auto track_with = [](std::vector<RemoteMediaSource> sources, std::vector<RemoteMediaStream> streams) {
        RemoteTrack track;
        track.id = "b7e2c1d04f3a4e5b9c8d7a6f5e4d3c2b";
        track.name = "t";
        track.media_sources = std::move(sources);
        track.media_streams = std::move(streams);
        return track;
    };
    // A large bitrate on a non-audio stream, which would stand out if the type were not checked.
    const RemoteMediaStream video { "Video", 5000000 };

    // The track's own 256000 wins over the stream's 192000 and the source's 320000.
    auto carried = track_with({ { 320000, { { "Audio", 192000 } } } }, {});
    carried.audio_bitrate = 256000;
    EXPECT_EQ(carried.audio_bitrate_bps(), 256000u);

    struct BitrateCase {
        const char* what;
        RemoteTrack track;
        std::optional<uint64_t> expected;
    };
    // The streams of the sources are searched in order, then the track's own; the type must be
    // exactly "audio" in any letter case. The first match ends the search even without a bitrate,
    // and the first source's rate is used instead, whichever source held the match: with rates 111
    // and 222 and the match in the second, the answer is 111. If that first source has no rate
    // either, the result is absent, although later streams offer 96000 and 64000.
    const BitrateCase cases[] = {
        { "audio stream's BitRate", track_with({ { 320000, { video, { "Audio", 192000 } } } }, {}), 192000 },
        { "audio stream without BitRate: first source",
            track_with({ { 320000, { video, { "Audio", std::nullopt } } } }, {}), 320000 },
        { "top-level AUDIO stream without BitRate, no source", track_with({}, { { "AUDIO", std::nullopt } }),
            std::nullopt },
        { "source without streams", track_with({ { 128000, {} } }, {}), 128000 },
        { "nothing", track_with({}, {}), std::nullopt },
        { "search stops at the first audio stream",
            track_with({ { std::nullopt, { { "aUdIo", std::nullopt }, { "audio", 96000 } } } }, { { "audio", 64000 } }),
            std::nullopt },
        { "sources' streams before the track's own",
            track_with({ { 1, { video } }, { 2, { { "audio", 160000 } } } }, { { "audio", 64000 } }), 160000 },
        { "fallback is the first source, not the stream's",
            track_with({ { 111, {} }, { 222, { { "audio", std::nullopt } } } }, {}), 111 },
        { "track's own stream when no source stream is audio", track_with({ { 1, { video } } }, { { "audio", 64000 } }),
            64000 },
        { "\"audios\" and \"audi\" are not audio", track_with({ { 7, {} } }, { { "audios", 1 }, { "audi", 2 } }), 7 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.track.audio_bitrate_bps(), c.expected) << c.what;
}

} // namespace
