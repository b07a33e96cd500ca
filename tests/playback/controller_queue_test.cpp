// The queue rules on the controller thread: stepping through tracks and stations, media keys,
// completion and advance. The real engine plays from the test server into an output the test pumps.

#include "controller_fixture.h"

namespace controller_test {
namespace {

    using V = std::vector<std::string>;

    class QueueRules : public ServerTest {
    protected:
        QueueRules()
        {
            ids = server.generate_library({ .tracks = 4, .audio_files = 2, .seconds = 1.0, .images = false });
            controller = manual.start(&runtime);
        }
        PlaybackController& c() { return *controller; }
        void set(std::vector<QueueTrack> tracks, std::optional<std::string> current, bool complete,
            std::uint64_t revision, std::optional<std::string> url = {})
        {
            c().set_queue(std::move(tracks), std::move(current), complete, url ? url : server.url(), token, revision);
        }
        // The stream addresses requested so far, as sent.
        V stream_targets()
        {
            V out;
            for (const auto& r : server.requests("GET /Audio/**"))
                out.push_back(r.target);
            return out;
        }
        std::string static_target(std::size_t i) { return fmt::format("/Audio/{}/stream?static=true", ids[i]); }

        ManualController manual;
        std::vector<std::string> ids;
    };

    TEST_F(QueueRules, NextAndPreviousStepThroughACompleteQueueAndStopAtBothEnds)
    {
        set(entries({ ids[0], ids[1], ids[2] }), "e0", true, 1, server.url() + "//");
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), (V { "PlayingChanged(true)", "TrackStarted(e1)" }));
        c().move_queue(5); // the sign only
        EXPECT_EQ(events_now(c()), (V { "TrackStarted(e2)" }));
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), V {}); // no wrap-around
        c().move_queue(-1);
        c().move_queue(-1);
        c().move_queue(-1);
        c().move_queue(0);
        EXPECT_EQ(events_now(c()), (V { "TrackStarted(e1)", "TrackStarted(e0)" }));
        // One "/" before "Audio" although the address ended in "//". Earlier starts may have been
        // stopped before their request went out; the last one plays on.
        ASSERT_TRUE(server.wait_until([&](const std::vector<test_support::RecordedRequest>& log) {
            return std::any_of(log.begin(), log.end(), [&](const auto& r) { return r.target == static_target(0); });
        }));
        for (const auto& target : stream_targets())
            EXPECT_TRUE(target == static_target(0) || target == static_target(1) || target == static_target(2))
                << target;
        EXPECT_EQ(server.last("GET /Audio/**")->header("X-Emby-Token"), token);
    }

    TEST_F(QueueRules, StepsBeyondTheLoadedEndWaitForTheCompletingQueueOfTheSameRevision)
    {
        set(entries({ ids[0], ids[1] }), "e1", false, 7);
        c().move_queue(1);
        c().move_queue(1);
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), V {});
        // The whole list at the same revision: one step, not three.
        set(entries({ ids[0], ids[1], ids[2], ids[3] }), "e0", true, 7);
        EXPECT_EQ(events_now(c()), (V { "PlayingChanged(true)", "TrackStarted(e2)" }));

        // A newer revision forgets a pending step.
        set(entries({ ids[0] }), "e0", false, 8);
        c().move_queue(1);
        set(entries({ ids[0], ids[1] }), "e0", true, 9);
        c().move_queue(-1);
        EXPECT_EQ(events_now(c()), V {});
    }

    TEST_F(QueueRules, SetQueueKeepsTheCurrentEntryOnlyAtTheSameRevisionAndIgnoresOlderOnes)
    {
        set(entries({ ids[0], ids[1], ids[2] }), "e1", true, 3);
        // Same revision, current entry still there: kept although the command names e0.
        set(entries({ ids[0], ids[1], ids[2] }), "e0", true, 3);
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), (V { "PlayingChanged(true)", "TrackStarted(e2)" }));
        // Same revision, current entry gone: the command's key.
        set(entries({ ids[0], ids[1] }), "e0", true, 3);
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), (V { "TrackStarted(e1)" }));
        // An older revision is acknowledged and changes nothing.
        set(entries({ ids[3] }), "e0", true, 2);
        c().move_queue(-1);
        EXPECT_EQ(events_now(c()), (V { "TrackStarted(e0)" }));
    }

    TEST_F(QueueRules, AQueueWithoutAddressOrTokenStartsNothing)
    {
        c().set_queue(entries({ ids[0], ids[1] }), "e0", true, server.url(), std::nullopt, 1);
        c().move_queue(1);
        c().remote_handle().dispatch(RemoteCommandCode::Play);
        c().set_queue(entries({ ids[0], ids[1] }), "e0", true, std::nullopt, token, 2);
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), V {});
        EXPECT_EQ(server.count("GET /Audio/**"), 0u);
    }

    TEST_F(QueueRules, AStartThatFailsReportsTheEnginesTextAndKeepsTheCurrentEntry)
    {
        set(entries({ ids[0], ids[1] }), "e0", true, 1, "http://[::1");
        c().resume();
        c().move_queue(1);
        auto events = events_now(c());
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0], "PlayingChanged(true)");
        EXPECT_EQ(events[1], "PlayingChanged(false)");
        EXPECT_TRUE(events[2].starts_with("PlaybackFailed(")) << events[2];
        // Still on e0: a second try fails the same way (the key did not move to e1).
        c().move_queue(-1);
        EXPECT_EQ(events_now(c()), V {});
    }

    TEST_F(QueueRules, NextAndPreviousWrapAroundTheStationList)
    {
        // Fourteen stations, all pointing at the test server (tests never reach the real ones).
        std::vector<std::string> urls;
        std::vector<std::string> names;
        for (int i = 0; i < 14; ++i) {
            urls.push_back(fmt::format("{}/Audio/{}/stream?static=true&station={}", server.url(), ids[0], i));
            names.push_back(fmt::format("Station {}", i));
        }
        std::vector<local::radio::Station> stations;
        for (int i = 0; i < 14; ++i)
            stations.push_back({ names[i], "test", urls[i] });

        c().clear_queue();
        c().set_radio_stations(stations, urls[13]);
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), (V { "PlayingChanged(true)", "StationStarted(Station 0)" }));
        c().move_queue(-1);
        c().remote_handle().dispatch(RemoteCommandCode::Previous);
        EXPECT_EQ(events_now(c()), (V { "StationStarted(Station 13)", "StationStarted(Station 12)" }));
        ASSERT_TRUE(server.wait_until([&](const std::vector<test_support::RecordedRequest>& log) {
            return !log.empty() && log.back().target.ends_with("station=12");
        }));
        EXPECT_FALSE(server.last("GET /Audio/**")->header("X-Emby-Token")); // stations go without a token

        // A current address that no station has: stepping does nothing.
        c().set_radio_stations(stations, "http://elsewhere/");
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), V {});
    }

    TEST_F(QueueRules, ClearQueueDiscardsEventsAndLeavesNothingToStepThrough)
    {
        set(entries({ ids[0], ids[1] }), "e0", true, 1);
        c().resume();
        c().clear_queue();
        c().move_queue(1);
        c().remote_handle().dispatch(RemoteCommandCode::Play);
        EXPECT_EQ(events_now(c()), V {});
        // The revision went up: the next queue of revision 1 is older and ignored.
        set(entries({ ids[0], ids[1] }), "e0", true, 1);
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), V {});
        set(entries({ ids[0], ids[1] }), "e0", true, 2);
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), V { "TrackStarted(e1)" });
    }

    TEST_F(QueueRules, MediaKeysToggleResumeALoadedSourceOrRestartTheCurrentEntry)
    {
        set(entries({ ids[0], ids[1] }), "e1", true, 1);
        auto remote = c().remote_handle();
        // Nothing loaded: play starts the current entry from the beginning.
        remote.dispatch(RemoteCommandCode::TogglePlayPause);
        EXPECT_EQ(events_now(c()), (V { "PlayingChanged(true)", "TrackStarted(e1)" }));
        remote.dispatch(RemoteCommandCode::TogglePlayPause);
        remote.dispatch(RemoteCommandCode::Pause);
        EXPECT_EQ(events_now(c()), (V { "PlayingChanged(false)" }));
        // Paused with the source loaded: resumed, not restarted.
        remote.dispatch(RemoteCommandCode::TogglePlayPause);
        remote.dispatch(99);
        EXPECT_EQ(events_now(c()), (V { "PlayingChanged(true)" }));
        ASSERT_TRUE(server.wait_for_requests("GET /Audio/**", 1));
        EXPECT_EQ(server.count("GET /Audio/**"), 1u);
        remote.dispatch(RemoteCommandCode::Previous);
        EXPECT_EQ(events_now(c()), (V { "TrackStarted(e0)" }));
    }

    TEST_F(QueueRules, AFinishedTrackAdvancesAndTheLastOneEndsTheQueue)
    {
        set(entries({ ids[0], ids[1], ids[2] }), "e0", true, 1);
        c().remote_handle().dispatch(RemoteCommandCode::Play);
        auto pump = [&] { manual.output->pump(1024); };
        auto events = events_until(c(), "QueueEnded", 30s, pump);
        EXPECT_EQ(events,
            (V { "PlayingChanged(true)", "TrackStarted(e0)", "TrackStarted(e1)", "TrackStarted(e2)",
                "PlayingChanged(false)", "QueueEnded" }));
    }

    TEST_F(QueueRules, TheLastLoadedEntryFinishingWhileLoadingWaitsForTheRestOfTheQueue)
    {
        set(entries({ ids[0] }), "e0", false, 4);
        c().remote_handle().dispatch(RemoteCommandCode::Play);
        auto pump = [&] { manual.output->pump(1024); };
        EXPECT_EQ(events_until(c(), "TrackStarted(e0)", 10s), (V { "PlayingChanged(true)", "TrackStarted(e0)" }));
        // Played out: the engine stops, no event.
        ASSERT_TRUE(eventually(
            [&] {
                pump();
                return !c().query_flag(QueryKind::HasActiveSource);
            },
            30s));
        EXPECT_EQ(events_now(c()), V {});
        set(entries({ ids[0], ids[1] }), "e0", true, 4);
        EXPECT_EQ(events_now(c()), V { "TrackStarted(e1)" });
    }

    // The window may rebuild the queue (a sort, a search, a page) while the last loaded entry has
    // finished and the engine waits stopped: the finished track still advances, into the new list,
    // and ends the queue when nothing follows it in a complete one. A step asked for before the
    // rebuild is forgotten, as before.
    TEST_F(QueueRules, AFinishedTrackWaitingForTheQueueAdvancesIntoARebuiltOne)
    {
        struct Case {
            const char* name;
            std::vector<QueueTrack> rebuilt;
            bool complete;
            std::uint64_t revision;
            V events;
        };
        const Case cases[] = {
            { "newer list with a successor", entries({ ids[0], ids[1] }), false, 5, V { "TrackStarted(e1)" } },
            { "newer complete list, nothing after it", entries({ ids[0] }), true, 5,
                V { "PlayingChanged(false)", "QueueEnded" } },
            { "same revision, complete, nothing after it", entries({ ids[0] }), true, 4,
                V { "PlayingChanged(false)", "QueueEnded" } },
            { "newer list without the entry", entries({ ids[1] }), true, 5,
                V { "PlayingChanged(false)", "QueueEnded" } },
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            controller.reset(); // a controller of its own: nothing loaded, revision 0
            controller = manual.start(&runtime);
            set(entries({ ids[0] }), "e0", false, 4);
            c().remote_handle().dispatch(RemoteCommandCode::Play);
            EXPECT_EQ(events_until(c(), "TrackStarted(e0)", 10s), (V { "PlayingChanged(true)", "TrackStarted(e0)" }));
            ASSERT_TRUE(eventually(
                [&] {
                    manual.output->pump(1024);
                    return !c().query_flag(QueryKind::HasActiveSource);
                },
                30s));
            EXPECT_EQ(events_now(c()), V {});
            set(k.rebuilt, "e0", k.complete, k.revision);
            EXPECT_EQ(events_now(c()), k.events);
        }
        // A start of the window's own replaces the advance that was waiting.
        controller.reset();
        controller = manual.start(&runtime);
        set(entries({ ids[0] }), "e0", false, 200);
        c().remote_handle().dispatch(RemoteCommandCode::Play);
        EXPECT_EQ(events_until(c(), "TrackStarted(e0)", 10s), (V { "PlayingChanged(true)", "TrackStarted(e0)" }));
        ASSERT_TRUE(eventually(
            [&] {
                manual.output->pump(1024);
                return !c().query_flag(QueryKind::HasActiveSource);
            },
            30s));
        ASSERT_TRUE(c().play_url_from(server.url() + "/Audio/" + ids[1] + "/stream?static=true", token, 0));
        set(entries({ ids[0], ids[1] }), "e1", false, 201);
        EXPECT_EQ(events_now(c()), V {}) << "no advance past the window's own start";
    }

    // A seek meant for one source is refused once another plays, or none does.
    TEST_F(QueueRules, ASeekForASourceThatNoLongerPlaysIsRefused)
    {
        set(entries({ ids[0], ids[1] }), "e0", true, 1);
        c().remote_handle().dispatch(RemoteCommandCode::Play);
        EXPECT_EQ(events_until(c(), "TrackStarted(e0)", 10s), (V { "PlayingChanged(true)", "TrackStarted(e0)" }));
        const std::uint64_t first = c().source_status().source_id;
        ASSERT_NE(first, 0u);
        const std::string url = server.url() + "/Audio/" + ids[0] + "/stream.mp3";
        auto seek = [&](std::optional<std::uint64_t> expected) {
            return c().request_seek_url(
                url, token, std::nullopt, 0, 1000, 1000, 10'000'000, std::nullopt, SeekMode::Exact, expected);
        };
        EXPECT_TRUE(seek(first));
        c().move_queue(1);
        EXPECT_EQ(events_now(c()), V { "TrackStarted(e1)" });
        const auto second = c().source_status();
        EXPECT_NE(second.source_id, first);
        auto refused = seek(first);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, SOURCE_CHANGED);
        EXPECT_FALSE(second.seek_busy);
        EXPECT_FALSE(c().query_flag(QueryKind::SeekBusy)) << "nothing was prepared";
        EXPECT_TRUE(seek(std::nullopt)) << "unnamed: whatever plays";
    }

    TEST_F(QueueRules, ASourceThatFailsIsReportedWithoutAPlayingChange)
    {
        server.always(fmt::format("GET /Audio/{}/stream", ids[1]), test_support::fault::status(404));
        set(entries({ ids[0], ids[1], ids[2] }), "e1", true, 1);
        c().remote_handle().dispatch(RemoteCommandCode::Play);
        auto pump = [&] { manual.output->pump(1024); };
        auto events = events_until(c(), "never", 3s, pump);
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[0], "PlayingChanged(true)");
        EXPECT_EQ(events[1], "TrackStarted(e1)");
        EXPECT_TRUE(events[2].starts_with("PlaybackFailed(")) << events[2];
        EXPECT_NE(events[2].find("404"), std::string::npos) << events[2];
        EXPECT_EQ(events.size(), 4u); // then only the time-out marker: no advance after a failure
        // playing was cleared silently: a resume reports the change.
        c().resume();
        EXPECT_EQ(events_now(c()), V { "PlayingChanged(true)" });
    }

} // namespace
} // namespace controller_test
