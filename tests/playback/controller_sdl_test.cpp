// The controller with the real engine on SDL's output (the dummy driver under scripts/with-services),
// playing from the test server in real time.

#include "controller_fixture.h"
#include "support/audio_fixtures.h"

namespace controller_test {
namespace {

    using V = std::vector<std::string>;

    test_support::FakeJellyfinOptions anonymous_streams()
    {
        test_support::FakeJellyfinOptions options;
        options.streams_require_auth = false; // the stations go without a token
        return options;
    }

    class RealOutput : public ServerTest {
    protected:
        RealOutput()
            : ServerTest(anonymous_streams())
        {
            ::setenv("SDL_AUDIODRIVER", "dummy", 1);
            auto started = PlaybackController::start(&runtime);
            if (!started)
                throw std::runtime_error(started.error().message);
            controller = std::move(*started);
        }
        PlaybackController& c() { return *controller; }

        std::string add(const std::string& name, const std::string& container, const std::string& codec,
            std::vector<std::string> extra = {})
        {
            test_support::FakeTrack t;
            t.name = name;
            t.file = test_support::audio_fixture(
                { "ctl-" + name, container, codec, 1.0, 44'100, 2, "sine:440", std::move(extra) });
            return server.add_track(std::move(t));
        }
    };

    TEST_F(RealOutput, TracksOfEveryContainerAdvanceToTheEndOfTheQueue)
    {
        // The M4A keeps its index at the end (ffmpeg's default), read over the static stream.
        const auto ids
            = V { add("mp3", "mp3", "mp3"), add("m4a-moov-at-end", "m4a", "aac"), add("flac", "flac", "flac") };
        c().set_queue(entries(ids), "e0", true, server.url(), token, 1);
        c().remote_handle().dispatch(RemoteCommandCode::Play);

        bool had_source = false;
        std::uint64_t max_position = 0;
        std::optional<std::uint64_t> first_output;
        // The window's per-frame queries.
        auto frame = [&] {
            had_source = c().query_flag(QueryKind::HasActiveSource) || had_source;
            max_position = std::max(max_position, c().position_ticks());
            if (auto at = c().take_first_output_position_ticks())
                first_output = at;
        };
        auto events = events_until(c(), "QueueEnded", 30s, frame);
        EXPECT_EQ(events,
            (V { "PlayingChanged(true)", "TrackStarted(e0)", "TrackStarted(e1)", "TrackStarted(e2)",
                "PlayingChanged(false)", "QueueEnded" }));
        EXPECT_TRUE(had_source);
        EXPECT_GT(max_position, 0u);
        EXPECT_TRUE(first_output);
        EXPECT_FALSE(c().query_flag(QueryKind::HasActiveSource));
    }

    TEST_F(RealOutput, AFailingTrackIsReportedAndAStationStepsAndEnds)
    {
        const auto good = add("station-mp3", "mp3", "mp3");
        const auto bad = add("missing", "mp3", "mp3");
        server.always(fmt::format("GET /Audio/{}/stream", bad), test_support::fault::status(404));
        c().set_queue(entries({ bad, good }), "e0", true, server.url(), token, 1);
        c().remote_handle().dispatch(RemoteCommandCode::Play);
        auto failed = events_until(c(), "never", 3s);
        ASSERT_EQ(failed.size(), 4u) << fmt::format("{}", fmt::join(failed, ", "));
        EXPECT_EQ(failed[1], "TrackStarted(e0)");
        EXPECT_TRUE(failed[2].starts_with("PlaybackFailed(")) << failed[2];

        // Radio mode as the application core enters it, with stations on the test server.
        const std::string a = fmt::format("{}/Audio/{}/stream?static=true&s=a", server.url(), good);
        const std::string b = fmt::format("{}/Audio/{}/stream?static=true&s=b", server.url(), good);
        std::vector<local::radio::Station> stations { { "A", "first", a }, { "B", "second", b } };
        c().clear_queue();
        c().set_radio_stations(stations, a);
        ASSERT_TRUE(c().play_url_from(a, std::nullopt, 0));
        c().move_queue(-1); // wraps to the last
        // A station stream that ends ends the queue.
        auto events = events_until(c(), "QueueEnded", 20s, [&] { c().query(QueryKind::HasActiveSource); });
        EXPECT_EQ(events, (V { "StationStarted(B)", "PlayingChanged(false)", "QueueEnded" }));
    }

    TEST_F(RealOutput, ShutdownStopsTheOutputAndEndsTheThread)
    {
        const auto id = add("shutdown", "mp3", "mp3");
        ASSERT_TRUE(c().play_url_from(playback::queue::static_stream_url(server.url(), id), token, 0));
        EXPECT_TRUE(c().query_flag(QueryKind::HasActiveSource));
        // A thread the controller starts carries its name until it names itself.
        EXPECT_TRUE(eventually([] { return threads_named("sv-playback") == 1; }));
        auto remote = c().remote_handle();
        controller.reset();
        EXPECT_TRUE(eventually([] { return threads_named("sv-playback") == 0; }));
        remote.dispatch(RemoteCommandCode::TogglePlayPause); // the controller is gone: nothing
    }

} // namespace
} // namespace controller_test
