// The seek bar's analysis of the playing track, on the real runtime against the test server: when it
// is asked for, which answers are kept (with the seek trace's lines compared exactly), and where the
// tempo goes.
#include "analysis/server/client.h"
#include "audio/seek_trace.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "support/trace_window.h"
#include "track_actions_fixture.h"

#include <fstream>
#include <regex>

namespace {

using namespace track_actions_test;
using app::api_event::AnalysisLoaded;
using test_support::AnalysisDocument;
using test_support::AnalysisStep;
namespace fault = test_support::fault;

// Plays the part of the app's main loop for one signed-in session: `play` sets what is playing, a
// call to `ensure_seekbar_analysis` starts a request on the runtime, and `answer` takes the
// resulting event and hands it to the app. `trace` then reads back what both threads logged, and
// `expand` turns a table's placeholders into this run's values for an exact comparison.
class SeekbarAnalysisFlow : public SignedIn {
public:
    // The table's steps drive the fixture from outside.
    using SignedIn::app;
    using SignedIn::next;
    using SignedIn::server;
    using SignedIn::tracks;

protected:
    void SetUp() override
    {
        // The trace has to be open before sign-in. Were it off, the flow cases would compare their
        // expected lines with an empty trace.
        test_support::TraceWindow::file(); // opens the process's trace
        ASSERT_TRUE(audio::seek_trace::enabled());
        SignedIn::SetUp();
        app.analysis_resolver = std::make_shared<analysis::server::client::ServerTrackAnalysisResolver>();
        for (const auto& id : tracks)
            ready(id, 120);
        // Opened last, so lines logged during sign-in and set-up stay outside the window and an
        // expected list can begin with the first step's own line.
        trace_window.emplace();
    }

    // A one-step "ready" script: a 30-s analysis with boundaries at 15 s and 24 s.
    void ready(const std::string& id, double bpm)
    {
        server.set_analysis(id,
            AnalysisDocument { .duration_seconds = 30, .bpm = bpm, .boundaries = { { 15, 0.8 }, { 24, 0.6 } } },
            { AnalysisStep {} });
    }

public:
    // Sets the playing item directly, without playing audio or asking for an analysis, so a test
    // decides when the request starts. No index means nothing is playing.
    void play(std::optional<std::size_t> i)
    {
        app.now_playing_item = i ? std::optional(tracks.at(*i)) : std::nullopt;
        // The quotes in the title are deliberate: the expected trace lines show them escaped, as
        // in `title="Song \"0\""`.
        app.now_playing_title = i ? "Song \"" + std::to_string(*i) + "\"" : "";
    }

    // False covers two cases: no event came, or the app ignored the one that did. Tests that
    // expect an ignored answer therefore take the event themselves.
    bool answer()
    {
        auto event = next<AnalysisLoaded>();
        return event && app.apply_api_event(std::move(*event));
    }

protected:
    // The analysis lines of this test without their time and thread, split into the task's result
    // lines and the main thread's (each list in its own order); elapsed times read "N".
    std::pair<std::vector<std::string>, std::vector<std::string>> trace() const
    {
        // Kept apart because the task and the main thread log independently; the order between
        // their lines is not fixed, and a single merged list could not be compared exactly.
        std::vector<std::string> task, main;
        for (const auto& line : trace_window->lines()) {
            // The first "] " ends the line's prefix and the message starts two characters later.
            // Lines without it, or whose message does not start with the nine characters of
            // "analysis ", belong to other subjects and are skipped.
            const auto at = line.find("] ");
            if (at == std::string::npos || line.compare(at + 2, 9, "analysis ") != 0)
                continue;
            // The pattern is anchored to the end of the line, so just the trailing elapsed time is
            // blanked and request numbers and counts are still compared.
            std::string message
                = std::regex_replace(line.substr(at + 2), std::regex("elapsed_ms=[0-9]+$"), "elapsed_ms=N");
            (message.starts_with("analysis result request_id=") ? task : main).push_back(std::move(message));
        }
        return { task, main };
    }

    // The expected lines with {0}, {1}, {2} standing for the first tracks' ids and {g} for the generation.
    std::vector<std::string> expand(std::vector<std::string> lines) const
    {
        for (auto& line : lines) {
            // A placeholder such as {0} is three characters long, which the replacement relies on.
            // The inner loop repeats because one line can name the same track twice, as the
            // ignored-result lines do.
            for (std::size_t i = 0; i < 3; ++i)
                for (std::size_t at; (at = line.find("{" + std::to_string(i) + "}")) != std::string::npos;)
                    line.replace(at, 3, tracks[i]);
            // The generation is read when the lines are expanded, after the steps have run, so
            // after a sign-out it is the value the app holds by then.
            if (auto at = line.find("{g}"); at != std::string::npos)
                line.replace(at, 3, std::to_string(app.session_generation));
        }
        return lines;
    }

    std::optional<test_support::TraceWindow> trace_window; // this test's lines, from the end of SetUp
};

// One row of the flow table. `name` becomes part of the test's name, so it may hold only letters,
// digits and underscores. The main thread's lines come before the task's here, while `trace`
// returns the task's first; both have the same type, so a swap would still compile.
struct FlowCase {
    const char* name;
    std::function<void(SeekbarAnalysisFlow&)> steps;
    std::vector<std::string> main_lines;
    std::vector<std::string> task_lines;
};

class SeekbarAnalysisCases : public SeekbarAnalysisFlow, public testing::WithParamInterface<FlowCase> { };

TEST_P(SeekbarAnalysisCases, TracesEachStepAndKeepsOnlyTheCurrentAnswer)
{
    // A failed ASSERT inside the steps returns from that lambda only, so the trace is still
    // compared afterwards and shows how far the flow got.
    GetParam().steps(*this);
    const auto [task, main] = trace();
    EXPECT_EQ(main, expand(GetParam().main_lines));
    EXPECT_EQ(task, expand(GetParam().task_lines));
}

// Builds the task's line for one request. The tripled braces in the format print a literal brace
// pair around the track number, so track 0 becomes {0}, which `expand` later replaces with the id.
std::string result_line(int request, int track, const char* status)
{
    // Compared as a string view because `==` on two `const char*` values would compare addresses.
    // The 61 beats fit the scripted document: 120 BPM is a beat every 0.5 s, so 30 s has 60
    // intervals and 61 beats counting both ends.
    if (std::string_view(status) == "ready")
        return fmt::format(
            "analysis result request_id={} item={{{}}} status=ready analysis_duration_seconds=Some(30.0) "
            "beats=61 boundaries=2 elapsed_ms=N",
            request, track);
    return fmt::format("analysis result request_id={} item={{{}}} status={} analysis_duration_seconds=None beats=0 "
                       "boundaries=0 elapsed_ms=N",
        request, track, status);
}

// Logged when a clear finds nothing held. A first request logs it too, since asking for a new
// track clears the old state before anything else.
const std::string CLEARED_EMPTY
    = "analysis cleared reason=track_changed item=None pending=false ready=false boundaries=0 task_active=false";

INSTANTIATE_TEST_SUITE_P(Flows, SeekbarAnalysisCases,
    testing::Values(
        FlowCase {
            "AStartedTrackIsAskedForOnceWhetherPendingOrReady",
            [](SeekbarAnalysisFlow& f) {
                f.play(0);
                f.app.ensure_seekbar_analysis(f.tracks[0]);
                // Asked again while the first request is pending, and once more below after the
                // answer is ready. Both are skipped as already current, so the server sees a
                // single request.
                f.app.ensure_seekbar_analysis(f.tracks[0]);
                ASSERT_TRUE(f.answer());
                f.app.ensure_seekbar_analysis(f.tracks[0]);
                EXPECT_EQ(f.server.count("GET /TrackAnalysis/v1/Items/*"), 1u);
                EXPECT_TRUE(f.app.analysis_ready);
                EXPECT_EQ(f.app.analysis_boundaries, (std::vector<double> { 15, 24 }));
                EXPECT_EQ(f.app.analysis_duration_seconds, 30.0);
                EXPECT_EQ(f.app.analysis_bpm, 120);
            },
            {
                CLEARED_EMPTY,
                R"(analysis request started request_id=1 item={0} title="Song \"0\"")",
                "analysis ensure skipped item={0} reason=already_current pending=true ready=false boundaries=0",
                "analysis result applied request_id=1 item={0} status=ready boundaries=2",
                "analysis ensure skipped item={0} reason=already_current pending=false ready=true boundaries=2",
            },
            { result_line(1, 0, "ready") },
        },
        FlowCase {
            "AfterNoAnalysisTheSameTrackIsNotAskedAgainUntilAnotherPlayed",
            [](SeekbarAnalysisFlow& f) {
                f.server.set_analysis_script(f.tracks[1], { AnalysisStep { 404, "" } });
                f.play(1);
                f.app.ensure_seekbar_analysis(f.tracks[1]);
                ASSERT_TRUE(f.answer());
                EXPECT_FALSE(f.app.analysis_pending || f.app.analysis_ready);
                // The item stays remembered though it is neither pending nor ready. That memory is
                // what makes the next call skip instead of asking the server again.
                EXPECT_EQ(f.app.analysis_item, f.tracks[1]);
                f.app.ensure_seekbar_analysis(f.tracks[1]);
                f.play(2);
                f.app.ensure_seekbar_analysis(f.tracks[2]);
                ASSERT_TRUE(f.answer());
                // Track 2 has replaced the remembered item, so track 1 counts as new again and is
                // asked for as request 3.
                f.play(1);
                f.app.ensure_seekbar_analysis(f.tracks[1]);
                ASSERT_TRUE(f.answer());
            },
            {
                CLEARED_EMPTY,
                R"(analysis request started request_id=1 item={1} title="Song \"1\"")",
                "analysis result applied request_id=1 item={1} status=unavailable boundaries=0",
                "analysis ensure skipped item={1} reason=already_current pending=false ready=false boundaries=0",
                R"(analysis cleared reason=track_changed item=Some("{1}") pending=false ready=false boundaries=0 task_active=false)",
                R"(analysis request started request_id=2 item={2} title="Song \"2\"")",
                "analysis result applied request_id=2 item={2} status=ready boundaries=2",
                R"(analysis cleared reason=track_changed item=Some("{2}") pending=false ready=true boundaries=2 task_active=false)",
                R"(analysis request started request_id=3 item={1} title="Song \"1\"")",
                "analysis result applied request_id=3 item={1} status=unavailable boundaries=0",
            },
            { result_line(1, 1, "unavailable"), result_line(2, 2, "ready"), result_line(3, 1, "unavailable") },
        },
        FlowCase {
            "SwitchingTracksAbortsTheRunningRequest",
            [](SeekbarAnalysisFlow& f) {
                // The route must carry the id in the client's canonical form, since that is the
                // path the server receives.
                const std::string route
                    = "GET /TrackAnalysis/v1/Items/" + *analysis::server::client::canonical_item_id(f.tracks[0]);
                f.server.always(route, fault::stall());
                f.play(0);
                f.app.ensure_seekbar_analysis(f.tracks[0]);
                // Waits until the stalled request has reached the server, so that the switch below
                // interrupts a request in flight and not one yet to be sent.
                ASSERT_TRUE(f.server.wait_for_requests(route, 1));
                // The handle is copied out now because the next request replaces the one held in
                // `analysis_task`.
                auto first = *f.app.analysis_task.handle();
                f.play(1);
                f.app.ensure_seekbar_analysis(f.tracks[1]);
                ASSERT_TRUE(f.answer());
                // An abort takes effect some time after it is asked for, so the task is polled for
                // up to 5 s. It ends without logging a result, which is why the task's list has a
                // line for request 2 alone.
                for (auto until = std::chrono::steady_clock::now() + 5s;
                     !first.is_finished() && std::chrono::steady_clock::now() < until;)
                    std::this_thread::sleep_for(2ms);
                EXPECT_TRUE(first.is_finished()) << "the stalled request was aborted";
                EXPECT_TRUE(f.app.analysis_ready);
            },
            {
                CLEARED_EMPTY,
                R"(analysis request started request_id=1 item={0} title="Song \"0\"")",
                R"(analysis cleared reason=track_changed item=Some("{0}") pending=true ready=false boundaries=0 task_active=true)",
                R"(analysis request started request_id=2 item={1} title="Song \"1\"")",
                "analysis result applied request_id=2 item={1} status=ready boundaries=2",
            },
            { result_line(2, 1, "ready") },
        },
        FlowCase {
            "AnAnswerAfterPlaybackMovedOnIsIgnored",
            [](SeekbarAnalysisFlow& f) {
                f.play(0);
                f.app.ensure_seekbar_analysis(f.tracks[0]);
                // Taken but not applied, so that it can be offered to the app once playback has
                // moved on.
                auto event = f.next<AnalysisLoaded>();
                ASSERT_TRUE(event);
                f.play(1);
                // Passed as a copy because the same event is offered again below. It is refused
                // although its item and request number still match the pending analysis: the
                // playing item no longer does.
                EXPECT_FALSE(f.app.apply_api_event(*event));
                f.play(std::nullopt);
                EXPECT_FALSE(f.app.apply_api_event(std::move(*event)));
                // No analysis was asked for track 1, so request 1 is still the active one and
                // stays pending after both refusals.
                EXPECT_TRUE(f.app.analysis_pending) << "nothing else changes";
                EXPECT_FALSE(f.app.analysis_ready);
            },
            {
                CLEARED_EMPTY,
                R"(analysis request started request_id=1 item={0} title="Song \"0\"")",
                R"(analysis result ignored request_id=1 item={0} status=ready active_item=Some("{1}") analysis_item=Some("{0}") active_request=Some(1) session_generation={g})",
                R"(analysis result ignored request_id=1 item={0} status=ready active_item=None analysis_item=Some("{0}") active_request=Some(1) session_generation={g})",
            },
            { result_line(1, 0, "ready") },
        },
        FlowCase {
            "SignOutClearsAndALateAnswerIsIgnored",
            [](SeekbarAnalysisFlow& f) {
                f.play(0);
                f.app.ensure_seekbar_analysis(f.tracks[0]);
                auto event = f.next<AnalysisLoaded>();
                ASSERT_TRUE(event);
                // The answer has arrived but was not applied, so the clear still reports the
                // request as pending and its task as active.
                f.app.logout();
                // Track 0 is still the playing item here, as the trace shows; the answer is
                // refused because sign-out left no analysis item and no active request.
                EXPECT_FALSE(f.app.apply_api_event(std::move(*event)));
                EXPECT_FALSE(f.app.analysis_item || f.app.analysis_pending);
                // Without a session the call clears the empty state, logs the skip and starts no
                // request.
                f.app.ensure_seekbar_analysis(f.tracks[0]);
            },
            {
                CLEARED_EMPTY,
                R"(analysis request started request_id=1 item={0} title="Song \"0\"")",
                R"(analysis cleared reason=logout item=Some("{0}") pending=true ready=false boundaries=0 task_active=true)",
                R"(analysis result ignored request_id=1 item={0} status=ready active_item=Some("{0}") analysis_item=None active_request=None session_generation={g})",
                CLEARED_EMPTY,
                "analysis request skipped item={0} reason=no_session",
            },
            { result_line(1, 0, "ready") },
        }),
    [](const testing::TestParamInfo<FlowCase>& param) { return std::string(param.param.name); });

// A refusal at the capabilities step is still an answer: the app accepts it and ends the pending
// state, but has no sections, tempo or message to show.
TEST_F(SeekbarAnalysisFlow, CapabilitiesThatAreMissingOrRefusedLeaveNothingToShow)
{
    const std::vector<std::pair<int, std::string_view>> cases { { 404, "unavailable" }, { 401, "denied" } };
    for (const auto& [status, word] : cases) {
        // A new resolver for each status, so nothing the previous one may have learned about the
        // server decides this turn.
        app.analysis_resolver = std::make_shared<analysis::server::client::ServerTrackAnalysisResolver>();
        server.set_analysis_capabilities({ .http_status = status });
        // Both turns use track 0. Without this clear the second call would find it already current
        // and skip the request, and no event would come.
        app.clear_seekbar_analysis("track_changed");
        play(0);
        app.ensure_seekbar_analysis(tracks[0]);
        auto event = next<AnalysisLoaded>();
        ASSERT_TRUE(event) << status;
        EXPECT_EQ(event->resolution.name(), word) << status;
        EXPECT_TRUE(app.apply_api_event(std::move(*event)));
        EXPECT_FALSE(app.analysis_pending || app.analysis_ready || app.analysis_bpm) << status;
        EXPECT_TRUE(app.analysis_boundaries.empty());
        EXPECT_FALSE(app.status_message) << "no text for the user";
    }
}

// Follows a found tempo to the places it must reach: the shown rows, the table's order and the
// stored snapshot. The helpers set up a table and a stored view, then read the stored tempo back.
class SeekbarTempo : public SeekbarAnalysisFlow {
protected:
    // Three rows (the second at 100 BPM, the third at 140) shown in `order` under `sort`, the first
    // playing with its analysis asked for; the first track's analysis gives 120 BPM.
    void play_first_of_tempo_table(local::table_sort::SortPreference sort, std::vector<std::size_t> order)
    {
        auto slow = track(1), fast = track(2);
        slow.cached_bpm = 100;
        fast.cached_bpm = 140;
        show({ track(0), slow, fast });
        app.sort_preferences[std::string(jellyfin::library::ALL_SONGS_ID)] = sort;
        // Positions in this list are indexes into the three shown tracks, so { 1, 2, 0 } shows the
        // 100 BPM row, then the 140 BPM row, then the playing track.
        app.row_order = std::move(order);
        // The table test calls this once per case with the same playing track; without the clear,
        // later calls would be skipped as already current.
        app.clear_seekbar_analysis("test");
        play(0);
        app.ensure_seekbar_analysis(tracks[0]);
    }

    // Returns the tempo of the first stored row with this id, so a track listed twice is checked
    // on its first row. No value can mean a failed load, a missing item or a row without a tempo.
    std::optional<std::uint16_t> stored_bpm(const std::string& view, const std::string& item)
    {
        // Tempo writes go to the database as commands, so they are let finish before the snapshot
        // is read.
        settle_storage();
        auto page = app.runtime->block_on(app.database->load_cached_snapshot(scope(), view));
        if (page)
            for (const auto& t : page->items)
                if (t.id == item)
                    return t.cached_bpm;
        return std::nullopt;
    }

    void store(const std::string& view, std::vector<RemoteTrack> items)
    {
        // Counted before the list is moved into the page, since its size cannot be relied on
        // afterwards.
        const auto total = items.size();
        ASSERT_TRUE(
            app.database->try_send(storage::StorePage { scope(), view, 0, TrackPage { std::move(items), total } }));
    }
};

TEST_F(SeekbarTempo, ATrackTwiceInAPlaylistGetsTheTempoOnBothRowsAndOneStorageCommand)
{
    const std::string view = server.add_playlist(user_id, "Twice", { tracks[0], tracks[1], tracks[0] });
    auto a = track(0), b = track(1), again = track(0);
    // The rows share a track id and differ in their playlist entry id, so the tempo has to be
    // matched by track to reach both.
    a.playlist_item_id = "e1";
    b.playlist_item_id = "e2";
    again.playlist_item_id = "e3";
    store(view, { a, b, again });
    show({ a, b, again }, view);
    const auto revision = app.snapshot.revision;
    // This second owner stands in for a task that is still reading the list. While it is held, the
    // app keeps the tempo back instead of copying the list or changing it under the reader.
    auto tracks_before = app.snapshot.tracks;
    const auto other_row = (*app.snapshot.rows)[1];

    play(0);
    app.ensure_seekbar_analysis(tracks[0]);
    ASSERT_TRUE(answer());
    EXPECT_EQ(app.snapshot.tracks, tracks_before) << "a list someone else holds is not copied for one value";
    EXPECT_FALSE((*tracks_before)[0].cached_bpm) << "nor changed under them";
    app.poll_api();
    EXPECT_FALSE((*app.snapshot.tracks)[0].cached_bpm) << "held while the list is shared";
    // With the extra owner gone, the next poll can write the waiting tempo into the list in place.
    tracks_before.reset();
    app.poll_api();
    const auto& rows = *app.snapshot.tracks;
    EXPECT_EQ(rows[0].cached_bpm, 120);
    EXPECT_EQ(rows[2].cached_bpm, 120);
    EXPECT_FALSE(rows[1].cached_bpm);
    EXPECT_EQ((*app.snapshot.rows)[0]->bpm(), "120");
    EXPECT_EQ((*app.snapshot.rows)[2]->bpm(), "120");
    // Compares the row pointers, so a rebuilt row with equal contents would fail.
    EXPECT_EQ((*app.snapshot.rows)[1], other_row) << "only the item's rows are rebuilt";
    // Two rows changed but the revision rises by one, and the polls made while the list was shared
    // did not raise it.
    EXPECT_EQ(app.snapshot.revision, revision + 1);
    EXPECT_EQ(app.cached_bpms.at(app::audio_cache_key(*app.session, tracks[0])), 120);
    EXPECT_EQ(stored_bpm(view, tracks[0]), 120);
}

// A found tempo moves the track's row in a table sorted by tempo, and in no other order; so does one
// found while a task shared the rows, which lands on a later frame (any other table keeps the order
// it shows).
TEST_F(SeekbarTempo, AFoundTempoMovesTheRowOnlyInATableSortedByTempo)
{
    using local::table_sort::SortKey;
    using local::table_sort::SortOrder;
    // `before` and `after` are row orders over tracks 0 (no tempo until the answer gives 120), 1
    // (100 BPM) and 2 (140 BPM). `held` keeps a second owner of the list while the answer arrives.
    struct Case {
        local::table_sort::SortPreference sort;
        std::vector<std::size_t> before, after;
        bool held = false;
    };
    for (const Case& c : {
             // Without a tempo, track 0 stands last in either direction. At 120 it falls between
             // 100 and 140, so ascending { 1, 2, 0 } becomes { 1, 0, 2 } and descending { 2, 1, 0
             // } becomes { 2, 0, 1 }.
             Case { { SortKey::Bpm, SortOrder::Ascending }, { 1, 2, 0 }, { 1, 0, 2 } },
             Case { { SortKey::Bpm, SortOrder::Descending }, { 2, 1, 0 }, { 2, 0, 1 } },
             Case { {}, { 0, 1, 2 }, { 0, 1, 2 } },
             Case { { SortKey::Title, SortOrder::Descending }, { 2, 1, 0 }, { 2, 1, 0 } },
             Case { { SortKey::Bpm, SortOrder::Ascending }, { 1, 2, 0 }, { 1, 0, 2 }, true },
             Case { {}, { 2, 0, 1 }, { 2, 0, 1 }, true },
             Case { { SortKey::Title, SortOrder::Descending }, { 1, 0, 2 }, { 1, 0, 2 }, true },
         }) {
        SCOPED_TRACE(fmt::format("key {} held {}", static_cast<int>(c.sort.key), c.held));
        play_first_of_tempo_table(c.sort, c.before);
        // A null pointer adds no owner, so in the cases that are not held the tempo lands as soon
        // as the answer is applied.
        auto shared = c.held ? app.snapshot.tracks : nullptr;
        ASSERT_TRUE(answer());
        if (c.held) {
            app.poll_api();
            EXPECT_FALSE((*app.snapshot.tracks)[0].cached_bpm) << "held while the list is shared";
            shared.reset();
            app.poll_api();
        }
        EXPECT_EQ((*app.snapshot.tracks)[0].cached_bpm, 120);
        EXPECT_EQ(app.row_order, c.after);
    }
}

TEST_F(SeekbarTempo, AReadyAnalysisWithoutATempoShowsItsSectionsAndWritesNoTempo)
{
    // The row is stored first so that the last check reads a real row; with no stored view it
    // would pass whatever was written.
    store(std::string(jellyfin::library::ALL_SONGS_ID), { track(0) });
    show({ track(0) });
    const auto revision = app.snapshot.revision;
    // Replaces the 120 BPM script from set-up. The tempo is then absent, not zero, while the
    // boundaries still arrive.
    ready(tracks[0], 0); // no beats
    play(0);
    app.ensure_seekbar_analysis(tracks[0]);
    ASSERT_TRUE(answer());
    EXPECT_TRUE(app.analysis_ready);
    EXPECT_EQ(app.analysis_boundaries, (std::vector<double> { 15, 24 }));
    EXPECT_FALSE(app.analysis_bpm);
    EXPECT_TRUE(app.cached_bpms.empty());
    EXPECT_EQ(app.snapshot.revision, revision);
    EXPECT_FALSE(stored_bpm(std::string(jellyfin::library::ALL_SONGS_ID), tracks[0]));
}

// The shown row and the stored one start out different: the table already has 120, the database
// has no tempo. Having nothing to change on screen must not stop the write to storage.
TEST_F(SeekbarTempo, AFoundTempoIsStoredEvenWhenTheRowAlreadyShowsIt)
{
    const std::string view(jellyfin::library::ALL_SONGS_ID);
    store(view, { track(0) });
    auto shown = track(0);
    shown.cached_bpm = 120;
    show({ shown });
    const auto revision = app.snapshot.revision;
    play(0);
    app.ensure_seekbar_analysis(tracks[0]);
    ASSERT_TRUE(answer());
    EXPECT_EQ(app.snapshot.revision, revision) << "nothing to rebuild";
    EXPECT_EQ(stored_bpm(view, tracks[0]), 120);
}

} // namespace
