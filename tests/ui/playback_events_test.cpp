// The driver's playback steps on a bare application state: controller events, the shown position,
// the cached file's duration, the toolbar springs, next/previous and the seek-bar results.
#include "ui/playback_events.h"

#include "local/file_cache.h"
#include "playback/controller_fixture.h"
#include "rt/clock.h"
#include "support/audio_fixtures.h"
#include "support/temp_dir.h"
#include "tk/headless.h"

#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace events = ui::playback_events;
namespace pc = playback::controller;
using playback::queue::QueueTrack;

// Item durations and seek targets are counted in ticks of 100 ns, while `position_seconds` holds
// plain seconds: a position of 3.25 s is 32,500,000 ticks.
constexpr std::uint64_t SECOND = 10'000'000;

// The entry key and the item id differ on purpose ("key-a" and "a"), so a check on `current_key`
// can't pass by reading the item id.
QueueTrack entry(const std::string& id, std::uint64_t duration = 10 * SECOND)
{
    return QueueTrack { "key-" + id, id, "Title " + id, duration, std::nullopt };
}

// An application state whose time stands still until a test advances it. The fixture and `app`
// share one clock object, so advancing `clock` is what the playback steps see as time passing.
struct ClockedApp {
    ClockedApp() { app.clock = clock; }
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(std::chrono::steady_clock::now());
    app::App app;
};

TEST(PlaybackEvents, EventsOfOneFrameApplyInOrder)
{
    const local::radio::Station station = local::radio::STATIONS[2];
    // One frame's events and the state expected after them. Each case starts from the same "old"
    // track, playing at 4.5 s, so an expected "old" or 4.5 means that the events left that value
    // alone.
    struct Case {
        const char* name;
        std::vector<pc::ControllerEvent> events;
        std::optional<std::string> item;
        bool station;
        bool playing;
        float position;
        std::optional<std::string> status;
    };
    const Case cases[] = {
        { "started, then paused", { pc::TrackStarted { entry("a") }, pc::PlayingChanged { false } }, "a", false, false,
            0, std::nullopt },
        { "a track, then a station", { pc::TrackStarted { entry("a") }, pc::StationStarted { station } }, std::nullopt,
            true, true, 0, std::nullopt },
        { "a failure keeps the position", { pc::PlaybackFailed { "decoder gave up" } }, "old", false, false, 4.5f,
            "Playback: decoder gave up" },
        { "the end resets it", { pc::QueueEnded {} }, "old", false, false, 0, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::App app;
        // Every field the events might touch gets a value that differs from its reset one. A
        // pending move of 3 and an open seek gesture, for example, show whether a start clears
        // them.
        app.now_playing_item = "old";
        app.playing = true;
        app.position_seconds = 4.5f;
        app.playback_queue.source = "view";
        app.playback_queue.pending_move = 3;
        app.pending_seek = app::App::PendingSeek { "old", "Old" };
        app.display_position_target = std::make_pair(SECOND, std::chrono::steady_clock::now());
        events::apply_controller_events(app, c.events);
        EXPECT_EQ(app.now_playing_item, c.item);
        EXPECT_EQ(app.now_playing_station.has_value(), c.station);
        EXPECT_EQ(app.playing, c.playing);
        EXPECT_FLOAT_EQ(app.position_seconds, c.position);
        EXPECT_EQ(app.status_message, c.status);
        // Looks at the first event only, which is enough because the cases put `TrackStarted`
        // first or leave it out. The second case counts as started too: the station that follows
        // takes the item away, but the queue's current key stays "key-a".
        const bool started = !c.events.empty() && std::holds_alternative<pc::TrackStarted>(c.events.front());
        if (started) {
            EXPECT_EQ(app.playback_queue.current_key, "key-a");
            EXPECT_EQ(app.playback_queue.pending_move, 0);
            EXPECT_FALSE(app.pending_seek) << "a start drops the old gesture";
            EXPECT_FALSE(app.display_position_target);
            if (c.item) {
                EXPECT_EQ(app.now_playing_source, "view");
            }
            // A station has no length, so it must also clear the 10 s that the track before it in
            // the same frame had set.
            EXPECT_EQ(app.now_playing_duration_ticks, c.station ? 0u : 10 * SECOND);
        } else {
            EXPECT_TRUE(app.pending_seek) << "an end or failure only stops playing";
        }
    }
}

// A station whose stream failed after its start is no longer the current one, as when its start
// fails: its row and the toolbar let it go. A failed track stays current, to be played again.
TEST(PlaybackEvents, AStationThatFailedIsNoLongerCurrent)
{
    app::App app;
    app.now_playing_station = local::radio::STATIONS[2];
    app.now_playing_title = std::string(app.now_playing_station->name);
    app.playing = true;
    // Here no item is current, only the station, so the failure has to clear the station itself.
    // In the table above the same event leaves the track "old" in place.
    events::apply_controller_events(app, { pc::PlaybackFailed { "Could not resolve host" } });
    EXPECT_FALSE(app.now_playing_station);
    EXPECT_FALSE(app.playing);
    EXPECT_EQ(app.status_message, "Playback: Could not resolve host");
}

TEST(PlaybackEvents, ASeekTargetHoldsThePositionUntilReachedOrThreeSecondsPass)
{
    // Declared before `manual` and the loop's objects, so it is destroyed after everything that
    // was handed its address.
    rt::Runtime runtime;
    controller_test::ManualController manual;
    struct Case {
        const char* name;
        std::uint64_t target;
        std::chrono::milliseconds later;
        bool kept;
    };
    // The controller reports 0, so each target is also its distance from the real position.
    // 250,000 ticks are 25 ms, and that distance still counts as reached. The last two cases keep
    // the target one tick too far, so only the time can release it: it holds at 2.9 s and goes at
    // exactly 3 s.
    for (const Case c :
        { Case { "within 250,000 ticks", 250'000, 0ms, false }, Case { "one tick further", 250'001, 0ms, true },
            Case { "after 2.9 s", 250'001, 2900ms, true }, Case { "after 3 s", 250'001, 3000ms, false } }) {
        SCOPED_TRACE(c.name);
        tk::Headless h;
        ClockedApp fixture;
        app::App& app = fixture.app;
        app.controller = manual.start(&runtime); // no source: position 0
        app.playing = true;
        // Neither the controller's position (0) nor a target (about 0.025 s) gives 7, so a 7
        // afterwards proves that the shown position was not touched, and a 0 that it came from the
        // controller.
        app.position_seconds = 7;
        app.display_position_target = std::make_pair(c.target, fixture.clock->now());
        fixture.clock->advance(c.later);
        h.frame([&](tk::Context& ctx) { events::track_position(app, ctx); });
        EXPECT_EQ(app.display_position_target.has_value(), c.kept);
        EXPECT_FLOAT_EQ(app.position_seconds, c.kept ? 7.0f : 0.0f);
        app.controller.reset();
    }
}

TEST(PlaybackEvents, AShorterCachedFileCorrectsTheDurationOnce)
{
    test_support::TempDir dir;
    ClockedApp fixture;
    app::App& app = fixture.app;
    // The session has to be set before the path is worked out, because the cache key is made from
    // the session and the item id.
    app.session = jellyfin::model::Session { "http://127.0.0.1:9", "ana", "user", "token" };
    app.file_cache = std::make_shared<local::file_cache::FileCache>(dir.path() / "Caches");
    const auto path
        = app.file_cache->item_path(local::file_cache::CacheKind::Audio, app::audio_cache_key(*app.session, "a"));
    // `copy_file` does not create missing folders.
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(
        test_support::audio_fixture({ "ui-duration-8s", "mp3", "mp3", 8.0, 44'100, 2, "sine:440", {} }), path);

    // The metadata claims 10 s, but the file lasts 8 s. The position (9.5 s) and the seek target
    // (9 s) both lie past the real end, so the check has to correct all three.
    app.now_playing_item = "a";
    app.now_playing_duration_ticks = 10 * SECOND;
    app.position_seconds = 9.5f;
    app.display_position_target = std::make_pair(9 * SECOND, fixture.clock->now());
    // No runtime was started, so the probe finishes inside this call and its result can be read on
    // the next line.
    events::check_cached_duration(app);
    const std::uint64_t decoded = app.now_playing_duration_ticks;
    // An MP3 is stored in whole frames, so its decoded length may be slightly off 8 s. The
    // position is therefore compared with the decoded value and not with 8.
    EXPECT_NEAR(static_cast<double>(decoded), 8.0 * SECOND, 0.1 * SECOND);
    EXPECT_FLOAT_EQ(app.position_seconds, static_cast<float>(static_cast<double>(decoded) / SECOND));
    EXPECT_FALSE(app.display_position_target) << "a target past the end goes";

    // The same file again: nothing changes, even with other metadata.
    app.now_playing_duration_ticks = 10 * SECOND;
    // Longer than the 500 ms pause between checks, so an unchanged duration can't be explained by
    // a skipped check.
    fixture.clock->advance(600ms);
    events::check_cached_duration(app);
    EXPECT_EQ(app.now_playing_duration_ticks, 10 * SECOND) << "the same decoded duration is not applied twice";

    // A replaced file is probed again, but only after the 500 ms pause.
    std::filesystem::copy_file(
        test_support::audio_fixture({ "ui-duration-6s", "mp3", "mp3", 6.0, 44'100, 2, "sine:440", {} }), path,
        std::filesystem::copy_options::overwrite_existing);
    // The last check ran at 600 ms on the manual clock. This one, at 700 ms, falls within the
    // pause; the next, at 1200 ms, does not.
    fixture.clock->advance(100ms);
    events::check_cached_duration(app);
    EXPECT_EQ(app.now_playing_duration_ticks, 10 * SECOND) << "checked 100 ms ago";
    fixture.clock->advance(500ms);
    events::check_cached_duration(app);
    EXPECT_NEAR(static_cast<double>(app.now_playing_duration_ticks), 6.0 * SECOND, 0.1 * SECOND);
}

TEST(PlaybackEvents, WithARuntimeTheDurationIsProbedOffTheFrameAndAStaleProbeIsDropped)
{
    test_support::TempDir dir;
    ClockedApp fixture;
    app::App& app = fixture.app;
    // With a runtime the probe runs in the background, and its answer reaches the state only
    // through `poll_api`.
    app.start_runtime();
    app.session = jellyfin::model::Session { "http://127.0.0.1:9", "ana", "user", "token" };
    app.file_cache = std::make_shared<local::file_cache::FileCache>(dir.path() / "Caches");
    const auto path
        = app.file_cache->item_path(local::file_cache::CacheKind::Audio, app::audio_cache_key(*app.session, "a"));
    std::filesystem::create_directories(path.parent_path());
    // Both files are prepared before any probe starts, so replacing one during a probe takes no
    // more than a copy.
    const auto eight = test_support::audio_fixture({ "ui-duration-8s", "mp3", "mp3", 8.0, 44'100, 2, "sine:440", {} });
    const auto six = test_support::audio_fixture({ "ui-duration-6s", "mp3", "mp3", 6.0, 44'100, 2, "sine:440", {} });
    std::filesystem::copy_file(eight, path);
    app.now_playing_item = "a";
    app.now_playing_duration_ticks = 10 * SECOND;
    // Waits in real time, up to 500 × 10 ms = 5 s, since advancing the manual clock would not make
    // the background work finish. The condition is tested once more after the last poll.
    const auto received = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            std::this_thread::sleep_for(10ms);
            app.poll_api();
        }
        return done();
    };

    events::check_cached_duration(app);
    EXPECT_EQ(app.now_playing_duration_ticks, 10 * SECOND) << "the frame does not wait for the probe";
    ASSERT_TRUE(received([&] { return app.now_playing_duration_ticks != 10 * SECOND; }));
    EXPECT_NEAR(static_cast<double>(app.now_playing_duration_ticks), 8.0 * SECOND, 0.1 * SECOND);

    // The file is replaced while its probe runs: the old file's answer is dropped, the new one's applies.
    app.now_playing_duration_ticks = 10 * SECOND;
    // Forgets the first check. Otherwise the file would count as already known, and its 8 s would
    // not be applied a second time.
    app.duration_check_ticks = 0;
    app.duration_check_file.reset();
    events::check_cached_duration(app);
    std::filesystem::copy_file(six, path, std::filesystem::copy_options::overwrite_existing);
    // Two copies made in quick succession could carry the same timestamp on a coarse file system.
    // Moving it on by 1 s makes the replacement differ by time as well.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 1s);
    fixture.clock->advance(600ms);
    events::check_cached_duration(app);
    // Stops at the first value other than 10 s. If the old file's answer were applied, that value
    // would be 8 s and the next check would fail.
    ASSERT_TRUE(received([&] { return app.now_playing_duration_ticks != 10 * SECOND; }));
    EXPECT_NEAR(static_cast<double>(app.now_playing_duration_ticks), 6.0 * SECOND, 0.1 * SECOND);
}

TEST(PlaybackEvents, NextAndPreviousWalkTheQueueOrAskTheControllerPastItsLoadedEnd)
{
    struct Case {
        const char* name;
        std::size_t current;
        std::uint8_t action;
        bool complete;
        std::int32_t pending;
    };
    // Action 1 is next, 2 is previous and 255 is none. With two entries, index 1 is the last and
    // index 0 the first, so each move leaves the loaded part. An incomplete queue records the step
    // as +1 or -1 for the controller; a complete one has nothing further and records none.
    for (const Case c : { Case { "next at the last entry, incomplete", 1, 1, false, 1 },
             Case { "previous at the first, incomplete", 0, 2, false, -1 },
             Case { "next at the last entry, complete", 1, 1, true, 0 },
             Case { "previous at the first, complete", 0, 2, true, 0 }, Case { "none", 0, 255, false, 0 } }) {
        SCOPED_TRACE(c.name);
        app::App app;
        app.playback_queue.tracks = { entry("a"), entry("b") };
        app.playback_queue.current_key = app.playback_queue.tracks[c.current].entry_key;
        app.playback_queue.complete = c.complete;
        events::apply_transport_action(app, c.action);
        EXPECT_EQ(app.playback_queue.pending_move, c.pending);
    }
    app::App app;
    // One more step would overflow a signed 32-bit count, so the sum has to stop at the maximum.
    app.playback_queue.pending_move = std::numeric_limits<std::int32_t>::max();
    events::apply_transport_action(app, 1);
    EXPECT_EQ(app.playback_queue.pending_move, std::numeric_limits<std::int32_t>::max()) << "saturates";
}

TEST(PlaybackEvents, AReleasedPreviewSeeksAfter180QuietMilliseconds)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds quiet;
        bool button_held;
        bool seeks;
    };
    // The quiet time is inclusive: 179 ms is too short and 180 ms is enough. A held button blocks
    // the seek even after 500 ms, because the user may still be dragging.
    for (const Case c : { Case { "179 ms", 179ms, false, false }, Case { "180 ms", 180ms, false, true },
             Case { "button still down", 500ms, true, false } }) {
        SCOPED_TRACE(c.name);
        tk::Headless h;
        ClockedApp fixture;
        app::App& app = fixture.app;
        app.now_playing_item = "a";
        app.now_playing_title = "A";
        ui::now_playing_toolbar::FloatingToolbarOutput preview;
        preview.seek_preview_seconds = 3.25f;
        // The first frame only opens the gesture and moves the shown position. The seek itself
        // waits for a later frame.
        h.frame([&](tk::Context&) { events::apply_seek_results(app, preview); });
        ASSERT_TRUE(app.pending_seek);
        EXPECT_EQ(app.pending_seek->target_ticks, 32'500'000u);
        EXPECT_TRUE(app.pending_seek->from_floating);
        EXPECT_FLOAT_EQ(app.position_seconds, 3.25f);
        fixture.clock->advance(c.quiet);
        if (c.button_held)
            h.press_button();
        // An empty output stands for a frame in which the seek bar reports nothing, so the quiet
        // time keeps counting from the preview.
        h.frame([&](tk::Context&) { events::apply_seek_results(app, {}); });
        EXPECT_EQ(!app.pending_seek, c.seeks);
    }

    // A commit in the frame of a preview drops the gesture and seeks at once.
    tk::Headless h;
    // This state has no manual clock, as a commit does not wait for any time to pass.
    app::App app;
    app.now_playing_item = "a";
    ui::now_playing_toolbar::FloatingToolbarOutput both;
    both.seek_preview_seconds = 2.0f;
    both.seek_commit_seconds = 2.0f;
    h.frame([&](tk::Context&) { events::apply_seek_results(app, both); });
    EXPECT_FALSE(app.pending_seek);
    EXPECT_FLOAT_EQ(app.position_seconds, 2.0f);
}

TEST(PlaybackEvents, TheRingSpringsBackWhenAPausedStationResumes)
{
    tk::Headless h;
    ClockedApp fixture;
    app::App& app = fixture.app;
    // The returned values are dropped; the test reads the spring state that the call leaves in
    // `app`.
    auto frame = [&] { h.frame([&](tk::Context& ctx) { (void)events::toolbar_values(app, ctx); }); };
    app.now_playing_station = local::radio::STATIONS[0];
    app.playing = true;
    // A spring starts in the frame that first sees the change, so a frame has to run before the
    // clock moves. The frame 1.1 s later then finds it settled.
    frame();
    fixture.clock->advance(1100ms);
    frame();
    EXPECT_FLOAT_EQ(app.ring_scale, 1.0f);

    app.playing = false;
    frame();
    EXPECT_FLOAT_EQ(app.ring_scale, 0.0f) << "a paused station shows no ring";
    // A further second shows that the ring stays at 0 and that no spring is still carrying it back
    // up.
    fixture.clock->advance(1s);
    frame();
    EXPECT_FLOAT_EQ(app.ring_scale, 0.0f);

    app.playing = true;
    frame();
    EXPECT_TRUE(app.ring_scale_started_at) << "the spring runs again";
    fixture.clock->advance(1100ms);
    frame();
    EXPECT_FLOAT_EQ(app.ring_scale, 1.0f);

    // The cover slot opened with the station and closes when nothing is current.
    EXPECT_FLOAT_EQ(app.artwork_slot_width, 42.0f);
    // `playing` stays true, so it is the missing station alone that closes the slot.
    app.now_playing_station.reset();
    frame();
    fixture.clock->advance(1100ms);
    frame();
    EXPECT_FLOAT_EQ(app.artwork_slot_width, 0.0f);
}

TEST(PlaybackEvents, TheSpringStartsAtItsStartAndSettles)
{
    // The first two arguments are the start and end values, the last is the elapsed time in
    // seconds.
    EXPECT_DOUBLE_EQ(events::spring(0, 42, 12.235677, 11.121351, 0), 0);
    EXPECT_DOUBLE_EQ(events::spring(0, 42, 12.235677, 11.121351, -1), 0) << "negative time counts as 0";
    // After 1 s the curve is within 0.01 of its end but need not be exactly there, while the ring
    // test expects exactly 1 and 42 after 1.1 s.
    EXPECT_NEAR(events::spring(0, 42, 12.235677, 11.121351, 1.0), 42, 0.01);
}

} // namespace
