// Seeking in the current track and the switch of a streamed track onto its cached file, with the
// real controller on a hand-driven output and the test Jellyfin server.
#include "app/app.h"
#include "jellyfin/library.h"
#include "jellyfin/library_ids.h"
#include "local/file_cache.h"
#include "playback/controller_fixture.h"
#include "support/audio_fixtures.h"
#include "support/scoped_env.h"

#include <numeric>

namespace {

using namespace std::chrono_literals;
using controller_test::eventually;
using playback::controller::QueryKind;

constexpr std::uint64_t SECOND = 10'000'000;

class Seeking : public testing::Test {
protected:
    test_support::ScopedEnv env; // the variables SetUp sets, put back after the test

    void SetUp() override
    {
        env.set("SORVANE_TALV_DATA_DIR", dir.path().string());
        user_id = server.add_user("ana", "right");
        app.start_runtime();
        app.session = jellyfin::model::Session { server.url(), "ana", user_id, server.token_for(user_id) };
        app.file_cache = std::make_shared<local::file_cache::FileCache>(dir.path() / "Caches");
        app.controller = manual.start(app.runtime.get());
        test_support::FakeTrack t;
        t.name = "Seekable";
        t.file = fixture();
        id = server.add_track(std::move(t));
        // No download in the background: a file it finished would turn the next start into a
        // start from the cache. The tests place the cached file themselves.
        app.audio_cache_failures.insert(app::audio_cache_key(*app.session, id));
        auto page = app.runtime->block_on(
            jellyfin::library::fetch_library_page(*app.session, std::string(jellyfin::library::ALL_SONGS_ID), 0, 50));
        ASSERT_TRUE(page) << page.error().message;
        app.selected_view = std::string(jellyfin::library::ALL_SONGS_ID);
        ASSERT_TRUE(app.snapshot.append_page(0, std::move(*page)));
        app.row_order.resize(app.snapshot.loaded());
        std::iota(app.row_order.begin(), app.row_order.end(), std::size_t { 0 });
    }

    void TearDown() override
    {
        app.queue_completion_task.abort();
        app.controller.reset();
        eventually([] { return controller_test::threads_named("sv-playback") == 0; });
    }

    static std::filesystem::path fixture()
    {
        return test_support::audio_fixture({ "app-seek-4s", "mp3", "mp3", 4.0, 44'100, 2, "sine:440", {} });
    }

    std::filesystem::path cache_path()
    {
        return app.file_cache->item_path(local::file_cache::CacheKind::Audio, app::audio_cache_key(*app.session, id));
    }

    void place_cached()
    {
        std::filesystem::create_directories(cache_path().parent_path());
        std::filesystem::copy_file(fixture(), cache_path(), std::filesystem::copy_options::overwrite_existing);
    }

    // Applies the controller's answers as the frame loop does, until none is outstanding.
    bool answered()
    {
        return eventually([&] {
            app.apply_controller_answers();
            return app.controller_answers.empty();
        });
    }

    // Starts the track from the stream and waits until the controller has answered.
    void start_streaming()
    {
        app.play_remote_audio(id, "Seekable", 0);
        ASSERT_TRUE(answered());
        ASSERT_TRUE(app.controller->query_flag(QueryKind::HasActiveSource));
        ASSERT_EQ(app.now_playing_item, id);
        ASSERT_EQ(app.now_playing_source_id, app.controller->source_status().source_id);
    }

    bool flag(QueryKind kind) { return app.controller->query_flag(kind); }

    // A second track of the same length after the first, and the view's queue over both; answers
    // the media key that reaches the second from the first.
    playback::controller::RemoteCommandCode queue_two_tracks()
    {
        test_support::FakeTrack t;
        t.name = "Other";
        t.file = fixture();
        other = server.add_track(std::move(t));
        app.audio_cache_failures.insert(app::audio_cache_key(*app.session, other));
        auto page = app.runtime->block_on(
            jellyfin::library::fetch_library_page(*app.session, std::string(jellyfin::library::ALL_SONGS_ID), 0, 50));
        EXPECT_TRUE(page);
        app.snapshot.clear();
        EXPECT_TRUE(app.snapshot.append_page(0, std::move(*page)));
        // The table shows this track first, then the other.
        const bool first = (*app.snapshot.tracks)[0].id == id;
        app.row_order = first ? std::vector<std::size_t> { 0, 1 } : std::vector<std::size_t> { 1, 0 };
        app.begin_playback_queue(id, id);
        EXPECT_EQ(app.playback_queue.tracks.size(), 2u);
        EXPECT_EQ(app.playback_queue.tracks[0].item_id, id);
        return playback::controller::RemoteCommandCode::Next;
    }

    std::string other;

    test_support::TempDir dir;
    test_support::FakeJellyfin server;
    std::string user_id;
    std::string id;
    controller_test::ManualController manual;
    app::App app;
};

TEST_F(Seeking, ASeekBarTargetIsClampedToTheDurationAndResumesPlayback)
{
    struct Case {
        const char* name;
        std::uint64_t duration;
        std::uint64_t raw;
        std::uint64_t shown;
        bool paused_before;
    };
    for (const Case c : { Case { "inside", 4 * SECOND, 2 * SECOND, 2 * SECOND, false },
             Case { "beyond the end", 4 * SECOND, 9 * SECOND, 4 * SECOND, false },
             Case { "unknown duration", 0, 2 * SECOND, 0, false },
             Case { "paused", 4 * SECOND, 1 * SECOND, 1 * SECOND, true } }) {
        SCOPED_TRACE(c.name);
        start_streaming();
        app.now_playing_duration_ticks = c.duration;
        if (c.paused_before)
            app.toggle_playback();
        ASSERT_EQ(app.playing, !c.paused_before);
        app.seek_remote_audio_from_seekbar(id, "Seekable", c.raw);
        EXPECT_TRUE(app.playing) << "an accepted seek plays";
        ASSERT_TRUE(app.display_position_target);
        EXPECT_EQ(app.display_position_target->first, c.shown);
        EXPECT_FLOAT_EQ(app.position_seconds, static_cast<float>(c.shown) / SECOND);
        EXPECT_FALSE(app.status_message);
    }
}

TEST_F(Seeking, WithoutAnActiveSourceTheTrackRestartsAtTheTargetAsItWas)
{
    for (const bool was_playing : { true, false }) {
        SCOPED_TRACE(was_playing ? "playing" : "paused");
        // The track has ended: its controller holds no source any more (and answered all it was sent).
        app.controller.reset();
        app.controller = manual.start(app.runtime.get());
        app.apply_controller_answers();
        app.now_playing_item = id;
        app.now_playing_title = "Seekable";
        app.now_playing_duration_ticks = 4 * SECOND;
        app.playing = was_playing;
        ASSERT_FALSE(flag(QueryKind::HasActiveSource));
        app.seek_remote_audio_from_seekbar(id, "Seekable", 3 * SECOND);
        EXPECT_TRUE(flag(QueryKind::HasActiveSource)) << "started again";
        EXPECT_EQ(app.playing, was_playing);
        EXPECT_FLOAT_EQ(app.position_seconds, 3.0f);
        EXPECT_FALSE(app.display_position_target) << "a restart shows its own start";
    }
}

TEST_F(Seeking, ASeekAbandonsAStartWaitingForItsCachedFile)
{
    start_streaming();
    app::CachePlaybackRequest waiting;
    waiting.item_id = "other";
    app.cache_playback_request = waiting;
    app.seek_remote_audio(id, "Seekable", 1 * SECOND);
    EXPECT_FALSE(app.cache_playback_request);
    EXPECT_TRUE(app.playing);
}

TEST_F(Seeking, AStreamedTrackMovesOntoItsCachedFileOnce)
{
    start_streaming();
    app.advance_cache_handoff();
    EXPECT_FALSE(flag(QueryKind::IsLocalSource)) << "nothing cached yet";

    place_cached();
    app.audio_cache_failures.insert(app::audio_cache_key(*app.session, id));
    app.advance_cache_handoff();
    for (int i = 0; i < 20; ++i)
        manual.output->pump();
    EXPECT_FALSE(flag(QueryKind::IsLocalSource)) << "a rejected file is not switched to";
    EXPECT_FALSE(flag(QueryKind::SeekBusy));

    app.audio_cache_failures.clear();
    app.advance_cache_handoff();
    EXPECT_TRUE(eventually([&] {
        manual.output->pump();
        return flag(QueryKind::IsLocalSource);
    })) << "switched to the file";
    EXPECT_EQ(app.now_playing_item, id);
    EXPECT_FALSE(app.status_message);
}

// A media key (or the track's end) makes the controller start the neighbour itself; the window hears
// of it only in the next frame. A hand-off in between must not move that other source onto this
// track's cached file.
TEST_F(Seeking, TheHandOffLeavesAloneASourceTheControllerStartedMeanwhile)
{
    const auto key = queue_two_tracks();
    start_streaming();
    app.audio_cache_failures.clear();
    place_cached();
    const auto first_source = app.now_playing_source_id;
    ASSERT_TRUE(first_source);
    app.controller->remote_handle().dispatch(key);
    ASSERT_TRUE(eventually([&] { return app.controller->source_status().source_id != *first_source; }));
    ASSERT_EQ(app.now_playing_item, id) << "the event is not applied yet";

    app.advance_cache_handoff();
    EXPECT_FALSE(flag(QueryKind::SeekBusy)) << "no seek was prepared for the other source";
    for (int i = 0; i < 40; ++i)
        manual.output->pump();
    EXPECT_FALSE(flag(QueryKind::IsLocalSource));
    EXPECT_FALSE(app.status_message);
}

// The hand-off runs every frame while the track plays to its end and its file appears late: the
// queue goes on to the next track, and no failure of the hand-off shows.
TEST_F(Seeking, AHandOffAtTheEndOfATrackNeverStopsTheQueue)
{
    queue_two_tracks();
    start_streaming();
    app.audio_cache_failures.clear();
    app.now_playing_duration_ticks = 4 * SECOND;
    bool placed = false;
    bool advanced = false;
    EXPECT_TRUE(eventually(
        [&] {
            manual.output->pump(1024);
            if (!placed && app.controller->position_ticks() >= 3 * SECOND + SECOND / 2) {
                place_cached();
                placed = true;
            }
            while (auto event = app.controller->take_event())
                if (auto* started = std::get_if<playback::controller::TrackStarted>(&*event))
                    advanced = advanced || started->track.item_id == other;
            app.advance_cache_handoff();
            EXPECT_FALSE(app.status_message) << *app.status_message;
            return advanced;
        },
        30s))
        << "file placed " << placed << ", position " << app.controller->position_ticks() << ", active "
        << flag(QueryKind::HasActiveSource) << ", local " << flag(QueryKind::IsLocalSource);
    EXPECT_TRUE(placed);
}

// A seek whose source the controller has replaced since the window looked starts the track again at
// the target instead of seeking in what plays now.
TEST_F(Seeking, ASeekMeantForAReplacedSourceRestartsTheTrackAtItsTarget)
{
    start_streaming();
    app.now_playing_duration_ticks = 4 * SECOND;
    const auto before = *app.now_playing_source_id;
    ASSERT_TRUE(app.controller->play_url_from(app::playable_audio_url(server.url(), id), app.session->access_token, 0));
    app.seek_remote_audio(id, "Seekable", 2 * SECOND);
    ASSERT_TRUE(answered()) << "the refusal, then the restart";
    EXPECT_FALSE(app.display_position_target) << "a restart shows its own start";
    EXPECT_FLOAT_EQ(app.position_seconds, 2.0f);
    EXPECT_FALSE(app.status_message);
    ASSERT_TRUE(app.now_playing_source_id);
    EXPECT_NE(*app.now_playing_source_id, before);
    EXPECT_EQ(*app.now_playing_source_id, app.controller->source_status().source_id);
}

// Seeks are sent without waiting, and their answers come in sending order. The refusal of a seek
// (here: meant for a source that no longer plays) must not undo what the user did after it.
TEST_F(Seeking, ARefusedSeekNeverUndoesWhatCameAfterIt)
{
    struct Case {
        const char* name;
        std::function<void()> after; // what the user does once the first seek is sent
        bool restarted; // the refusal restarts the track at the first seek's target
        bool playing; // at the end
    };
    const Case cases[] = {
        { "a second seek", [&] { app.seek_remote_audio(id, "Seekable", 3 * SECOND); }, false, true },
        { "pause and play again", [&] {
              app.toggle_playback();
              app.toggle_playback();
          }, true, true },
        { "pause", [&] { app.toggle_playback(); }, true, false },
        { "another start", [&] { app.play_remote_audio(id, "Seekable", 0); }, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_streaming();
        app.now_playing_duration_ticks = 4 * SECOND;
        app.toggle_playback(); // paused: a seek resumes it at once
        const auto source = *app.now_playing_source_id;
        app.now_playing_source_id = source + 1000; // the first seek is meant for a source gone since
        app.seek_remote_audio(id, "Seekable", 2 * SECOND);
        app.now_playing_source_id = source;
        EXPECT_TRUE(app.playing);
        c.after();
        ASSERT_TRUE(answered());
        EXPECT_FALSE(app.status_message);
        EXPECT_EQ(app.now_playing_item, id);
        EXPECT_EQ(app.playing, c.playing);
        EXPECT_EQ(app.now_playing_source_id, app.controller->source_status().source_id);
        if (c.restarted) {
            EXPECT_NE(*app.now_playing_source_id, source) << "started again";
            EXPECT_FLOAT_EQ(app.position_seconds, 2.0f) << "at the first seek's target";
        } else if (std::string(c.name) == "a second seek") {
            EXPECT_EQ(*app.now_playing_source_id, source) << "the second seek went to the source";
            ASSERT_TRUE(app.display_position_target) << "the second seek's target stays";
            EXPECT_EQ(app.display_position_target->first, 3 * SECOND);
        }
    }
}

// A seek refused after the user signed out and in as someone else: the track of the old account is
// not started again under the new one.
TEST_F(Seeking, ARefusalAnsweredAfterASignInAsAnotherAccountStartsNothing)
{
    start_streaming();
    app.now_playing_duration_ticks = 4 * SECOND;
    const auto source = *app.now_playing_source_id;
    app.now_playing_source_id = source + 1000;
    app.seek_remote_audio(id, "Seekable", 2 * SECOND);
    app.logout();
    const std::string other_user = server.add_user("ben", "right");
    app.session = jellyfin::model::Session { server.url(), "ben", other_user, server.token_for(other_user) };
    ASSERT_TRUE(answered());
    EXPECT_EQ(app.controller->source_status().source_id, source) << "nothing started";
    EXPECT_FALSE(app.status_message);
}

TEST_F(Seeking, ASeekOfTheCurrentTrackReadsItsCachedFile)
{
    start_streaming();
    place_cached();
    app.audio_cache_failures.insert(app::audio_cache_key(*app.session, id)); // keeps the hand-off out
    app.seek_remote_audio(id, "Seekable", 2 * SECOND);
    EXPECT_TRUE(eventually([&] {
        manual.output->pump();
        return flag(QueryKind::IsLocalSource);
    })) << "the prepared seek was handed the file";
}

} // namespace
