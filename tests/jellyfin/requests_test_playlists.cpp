/*
 * Runs playlist creation, renaming, removal, track edits and membership scans against the
 * fixture's test server, then checks the returned value or failure text along with the requests
 * that the server recorded. A typical test sets up playlists on the server, runs a call to its
 * result and compares both sides. Failures are injected by request pattern: scripted replies are
 * used up one request at a time, while a standing fault stays until it is cleared. Request records
 * also accumulate, so tests clear them before counting a new step. The membership tests add a
 * shared semaphore that bounds concurrent requests, and check that its permits come back.
 */
#include "jellyfin/library.h"
#include "jellyfin/playlist_membership.h"
#include "jellyfin/playlist_requests.h"

#include "jellyfin/requests_test_support.h"
#include "rt/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>

namespace library = jellyfin::library;
namespace management = jellyfin::playlist_management;
namespace mutations = jellyfin::playlist_mutations;
namespace membership = jellyfin::playlist_membership;
namespace model = jellyfin::model;
namespace fault = test_support::fault;
using requests_test::Account;

namespace {

using Entries = std::optional<std::vector<std::string>>;
using Strings = std::vector<std::string>;

// ---- create, rename, remove ---------------------------------------------------------------------

TEST_F(Account, CreatePlaylistSendsTheBodyInKeyOrder)
{
    // The extra slashes must not reach the request: the path checked below is still exactly
    // /Playlists.
    auto with_slash = session;
    with_slash.server_url += "//";
    // The quote, backslash and newline need JSON escapes, while ü is expected to travel as plain
    // UTF-8. Reading the name back from the server shows that the escaping loses nothing.
    std::string name = "Mix \"1\" \\ ü\n";
    auto id = run(management::create_playlist_for_track(with_slash, name, tracks[0]));
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(server.playlist_name(*id), name);
    ASSERT_EQ(server.playlist_entries(*id).size(), 1u);
    EXPECT_EQ(server.playlist_entries(*id)[0].item_id, tracks[0]);
    auto sent = server.last("POST /Playlists");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->path, "/Playlists");
    // The body is compared as text, so key order and spacing count as well as the values. Inside
    // the raw string the backslashes are literal characters of the expected JSON.
    EXPECT_EQ(sent->body,
        R"({"Ids":[")" + tracks[0] + R"("],"IsPublic":false,"MediaType":"Audio","Name":"Mix \"1\" \\ ü\n","UserId":")"
            + user + R"("})");
    EXPECT_EQ(sent->header("Content-Type"), "application/json");
    expect_token_headers(*sent);
}

TEST_F(Account, CreatePlaylistReplies)
{
    struct Case {
        test_support::Fault reply;
        std::string result; // the id, or the failure text's beginning
    };
    // An ID made only of spaces is refused like an empty one, but " abc" is returned with its
    // space, so the blank check does not trim the result. Some expected texts stop before a part
    // that is not pinned here, such as the column number or the server's port.
    const Case cases[] = {
        { fault::body(R"({"Id":"   "})"), "Jellyfin did not return the created playlist ID" },
        { fault::body(R"({"Id":""})"), "Jellyfin did not return the created playlist ID" },
        { fault::body(R"({"Id":" abc"})"), " abc" },
        { fault::body(R"({"Name":"x"})"), "Could not read the created playlist: missing field `Id` at line 1 column " },
        { fault::truncate_after(3), "Could not read the created playlist: the reply ended early" },
        { fault::status(401), "You don't have permission to create playlist" },
        { fault::status(403), "You don't have permission to create playlist" },
        { fault::status(500), "Could not create playlist: HTTP 500 Internal Server Error" },
        { fault::close(), "Could not create playlist: the server closed the connection without replying (127.0.0.1:" },
    };
    for (const auto& c : cases) {
        // `always`: curl resends once on its own when a reused connection closes unanswered.
        server.always("POST /Playlists", c.reply);
        auto id = run(management::create_playlist_for_track(session, "Mix", tracks[0]));
        // The standing fault would otherwise still be in force after this case.
        server.clear_faults();
        std::string got = id ? *id : id.error().message;
        EXPECT_TRUE(got.starts_with(c.result)) << got;
        // A prefix match is enough for failure texts but not for an ID: " abcd" would also begin
        // with " abc". Successful results are therefore compared in full.
        if (id) {
            EXPECT_EQ(*id, c.result);
        }
    }
}

TEST_F(Account, RenameAndRemovePlaylists)
{
    auto mine = server.add_playlist(user, "Old", { tracks[0] });
    ASSERT_TRUE(run(management::rename_playlist(session, mine, "New ✓")));
    EXPECT_EQ(server.playlist_name(mine), "New ✓");
    // The name is the only field sent, and the check mark stays unescaped UTF-8.
    EXPECT_EQ(server.last("POST /Playlists/*")->body, R"({"Name":"New ✓"})");

    // Another user's playlist: the server answers 403 to a rename and 401 to a removal; both mean
    // missing permission here.
    auto other = server.add_user("bob", "pw");
    auto theirs = server.add_playlist(other, "Bob's", { tracks[1] });
    EXPECT_EQ(error_of(run(management::rename_playlist(session, theirs, "Mine"))),
        "You don't have permission to rename playlist");
    EXPECT_EQ(
        error_of(run(management::remove_playlist(session, theirs))), "You don't have permission to remove playlist");
    // The stored name shows that the refused rename changed nothing. It also shows that the
    // playlist still exists after the refused removal.
    EXPECT_EQ(server.playlist_name(theirs), "Bob's");

    // Only 401 and 403 get the permission text; another status is reported with its code and
    // reason.
    server.script("POST /Playlists/*", { fault::status(404) });
    EXPECT_EQ(error_of(run(management::rename_playlist(session, mine, "x"))),
        "Could not rename playlist: HTTP 404 Not Found");
    // The fault has to stand for the whole call, because curl may resend on a reused connection
    // and a single scripted close would then be followed by a normal reply.
    server.always("DELETE /Items/*", fault::close());
    EXPECT_TRUE(error_of(run(management::remove_playlist(session, mine)))
                    .starts_with("Could not remove playlist: the server closed the connection without replying"));
    // Needed before the next step, which expects a real removal to reach the server.
    server.clear_faults();

    ASSERT_TRUE(run(management::remove_playlist(session, mine)));
    EXPECT_FALSE(server.playlist_name(mine));
    // Removing the same playlist again is a failure, not a silent success, so callers can't treat
    // removal as repeatable.
    EXPECT_EQ(
        error_of(run(management::remove_playlist(session, mine))), "Could not remove playlist: HTTP 404 Not Found");
}

// An id from the cache or the server stays one segment of the path: it cannot climb to another
// resource or add a second user to the query. An empty id names nothing and sends nothing.
TEST_F(Account, PlaylistIdsStayOneEncodedSegment)
{
    // Each pair holds a raw ID and its encoded form. Dots are encoded along with slashes, so no
    // parent step is left in the path, and the percent sign becomes %25, so "50%" cannot be read
    // as the start of an escape.
    const std::pair<std::string, std::string> ids[] = {
        { "../Users/u1/Items", "%2E%2E%2FUsers%2Fu1%2FItems" },
        { "abc?userId=other&x=", "abc%3FuserId%3Dother%26x%3D" },
        { "a#b", "a%23b" },
        { "50%", "50%25" },
    };
    for (const auto& [id, segment] : ids) {
        // Without this, a call that sent nothing could be hidden by the previous ID's request,
        // since the lookups below take the latest match. The results of the three calls are
        // dropped because only the outgoing requests matter here.
        server.clear_requests();
        (void)run(management::rename_playlist(session, id, "x"));
        (void)run(management::remove_playlist(session, id));
        (void)run(mutations::add_track_to_playlist(session, id, tracks[0]));
        // The star stands for a single segment: the add request is sent later and begins with the
        // same path, yet it must not be picked up as the rename.
        auto renamed = server.last("POST /Playlists/*");
        auto removed = server.last("DELETE /Items/*");
        auto added = server.last("POST /Playlists/*/Items");
        ASSERT_TRUE(renamed && removed && added) << id;
        // The target is the path with its query, still encoded, so a stray "?" or "&" from an ID
        // would show up here.
        EXPECT_EQ(renamed->target, "/Playlists/" + segment) << id;
        EXPECT_EQ(removed->target, "/Items/" + segment + "?userId=" + user) << id;
        EXPECT_EQ(added->target, "/Playlists/" + segment + "/Items?UserId=" + user + "&Ids=" + tracks[0]) << id;
    }

    // Starts from an empty record, so the final check proves that the three refusals happen before
    // anything is sent.
    server.clear_requests();
    EXPECT_EQ(error_of(run(management::rename_playlist(session, "", "x"))), "Invalid Jellyfin URL: empty playlist ID");
    EXPECT_EQ(error_of(run(management::remove_playlist(session, ""))), "Invalid Jellyfin URL: empty playlist ID");
    EXPECT_EQ(error_of(run(mutations::add_track_to_playlist(session, "", tracks[0]))),
        "Invalid Jellyfin URL: empty playlist ID");
    EXPECT_TRUE(server.requests().empty());
}

// ---- add and remove tracks ----------------------------------------------------------------------

TEST_F(Account, AddTrackAppendsAnEntry)
{
    // The playlist already holds the track that is added next. The second copy must be appended as
    // its own entry, not merged with the first or refused.
    auto playlist = server.add_playlist(user, "Mix", { tracks[0] });
    ASSERT_TRUE(run(mutations::add_track_to_playlist(session, playlist, tracks[0])));
    auto entries = server.playlist_entries(playlist);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].item_id, tracks[0]);
    expect_token_headers(*server.last("POST /Playlists/*/Items"));

    // 401 and 403 differ here from the playlist management requests.
    server.script("POST /Playlists/*/Items", { fault::status(401) });
    EXPECT_EQ(error_of(run(mutations::add_track_to_playlist(session, playlist, tracks[1]))),
        "Jellyfin session expired while trying to add track to playlist");
    server.script("POST /Playlists/*/Items", { fault::status(403) });
    EXPECT_EQ(error_of(run(mutations::add_track_to_playlist(session, playlist, tracks[1]))),
        "Could not add track to playlist: HTTP 403 Forbidden");
    // A standing fault again, so that a resend by curl meets the same closed connection.
    server.always("POST /Playlists/*/Items", fault::close());
    EXPECT_TRUE(error_of(run(mutations::add_track_to_playlist(session, playlist, tracks[1])))
                    .starts_with("Could not add track to playlist: the server closed the connection without replying"));
    server.clear_faults();
}

TEST_F(Account, RemoveTrackUsesKnownEntriesOnlyWhenAllowed)
{
    // Random entry IDs differ from the track IDs and from each other, so the checks can tell which
    // entry a DELETE names, even when one track is listed twice.
    server.set_random_entry_ids(true);
    auto playlist = server.add_playlist(user, "Mix", { tracks[0], tracks[1], tracks[0] });
    // Taken before any deletion, so these IDs can still be compared after the entries are gone.
    auto entries = server.playlist_entries(playlist);

    // Known ids, allowed: deleted as given, no lookup.
    auto known
        = run(mutations::remove_track_from_playlist(session, playlist, tracks[1], { entries[1].entry_id }, true));
    ASSERT_TRUE(known);
    // A successful call returns the entry IDs it deleted, in the order of the requests.
    EXPECT_EQ(*known, (Strings { entries[1].entry_id }));
    EXPECT_EQ(server.count("GET /Playlists/*/Items"), 0u);
    EXPECT_EQ(server.playlist_entries(playlist).size(), 2u);

    // Known ids with the flag cleared are ignored: both entries of the track are looked up and deleted in
    // page order, one request each.
    server.clear_requests();
    // The "stale" ID would appear in the result and in the DELETE requests if the cleared flag
    // were not respected.
    auto looked_up = run(mutations::remove_track_from_playlist(session, playlist, tracks[0], { "stale" }, false));
    ASSERT_TRUE(looked_up);
    EXPECT_EQ(*looked_up, (Strings { entries[0].entry_id, entries[2].entry_id }));
    auto deletes = server.requests("DELETE /Playlists/*/Items");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[0].query_value("EntryIds"), entries[0].entry_id);
    EXPECT_EQ(deletes[1].query_value("EntryIds"), entries[2].entry_id);
    EXPECT_TRUE(server.playlist_entries(playlist).empty());
    auto lookup = server.requests("GET /Playlists/*/Items");
    ASSERT_EQ(lookup.size(), 1u);
    // The lookup asks for pages of 200, the step that the start positions in the long playlist
    // test follow.
    EXPECT_EQ(lookup[0].query_value("Limit"), "200");
}

TEST_F(Account, RemoveTrackListedTwiceOnACurrentServer)
{
    // Since 10.10.2 both entries carry the item's own id: the second DELETE matches nothing, still 204.
    auto playlist = server.add_playlist(user, "Mix", { tracks[0], tracks[1], tracks[0] });
    // An empty list of known IDs leads to a lookup even though the flag allows known ones: the
    // flag permits their use but does not replace them.
    ASSERT_TRUE(run(mutations::remove_track_from_playlist(session, playlist, tracks[0], {}, true)));
    auto deletes = server.requests("DELETE /Playlists/*/Items");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[0].query_value("EntryIds"), tracks[0]);
    EXPECT_EQ(deletes[1].query_value("EntryIds"), tracks[0]);
    // One track is left because the first DELETE matches both entries that share the ID. The
    // second request is still sent, so equal entry IDs are not merged by the caller.
    ASSERT_EQ(server.playlist_entries(playlist).size(), 1u);
    EXPECT_EQ(server.playlist_entries(playlist)[0].item_id, tracks[1]);
}

TEST_F(Account, RemoveTrackNotInThePlaylistReadsEveryPage)
{
    Strings items;
    // The remainder of i by 4 uses tracks 0 to 3 only, so tracks[4] is never in the list and the
    // search has to run to the end.
    for (int i = 0; i < 450; ++i)
        items.push_back(tracks[i % 4]);
    auto playlist = server.add_playlist(user, "Long", items);
    auto removed = run(mutations::remove_track_from_playlist(session, playlist, tracks[4], {}, true));
    EXPECT_EQ(error_of(removed), "Playlist entry is not available for removal");
    Strings starts;
    for (const auto& r : server.requests("GET /Playlists/*/Items"))
        starts.push_back(r.query_value("StartIndex").value_or("?"));
    // Pages of 200, 200 and 50 entries reach the total of 450, so no fourth request follows.
    EXPECT_EQ(starts, (Strings { "0", "200", "400" }));
    EXPECT_EQ(server.count("DELETE /Playlists/*/Items"), 0u);

    // The lookup stops quietly at an empty page.
    server.clear_requests();
    // The first reply passes through unchanged and the second is replaced by an empty page,
    // although the total still announces 450 entries.
    server.script("GET /Playlists/*/Items", { fault::none(), fault::body(R"({"Items":[],"TotalRecordCount":450})") });
    EXPECT_TRUE(run(mutations::remove_track_from_playlist(session, playlist, tracks[0], {}, true)));
    EXPECT_EQ(server.count("GET /Playlists/*/Items"), 2u);
    // Positions 0, 4, 8 and so on up to 196 of the first 200 hold tracks[0], which makes 50. All
    // of them share one entry ID here, and a DELETE is still sent for each.
    EXPECT_EQ(server.count("DELETE /Playlists/*/Items"), 50u) << "the entries of the first page";
}

TEST_F(Account, RemoveTrackFailures)
{
    auto playlist = server.add_playlist(user, "Mix", { tracks[0], tracks[0] });
    // A lookup that fails must end the call before any DELETE, since the entries to remove are not
    // known.
    server.script("GET /Playlists/*/Items", { fault::status(404) });
    EXPECT_EQ(error_of(run(mutations::remove_track_from_playlist(session, playlist, tracks[0], {}, true))),
        "Could not load playlist: HTTP 404 Not Found");
    EXPECT_EQ(server.count("DELETE /Playlists/*/Items"), 0u);

    // The first failed DELETE ends it; later entries are not tried.
    server.script("DELETE /Playlists/*/Items", { fault::status(403) });
    // With known IDs allowed no lookup is made, so the scripted 403 answers the DELETE for "a" and
    // "b" is never sent.
    EXPECT_EQ(error_of(run(mutations::remove_track_from_playlist(session, playlist, tracks[0], { "a", "b" }, true))),
        "Could not remove track from playlist: HTTP 403 Forbidden");
    // The count runs from the start of the test; the failed lookup above added nothing to it.
    EXPECT_EQ(server.count("DELETE /Playlists/*/Items"), 1u);
    server.script("DELETE /Playlists/*/Items", { fault::status(401) });
    EXPECT_EQ(error_of(run(mutations::remove_track_from_playlist(session, playlist, tracks[0], { "a" }, true))),
        "Jellyfin session expired while trying to remove track from playlist");
}

// ---- membership scans ---------------------------------------------------------------------------

class Membership : public Account {
protected:
    // Three permits, shared by whatever a test starts. Tests compare available() with 3 at the end
    // to show that each permit was given back, after failures too. The base fixture is constructed
    // before this member, so its runtime is ready to supply the executor.
    std::shared_ptr<rt::Semaphore> semaphore = rt::Semaphore::create(runtime.executor(), 3);
};

TEST_F(Membership, OnePairPerPlaylistInListOrder)
{
    server.set_random_entry_ids(true);
    // Added as B, A, C but expected back as A, B, C, so the result follows the order of the
    // playlist list and not that of creation.
    auto b = server.add_playlist(user, "B", { tracks[0], tracks[1], tracks[0] });
    auto a = server.add_playlist(user, "A", { tracks[2] });
    auto c = server.add_playlist(user, "C", {});
    auto b_entries = server.playlist_entries(b);
    auto found = run(membership::fetch_track_playlist_memberships(session, tracks[0], semaphore));
    ASSERT_TRUE(found) << found.error().message;
    // Playlists without the track get a pair as well, so the result is as long as the list.
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[0].playlist.id, a);
    // An empty optional means that the track is absent. That differs from an optional holding an
    // empty vector, which means that the track is there but no entry ID is known.
    EXPECT_EQ((*found)[0].entry_ids, Entries {});
    EXPECT_EQ((*found)[1].playlist.id, b);
    EXPECT_EQ((*found)[1].playlist.name, "B");
    // Both entries of the track are gathered in one pair, in playlist order. The inner braces
    // build the vector and the outer ones the optional around it.
    EXPECT_EQ((*found)[1].entry_ids, (Entries { { b_entries[0].entry_id, b_entries[2].entry_id } }));
    EXPECT_EQ((*found)[2].playlist.id, c); // TotalRecordCount 0 and no entries: absent
    EXPECT_EQ((*found)[2].entry_ids, Entries {});
    EXPECT_EQ(semaphore->available(), 3u);
}

TEST_F(Membership, BatchMapsEveryDistinctId)
{
    auto p = server.add_playlist(user, "P", { tracks[0], tracks[1] });
    auto q = server.add_playlist(user, "Q", { tracks[1] });
    // Four IDs are given with tracks[1] repeated, so the map has three keys. tracks[4] is in
    // neither playlist but must have a key all the same.
    auto found = run(membership::fetch_playlist_memberships_for_items(
        session, { tracks[1], tracks[0], tracks[1], tracks[4] }, semaphore));
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->size(), 3u);
    // Reduces the pairs of one track to their entry IDs, in list order: P first, then Q. A missing
    // key makes at() throw, which fails the test.
    auto entries = [&](const std::string& id) {
        std::vector<Entries> out;
        for (const auto& m : found->at(id))
            out.push_back(m.entry_ids);
        return out;
    };
    // tracks[0] is in P but not in Q: the first value holds its entry ID, the second is an empty
    // optional.
    EXPECT_EQ(entries(tracks[0]), (std::vector<Entries> { Entries { { tracks[0] } }, Entries {} }));
    EXPECT_EQ(entries(tracks[1]), (std::vector<Entries> { Entries { { tracks[1] } }, Entries { { tracks[1] } } }));
    EXPECT_EQ(entries(tracks[4]), (std::vector<Entries> { Entries {}, Entries {} }));
    EXPECT_EQ(found->at(tracks[4])[1].playlist.id, q);
    EXPECT_EQ(found->at(tracks[4])[0].playlist.id, p);
    // One scan: every playlist read once.
    EXPECT_EQ(server.count("GET /Playlists/*/Items"), 2u);
}

TEST_F(Membership, PagesAreReadToTheAnnouncedTotal)
{
    Strings items;
    for (int i = 0; i < 250; ++i)
        items.push_back(tracks[i % 3]);
    // The searched track sits at index 250, after 250 others, so a scan that stopped at the first
    // page would report it as absent.
    items.push_back(tracks[3]);
    server.add_playlist(user, "Long", items);
    auto found = run(membership::fetch_track_playlist_memberships(session, tracks[3], semaphore));
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].entry_ids, (Entries { { tracks[3] } }));
    EXPECT_EQ(server.count("GET /Playlists/*/Items"), 2u);

    // An empty page before the announced total.
    server.clear_requests();
    // The second page comes back empty while 251 entries are announced. Here that is a failure,
    // unlike the lookup before a removal, because a partial scan could wrongly report the track as
    // absent.
    server.script("GET /Playlists/*/Items", { fault::none(), fault::body(R"({"Items":[],"TotalRecordCount":251})") });
    EXPECT_EQ(error_of(run(membership::fetch_track_playlist_memberships(session, tracks[3], semaphore))),
        "Incomplete playlist membership response");
    EXPECT_EQ(semaphore->available(), 3u);
}

TEST_F(Membership, EntryMatching)
{
    // A single playlist, so the first pair of each successful result is the one that the scripted
    // page decides.
    server.add_playlist(user, "P", { tracks[0] });
    struct Case {
        std::string name;
        std::string body;
        std::string result; // "absent", "[...]" or the failure text's beginning
    };
    auto upper = tracks[0];
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (auto& ch : upper)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // Matching an entry and knowing its ID are separate: an entry without PlaylistItemId counts as
    // present and adds nothing to the list, hence "[]" and "[e1]". Track IDs are compared with
    // letter case. An empty page is accepted when the total is 0. The expected columns lie one
    // past the end of the reply: {"Items":[]} has 12 characters, so the failure is at column 13.
    const Case cases[] = {
        { "no PlaylistItemId", R"({"Items":[{"Id":")" + tracks[0] + R"("}],"TotalRecordCount":1})", "[]" },
        { "two entries, one without id",
            R"({"Items":[{"Id":")" + tracks[0] + R"(","PlaylistItemId":"e1"},{"Id":")" + tracks[0]
                + R"("}],"TotalRecordCount":2})",
            "[e1]" },
        { "letter case differs", R"({"Items":[{"Id":")" + upper + R"(","PlaylistItemId":"e1"}],"TotalRecordCount":1})",
            "absent" },
        { "total reached before the end", R"({"Items":[],"TotalRecordCount":0})", "absent" },
        { "TotalRecordCount missing", R"({"Items":[]})",
            "Invalid playlist membership response: missing field `TotalRecordCount` at line 1 column 13" },
        { "Items missing", R"({"TotalRecordCount":0})",
            "Invalid playlist membership response: missing field `Items` at line 1 column 23" },
        { "entry without Id", R"({"Items":[{}],"TotalRecordCount":1})", "Invalid playlist membership response: " },
    };
    for (const auto& c : cases) {
        // One scripted page per case is enough, since each scan is expected to read a single page
        // of the only playlist.
        server.script("GET /Playlists/*/Items", { fault::body(c.body) });
        auto found = run(membership::fetch_track_playlist_memberships(session, tracks[0], semaphore));
        // Failure, absence and presence are flattened into one string so that all cases share a
        // single comparison.
        std::string got;
        if (!found) {
            got = found.error().message;
        } else if (!(*found)[0].entry_ids) {
            got = "absent";
        } else {
            got = "[";
            // The comma is added once something follows the opening bracket, so "e1" and "e2"
            // would give "[e1,e2]".
            for (const auto& e : *(*found)[0].entry_ids)
                got += (got.size() > 1 ? "," : "") + e;
            got += "]";
        }
        EXPECT_TRUE(got.starts_with(c.result)) << c.name << ": " << got;
    }
    EXPECT_EQ(semaphore->available(), 3u) << "permits come back after failures";
}

TEST_F(Membership, FailuresOfTheListAndTheSemaphore)
{
    server.add_playlist(user, "P", { tracks[0] });
    // When the list itself fails, the scan ends before it asks for any playlist page, which is why
    // the page count further down is 1 after two scans.
    server.script("GET /Items", { fault::status(404) });
    EXPECT_EQ(error_of(run(membership::fetch_track_playlist_memberships(session, tracks[0], semaphore))),
        "Could not load playlists: HTTP 404 Not Found");
    // The failure text names the membership instead of the playlist list, so the two stages can be
    // told apart.
    server.script("GET /Playlists/*/Items", { fault::status(500) });
    EXPECT_EQ(error_of(run(membership::fetch_track_playlist_memberships(session, tracks[0], semaphore))),
        "Could not load playlist membership: HTTP 500 Internal Server Error");
    EXPECT_EQ(server.count("GET /Playlists/*/Items"), 1u) << "pages are not retried";
    EXPECT_EQ(semaphore->available(), 3u);

    // From here on a permit cannot be obtained, and the scans have to report that instead of
    // waiting for ever.
    semaphore->close();
    server.clear_requests();
    EXPECT_EQ(
        error_of(run(membership::fetch_track_playlist_memberships(session, tracks[0], semaphore))), "semaphore closed");
    EXPECT_EQ(error_of(run(membership::fetch_playlist_memberships_for_items(session, { tracks[0] }, semaphore))),
        "semaphore closed");
    // Even the request for the playlist list waits for a permit, so a closed semaphore means that
    // nothing is sent at all.
    EXPECT_EQ(server.requests().size(), 0u);
}

// Scans and the caller's page tasks share three permits: never more than three requests at once.
TEST_F(Membership, ScansAndPageTasksShareThePermits)
{
    Strings items;
    // At 450 entries each playlist takes three page requests, and each of the tracks 0 to 4 occurs
    // in it.
    for (int i = 0; i < 450; ++i)
        items.push_back(tracks[i % 5]);
    for (int p = 0; p < 3; ++p)
        server.add_playlist(user, "P" + std::to_string(p), items);
    // The delay keeps requests open long enough to overlap. With instant replies the lower bound
    // on requests in flight could fail even though the tasks do run side by side.
    server.always("GET /**", fault::delay(std::chrono::milliseconds(50)));

    // Atomic because the tasks may finish on different threads. They hold it by reference, so it
    // has to outlive them.
    std::atomic<int> failures { 0 };
    std::vector<rt::TaskHandle> handles;
    for (int i = 0; i < 3; ++i) {
        auto id = tracks[i];
        // The session, track ID and semaphore are parameters taken by value, so they live in the
        // coroutine's own frame. Captures would live in the lambda object, which is gone at the
        // end of the loop pass while the task may still be suspended.
        auto scan = [](model::Session s, std::string item, std::shared_ptr<rt::Semaphore> sem,
                        std::atomic<int>& failed) -> rt::Task<void> {
            auto found = co_await membership::fetch_track_playlist_memberships(s, item, sem);
            // A scan also counts as failed when it does not return one pair for each of the three
            // playlists.
            if (!found || found->size() != 3)
                ++failed;
        };
        handles.push_back(runtime.spawn(scan(session, id, semaphore, failures)));
    }
    for (int i = 0; i < 6; ++i) {
        auto page_task
            = [](model::Session s, std::shared_ptr<rt::Semaphore> sem, std::atomic<int>& failed) -> rt::Task<void> {
            // The page fetch is not given the semaphore, so the task takes the permit itself; the
            // scans are handed the semaphore instead. The permit is a local that lives until the
            // coroutine ends and so covers the whole fetch.
            auto permit = co_await sem->acquire();
            if (!permit) {
                ++failed;
                co_return;
            }
            std::string view(library::ALL_SONGS_ID);
            auto page = co_await library::fetch_library_page(s, view, 0, 200);
            if (!page)
                ++failed;
        };
        handles.push_back(runtime.spawn(page_task(session, semaphore, failures)));
    }
    // The checks below need finished tasks: counters read earlier could miss requests or failures,
    // and permits might still be held.
    for (auto& handle : handles)
        ASSERT_TRUE(handle.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(failures.load(), 0);
    // 3 scans × (1 list + 3 playlists × 3 pages) + 6 pages.
    EXPECT_EQ(server.requests("GET /**").size(), 3u * 10u + 6u);
    // The upper bound shows that the shared limit holds across both kinds of task, not merely
    // within each scan.
    EXPECT_LE(server.max_in_flight("GET /**"), 3u);
    EXPECT_GE(server.max_in_flight("GET /**"), 2u) << "the requests do overlap";
    EXPECT_EQ(semaphore->available(), 3u);
}

} // namespace
