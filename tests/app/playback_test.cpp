// Starting tracks, the play queue and the audio settings of the application state, with the real
// controller on a hand-driven output and the test Jellyfin server.
#include "analysis/server/client.h"
#include "app/app.h"
#include "audio/seek_trace.h"
#include "jellyfin/library.h"
#include "jellyfin/library_ids.h"
#include "local/file_cache.h"
#include "playback/controller_fixture.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "storage/database.h"
#include "support/audio_fixtures.h"
#include "support/scoped_env.h"
#include "support/trace_window.h"
#include "tk/headless.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>

namespace {

using namespace std::chrono_literals;
using controller_test::eventually;
using playback::controller::QueryKind;

TEST(AudioSettings, ConvertsForTheController)
{
    struct Volume {
        float in;
        float out;
    };
    for (auto [in, out] : std::vector<Volume> { { 0.5f, 0.5f }, { 0.25f, 0.15625f }, { NAN, 1.0f }, { INFINITY, 1.0f },
             { -1.0f, 0.0f }, { 2.0f, 1.0f }, { 0.0f, 0.0f } })
        EXPECT_FLOAT_EQ(app::volume_curve(in), out) << in;

    EXPECT_TRUE(app::dsp_enabled(0.1f, 2));
    EXPECT_FALSE(app::dsp_enabled(0.1f, 0)) << "preset off";
    EXPECT_FALSE(app::dsp_enabled(0.0f, 2)) << "no mix";
    EXPECT_FALSE(app::dsp_enabled(NAN, 2)) << "a mix that is not a number";

    const std::vector<std::uint8_t> from_stored { 4, 3, 5, 0, 1, 2 };
    const std::vector<std::uint8_t> to_stored { 3, 4, 5, 1, 0, 2 };
    for (std::uint8_t i = 0; i < 6; ++i) {
        EXPECT_EQ(app::preset_from_stored(i), from_stored[i]);
        EXPECT_EQ(app::preset_to_stored(i), to_stored[i]);
        EXPECT_EQ(app::preset_from_stored(app::preset_to_stored(i)), i) << "round trip";
    }
    EXPECT_EQ(app::preset_from_stored(6), 4);
    EXPECT_EQ(app::preset_from_stored(200), 4);
    EXPECT_EQ(app::preset_from_stored(3), 0) << "the defaults of a missing file mean off";

    EXPECT_EQ(app::seconds_to_ticks(NAN), 0u);
    EXPECT_EQ(app::seconds_to_ticks(-3.0f), 0u);
    EXPECT_EQ(app::seconds_to_ticks(1.5f), 15'000'000u);
    EXPECT_EQ(app::seconds_to_ticks(INFINITY), UINT64_MAX);
}

TEST(AudioSettings, MatchesTracksByNameArtistsOrAlbum)
{
    std::vector<jellyfin::model::RemoteTrack> tracks(3);
    tracks[0].name = "Blue Train";
    tracks[1].name = "x";
    tracks[1].artists = { "Miles", "Davis Quintet" };
    tracks[2].name = "y";
    tracks[2].album = "Kind Of BLUE";
    EXPECT_EQ(app::matching_remote_indices(tracks, "blue"), (std::vector<std::size_t> { 0, 2 }));
    EXPECT_EQ(app::matching_remote_indices(tracks, "miles davis"), (std::vector<std::size_t> { 1 }));
    EXPECT_EQ(app::matching_remote_indices(tracks, ""), (std::vector<std::size_t> { 0, 1, 2 }));
}

class Playback : public testing::Test {
protected:
    test_support::ScopedEnv env; // the variables SetUp sets, put back after the test

    void SetUp() override
    {
        env.set("SORVANE_TALV_DATA_DIR", dir.path().string());
        user_id = server.add_user("ana", "right");
        app.start_runtime();
        app.session = jellyfin::model::Session { server.url(), "ana", user_id, server.token_for(user_id) };
        app.file_cache = std::make_shared<local::file_cache::FileCache>(dir.path() / "Caches");
        auto database = storage::Database::spawn(dir.path() / "library.sqlite3");
        ASSERT_TRUE(database) << database.error().message;
        app.database = std::make_shared<storage::Database>(std::move(*database)); // Recently Played
        app.controller = manual.start(app.runtime.get());
    }

    void TearDown() override
    {
        manual.output->hold_open(false);
        app.queue_completion_task.abort();
        app.queue_build_task.abort();
        app.controller.reset();
        // A round trip: the storage thread has written everything before the folder goes.
        (void)app.runtime->block_on(
            app.database->load_settings(storage::AccountScope { app.session->server_url, user_id }));
        eventually([] { return controller_test::threads_named("sv-playback") == 0; });
    }

    std::string add_track(const std::string& name)
    {
        test_support::FakeTrack t;
        t.name = name;
        t.file = test_support::audio_fixture({ "app-play-1s", "mp3", "mp3", 1.0, 44'100, 2, "sine:440", {} });
        return server.add_track(std::move(t));
    }

    // Shows the first `loaded` tracks of All Songs in natural order.
    void show(std::size_t loaded)
    {
        auto page = app.runtime->block_on(jellyfin::library::fetch_library_page(
            *app.session, std::string(jellyfin::library::ALL_SONGS_ID), 0, loaded));
        ASSERT_TRUE(page) << page.error().message;
        app.selected_view = std::string(jellyfin::library::ALL_SONGS_ID);
        app.snapshot.clear();
        ASSERT_TRUE(app.snapshot.append_page(0, std::move(*page)));
        app.row_order.resize(app.snapshot.loaded());
        std::iota(app.row_order.begin(), app.row_order.end(), std::size_t { 0 });
    }

    std::filesystem::path cache_path(const std::string& id)
    {
        return app.file_cache->item_path(local::file_cache::CacheKind::Audio, app::audio_cache_key(*app.session, id));
    }

    // Places an audio file (or garbage) where the cache keeps the track.
    void place_cached(const std::string& id, bool valid = true)
    {
        std::filesystem::create_directories(cache_path(id).parent_path());
        if (valid) {
            std::filesystem::copy_file(
                test_support::audio_fixture({ "app-play-1s", "mp3", "mp3", 1.0, 44'100, 2, "sine:440", {} }),
                cache_path(id), std::filesystem::copy_options::overwrite_existing);
        } else {
            std::ofstream(cache_path(id)) << "not audio at all";
        }
    }

    bool pump(const std::function<bool()>& done)
    {
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            app.poll_api();
            if (done())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    bool flag(QueryKind kind) { return app.controller->query_flag(kind); }

    // The first poll starts the account's loads, and the playlists' arrival clears the status line:
    // tests that read a status from a later answer wait for it first.
    bool account_loaded()
    {
        return pump([&] { return app.playlists_requested && !app.playlists_stamp; });
    }

    test_support::TempDir dir;
    test_support::FakeJellyfin server;
    std::string user_id;
    controller_test::ManualController manual;
    std::optional<tk::Headless> headless; // outlives the App's handle of its context
    app::App app;
};

TEST_F(Playback, ACachedFileIsValidatedBeforeItPlays)
{
    struct Case {
        const char* name;
        int flips; // play/pause presses while the file is checked
        bool valid;
        bool playing;
        bool local;
    };
    for (const Case c : { Case { "no flip", 0, true, true, true }, Case { "one flip", 1, true, false, true },
             Case { "two flips", 2, true, true, true }, Case { "corrupt file", 0, false, true, false } }) {
        SCOPED_TRACE(c.name);
        const std::string id = add_track(c.name);
        show(50);
        place_cached(id, c.valid);
        app.play_remote_audio(id, c.name, 0);
        ASSERT_TRUE(app.cache_playback_request);
        EXPECT_FALSE(app.playing) << "paused while the file is checked";
        for (int i = 0; i < c.flips; ++i)
            app.toggle_playback();
        ASSERT_TRUE(pump([&] { return !app.cache_playback_request; }));
        EXPECT_EQ(app.now_playing_item, id);
        EXPECT_EQ(app.playing, c.playing);
        EXPECT_TRUE(flag(QueryKind::HasActiveSource));
        EXPECT_EQ(flag(QueryKind::IsLocalSource), c.local);
        const std::string key = app::audio_cache_key(*app.session, id);
        EXPECT_EQ(app.audio_cache_failures.contains(key), !c.valid);
        EXPECT_EQ(std::filesystem::exists(cache_path(id)), c.valid) << "a rejected file is removed";
        EXPECT_EQ(app.recently_played_item.has_value(), c.playing) << "a paused start records nothing";
    }
}

TEST_F(Playback, OnlyTheLatestValidationIsApplied)
{
    const std::string first = add_track("first");
    const std::string second = add_track("second");
    show(50);
    place_cached(first);
    place_cached(second);
    app.play_remote_audio(first, "first", 0);
    const auto first_request = app.cache_playback_request->request_id;
    app.play_remote_audio(second, "second", 0);
    const auto second_request = app.cache_playback_request->request_id;
    // Both checks answer, in either order: the first one's answer is dropped by its request number.
    std::size_t answers = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         answers < 2 && std::chrono::steady_clock::now() < deadline;) {
        auto event = app.api_channel->try_receive();
        if (!event) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        auto* validated = std::get_if<app::api_event::AudioCacheValidated>(&*event);
        if (!validated) {
            app.apply_api_event(std::move(*event)); // what the applied start set off
            continue;
        }
        const std::uint64_t request = validated->request_id;
        ASSERT_TRUE(request == first_request || request == second_request) << request;
        EXPECT_EQ(app.apply_api_event(std::move(*event)), request == second_request) << request;
        ++answers;
    }
    ASSERT_EQ(answers, 2u);
    EXPECT_FALSE(app.cache_playback_request);
    EXPECT_EQ(app.now_playing_item, second);

    // A result of an earlier session is dropped by its generation.
    app.play_remote_audio(first, "first", 0);
    ASSERT_TRUE(app.cache_playback_request);
    const auto request = app.cache_playback_request->request_id;
    EXPECT_FALSE(app.apply_api_event(app::ApiEvent {
        app::api_event::AudioCacheValidated { std::uint64_t { 10'000'000 }, app.session_generation + 1, request } }));
    EXPECT_TRUE(app.cache_playback_request);
    ASSERT_TRUE(pump([&] { return !app.cache_playback_request; })) << "its own result still applies";
}

TEST_F(Playback, PlayPauseRestartsAnEndedTrackAtTheShownPosition)
{
    const std::string id = add_track("ended");
    show(50);
    app.now_playing_item = id;
    app.now_playing_title = "ended";
    controller_test::ManualController second;
    for (float position : { NAN, -4.0f }) {
        app.position_seconds = position;
        app.playing = false;
        app.toggle_playback();
        EXPECT_TRUE(app.playing);
        EXPECT_EQ(app.position_seconds, 0.0f) << "restarted at 0";
        ASSERT_TRUE(pump([&] { return app.controller_answers.empty(); }));
        // The source ends: a fresh controller has none.
        app.controller.reset();
        app.controller = second.start(app.runtime.get());
    }

    // Nothing current, no station, no view: nothing happens.
    app::App idle;
    idle.toggle_playback();
    EXPECT_FALSE(idle.playing);
}

TEST_F(Playback, WithoutAFileCacheNothingPlays)
{
    const std::string id = add_track("nocache");
    show(50);
    app.file_cache.reset();
    app.play_remote_audio(id, "nocache", 0);
    EXPECT_EQ(app.status_message, "Playback: audio cache unavailable");
    EXPECT_FALSE(app.playing);
    EXPECT_FALSE(flag(QueryKind::HasActiveSource));
}

// The window never waits for the controller: with the controller stuck opening the output, each
// playback command returns, the row shows its loading state, and the answer applies once it comes.
TEST_F(Playback, CommandsReturnWhileTheControllerIsBusy)
{
    const std::string id = add_track("busy");
    show(50);
    const std::string station_url = server.url() + "/none";
    local::radio::Station station = local::radio::STATIONS[0];
    station.url = station_url;
    const auto returns = [&](const char* what, const std::function<void()>& command) {
        auto done = std::async(std::launch::async, command);
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << what << " waited for the controller";
        manual.output->hold_open(false); // lets a stuck command through before the test goes on
        done.wait();
    };

    manual.output->hold_open(true);
    returns("a start", [&] { app.play_remote_audio(id, "busy", 0); });
    ASSERT_TRUE(manual.output->wait_open_calls(1));
    EXPECT_EQ(app.now_playing_item, id) << "shown at once";
    EXPECT_TRUE(app.playing);
    EXPECT_TRUE(app.is_loading_track(id)) << "loading until the controller answers";
    ASSERT_TRUE(pump([&] { return app.controller_answers.empty(); }));
    EXPECT_EQ(app.now_playing_source_id, app.controller->source_status().source_id) << "the source it started";
    EXPECT_TRUE(flag(QueryKind::HasActiveSource));

    const struct {
        const char* what;
        std::function<void()> command;
    } commands[] = {
        { "Space", [&] { app.toggle_playback(); } },
        { "Space again", [&] { app.toggle_playback(); } },
        { "a seek", [&] { app.seek_remote_audio(id, "busy", 5'000'000); } },
        { "a restart", [&] { app.play_remote_audio(id, "busy", 0); } },
        { "a station", [&] { app.play_radio_audio(station); } },
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.what);
        // A start in front keeps the controller busy while the command is given.
        manual.output->hold_open(true);
        auto busy = app.controller->send_play_url(
            app::playable_audio_url(server.url(), id), server.token_for(user_id), 0);
        returns(c.what, c.command);
        (void)busy.wait();
        ASSERT_TRUE(pump([&] { return app.controller_answers.empty(); }));
    }
    EXPECT_TRUE(app.now_playing_station) << "the station's start went through";
}

// A start the controller refuses undoes what the window showed at once.
TEST_F(Playback, ARefusedStartIsUndoneWhenItsAnswerArrives)
{
    ASSERT_TRUE(account_loaded());
    const std::string id = add_track("refused");
    show(50);
    const std::string station_url = server.url() + "/none";
    local::radio::Station station = local::radio::STATIONS[0];
    station.url = station_url;
    manual.output->config_error = "No output device";
    app.play_remote_audio(id, "refused", 0);
    EXPECT_EQ(app.now_playing_item, id) << "until the answer";
    ASSERT_TRUE(pump([&] { return app.controller_answers.empty(); }));
    EXPECT_FALSE(app.playing);
    EXPECT_FALSE(app.now_playing_item);
    EXPECT_EQ(app.status_message, "Playback: No output device");
    EXPECT_FALSE(app.is_loading_track(id));

    app.play_radio_audio(station);
    EXPECT_TRUE(app.now_playing_station);
    ASSERT_TRUE(pump([&] { return app.controller_answers.empty(); }));
    EXPECT_FALSE(app.playing);
    EXPECT_FALSE(app.now_playing_station);
    EXPECT_EQ(app.status_message, "Radio: No output device");
}

// Two starts sent before the first is answered (a double-click on one row, then on another; next,
// next): the window shows the newer at once, and the older answer, accepted or refused, never
// undoes it.
TEST_F(Playback, AnOlderStartsAnswerNeverUndoesANewerOne)
{
    ASSERT_TRUE(account_loaded());
    const std::string first = add_track("first");
    const std::string second = add_track("second");
    show(50);
    const std::string refused = "no such track"; // its stream address does not parse: refused at once
    struct Case {
        const char* name;
        std::string older;
        std::string newer;
        bool newer_plays;
    };
    for (const Case& c : { Case { "both accepted", first, second, true },
             Case { "the older refused", refused, second, true },
             Case { "the newer refused", first, refused, false } }) {
        SCOPED_TRACE(c.name);
        // A start in front keeps the controller busy until both are sent.
        manual.output->hold_open(true);
        auto busy = app.controller->send_play_url(
            app::playable_audio_url(server.url(), first), server.token_for(user_id), 0);
        app.play_remote_audio(c.older, "older", 0);
        app.play_remote_audio(c.newer, "newer", 0);
        EXPECT_EQ(app.now_playing_item, c.newer);
        EXPECT_EQ(app.now_playing_title, "newer");
        EXPECT_TRUE(app.is_loading_track(c.newer));
        EXPECT_FALSE(app.is_loading_track(c.older)) << "replaced before it was answered";
        manual.output->hold_open(false);
        (void)busy.wait();
        ASSERT_TRUE(pump([&] { return app.controller_answers.empty(); }));
        if (c.newer_plays) {
            EXPECT_EQ(app.now_playing_item, c.newer);
            EXPECT_TRUE(app.playing);
            EXPECT_FALSE(app.status_message);
            EXPECT_EQ(app.now_playing_source_id, app.controller->source_status().source_id);
        } else {
            EXPECT_FALSE(app.now_playing_item);
            EXPECT_FALSE(app.playing);
            ASSERT_TRUE(app.status_message);
            EXPECT_EQ(app.status_message->rfind("Playback: ", 0), 0u) << *app.status_message;
        }
    }
}

// The controller starts the next entry itself (a media key, the end of a track) just before the
// user's start reaches it. The window has not taken that event yet; it must not show that entry over
// the start it has sent since.
TEST_F(Playback, AnEventFromBeforeTheUsersLatestStartIsNotHandedOut)
{
    for (const char* name : { "a", "b", "c" })
        add_track(name);
    show(50);
    const auto& tracks = *app.snapshot.tracks;
    ASSERT_EQ(tracks.size(), 3u);
    app.begin_playback_queue(tracks[0].id, tracks[0].id);
    app.play_remote_audio(tracks[0].id, tracks[0].name, 0);
    ASSERT_TRUE(pump([&] { return app.controller_answers.empty(); }));
    const auto first_source = app.controller->source_status().source_id;

    const auto next = playback::controller::RemoteCommandCode::Next;
    app.controller->remote_handle().dispatch(next); // the second entry starts, its event waits
    ASSERT_TRUE(eventually([&] { return app.controller->source_status().source_id != first_source; }));
    manual.output->hold_open(true);
    app.controller->remote_handle().dispatch(next); // the third entry, stuck opening the output
    ASSERT_TRUE(manual.output->wait_open_calls(3));

    app.play_remote_audio(tracks[0].id, tracks[0].name, 0); // the user starts the first one again
    std::vector<std::string> taken;
    while (auto event = app.controller->take_event())
        taken.push_back(controller_test::describe(*event));
    EXPECT_EQ(taken, std::vector<std::string> {}) << "the controller's own start came before the user's";
    manual.output->hold_open(false);
    ASSERT_TRUE(pump([&] { return app.controller_answers.empty(); }));
    EXPECT_EQ(controller_test::events_now(*app.controller), std::vector<std::string> {});
    EXPECT_EQ(app.now_playing_item, tracks[0].id);
    EXPECT_EQ(app.now_playing_source_id, app.controller->source_status().source_id);
    EXPECT_TRUE(app.playing);
}

// The controller ends with a start and a seek outstanding (its thread fails while opening the output):
// both read as stopped, the start is undone, nothing waits, and later starts answer at once.
TEST_F(Playback, AnswersOutstandingWhenTheControllerEndsReadAsStopped)
{
    ASSERT_TRUE(account_loaded());
    const std::string id = add_track("gone");
    show(50);
    manual.output->hold_open(true);
    manual.output->throw_on_open();
    app.play_remote_audio(id, "gone", 0);
    app.seek_remote_audio(id, "gone", 5'000'000);
    ASSERT_TRUE(manual.output->wait_open_calls(1));
    EXPECT_TRUE(app.is_loading_track(id));
    manual.output->hold_open(false);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(pump([&] { return app.controller_answers.empty(); }));
        EXPECT_FALSE(app.playing);
        EXPECT_FALSE(app.now_playing_item);
        EXPECT_EQ(app.status_message, "Playback: Playback controller stopped");
        EXPECT_FALSE(app.is_loading_track(id));
        app.play_remote_audio(id, "gone", 0);
    }
}

TEST_F(Playback, AFullyLoadedViewQueuesAtOnce)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(add_track(fmt::format("t{}", i)));
    show(50);
    app.begin_playback_queue(ids[1], ids[1]);
    EXPECT_FALSE(app.queue_completion_task.holds());
    EXPECT_TRUE(app.playback_queue.complete);
    EXPECT_EQ(app.playback_queue.tracks.size(), 3u);

    // A start hidden by the filter goes first.
    app.row_order = { 0, 2 };
    app.begin_playback_queue(ids[1], "hidden-key");
    ASSERT_EQ(app.playback_queue.tracks.size(), 3u);
    EXPECT_EQ(app.playback_queue.tracks[0].entry_key, "hidden-key");
    EXPECT_EQ(app.playback_queue.tracks[0].item_id, ids[1]);

    // Recently Played is computed locally: complete, no task.
    app.selected_view = std::string(jellyfin::library::RECENTLY_PLAYED_ID);
    app.snapshot.total = 100;
    app.begin_playback_queue(ids[0], ids[0]);
    EXPECT_TRUE(app.playback_queue.complete);
    EXPECT_FALSE(app.queue_completion_task.holds());
}

TEST_F(Playback, APartlyLoadedQueueIsCompletedAndAPendingNextReplayed)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i)
        ids.push_back(add_track(fmt::format("q{:02}", i)));
    show(5);
    ASSERT_EQ(app.snapshot.total, 60u);
    const std::string last = ids[4];
    app.begin_playback_queue(last, last);
    app.play_remote_audio(last, "q04", 0);
    ASSERT_TRUE(app.queue_completion_task.holds());
    EXPECT_FALSE(app.playback_queue.complete);
    const auto revision = app.queue_revision;

    // A page arriving meanwhile changes nothing: the task already fetches everything.
    app.refresh_playback_queue_for_current_source();
    EXPECT_EQ(app.queue_revision, revision);

    // Next past the loaded end, as the window does it.
    app.playback_queue.pending_move = 1;
    ASSERT_TRUE(pump([&] { return !app.queue_completion_task.holds(); }));
    EXPECT_TRUE(app.playback_queue.complete);
    EXPECT_EQ(app.playback_queue.tracks.size(), 60u);
    EXPECT_EQ(app.playback_queue.pending_move, 0);
    EXPECT_EQ(app.now_playing_item, ids[5]) << "the remembered next is performed";
    EXPECT_EQ(app.playback_queue.current_key, ids[5]);

    // A new search rebuilds even during a completion.
    app.begin_playback_queue(ids[5], ids[5]);
    ASSERT_TRUE(app.queue_completion_task.holds());
    const auto before = app.queue_revision;
    app.search_text = "q0";
    app.refresh_playback_queue_for_current_source();
    EXPECT_EQ(app.queue_revision, before + 1);
}

// A search that hides the playing track while the rest of the view is still fetched: the completed
// queue (the controller's too) keeps the playing entry first, so its end plays the first match.
TEST_F(Playback, ACompletedQueueKeepsThePlayingTrackTheSearchHides)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i)
        ids.push_back(add_track(fmt::format("h{:02}", i)));
    show(5);
    app.begin_playback_queue(ids[4], ids[4]);
    app.play_remote_audio(ids[4], "h04", 0);
    app.search_text = "h5";
    app.refresh_playback_queue_for_current_source();
    ASSERT_TRUE(app.queue_completion_task.holds());
    ASSERT_TRUE(pump([&] { return !app.queue_completion_task.holds(); }));
    ASSERT_EQ(app.playback_queue.tracks.size(), 11u);
    EXPECT_EQ(app.playback_queue.tracks[0].entry_key, ids[4]);

    std::vector<std::string> seen;
    ASSERT_TRUE(pump([&] {
        manual.output->pump(512);
        while (auto event = app.controller->take_event())
            seen.push_back(controller_test::describe(*event));
        return std::find(seen.begin(), seen.end(), "QueueEnded") != seen.end()
            || std::find(seen.begin(), seen.end(), fmt::format("TrackStarted({})", ids[50])) != seen.end();
    })) << fmt::format("{}", fmt::join(seen, ", "));
    EXPECT_EQ(seen.back(), fmt::format("TrackStarted({})", ids[50])) << fmt::format("{}", fmt::join(seen, ", "));
}

// Above the frame's limit the queue is built on the blocking pool: until it comes the queue holds
// the started entry alone and a step waits; the list is the rows as they were at the start, with
// their records, whatever the page holds by then; the pending next is then carried out.
TEST_F(Playback, ALargeViewsQueueIsBuiltOffTheFrameAndKeepsItsRows)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(add_track(fmt::format("b{}", i)));
    show(50);
    app.queue_frame_build_limit = 3;
    app.row_order = { 5, 4, 3, 2, 1, 0 };
    const auto shown = *app.snapshot.tracks;
    app.begin_playback_queue(ids[3], ids[3]);
    ASSERT_EQ(app.playback_queue.tracks.size(), 1u);
    EXPECT_EQ(app.playback_queue.tracks[0].item_id, ids[3]);
    EXPECT_EQ(app.playback_queue.tracks[0].track, shown[3]);
    EXPECT_FALSE(app.playback_queue.complete) << "a step waits for the list";
    EXPECT_TRUE(app.queue_build_task.holds());
    EXPECT_FALSE(app.queue_completion_task.holds());
    app.play_remote_audio(ids[3], "b3", 0);
    app.playback_queue.pending_move = 1; // next, as the window does it

    // The page's rows are replaced meanwhile (another view's, renamed).
    auto other = shown;
    for (auto& track : other) {
        track.name = "changed";
        track.album = "elsewhere";
    }
    app.snapshot.replace_tracks(std::move(other));

    ASSERT_TRUE(pump([&] { return !app.queue_build_task.holds(); }));
    ASSERT_EQ(app.playback_queue.tracks.size(), 6u);
    EXPECT_TRUE(app.playback_queue.complete);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto& entry = app.playback_queue.tracks[i];
        EXPECT_EQ(entry.item_id, ids[5 - i]) << "table order";
        EXPECT_EQ(entry.title, fmt::format("b{}", 5 - i));
        EXPECT_EQ(entry.track, shown[5 - i]) << "the record as shown at the start";
    }
    EXPECT_EQ(app.playback_queue.pending_move, 0);
    EXPECT_EQ(app.now_playing_item, ids[2]) << "the remembered next is performed";
    EXPECT_EQ(app.playback_queue.current_key, ids[2]);

    // A start hidden by the filter goes first, as on the frame; a newer start drops the older list.
    app.row_order = { 0, 1, 2, 4, 5 };
    app.begin_playback_queue(ids[3], "hidden-key");
    const auto revision = app.queue_revision;
    app.begin_playback_queue(ids[3], "hidden-key");
    EXPECT_EQ(app.queue_revision, revision + 1);
    ASSERT_TRUE(pump([&] { return !app.queue_build_task.holds(); }));
    ASSERT_EQ(app.playback_queue.tracks.size(), 6u);
    EXPECT_EQ(app.playback_queue.tracks[0].entry_key, "hidden-key");
    EXPECT_EQ(app.playback_queue.tracks[0].item_id, ids[3]);
    EXPECT_EQ(app.playback_queue.tracks[1].item_id, ids[0]);
}

// A start above the frame's limit finds its entry among the item's own tracks: a view holding the
// item twice starts the entry that was clicked, as the table shows it; one the order hides (a
// search) starts the item's first track under the clicked key.
TEST_F(Playback, ALargeViewsStartedEntryIsTheClickedOneOfAnItemShownTwice)
{
    const std::string item = add_track("twice");
    add_track("other");
    show(2);
    auto tracks = *app.snapshot.tracks;
    ASSERT_EQ(tracks.size(), 2u);
    const std::size_t at = tracks[0].id == item ? 0 : 1;
    auto first = tracks[at];
    first.playlist_item_id = std::string("entry-1");
    first.album = std::string("first copy");
    auto middle = tracks[1 - at];
    middle.playlist_item_id = std::string("entry-2");
    auto last = tracks[at];
    last.playlist_item_id = std::string("entry-3");
    last.album = std::string("last copy");
    app.snapshot.replace_tracks({ first, middle, last });
    app.queue_frame_build_limit = 1;

    struct Case {
        std::vector<std::size_t> order;
        std::string key;
        std::string album;
    };
    for (const Case& c : {
             Case { { 2, 1, 0 }, "entry-3", "last copy" },
             Case { { 0, 1, 2 }, "entry-1", "first copy" },
             Case { { 1, 2 }, "entry-1", "first copy" }, // hidden: the item's first track
             Case { { 1, 0 }, "entry-3", "first copy" }, // hidden
         }) {
        SCOPED_TRACE(c.key + " " + c.album);
        app.row_order = c.order;
        app.begin_playback_queue(item, c.key);
        ASSERT_EQ(app.playback_queue.tracks.size(), 1u);
        const auto& entry = app.playback_queue.tracks[0];
        EXPECT_EQ(entry.entry_key, c.key);
        EXPECT_EQ(entry.item_id, item);
        ASSERT_TRUE(entry.track);
        EXPECT_EQ(entry.track->album, c.album);
        ASSERT_TRUE(pump([&] { return !app.queue_build_task.holds(); }));
    }
}

// A partly loaded view built off the frame: the loaded rows' list comes first, still incomplete (a
// next past its end stays pending), then the completion fetches the rest and carries the step out.
TEST_F(Playback, ALargePartlyLoadedQueueIsBuiltThenCompleted)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i)
        ids.push_back(add_track(fmt::format("p{:02}", i)));
    show(5);
    app.queue_frame_build_limit = 2;
    app.begin_playback_queue(ids[4], ids[4]);
    app.play_remote_audio(ids[4], "p04", 0);
    EXPECT_EQ(app.playback_queue.tracks.size(), 1u);
    EXPECT_FALSE(app.queue_completion_task.holds()) << "the completion starts once the list is applied";
    app.playback_queue.pending_move = 1;

    // Events one at a time up to the loaded rows' list (the completion's comes after it).
    ASSERT_TRUE(eventually(
        [&] {
            if (auto event = app.api_channel->try_receive())
                app.apply_api_event(std::move(*event));
            return !app.queue_build_task.holds();
        },
        15s));
    EXPECT_EQ(app.playback_queue.tracks.size(), 5u);
    EXPECT_FALSE(app.playback_queue.complete);
    EXPECT_EQ(app.playback_queue.pending_move, 1) << "past the loaded end: kept for the completion";
    EXPECT_TRUE(app.queue_completion_task.holds());

    ASSERT_TRUE(pump([&] { return app.playback_queue.complete; }));
    EXPECT_EQ(app.playback_queue.tracks.size(), 12u);
    EXPECT_EQ(app.playback_queue.pending_move, 0);
    EXPECT_EQ(app.now_playing_item, ids[5]);
}

// A page of the completion that fails does not end the queue: it stays incomplete, and after a pause
// the completion goes on from that page; a step asked for meanwhile is carried out then.
TEST_F(Playback, AFailedQueuePageIsTriedAgainAndTheQueueStaysOpen)
{
    auto clock = std::make_shared<rt::ManualClock>();
    app.clock = clock;
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i)
        ids.push_back(add_track(fmt::format("r{:02}", i)));
    show(5);
    const std::string items = "GET /Items";
    // The completion's first page comes, its second fails (a status the GET does not retry).
    server.script(items, { test_support::fault::none(), test_support::fault::status(400) });
    app.begin_playback_queue(ids[4], ids[4]);
    const auto revision = app.queue_revision;

    std::optional<app::ApiEvent> failed;
    ASSERT_TRUE(eventually([&] { return (failed = app.api_channel->try_receive()).has_value(); }, 15s));
    ASSERT_TRUE(std::holds_alternative<app::api_event::PlaybackQueueLoaded>(*failed));
    ASSERT_TRUE(app.apply_api_event(std::move(*failed)));
    ASSERT_TRUE(app.status_message);
    EXPECT_TRUE(app.status_message->starts_with("Playback queue: ")) << *app.status_message;
    EXPECT_FALSE(app.playback_queue.complete) << "a failed page does not end the queue";
    EXPECT_EQ(app.playback_queue.tracks.size(), 5u);
    EXPECT_TRUE(app.queue_completion_task.holds()) << "tried again";
    EXPECT_EQ(app.queue_revision, revision);

    app.playback_queue.pending_move = 1; // next past the loaded end meanwhile
    ASSERT_TRUE(pump([&] { return app.playback_queue.complete; }));
    EXPECT_EQ(app.playback_queue.tracks.size(), 60u);
    EXPECT_EQ(app.now_playing_item, ids[5]);
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::steady_clock::duration> { 2s }));
    auto pages = server.requests(items);
    // The completion's pages (the rows shown were fetched before, five of them).
    std::erase_if(pages, [](const auto& r) {
        return r.query.find("IncludeItemTypes=Playlist") != std::string::npos
            || r.query.find("Limit=50") == std::string::npos;
    });
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_NE(pages[1].query.find("StartIndex=50"), std::string::npos);
    EXPECT_NE(pages[2].query.find("StartIndex=50"), std::string::npos) << "again from the page that failed";
}

// After a sign-out and a new sign-in the shown view loads again while the track plays on; a rebuild
// of the queue (a filter applied) before its rows are there would leave an empty, complete queue,
// and the track's end would end it.
TEST_F(Playback, ARebuildBeforeTheRowsHoldTheCurrentTrackKeepsTheQueue)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(add_track(fmt::format("k{}", i)));
    show(50);
    app.begin_playback_queue(ids[1], ids[1]);
    app.play_remote_audio(ids[1], "k1", 0);
    ASSERT_EQ(app.now_playing_source, app.selected_view);
    const auto revision = app.queue_revision;

    app.snapshot.clear(); // the view is loading again
    app.row_order.clear();
    app.refresh_playback_queue_for_current_source();
    EXPECT_EQ(app.queue_revision, revision);
    EXPECT_EQ(app.playback_queue.tracks.size(), 3u);
    EXPECT_EQ(app.playback_queue.current_key, ids[1]);

    show(50); // its rows are back: the rebuild goes ahead
    app.refresh_playback_queue_for_current_source();
    EXPECT_EQ(app.queue_revision, revision + 1);
    EXPECT_EQ(app.playback_queue.tracks.size(), 3u);
}

TEST_F(Playback, AStationLeavesQueueMode)
{
    const std::string id = add_track("s");
    show(50);
    app.begin_playback_queue(id, id);
    const auto revision = app.queue_revision;
    local::radio::Station station = local::radio::STATIONS[0];
    station.url = "http://127.0.0.1:1/none"; // the test never leaves loopback
    app.play_radio_audio(station);
    EXPECT_EQ(app.queue_revision, revision + 1);
    EXPECT_TRUE(app.playback_queue.tracks.empty());
    EXPECT_FALSE(app.playback_queue.source);
    EXPECT_FALSE(app.now_playing_item);
}

// The cache download, the analysis and the metadata refresh of a streamed start are asked for at
// once, but send nothing until its first output (or the gate's bound); a cached start sends at once.
TEST_F(Playback, WorkAfterAStreamedStartWaitsForItsFirstOutput)
{
    using app::download_registry::StreamGate;
    app.analysis_resolver = std::make_shared<analysis::server::client::ServerTrackAnalysisResolver>();
    const std::string streamed = add_track("streamed");
    const std::string bounded = add_track("bounded");
    for (const auto& id : { streamed, bounded })
        server.set_analysis(
            id, test_support::AnalysisDocument { .duration_seconds = 1 }, { test_support::AnalysisStep {} });
    show(50);
    const auto key = [&](const std::string& id) { return app::audio_cache_key(*app.session, id); };
    // Requests for the track other than its stream (the download, the analysis, a metadata refresh).
    const auto sent = [&](const std::string& id) {
        std::size_t n = 0;
        for (const auto& request : server.requests())
            if (request.path.find(id) != std::string::npos && !request.path.ends_with("/stream.mp3"))
                ++n;
        return n;
    };

    app.stream_gate = std::make_shared<StreamGate>(std::chrono::seconds(60));
    app.play_remote_audio(streamed, "streamed", 0);
    ASSERT_EQ(app.now_playing_item, streamed);
    EXPECT_FALSE(app.stream_gate->is_open());
    EXPECT_TRUE(app.analysis_pending) << "asked for in the start";
    EXPECT_FALSE(app::download_registry::try_start(app.download_registry, key(streamed)))
        << "the download holds its slot from the start";
    std::this_thread::sleep_for(150ms);
    app.poll_api();
    EXPECT_EQ(sent(streamed), 0u) << "nothing sent before the first output";
    EXPECT_FALSE(app.cached_audio_bitrates.contains(key(streamed)));
    app.stream_gate->open(); // what the frame does when it takes the first output
    ASSERT_TRUE(pump([&] { return app.cached_audio_bitrates.contains(key(streamed)) && app.analysis_ready; }));

    // Without a first output (a stream that never plays) the bound lets the work go.
    app.stream_gate = std::make_shared<StreamGate>(std::chrono::milliseconds(50));
    app.play_remote_audio(bounded, "bounded", 0);
    EXPECT_FALSE(app.stream_gate->is_open());
    ASSERT_TRUE(pump([&] { return app.cached_audio_bitrates.contains(key(bounded)) && app.analysis_ready; }));
    EXPECT_EQ(app.analysis_item, bounded);

    // A paused start, a cached start and a station leave it open.
    app.stream_gate->close();
    app.start_remote_audio(streamed, "streamed", 0, false, app.selected_view);
    ASSERT_TRUE(pump([&] { return !app.cache_playback_request; }));
    EXPECT_TRUE(app.stream_gate->is_open()) << "the cached file";
    app.stream_gate->close();
    std::filesystem::remove(cache_path(bounded));
    app.start_remote_audio(bounded, "bounded", 0, false, app.selected_view);
    EXPECT_TRUE(app.stream_gate->is_open()) << "paused";
    app.stream_gate->close();
    local::radio::Station station = local::radio::STATIONS[0];
    station.url = "http://127.0.0.1:1/none";
    app.play_radio_audio(station);
    EXPECT_TRUE(app.stream_gate->is_open()) << "a station";
}

// The row's spinner: while its cached file is checked, while the current track downloads into the
// cache, or while its seek-bar analysis is pending; the trace line names the download reason.
TEST_F(Playback, TheRowSpinnerShowsWhileTheFileIsCheckedDownloadedOrAnalysed)
{
    test_support::TraceWindow::file(); // opens the process's trace
    ASSERT_TRUE(audio::seek_trace::enabled());
    const std::string id = add_track("spinner");
    const std::string other = add_track("other");
    show(50);
    app.settings_load_started = true; // no restored view replaces the rows
    const std::string key = app::audio_cache_key(*app.session, id);
    // The loading-indicator lines of the row written since `from` was made.
    const auto traced = [&](const test_support::TraceWindow& from) {
        std::vector<std::string> lines;
        for (const auto& line : from.lines())
            if (auto at = line.find("] loading_indicator item=" + id + " "); at != std::string::npos)
                lines.push_back(line.substr(at + 2));
        return lines;
    };
    const auto line = [&](bool visible, bool download) {
        return fmt::format("loading_indicator item={} visible={} reason_cache_download={}", id, visible, download);
    };

    std::optional<app::download_registry::DownloadPermit> download;
    struct Case {
        const char* state;
        bool current; // the row is the playing track
        std::function<void()> set;
        bool shown;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        { "nothing pending", true, [] {}, false, { line(false, false) } },
        { "its cached file is checked", false,
            [&] {
                app.cache_playback_request = app::CachePlaybackRequest {};
                app.cache_playback_request->item_id = id;
            },
            true, { line(true, false) } },
        { "it downloads into the cache", true, [&] { download = app.download_registry.try_start(key); }, true,
            { line(true, true) } },
        { "another track's download", false, [&] { download = app.download_registry.try_start(key); }, false, {} },
        { "its analysis is pending", true,
            [&] {
                app.analysis_item = id;
                app.analysis_pending = true;
            },
            true, { line(true, false) } },
        { "another track's analysis", true,
            [&] {
                app.analysis_item = other;
                app.analysis_pending = true;
            },
            false, { line(false, false) } },
        { "its analysis is ready", true, [&] { app.analysis_item = id; }, false, { line(false, false) } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        app.cache_playback_request.reset();
        download.reset();
        app.analysis_item.reset();
        app.analysis_pending = false;
        app.loading_indicator_trace.reset();
        app.now_playing_item = c.current ? id : other;
        c.set();
        const test_support::TraceWindow from;
        EXPECT_EQ(app.is_loading_track(id), c.shown);
        EXPECT_EQ(app.is_loading_track(id), c.shown);
        EXPECT_EQ(traced(from), c.trace) << "one line per change, for the current or checked row only";
    }

    // The real download: shown while the file comes into the cache, gone once it is in.
    download.reset();
    app.analysis_item.reset();
    app.analysis_pending = false;
    app.now_playing_item = id;
    app.now_playing_duration_ticks = app.snapshot.tracks->front().run_time_ticks.value_or(10'000'000);
    app.stream_gate = std::make_shared<app::download_registry::StreamGate>(std::chrono::seconds(60));
    app.stream_gate->close(); // the download waits for it
    app.warm_audio_cache(id);
    EXPECT_TRUE(app.is_loading_track(id));
    EXPECT_FALSE(app.is_loading_track(other));
    app.stream_gate->open();
    ASSERT_TRUE(pump([&] { return app.cached_audio_bitrates.contains(key); }));
    EXPECT_FALSE(app.is_loading_track(id));
}

// A start while the seek bar shows a held preview drops it (the shown position follows the new start)
// and marks the held gesture as interrupted.
TEST_F(Playback, AStartDropsAHeldSeekPreviewAndMarksTheGestureInterrupted)
{
    const std::string id = add_track("start");
    show(50);
    local::radio::Station station = local::radio::STATIONS[0];
    station.url = "http://127.0.0.1:1/none"; // the test never leaves loopback
    struct Case {
        const char* start;
        std::function<void()> run;
    };
    const Case cases[] = {
        { "track", [&] { app.play_remote_audio(id, "start", 0); } },
        { "station", [&] { app.play_radio_audio(station); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        app.seek_gesture_interrupted = false;
        app.pending_seek = app::App::PendingSeek { "earlier", "Earlier", app.now(), 50'000'000, true };
        c.run();
        EXPECT_FALSE(app.pending_seek);
        EXPECT_TRUE(app.seek_gesture_interrupted);
        app.seek_gesture_interrupted = false;
        c.run();
        EXPECT_FALSE(app.seek_gesture_interrupted) << "no preview, nothing interrupted";
    }
}

// A start makes the paused look of its loaded cover on the blocking pool, so the toolbar's first
// ask after it finds the look made.
TEST_F(Playback, AStartMakesThePausedLookOfItsCoverOffTheFrameThread)
{
    const std::string id = add_track("covered");
    server.set_item_image(id, test_support::image_fixture("png", 64, 64), "image/png");
    show(50);
    app.settings_load_started = true;
    headless.emplace();
    app.ui_context = headless->context();
    const std::string key = *app.artwork_key(id);
    (void)app.artwork_texture(*app.ui_context, id);
    ASSERT_TRUE(pump([&] { return app.artwork_textures.contains(key); }));
    EXPECT_FALSE(app.paused_artwork_job) << "nothing before its track plays";

    app.play_remote_audio(id, "covered", 0);
    ASSERT_EQ(app.now_playing_item, id);
    ASSERT_TRUE(app.paused_artwork_job);
    EXPECT_EQ(app.paused_artwork_job->key, key);
    ASSERT_TRUE(pump([&] { return app.paused_artwork_job->done.load(); }));
    const auto paused = app.paused_artwork_texture(id);
    ASSERT_TRUE(paused && *paused);
    EXPECT_EQ((*paused)->name, key + "-paused");
}

// What an output saw of the runtime when each of its streams closed.
class RuntimeWatchingOutput final : public audio::output::OutputBackend {
public:
    util::Result<audio::output::OutputConfig> default_config() override { return output->default_config(); }
    util::Result<std::unique_ptr<audio::output::OutputStream>> open(const audio::output::OutputConfig& config,
        audio::output::RenderTarget& target, audio::output::ErrorHandler on_error) override
    {
        auto stream = output->open(config, target, std::move(on_error));
        if (!stream)
            return stream;
        return std::unique_ptr<audio::output::OutputStream>(std::make_unique<Watched>(*this, std::move(*stream)));
    }

    std::shared_ptr<controller_test::ManualOutput> output = std::make_shared<controller_test::ManualOutput>();
    std::weak_ptr<rt::Runtime> runtime;
    std::atomic<int> closed_with_runtime { 0 };
    std::atomic<int> closed_without_runtime { 0 };

private:
    struct Watched final : audio::output::OutputStream {
        Watched(RuntimeWatchingOutput& owner, std::unique_ptr<audio::output::OutputStream> inner)
            : m_owner(owner)
            , m_inner(std::move(inner))
        {
        }
        ~Watched() override
        {
            m_inner.reset();
            (m_owner.runtime.expired() ? m_owner.closed_without_runtime : m_owner.closed_with_runtime) += 1;
        }
        audio::output::OutputConfig config() const override { return m_inner->config(); }
        RuntimeWatchingOutput& m_owner;
        std::unique_ptr<audio::output::OutputStream> m_inner;
    };
};

// Quitting while a queue plays from a cached file that is about to end: the track's end makes the
// controller start the next entry's stream on the runtime, so the controller (and its engine) must
// stop before the runtime goes.
TEST_F(Playback, QuittingAsACachedQueueTrackEndsStopsTheControllerBeforeTheRuntime)
{
    const std::string ending = add_track("ending");
    const std::string next = add_track("next");
    place_cached(ending);
    auto output = std::make_shared<RuntimeWatchingOutput>();
    auto quitting = std::make_unique<app::App>();
    quitting->start_runtime();
    quitting->session = app.session;
    quitting->file_cache = app.file_cache;
    output->runtime = quitting->runtime;
    playback::controller::ControllerOptions options;
    options.make_engine = [output](rt::Runtime* runtime) -> util::Result<std::unique_ptr<audio::AudioEngine>> {
        return std::make_unique<audio::AudioEngine>(runtime, output);
    };
    quitting->start_controller(std::move(options));
    ASSERT_TRUE(quitting->controller);
    auto page = quitting->runtime->block_on(
        jellyfin::library::fetch_library_page(*quitting->session, std::string(jellyfin::library::ALL_SONGS_ID), 0, 50));
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->items.size(), 2u);
    quitting->selected_view = std::string(jellyfin::library::ALL_SONGS_ID);
    ASSERT_TRUE(quitting->snapshot.append_page(0, std::move(*page)));
    quitting->row_order = { 0, 1 };
    if ((*quitting->snapshot.tracks)[0].id != ending)
        quitting->row_order = { 1, 0 };

    quitting->begin_playback_queue(ending, ending);
    ASSERT_EQ(quitting->playback_queue.tracks.size(), 2u);
    ASSERT_TRUE(quitting->playback_queue.complete);
    quitting->play_remote_audio(ending, "ending", 0);
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         quitting->cache_playback_request && std::chrono::steady_clock::now() < deadline;) {
        quitting->poll_api();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(quitting->cache_playback_request);
    ASSERT_TRUE(quitting->controller->query_flag(QueryKind::IsLocalSource)) << "plays the cached file";
    // Up to its last tenth of a second.
    ASSERT_TRUE(eventually([&] {
        output->output->pump(512);
        return quitting->controller->position_ticks() >= 9'000'000;
    }));

    // The output keeps running through the quit, so the track ends somewhere in it.
    std::atomic<bool> quit { false };
    std::thread render([&] {
        while (!quit.load()) {
            output->output->pump(512);
            std::this_thread::sleep_for(1ms);
        }
    });
    quitting.reset();
    quit = true;
    render.join();
    EXPECT_GE(output->closed_with_runtime.load(), 1);
    EXPECT_EQ(output->closed_without_runtime.load(), 0) << "the engine stopped after the runtime had gone";
}

} // namespace
