// What follows a track start: the Recently Played entry in the library database and one refresh of a
// row with missing metadata, merged into the rows and the play queue (test Jellyfin server).
#include "app/app.h"
#include "jellyfin/library_ids.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "storage/database.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using jellyfin::model::RemoteTrack;

// One row is merged twice, each time on a fresh copy. The first answer holds nothing but an id,
// the second fills some fields. Together they sort the fields into three groups: replaced when the
// answer has them, kept when it does not, and kept even though it has them (id, entry id, cached
// bitrate, playlist ids).
TEST(TrackMetadataMerge, FreshFieldsWinOnlyWhereTheyArePresent)
{
    RemoteTrack row;
    row.id = "a";
    row.playlist_item_id = "entry-1";
    row.name = "Old Name";
    row.album = "Old Album";
    row.artists = { "Old Artist" };
    row.cached_audio_bitrate = 900'000;
    row.playlist_ids = { "p1" };
    row.user_data = jellyfin::model::RemoteUserData { true, 3 };

    RemoteTrack empty;
    empty.id = "other";
    RemoteTrack kept = row;
    app::merge_remote_track_metadata(kept, empty);
    EXPECT_EQ(kept, row) << "an empty answer changes nothing, not even the id";

    RemoteTrack fresh;
    fresh.id = "other";
    fresh.playlist_item_id = "entry-9";
    fresh.name = "New Name";
    fresh.run_time_ticks = 42;
    fresh.date_created = "2024-01-02T03:04:05.0000000Z";
    // The row holds true where this value has nullopt. A merge field by field would give { true, 7
    // }, while replacing the whole value gives { nullopt, 7 }.
    fresh.user_data = jellyfin::model::RemoteUserData { std::nullopt, 7 };
    // The bitrate is set on a media source and not on the track itself, so the 320'000 expected in
    // audio_bitrate has to be derived from that source.
    fresh.media_sources.push_back({});
    fresh.media_sources.back().bitrate = 320'000;
    // The cached bitrate and the playlist ids belong to the local row. The answer carries
    // different values so that a copy would show in the last two expectations.
    fresh.cached_audio_bitrate = 1;
    fresh.playlist_ids = { "p2" };
    RemoteTrack merged = row;
    app::merge_remote_track_metadata(merged, fresh);
    EXPECT_EQ(merged.id, "a");
    EXPECT_EQ(merged.playlist_item_id, "entry-1");
    EXPECT_EQ(merged.name, "New Name");
    EXPECT_EQ(merged.album, "Old Album");
    EXPECT_EQ(merged.artists, std::vector<std::string> { "Old Artist" });
    EXPECT_EQ(merged.run_time_ticks, 42u);
    EXPECT_EQ(merged.audio_bitrate, 320'000u);
    EXPECT_EQ(merged.user_data, (jellyfin::model::RemoteUserData { std::nullopt, 7 })) << "replaced whole";
    EXPECT_EQ(merged.cached_audio_bitrate, 900'000u);
    EXPECT_EQ(merged.playlist_ids, std::vector<std::string> { "p1" });
}

class TrackStart : public testing::Test {
protected:
    void SetUp() override
    {
        user_id = server.add_user("ana", "right");
        app.start_runtime();
        app.session = jellyfin::model::Session { server.url(), "ana", user_id, server.token_for(user_id) };
        // The runtime and the session come first because recently_played() needs both along with
        // the database. A failed open is fatal here, and Google Test then skips the test body.
        auto database = storage::Database::spawn(dir.path() / "library.sqlite3");
        ASSERT_TRUE(database) << database.error().message;
        app.database = std::make_shared<storage::Database>(std::move(*database));
        // The server's values differ from the names the tests give their rows, so an expectation
        // can tell which side a value came from.
        test_support::FakeTrack t;
        t.name = "Server Name";
        t.album = "Server Album";
        t.artists = { "Server Artist" };
        id = server.add_track(std::move(t));
    }

    // The storage thread has written everything before the folder goes.
    void TearDown() override { (void)recently_played(); }

    // The metadata requests the server has seen for the track.
    std::size_t metadata_requests() { return server.requests("GET /Items/" + id).size(); }

    // Results arrive from other threads, so this waits in real time. Each round applies everything
    // the channel holds before it tests the condition; after 10 s it returns false and leaves the
    // failure to the caller's assertion.
    bool pump_until(const std::function<bool()>& done)
    {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            // Only the results: the prelude of poll_api would load settings and open their view.
            while (auto event = app.api_channel->try_receive())
                app.apply_api_event(std::move(*event));
            if (done())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Blocks until the storage thread answers. Earlier writes are ahead of this read in its queue,
    // so the result includes them. A failed read and a view with nothing stored both give an empty
    // list.
    std::vector<RemoteTrack> recently_played()
    {
        auto page = app.runtime->block_on(
            app.database->load_cached_snapshot(storage::AccountScope { app.session->server_url, user_id },
                std::string(jellyfin::library::RECENTLY_PLAYED_ID)));
        return page ? page->items : std::vector<RemoteTrack> {};
    }

    // Members are destroyed in reverse order: the App goes first, while its server and the folder
    // of its database still exist.
    test_support::TempDir dir;
    test_support::FakeJellyfin server;
    std::string user_id;
    std::string id;
    app::App app;
};

TEST_F(TrackStart, AnIncompleteRowIsRefreshedOncePerRunIntoRowsAndQueue)
{
    // Only the id, the entry and the name are set, which makes the row incomplete. Both rows share
    // the item id under different entry ids, so one answer has to reach both of them.
    RemoteTrack row;
    row.id = id;
    row.playlist_item_id = "entry-1";
    row.name = "Row Name";
    RemoteTrack second = row;
    second.playlist_item_id = "entry-2";
    ASSERT_TRUE(app.snapshot.append_page(0, jellyfin::model::TrackPage { { row, second }, 2 }));
    app.playback_queue.tracks = { playback::queue::QueueTrack { "entry-1", id, "Row Name", 0, std::nullopt } };
    // This copy stands for the list another holder has. It must still lack metadata after the
    // merge, so the merge may not write through shared elements.
    const playback::queue::QueueList sent_to_controller = app.playback_queue.tracks;

    app.record_playback_start(id, std::nullopt);
    EXPECT_EQ(app.recently_played_item, id);
    // Neither row has an album at first, so its appearance marks the moment the answer was merged.
    ASSERT_TRUE(pump_until([&] { return app.snapshot.tracks->at(0).album.has_value(); }));
    EXPECT_EQ(metadata_requests(), 1u);
    for (std::size_t i = 0; i < 2; ++i) {
        const RemoteTrack& merged = app.snapshot.tracks->at(i);
        EXPECT_EQ(merged.album, "Server Album");
        EXPECT_EQ(merged.name, "Server Name");
        EXPECT_EQ(merged.playlist_item_id, i == 0 ? "entry-1" : "entry-2") << "each row keeps its entry";
    }
    ASSERT_TRUE(app.playback_queue.tracks[0].track) << "a queue entry without metadata gets the fresh copy";
    EXPECT_EQ(app.playback_queue.tracks[0].track->album, "Server Album");
    EXPECT_FALSE(sent_to_controller[0].track) << "the merge changed a list another holder shares";

    // The same start again records nothing; after a user start it records, but asks nothing more.
    app.record_playback_start(id, std::nullopt);
    // With the id still in this field the call above counts as a repeat. Clearing it makes the
    // next call a new start.
    app.recently_played_item.reset();
    app.record_playback_start(id, std::nullopt);
    EXPECT_EQ(app.recently_played_item, id);
    // A request that must not happen cannot be waited for. The test allows 200 ms for one, applies
    // whatever came in and then counts.
    std::this_thread::sleep_for(200ms);
    while (auto event = app.api_channel->try_receive())
        app.apply_api_event(std::move(*event));
    EXPECT_EQ(metadata_requests(), 1u) << "once per run";

    const auto recent = recently_played();
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().id, id);
    // The row that supplied the metadata is a playlist entry, so its entry id has to be dropped on
    // the way into Recently Played.
    EXPECT_FALSE(recent.front().playlist_item_id) << "not a playlist entry";
}

TEST_F(TrackStart, ACompleteRowOrAMismatchedAnswerChangesNoRow)
{
    // With all of these fields filled there is nothing to ask the server for, yet the start itself
    // is still recorded.
    RemoteTrack complete;
    complete.id = id;
    complete.name = "Complete";
    complete.album = "A";
    complete.artists = { "B" };
    complete.run_time_ticks = 10;
    complete.audio_bitrate = 128'000;
    complete.date_created = "2024-01-02T03:04:05.0000000Z";
    complete.user_data = jellyfin::model::RemoteUserData { false, 1 };
    app.record_playback_start(id, complete);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(metadata_requests(), 0u);
    EXPECT_EQ(app.recently_played_item, id);

    // Without metadata or a row: a minimal entry under the now-playing title.
    app.now_playing_title = "Shown Title";
    // The snapshot is empty at this point and no track is passed, so the title is the one source
    // for a name.
    app.record_playback_start("unknown-item", std::nullopt);
    const auto recent = recently_played();
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().id, "unknown-item");
    EXPECT_EQ(recent.front().name, "Shown Title");

    RemoteTrack row;
    row.id = id;
    row.name = "Row";
    ASSERT_TRUE(app.snapshot.append_page(0, jellyfin::model::TrackPage { { row }, 1 }));
    RemoteTrack other;
    other.id = "someone-else";
    other.name = "Other";
    other.album = "X";
    // The request was for id but the track inside names another item. The event belongs to the
    // current session, so it counts as handled although no row changes.
    app::ApiEvent event = app::api_event::TrackMetadataRefreshed { other, id, app.session_generation };
    EXPECT_TRUE(app.apply_api_event(std::move(event)));
    EXPECT_EQ(app.snapshot.tracks->at(0), row) << "another item's answer is dropped";
    // A generation other than the App's marks a result of another session, which is refused as a
    // whole.
    app::ApiEvent stale = app::api_event::TrackMetadataRefreshed { row, id, app.session_generation + 1 };
    EXPECT_FALSE(app.apply_api_event(std::move(stale)));
}

} // namespace
