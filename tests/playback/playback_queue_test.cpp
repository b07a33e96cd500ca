/*
 * Checks how queue entries are made from server tracks, addressed and found by key, and how a
 * queue takes over a freshly loaded list. Entries are built from a bare key and results are
 * reduced to their keys again, so a whole list compares in one line. The append_snapshot tests
 * give a PlaybackQueue old tracks and a current key, pass in the fresh list, and then look at the
 * order, the complete flag and which lists are shared.
 */
#include "playback/queue.h"

#include <gtest/gtest.h>

namespace {

using playback::queue::PlaybackQueue;
using playback::queue::QueueList;
using playback::queue::QueueTrack;

// The item id is made different from the key, so "a" goes with "item-a" and a lookup that compared
// item ids would not find "a".
QueueTrack track(const std::string& key)
{
    QueueTrack t;
    t.entry_key = key;
    t.item_id = "item-" + key;
    t.title = key;
    return t;
}

std::vector<std::string> keys(const QueueList& tracks)
{
    std::vector<std::string> out;
    for (const auto& t : tracks)
        out.push_back(t.entry_key);
    return out;
}

TEST(QueueTrack, FromRemoteTakesThePlaylistEntryIdAsKeyWhenPresent)
{
    jellyfin::model::RemoteTrack remote;
    remote.id = "0123456789abcdef0123456789abcdef";
    remote.name = "Blue in Green";
    remote.run_time_ticks = 3'370'000'000;
    remote.playlist_item_id = "entry-7";

    auto from_playlist = QueueTrack::from_remote(remote);
    EXPECT_EQ(from_playlist.entry_key, "entry-7");
    EXPECT_EQ(from_playlist.item_id, remote.id);
    EXPECT_EQ(from_playlist.title, "Blue in Green");
    EXPECT_EQ(from_playlist.duration_ticks, 3'370'000'000u);
    ASSERT_TRUE(from_playlist.track);
    // Compared before the fields of remote are reset below, since the entry must still hold the
    // record as it was at conversion.
    EXPECT_EQ(*from_playlist.track, remote);

    // Without a playlist entry id the item's own id becomes the key, and a missing run time turns
    // into 0 ticks.
    remote.playlist_item_id.reset();
    remote.run_time_ticks.reset();
    auto from_library = QueueTrack::from_remote(remote);
    EXPECT_EQ(from_library.entry_key, remote.id);
    EXPECT_EQ(from_library.duration_ticks, 0u);
}

TEST(StaticStreamUrl, StripsEveryTrailingSlashAndInsertsTheIdUnchanged)
{
    struct Case {
        std::string server, item, expected;
    };
    const std::vector<Case> cases {
        { "http://127.0.0.1:8096", "abc", "http://127.0.0.1:8096/Audio/abc/stream?static=true" },
        { "http://127.0.0.1:8096/", "abc", "http://127.0.0.1:8096/Audio/abc/stream?static=true" },
        { "http://127.0.0.1:8096//", "abc", "http://127.0.0.1:8096/Audio/abc/stream?static=true" },
        { "https://host/jellyfin/", "abc", "https://host/jellyfin/Audio/abc/stream?static=true" },
        // Not escaped: a hand-made id goes in as it is.
        { "http://h", "a/b?c d", "http://h/Audio/a/b?c d/stream?static=true" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(playback::queue::static_stream_url(c.server, c.item), c.expected) << c.server << " " << c.item;
}

TEST(FindEntry, TakesTheFirstEntryBearingTheKey)
{
    // "a" stands at 0 and 2, and the lower index has to win. An unknown key gives an empty
    // optional, not an index past the end.
    std::vector<QueueTrack> tracks { track("a"), track("b"), track("a") };
    EXPECT_EQ(playback::queue::find_entry(tracks, "a"), 0u);
    EXPECT_EQ(playback::queue::find_entry(tracks, "b"), 1u);
    EXPECT_FALSE(playback::queue::find_entry(tracks, "z"));
}

TEST(AppendSnapshot, KeepsTheCurrentEntryTheFreshListLacksAtTheFront)
{
    PlaybackQueue queue;
    queue.tracks = { track("a"), track("b") };
    queue.current_key = "b";
    queue.source = "playlist-1";
    queue.pending_move = 2;
    // "b" is current and absent from the fresh list, so it goes first: b, then a, c, d. The old
    // "a" is not carried over; the one in the result comes from the fresh list.
    queue.append_snapshot({ track("a"), track("c"), track("d") });
    EXPECT_EQ(keys(queue.tracks), (std::vector<std::string> { "b", "a", "c", "d" }));
    EXPECT_TRUE(queue.complete);
    EXPECT_EQ(queue.current_key, "b");
    EXPECT_EQ(queue.source, "playlist-1");
    EXPECT_EQ(queue.pending_move, 2);
}

TEST(AppendSnapshot, MarksCompleteWhenNothingIsKept)
{
    struct Case {
        const char* label;
        std::optional<std::string> current;
        std::vector<std::string> expected;
    };
    // An old entry is kept only if it is current and the fresh list lacks it. "c" is already in
    // the fresh list, and "zz" has no old entry to carry over.
    const std::vector<Case> cases {
        { "current in the fresh list", "c", { "a", "c" } },
        { "no current entry", std::nullopt, { "a", "c" } },
        { "current in neither list", "zz", { "a", "c" } },
    };
    for (const auto& c : cases) {
        PlaybackQueue queue;
        queue.tracks = { track("a"), track("b") };
        queue.current_key = c.current;
        queue.append_snapshot({ track("a"), track("c") });
        EXPECT_EQ(keys(queue.tracks), c.expected) << c.label;
        EXPECT_TRUE(queue.complete) << c.label;
    }
}

TEST(AppendSnapshot, KeepsOnlyTheFirstOldEntryOfADuplicatedKey)
{
    PlaybackQueue queue;
    // Both entries have the key "x", so only their titles can show which one was kept.
    auto first = track("x");
    first.title = "first";
    auto second = track("x");
    second.title = "second";
    queue.tracks = { first, second };
    queue.current_key = "x";
    queue.append_snapshot({ track("y") });
    ASSERT_EQ(queue.tracks.size(), 2u);
    EXPECT_EQ(queue.tracks[0].title, "first");
}

// The list is shared with the controller and a completion in flight: taking a fresh list shares it
// as it is, and putting the current entry in front builds a new one, leaving every holder's list as
// it was.
TEST(AppendSnapshot, SharesTheFreshListAndNeverChangesOneInPlace)
{
    PlaybackQueue queue;
    queue.tracks = { track("a"), track("b") };
    const QueueList old_list = queue.tracks;
    queue.current_key = "a";
    const QueueList fresh { track("a"), track("c") };
    queue.append_snapshot(fresh);
    EXPECT_TRUE(queue.tracks.shares(fresh)) << "the fresh list was copied";

    // "c" is in the queue's present list but not in the next one, which forces the path that
    // builds a new list: c, d.
    queue.current_key = "c";
    const QueueList without_current { track("d") };
    queue.append_snapshot(without_current);
    EXPECT_EQ(keys(queue.tracks), (std::vector<std::string> { "c", "d" }));
    EXPECT_EQ(keys(without_current), (std::vector<std::string> { "d" })) << "the shared list changed";
    EXPECT_EQ(keys(fresh), (std::vector<std::string> { "a", "c" }));
    EXPECT_EQ(keys(old_list), (std::vector<std::string> { "a", "b" }));
}

TEST(QueueList, AnEmptyListReadsAsNoEntries)
{
    const QueueList none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.begin(), none.end());
    EXPECT_FALSE(playback::queue::find_entry(none, "a"));
}

} // namespace
