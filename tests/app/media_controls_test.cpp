// The application's half of the media controls against a real controller and a real bus.
#include "app/app.h"
#include "app/media_controls.h"
#include "platform/mpris.h"
#include "platform/mpris_client.h"
#include "playback/controller_fixture.h"
#include "support/audio_fixtures.h"
#include "support/session_bus.h"
#include "tk/repaint.h"

#include <gtest/gtest.h>

namespace {

using namespace controller_test;

std::filesystem::path sine_file()
{
    return test_support::audio_fixture({ "media-sine-2s-wav", "wav", "pcm_s16le", 2.0, 48'000, 2, "sine:440" });
}

// Both ids come from the key, so distinct keys give distinct items: entry("a") has item_id
// "item-a".
playback::queue::QueueTrack entry(const std::string& key)
{
    playback::queue::QueueTrack t;
    t.entry_key = key;
    t.item_id = "item-" + key;
    return t;
}

TEST(NowPlayingValues, FollowTheQueueTheStationAndTheTitle)
{
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        std::optional<std::string> current;
        bool complete;
        bool station;
        bool item;
        bool active, next, previous;
    };
    // The position of the current key decides. With "b" current in {a, b}, previous is possible,
    // and next depends on complete: a finished queue ends there, while a loading one may still get
    // entries behind it. A key that is missing or not found gives neither direction, even while
    // loading. A station gives both with an empty queue.
    const Case cases[] = {
        { "nothing current", {}, std::nullopt, true, false, false, false, false, false },
        { "last entry of a complete queue", { "a", "b" }, "b", true, false, true, true, false, true },
        { "last loaded entry of a loading queue", { "a", "b" }, "b", false, false, true, true, true, true },
        { "first entry of a complete queue", { "a", "b" }, "a", true, false, true, true, true, false },
        { "a key not in the queue", { "a", "b" }, "z", false, false, true, true, false, false },
        { "no current key", { "a" }, std::nullopt, false, false, true, true, false, false },
        { "a station", {}, std::nullopt, true, true, false, true, true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app::App a;
        std::vector<playback::queue::QueueTrack> entries;
        for (const auto& key : c.keys)
            entries.push_back(entry(key));
        a.playback_queue.tracks = std::move(entries);
        a.playback_queue.current_key = c.current;
        a.playback_queue.complete = c.complete;
        if (c.item)
            a.now_playing_item = "item";
        if (c.station)
            a.now_playing_station = local::radio::Station { "Swing FM", "", "http://radio.test/swing" };
        const auto values = app::now_playing_values(a);
        EXPECT_EQ(values.active, c.active);
        EXPECT_EQ(values.can_next, c.next);
        EXPECT_EQ(values.can_previous, c.previous);
    }

    app::App a;
    a.now_playing_item = "item";
    // The explicit length 7 carries the NUL into the string; built from the bare literal it would
    // end at "Sid". The expected "Side A" is the same text with the NUL taken out.
    a.now_playing_title = std::string("Sid\0e A", 7);
    a.playing = true;
    // A tick is 100 ns, so 1'855'000'000 / 10'000'000 gives the 185.5 seconds expected below.
    a.now_playing_duration_ticks = 1'855'000'000;
    // 3.25 has an exact float form, so widening it to double loses nothing.
    a.position_seconds = 3.25f;
    const auto values = app::now_playing_values(a);
    EXPECT_EQ(values.title, "Side A");
    EXPECT_TRUE(values.playing);
    EXPECT_DOUBLE_EQ(values.duration_seconds, 185.5);
    EXPECT_DOUBLE_EQ(values.elapsed_seconds, 3.25);
}

class MediaControls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here returns before the address is exported, and gtest then skips the
        // test body.
        ASSERT_TRUE(bus.running());
        bus.export_address();
    }
    ~MediaControls() override
    {
        sv_media_shutdown(); // before the controller goes, as at exit
        // The handle is kept outside the fixture, so it is cleared here or it would reach into the
        // next test. The wait after the reset lets the playback thread end before the members it
        // was started from are destroyed.
        app::media_controls::set_controller(std::nullopt);
        controller.reset();
        eventually([] { return threads_named("sv-playback") == 0; });
    }
    // Starts the controller on demand, so a test can queue media codes before one exists. The
    // returned reference is valid until controller is reset.
    PlaybackController& start()
    {
        controller = manual.start(&runtime);
        return *controller;
    }
    static int count(const std::vector<std::string>& events, const std::string& name)
    {
        return static_cast<int>(std::count(events.begin(), events.end(), name));
    }

    // Destruction runs in reverse order: the controller goes before the ManualController and the
    // runtime it was started with, and the private bus goes last.
    test_support::PrivateSessionBus bus;
    rt::Runtime runtime;
    ManualController manual;
    std::optional<PlaybackController> controller;
};

TEST_F(MediaControls, AFullCommandQueueStallsNeitherTheBusNorTheFrame)
{
    auto& c = start();
    manual.output->hold_open(true);
    // play_file_from does not return while the output's open is held, so it runs on its own
    // thread, which can be joined only after hold_open(false).
    std::thread first([&] { EXPECT_TRUE(c.play_file_from(sine_file(), 0)); });
    ASSERT_TRUE(manual.output->wait_open_calls(1)); // the controller is stuck inside the start
    // The start command has already left the queue, so these 64 are exactly what it holds. The
    // volumes run from 1/128 to 64/128, all exact as floats, which allows the plain equality check
    // on the last one.
    for (int i = 1; i <= 64; ++i)
        c.set_volume(static_cast<float>(i) / 128.0f);
    ASSERT_EQ(c.command_queue_stats().queued, 64u);

    auto repaint = std::make_shared<tk::RepaintSignal>();
    app::media_controls::set_context(repaint);
    // Context and handle are in place before the wake is registered, so the first wake already has
    // a controller to send to.
    app::media_controls::set_controller(c.remote_handle());
    sv_media_set_wake(app::media_controls::wake);
    mpris_test::Client client;
    sv_media_update("A", true, true, false, false, 10, 0);
    ASSERT_TRUE(mpris_test::wait_owned(platform::mpris::BUS_NAME));

    client.call("PlayPause"); // the handler's wake found the queue full and kept the code
    EXPECT_EQ(client.value<std::string>("PlaybackStatus"), "Playing"); // the bus still answers
    app::media_controls::dispatch_pending_commands(); // the frame's drain does not wait either
    // Zero waiting senders shows that neither the bus handler nor the drain is blocked on a free
    // place in the queue.
    EXPECT_EQ(c.command_queue_stats().waiting_senders, 0u);
    EXPECT_TRUE(repaint->deadline().has_value()) << "the frame retries soon";

    manual.output->hold_open(false);
    first.join();
    ASSERT_TRUE(eventually([&] { return c.command_queue_stats().queued == 0; }));
    // The first drain delivers the kept PlayPause, the second must find nothing. A code delivered
    // twice would toggle playback again instead of pausing it once.
    app::media_controls::dispatch_pending_commands();
    app::media_controls::dispatch_pending_commands();
    const auto events = events_now(c);
    EXPECT_EQ(count(events, "PlayingChanged(false)"), 1) << fmt::format("{}", fmt::join(events, ", "));
    EXPECT_EQ(manual.engine->stored_volume(), 64.0f / 128.0f); // all 64 ran, in order
    EXPECT_EQ(sv_media_take(), 0);
}

TEST_F(MediaControls, CodesWaitForAHandleAndAGoneControllerDropsThem)
{
    mpris_test::Client client;
    sv_media_update("A", true, true, false, false, 10, 0);
    ASSERT_TRUE(mpris_test::wait_owned(platform::mpris::BUS_NAME));
    client.call("Pause");
    app::media_controls::dispatch_pending_commands(); // no handle yet: the code stays queued

    auto& c = start();
    ASSERT_TRUE(c.play_file_from(sine_file(), 0));
    events_now(c);
    app::media_controls::set_controller(c.remote_handle());
    app::media_controls::dispatch_pending_commands();
    EXPECT_EQ(count(events_now(c), "PlayingChanged(false)"), 1);

    // The handle stays set while its controller goes away. Waiting for the thread to end makes
    // sure that the Play below meets a controller that is really gone.
    controller.reset();
    ASSERT_TRUE(eventually([] { return threads_named("sv-playback") == 0; }));
    client.call("Play");
    app::media_controls::dispatch_pending_commands();
    EXPECT_EQ(sv_media_take(), 0); // taken and dropped, not left for later
}

} // namespace
