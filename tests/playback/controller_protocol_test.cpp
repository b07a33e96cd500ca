// The controller's thread and protocol over the real engine, with an output the test drives by hand.

#include "controller_fixture.h"
#include "rt/thread_class.h"
#include "support/audio_fixtures.h"

#include <latch>
#include <sched.h>

namespace controller_test {
namespace {

    std::filesystem::path sine_file(double seconds = 2.0)
    {
        return test_support::audio_fixture(
            { fmt::format("ctl-sine-{}s-wav", seconds), "wav", "pcm_s16le", seconds, 48'000, 2, "sine:440" });
    }

    class Protocol : public ::testing::Test {
    protected:
        ~Protocol() override
        {
            controller.reset();
            eventually([] { return threads_named("sv-playback") == 0; });
        }
        PlaybackController& start()
        {
            controller = manual.start(&runtime);
            return *controller;
        }
        rt::Runtime runtime;
        ManualController manual;
        std::optional<PlaybackController> controller;
    };

    TEST_F(Protocol, StartsANamedThreadThatEndsWhenTheLastHandleGoes)
    {
        auto& c = start();
        // A thread the controller starts carries its name until it names itself.
        EXPECT_TRUE(eventually([] { return threads_named("sv-playback") == 1; }));
        auto copy = std::make_optional(c);
        auto remote = c.remote_handle();
        controller.reset();
        // A copy keeps it running.
        EXPECT_FALSE(copy->query_flag(QueryKind::HasActiveSource));
        EXPECT_TRUE(eventually([] { return threads_named("sv-playback") == 1; }));

        std::weak_ptr<ManualOutput> output = manual.output;
        copy.reset();
        EXPECT_TRUE(eventually([] { return threads_named("sv-playback") == 0; }));
        // The engine went with the thread: nothing else holds its output backend.
        EXPECT_TRUE(eventually([&] { return manual.output.use_count() == 1; }));
        remote.dispatch(RemoteCommandCode::Play); // nothing to reach: does nothing
    }

    // The scheduling class of the one thread named `name`; -1 while there is not exactly one.
    int policy_of(const std::string& name)
    {
        auto ids = thread_ids_named(name);
        if (!ids || ids->size() != 1)
            return -1;
        return ::sched_getscheduler((*ids)[0]);
    }

    // The controller waits for commands in the batch class, so that the window's sends do not give it
    // the window's core, and runs them in the normal class: the decoder it starts keeps that one.
    TEST_F(Protocol, WaitsInTheBatchClassAndRunsCommandsInTheNormalOne)
    {
        ASSERT_FALSE(rt::in_batch_class());
        auto& c = start();
        EXPECT_TRUE(eventually([] { return policy_of("sv-playback") == SCHED_BATCH; }));
        ASSERT_TRUE(c.play_file_from(sine_file(10.0), 0));
        EXPECT_TRUE(eventually([] { return policy_of("sv-decode") >= 0; }));
        EXPECT_EQ(policy_of("sv-decode"), SCHED_OTHER);
        EXPECT_TRUE(eventually([] { return policy_of("sv-playback") == SCHED_BATCH; }));
        EXPECT_FALSE(rt::in_batch_class());
    }

    // The application drops the runtime right after the controller: by then the engine (which spawns
    // and aborts downloads on that runtime) must be gone.
    TEST_F(Protocol, DroppingTheLastHandleReturnsOnceTheEngineHasStopped)
    {
        auto& c = start();
        ASSERT_TRUE(c.play_file_from(sine_file(), 0));
        ASSERT_TRUE(manual.output->stream_open());
        controller.reset();
        EXPECT_FALSE(manual.output->stream_open());
        EXPECT_EQ(manual.output.use_count(), 1) << "the engine and its factory still hold the backend";
    }

    TEST_F(Protocol, AnEngineThatCannotBeBuiltFailsTheStartWithItsText)
    {
        ControllerOptions options;
        options.make_engine = [](rt::Runtime*) -> util::Result<std::unique_ptr<audio::AudioEngine>> {
            return util::fail("No audio for you");
        };
        auto started = PlaybackController::start(&runtime, std::move(options));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "No audio for you");
        EXPECT_TRUE(eventually([] { return threads_named("sv-playback") == 0; }));
    }

    TEST_F(Protocol, PauseAndResumeReportOnlyChangesOfThePlayingFlag)
    {
        auto& c = start();
        c.resume(); // nothing loaded: still reported
        c.resume();
        c.pause();
        c.pause();
        EXPECT_EQ(events_now(c), (std::vector<std::string> { "PlayingChanged(true)", "PlayingChanged(false)" }));
        EXPECT_FALSE(c.query_flag(QueryKind::HasActiveSource));
    }

    TEST_F(Protocol, PlayStartsDiscardEventsAndAnswerTheEnginesResult)
    {
        auto& c = start();
        c.resume();
        ASSERT_TRUE(c.play_file_from(sine_file(), 0));
        EXPECT_TRUE(events_now(c).empty()); // the queued PlayingChanged was discarded
        EXPECT_TRUE(c.query_flag(QueryKind::HasActiveSource));
        EXPECT_TRUE(c.query_flag(QueryKind::IsLocalSource));
        EXPECT_TRUE(manual.output->stream_open());

        // A failed start answers the text and queues nothing. An address that does not parse stops
        // the current source too: nothing plays, as the window shows after a refused start.
        c.resume();
        auto bad = c.play_url_from("http://[::1", "token", 0);
        ASSERT_FALSE(bad);
        EXPECT_FALSE(bad.error().message.empty());
        EXPECT_TRUE(events_now(c).empty());
        EXPECT_FALSE(c.query_flag(QueryKind::HasActiveSource));
        EXPECT_FALSE(manual.output->stream_open());
        ASSERT_TRUE(c.play_file_from(sine_file(), 0));

        // With no output device the old source has been stopped.
        manual.output->config_error = "No output device";
        auto none = c.play_url_from("http://127.0.0.1:9/Audio/x/stream", "token", 0);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message, "No output device");
        EXPECT_FALSE(c.query_flag(QueryKind::HasActiveSource));
        // playing is false again: a resume reports it.
        c.resume();
        EXPECT_EQ(events_now(c), std::vector<std::string> { "PlayingChanged(true)" });
    }

    TEST_F(Protocol, VolumeIsClampedAndRateAndEffectsAreStoredInTheEngine)
    {
        auto& c = start();
        struct Case {
            float given, stored;
        };
        const std::vector<Case> cases {
            { std::numeric_limits<float>::quiet_NaN(), 1.0f },
            { std::numeric_limits<float>::infinity(), 1.0f },
            { -std::numeric_limits<float>::infinity(), 1.0f },
            { -0.5f, 0.0f },
            { 2.0f, 1.0f },
            { 0.25f, 0.25f },
        };
        for (const auto& k : cases) {
            c.set_volume(k.given);
            c.query(QueryKind::HasActiveSource);
            EXPECT_EQ(manual.engine->stored_volume(), k.stored) << k.given;
        }
        c.set_rate(1.75f);
        c.set_dsp(0.4f, 3, true);
        c.query(QueryKind::HasActiveSource);
        EXPECT_EQ(manual.engine->stored_rate(), 1.75f);
        EXPECT_EQ(manual.engine->stored_dsp().mix, 0.4f);
        EXPECT_EQ(manual.engine->stored_dsp().preset, 3);
        EXPECT_TRUE(manual.engine->stored_dsp().enabled);
    }

    TEST_F(Protocol, PositionAndFirstOutputPositionFollowTheOutput)
    {
        auto& c = start();
        EXPECT_EQ(c.query(QueryKind::PositionTicks), QueryResult { Ticks { 0 } });
        EXPECT_FALSE(c.take_first_output_position_ticks());

        const std::uint64_t start_ticks = 5'000'000; // 0.5 s
        ASSERT_TRUE(c.play_file_from(sine_file(), start_ticks));
        EXPECT_EQ(c.position_ticks(), start_ticks); // nothing played yet: the base
        EXPECT_FALSE(c.take_first_output_position_ticks()); // no audible block yet

        std::optional<std::uint64_t> first;
        ASSERT_TRUE(eventually([&] {
            manual.output->pump(480);
            first = c.take_first_output_position_ticks();
            return first.has_value();
        }));
        EXPECT_GE(*first, start_ticks);
        EXPECT_LT(*first, start_ticks + 10'000'000);
        EXPECT_FALSE(c.take_first_output_position_ticks()); // once per source
        EXPECT_GT(c.position_ticks(), start_ticks);

        // A new source gives a new first position.
        ASSERT_TRUE(c.play_file_from(sine_file(), 0));
        EXPECT_TRUE(eventually([&] {
            manual.output->pump(480);
            return c.take_first_output_position_ticks().has_value();
        }));
    }

    // What the window reads without waiting matches what the round trip answers, in every state of
    // a source: nothing loaded, loaded, played, paused, seeking, ended.
    TEST_F(Protocol, TheReadsThatDoNotWaitGiveTheQueriesAnswers)
    {
        auto& c = start();
        const auto queried = [&] {
            const QueryResult position = c.query(QueryKind::PositionTicks);
            const auto* ticks = std::get_if<Ticks>(&position);
            // No query names the source: its id is read as published.
            return SourceStatus { c.query_flag(QueryKind::HasActiveSource), c.query_flag(QueryKind::IsLocalSource),
                c.query_flag(QueryKind::SeekBusy), ticks ? ticks->value : ~0ull, c.source_status().source_id };
        };
        const auto check = [&](const char* state) {
            const SourceStatus asked = queried(); // after this, every command sent has run
            EXPECT_EQ(c.source_status(), asked) << state;
            EXPECT_EQ(c.position_ticks(), asked.position_ticks) << state;
            return asked;
        };
        EXPECT_EQ(check("nothing loaded"), SourceStatus {});

        const auto file = sine_file(0.5);
        ASSERT_TRUE(c.play_file_from(file, 2'000'000));
        // Answered: the caller reads the new source at once, with no query in between.
        const SourceStatus loaded = c.source_status();
        EXPECT_EQ(loaded, (SourceStatus { true, true, false, 2'000'000, loaded.source_id }));
        EXPECT_NE(loaded.source_id, 0u);
        check("loaded");
        ASSERT_TRUE(eventually([&] {
            manual.output->pump(480);
            return c.position_ticks() > 2'000'000;
        }));
        check("played");
        c.pause();
        check("paused");
        c.resume();
        ASSERT_TRUE(c.request_seek_url(
            {}, std::string(), file, 0, 1'000'000, 1'000'000, 5'000'000, std::nullopt, SeekMode::Exact));
        EXPECT_TRUE(c.source_status().seek_busy) << "answered: the request is visible at once";
        check("seeking");
        auto events = events_until(c, "QueueEnded", 20s, [&] { manual.output->pump(1024); });
        ASSERT_EQ(events.back(), "QueueEnded");
        EXPECT_EQ(check("ended"), SourceStatus {});
    }

    // The frame asks every frame: while the controller thread is stuck inside a command, the reads
    // still answer at once, with what it published last; the first output is still taken once.
    TEST_F(Protocol, ReadsDoNotWaitForABusyController)
    {
        auto& c = start();
        const std::uint64_t start_ticks = 3'000'000;
        ASSERT_TRUE(c.play_file_from(sine_file(), start_ticks));
        ASSERT_TRUE(eventually([&] {
            manual.output->pump(480);
            return c.position_ticks() > start_ticks + 500'000;
        }));
        const SourceStatus before = c.source_status();

        manual.output->hold_open(true);
        std::atomic<bool> start_answered { false };
        std::thread busy([&] {
            EXPECT_TRUE(c.play_file_from(sine_file(), 0));
            start_answered = true;
        });
        ASSERT_TRUE(manual.output->wait_open_calls(2)); // the controller is stuck inside the start

        struct Read {
            SourceStatus status;
            std::uint64_t position = 0;
            std::optional<std::uint64_t> first, again;
        } read;
        std::atomic<bool> read_done { false };
        std::thread reader([&] {
            read.status = c.source_status();
            read.position = c.position_ticks();
            read.first = c.take_first_output_position_ticks();
            read.again = c.take_first_output_position_ticks();
            read_done = true;
        });
        const bool answered_while_busy = eventually([&] { return read_done.load(); }, 5s);
        const bool controller_still_busy = !start_answered;
        manual.output->hold_open(false);
        reader.join();
        busy.join();
        EXPECT_EQ(manual.output->open_calls(), 1) << "the second start keeps the stream";

        ASSERT_TRUE(answered_while_busy) << "a read waited for the controller";
        EXPECT_TRUE(controller_still_busy);
        EXPECT_EQ(read.status, before);
        EXPECT_EQ(read.position, before.position_ticks);
        ASSERT_TRUE(read.first);
        EXPECT_GE(*read.first, start_ticks);
        EXPECT_FALSE(read.again) << "once per source";

        // The new source is published with its answer, and has a first output of its own.
        const SourceStatus after = c.source_status();
        EXPECT_EQ(after, (SourceStatus { true, true, false, 0, after.source_id }));
        EXPECT_GT(after.source_id, before.source_id) << "a source of its own";
        EXPECT_FALSE(c.take_first_output_position_ticks());
        EXPECT_TRUE(eventually([&] {
            manual.output->pump(480);
            return c.take_first_output_position_ticks().has_value();
        }));
    }

    TEST_F(Protocol, SeekRequestsAnswerTheEnginesResult)
    {
        auto& c = start();
        auto rejected = c.request_seek_url("http://127.0.0.1:9/Audio/x/stream.mp3", "t", std::nullopt, 0, 10'000'000,
            10'000'000, 20'000'000, std::nullopt, SeekMode::Exact);
        ASSERT_FALSE(rejected);
        EXPECT_EQ(rejected.error().message, "No active audio stream to seek");
        EXPECT_FALSE(c.query_flag(QueryKind::SeekBusy));

        const auto file = sine_file();
        ASSERT_TRUE(c.play_file_from(file, 0));
        auto accepted = c.request_seek_url({}, std::string(), file, 0, 10'000'000, 10'000'000, 20'000'000,
            std::vector<double> { 0.5, 1.0, 1.5 }, SeekMode::BeatPhaseMatched);
        EXPECT_TRUE(accepted) << accepted.error().message;
    }

    TEST_F(Protocol, TheCompletionOfASourceInIdleModeEndsTheQueue)
    {
        auto& c = start();
        ASSERT_TRUE(c.play_file_from(sine_file(0.5), 0));
        // Only the output's wake-up reaches the controller: no command is sent while pumping.
        auto events = events_until(c, "QueueEnded", 20s, [&] { manual.output->pump(1024); });
        EXPECT_EQ(events, (std::vector<std::string> { "PlayingChanged(false)", "QueueEnded" }));
        EXPECT_FALSE(c.query_flag(QueryKind::HasActiveSource)); // take_completion stopped the engine
    }

    TEST_F(Protocol, ACallerBlocksWhile64CommandsWaitAndEveryCommandIsExecutedInOrder)
    {
        auto& c = start();
        manual.output->hold_open(true);
        std::thread first([&] { EXPECT_TRUE(c.play_file_from(sine_file(), 0)); });
        ASSERT_TRUE(manual.output->wait_open_calls(1)); // the controller is stuck inside the start

        for (int i = 1; i <= 64; ++i)
            c.set_volume(static_cast<float>(i) / 128.0f);
        EXPECT_EQ(c.command_queue_stats().queued, 64u);

        std::atomic<bool> second_done { false };
        std::thread second([&] {
            EXPECT_FALSE(c.play_url_from("http://[bad", "t", 0));
            second_done = true;
        });
        auto remote = c.remote_handle();
        std::thread media_key([&] { remote.dispatch(RemoteCommandCode::Play); });
        // Both wait for room: the media key fell back to a blocking send.
        ASSERT_TRUE(eventually([&] { return c.command_queue_stats().waiting_senders == 2; }));
        EXPECT_FALSE(second_done);

        manual.output->hold_open(false);
        first.join();
        second.join();
        media_key.join();
        c.query(QueryKind::HasActiveSource);
        EXPECT_EQ(manual.engine->stored_volume(), 64.0f / 128.0f); // the last of the 64, in order
        EXPECT_EQ(c.command_queue_stats().queued, 0u);
        // The refused address came after the first start and stopped its source.
        EXPECT_FALSE(c.query_flag(QueryKind::HasActiveSource));
    }

    TEST_F(Protocol, AControllerThatFailedMidCommandGivesTheStoppedAnswers)
    {
        auto& c = start();
        manual.output->throw_on_open();
        auto broken = c.play_file_from(sine_file(), 0);
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().message, "Playback controller stopped");
        EXPECT_TRUE(eventually([] { return threads_named("sv-playback") == 0; }));

        EXPECT_EQ(c.play_url_from("http://h/a", "t", 0).error().message, "Playback controller stopped");
        EXPECT_EQ(c.request_seek_url("http://h/a", "t", std::nullopt, 0, 0, 0, 0, std::nullopt, SeekMode::Exact)
                      .error()
                      .message,
            "Playback controller stopped");
        EXPECT_EQ(c.query(QueryKind::PositionTicks), QueryResult { Flag { false } });
        EXPECT_FALSE(c.take_first_output_position_ticks());
        c.set_queue({}, std::nullopt, true, std::nullopt, std::nullopt, 1); // returns as if delivered
        c.set_radio_stations({}, "");
        c.pause();
        c.remote_handle().dispatch(RemoteCommandCode::TogglePlayPause);
        EXPECT_FALSE(c.take_event());
    }

} // namespace
} // namespace controller_test
