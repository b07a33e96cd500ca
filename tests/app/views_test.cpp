// Opening views, paging, search and settings of the application state on the real runtime, against
// the test Jellyfin server and a real library database.
#include "app/app.h"
#include "app/table_sort_memory.h"
#include "jellyfin/library.h"
#include "local/file_cache.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "storage/database.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tk/headless.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::FakeJellyfin;
namespace fault = test_support::fault;
using jellyfin::library::ALL_SONGS_ID;
using jellyfin::model::TrackPage;

// The route serves both for scripting faults and for looking up requests. Library pages and
// playlist listings share it, so a test that counts pages has to tell them apart by their query.
constexpr const char* ITEMS = "GET /Items";

// Two clocks are at work. The App reads the ManualClock, so its pauses pass when a test advances
// it; the waiting loops below use the real steady clock, because results come from other threads.
// Tests either pump frames until a state is reached, or take events from the channel unapplied and
// apply them in an order of their choice.
class Views : public testing::Test {
protected:
    test_support::ScopedEnv env; // the variables SetUp sets, put back after the test

    void SetUp() override
    {
        // The data directory is redirected into the temporary folder before the runtime starts.
        // Tracing is off by default; the one test that needs it sets the variable itself.
        env.set("SORVANE_TALV_DATA_DIR", dir.path().string());
        env.set("SORVANE_TRACK_TRACE", std::nullopt);
        user_id = server.add_user("ana", "right");
        app.clock = clock;
        app.start_runtime();
        app.session = jellyfin::model::Session { server.url(), "ana", user_id, server.token_for(user_id) };
        auto database = storage::Database::spawn(dir.path() / "library.sqlite3");
        ASSERT_TRUE(database) << database.error().message;
        app.database = std::make_shared<storage::Database>(std::move(*database));
        (void)app.runtime->block_on(app.database->load_settings(scope()));
    }

    // The check of app.database covers a SetUp that stopped before the database was open, since
    // TearDown runs even then.
    void TearDown() override
    {
        // The storage thread outlives the App: let it finish its queue before the folder goes.
        if (app.database && app.session)
            (void)app.runtime->block_on(app.database->load_settings(scope()));
    }

    // The signed-in account of SetUp, also after a test signed out.
    storage::AccountScope scope() const { return { server.url(), user_id }; }

    // Frames of poll_api (and the filter step) until the condition holds.
    bool pump(const std::function<bool()>& done, bool filter = false)
    {
        // The condition is tested after the frame's work, so at least one frame runs even when it
        // already holds. Tests that wait for a filter task pass filter, because the filter step is
        // a separate call from poll_api.
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            app.poll_api();
            if (filter)
                app.schedule_remote_filter();
            if (done())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The next events the channel delivers, without applying them.
    std::vector<app::ApiEvent> take_events(std::size_t n)
    {
        // On a timeout this returns fewer than n events, so callers check the size before they use
        // them. What it takes no longer reaches poll_api: a test that wants an event's effect has
        // to apply it.
        std::vector<app::ApiEvent> events;
        for (auto deadline = std::chrono::steady_clock::now() + 15s;
             events.size() < n && std::chrono::steady_clock::now() < deadline;) {
            if (auto event = app.api_channel->try_receive())
                events.push_back(std::move(*event));
            else
                std::this_thread::sleep_for(2ms);
        }
        return events;
    }

    // Moves the first event of type T out but leaves its slot in the vector, so each type is taken
    // once per batch. When there is none, the test is marked failed and goes on with a default T.
    template <class T> T take(std::vector<app::ApiEvent>& events)
    {
        for (auto& event : events)
            if (auto* found = std::get_if<T>(&event))
                return std::move(*found);
        ADD_FAILURE() << "no such event";
        return T {};
    }

    // Fetches straight from the server without touching the App's state, so a test can prepare
    // stored pages before it opens a view. Library views and playlists are separate calls; the id
    // decides which one applies.
    TrackPage server_page(std::string view, std::uint64_t start, std::uint64_t limit)
    {
        auto fetched = app::is_library_cache_id(view)
            ? app.runtime->block_on(jellyfin::library::fetch_library_page(*app.session, view, start, limit))
            : app.runtime->block_on(jellyfin::library::fetch_playlist_page(*app.session, view, start, limit));
        EXPECT_TRUE(fetched) << fetched.error().message;
        return fetched.value_or(TrackPage {});
    }

    // Stores the page and waits until the storage thread has written it (its queue is in order).
    void store(const std::string& view, TrackPage page)
    {
        // try_send only queues the page. The read on the following line is queued behind it, so
        // its answer means the write is done.
        ASSERT_TRUE(app.database->try_send(storage::StorePage { scope(), view, 0, std::move(page) }));
        (void)app.runtime->block_on(app.database->load_cached_snapshot(scope(), view));
    }

    // A failed read and a view with nothing stored both give an empty page, so a pump condition
    // can call this before the write has happened.
    TrackPage stored(const std::string& view)
    {
        return app.runtime->block_on(app.database->load_cached_snapshot(scope(), view)).value_or(TrackPage {});
    }

    // A click on the shown table's header as the header reports it, taken by the next frame's
    // poll_api. No settings load: a restored view would replace the one shown.
    void click_header(local::table_sort::SortKey key)
    {
        // The context is made at the first click and reused for later ones, since the App keeps
        // hold of it through ui_context.
        if (!headless) {
            headless.emplace();
            app.ui_context = headless->context();
        }
        app.settings_load_started = true;
        app::table_sort_memory::queue_header_sort(headless->context(), key);
        app.poll_api();
    }

    // Destruction runs from the bottom up: the App goes first, then the headless context it refers
    // to, the server and the folder. The environment, declared at the top of the class, is
    // restored last.
    test_support::TempDir dir;
    FakeJellyfin server;
    std::string user_id;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::optional<tk::Headless> headless; // outlives the App's handle of its context
    app::App app;
};

// Two reads race when a view opens, the stored copy and the server's first page. Taking both
// events unapplied lets the test fix the order that a real run leaves to chance.
TEST_F(Views, ACachedTailArrivingAfterTheServersFirstPageIsAppended)
{
    server.generate_library({ .tracks = 500, .audio_files = 1, .seconds = 1, .images = false });
    const std::string view(ALL_SONGS_ID);
    store(view, server_page(view, 0, 500));

    app.open_playlist(view);
    auto events = take_events(2);
    ASSERT_EQ(events.size(), 2u);
    // The server's page goes first and shows 50 rows. The stored view then adds positions 50 to
    // 499 behind them without replacing the head.
    ASSERT_TRUE(app.apply_api_event(take<app::api_event::PageLoaded>(events)));
    EXPECT_EQ(app.snapshot.loaded(), 50u);
    EXPECT_EQ(app.displayed_view, view);
    auto cached = take<app::api_event::CachedPageLoaded>(events);
    EXPECT_EQ(cached.rows.size(), 500u) << "the task built the rows";
    ASSERT_TRUE(app.apply_api_event(std::move(cached)));
    EXPECT_EQ(app.snapshot.loaded(), 500u);
    EXPECT_EQ(app.row_order.size(), 500u);
    EXPECT_EQ(app.displayed_view, view);
    // Display rows and tracks are kept side by side. Comparing each pair would reveal a shift at
    // the seam, position 50, where the rows built by the task join those of the server's page.
    for (std::size_t i = 0; i < 500; ++i)
        ASSERT_EQ(*(*app.snapshot.rows)[i], app::track_display::TrackDisplay::from_track((*app.snapshot.tracks)[i]))
            << i;
}

// The server's first page can arrive before the stored view. Its rows then stay, and the bitrate
// measured from a cached file, which only the stored view brings, must still reach them.
TEST_F(Views, ACachedTailAfterTheServersFirstPageBringsTheMeasuredBitrateToItsRows)
{
    server.generate_library({ .tracks = 120, .audio_files = 1, .seconds = 1, .images = false });
    app.file_cache = std::make_shared<local::file_cache::FileCache>(dir.path() / "Caches");
    const std::string view(ALL_SONGS_ID);
    store(view, server_page(view, 0, 120));
    // Position 3 lies within the first 50, so the shown row comes from the server's page, which
    // lacks the measured value.
    const std::string id = stored(view).items.at(3).id;
    // The bitrate is sent after the page is stored, so that it finds the track. The read in the
    // next assertion waits for this write too.
    ASSERT_TRUE(app.database->try_send(storage::PersistCachedAudioBitrate { scope(), id, 127'999 }));
    ASSERT_EQ(stored(view).items.at(3).cached_audio_bitrate, 127'999u);
    // The measured bitrate describes a cached file, so an audio file is put under the track's key
    // as well. Its content plays no part here.
    ASSERT_TRUE(app.file_cache->put(
        local::file_cache::CacheKind::Audio, app::audio_cache_key(*app.session, id), std::string_view("audio")));

    app.open_playlist(view);
    auto events = take_events(2);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(app.apply_api_event(take<app::api_event::PageLoaded>(events)));
    ASSERT_EQ(app.snapshot.loaded(), 50u);
    EXPECT_FALSE((*app.snapshot.tracks)[3].cached_audio_bitrate) << "the server knows nothing of it";
    ASSERT_TRUE(app.apply_api_event(take<app::api_event::CachedPageLoaded>(events)));
    ASSERT_EQ(app.snapshot.loaded(), 120u);
    EXPECT_EQ((*app.snapshot.tracks)[3].id, id);
    EXPECT_EQ((*app.snapshot.tracks)[3].cached_audio_bitrate, 127'999u);
    // 127'999 has to be rounded to the nearest thousand; cutting it off would show 127.
    EXPECT_EQ((*app.snapshot.rows)[3]->kbps(), "128");
    for (std::size_t i = 0; i < 120; ++i)
        ASSERT_EQ(*(*app.snapshot.rows)[i], app::track_display::TrackDisplay::from_track((*app.snapshot.tracks)[i]))
            << i;
}

TEST_F(Views, AnEmptyCachedPageWhileTheFirstPageIsPendingDoesNothing)
{
    server.generate_library({ .tracks = 60, .audio_files = 1, .seconds = 1, .images = false });
    const auto trace = dir.path() / "trace.txt";
    // SetUp has already handled this variable through env, so its former value comes back even if
    // a failed assertion leaves the test before the unsetenv below.
    setenv("SORVANE_TRACK_TRACE", trace.c_str(), 1);
    const std::string view(ALL_SONGS_ID);
    app.open_playlist(view);
    // Nothing was stored for this view, so the cached read answers with an empty page. Applying it
    // first must leave the view as it was: still not displayed, and with the same revision.
    auto events = take_events(2);
    ASSERT_EQ(events.size(), 2u);
    const auto revision = app.snapshot.revision;
    ASSERT_TRUE(app.apply_api_event(take<app::api_event::CachedPageLoaded>(events)));
    EXPECT_FALSE(app.displayed_view);
    EXPECT_EQ(app.snapshot.revision, revision);
    EXPECT_FALSE(std::filesystem::exists(trace)) << "not even a trace line";
    ASSERT_TRUE(app.apply_api_event(take<app::api_event::PageLoaded>(events)));
    EXPECT_EQ(app.snapshot.loaded(), 50u);
    EXPECT_EQ(app.snapshot.total, 60u);
    // The server's page does write a trace. This shows that tracing was on, so the absence of the
    // file above means something.
    EXPECT_TRUE(std::filesystem::exists(trace));
    unsetenv("SORVANE_TRACK_TRACE");
}

TEST_F(Views, AReorderedPlaylistReplacesEveryCachedRow)
{
    const auto ids = server.generate_library({ .tracks = 80, .audio_files = 1, .seconds = 1, .images = false });
    const std::string playlist = server.add_playlist(user_id, "Mix", ids);
    // The stored copy differs from the server in two ways: its order is reversed, so it starts
    // with ids[79], and it claims 90 tracks instead of 80.
    TrackPage reordered = server_page(playlist, 0, 80);
    std::reverse(reordered.items.begin(), reordered.items.end());
    reordered.total_record_count = 90;
    store(playlist, reordered);

    app.open_playlist(playlist);
    auto events = take_events(2);
    ASSERT_TRUE(app.apply_api_event(take<app::api_event::CachedPageLoaded>(events)));
    EXPECT_EQ(app.snapshot.loaded(), 80u);
    ASSERT_TRUE(app.apply_api_event(take<app::api_event::PageLoaded>(events)));
    // The count falls from 80 to 50 because the stored tail does not fit the new head. Stored
    // positions 50 to 79 hold ids[29] down to ids[0], which the server's first page already shows,
    // so keeping them would show 30 tracks twice.
    EXPECT_EQ(app.snapshot.loaded(), 50u);
    EXPECT_EQ(app.snapshot.total, 80u);
    EXPECT_EQ((*app.snapshot.tracks)[0].id, ids[0]);
    EXPECT_EQ(app.row_order.size(), 50u);
}

// A failed first page keeps its reason on the page: the status line is taken over by later results
// (a playlist list that loads clears it), and the empty page would not say why it is empty.
TEST_F(Views, AFailedFirstPageKeepsItsReasonAfterTheStatusLineIsCleared)
{
    server.generate_library({ .tracks = 10, .audio_files = 1, .seconds = 1, .images = false });
    const std::string view(jellyfin::library::RECENTLY_ADDED_ID);
    // One 503 is enough to fail this first page. Further pages get a second attempt, as
    // FurtherPagesLoadOneAtATimeAndRetryOnce shows.
    server.script("GET /Items?IncludeItemTypes=Audio", { fault::status(503) });
    app.open_playlist(view);
    ASSERT_TRUE(pump([&] { return app.page_failure.has_value(); }));
    const std::string reason = "Could not load Jellyfin library page: HTTP 503 Service Unavailable";
    EXPECT_EQ(app.page_failure->start, 0u);
    EXPECT_EQ(app.page_failure->message, reason);
    EXPECT_EQ(app.snapshot.loaded(), 0u);

    // The result is built by hand and its stamp is entered as the current one, so that it counts
    // as the answer to the latest playlist request and is applied.
    app::api_event::PlaylistsLoaded listed { std::vector<jellyfin::model::Playlist> {}, app.next_stamp() };
    app.playlists_stamp = listed.stamp;
    app.apply_api_event(app::ApiEvent { std::move(listed) });
    EXPECT_FALSE(app.status_message);
    ASSERT_TRUE(app.page_failure);
    EXPECT_EQ(app.page_failure->message, reason);

    // Opening the view again loads it and forgets the failure.
    app.open_playlist(view);
    // The failure goes within the call itself, before any answer. The scripted fault is used up,
    // so this load gets all 10 tracks.
    EXPECT_FALSE(app.page_failure);
    ASSERT_TRUE(pump([&] { return app.snapshot.loaded() == 10; }));
    EXPECT_FALSE(app.page_failure);
}

TEST_F(Views, FurtherPagesLoadOneAtATimeAndRetryOnce)
{
    server.generate_library({ .tracks = 700, .audio_files = 1, .seconds = 1, .images = false });
    const std::string view(ALL_SONGS_ID);
    app.open_playlist(view);
    // Each page shown starts a playlist membership scan, whose playlist listing shares the pages'
    // route: the faults are scripted while none runs, and its listings are not pages.
    const auto scan_done = [&] { return pump([&] { return !app.membership_batch_sequence; }); };
    // Returns the requests on the shared route without the playlist listings of the membership
    // scan, which would otherwise spoil the count of attempts.
    const auto pages = [&] {
        auto all = server.requests(ITEMS);
        std::erase_if(
            all, [](const auto& r) { return r.query.find("IncludeItemTypes=Playlist") != std::string::npos; });
        return all;
    };
    ASSERT_TRUE(pump([&] { return app.snapshot.loaded() == 50 && !app.selected_playlist_page_pending(); }));
    ASSERT_TRUE(scan_done());
    // The first page's request is removed from the record, so pages() below holds just the
    // attempts for the second page.
    server.clear_requests();

    // One page in flight per view; the first attempt fails, the second comes 500 ms later.
    server.script(ITEMS, { fault::status(503) });
    app.load_more_playlist_page();
    app.load_more_playlist_page();
    // The second call finds a page of this view under way and adds nothing.
    EXPECT_EQ(app.page_requests.size(), 1u);
    EXPECT_TRUE(app.selected_playlist_page_pending());
    // The first page has 50 rows and each further one up to 200, so the loaded count goes 50, 250,
    // 450.
    ASSERT_TRUE(pump([&] { return app.snapshot.loaded() == 250; }));
    EXPECT_FALSE(app.page_failure);
    // The pause before the second attempt is taken on the manual clock, which records it; the test
    // spends no real 500 ms on it.
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::steady_clock::duration> { 500ms }));
    const auto requests = pages();
    // The failed attempt and its repetition must ask for the same range, otherwise rows would be
    // skipped or loaded twice.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_NE(request.query.find("StartIndex=50"), std::string::npos) << request.query;
        EXPECT_NE(request.query.find("Limit=200"), std::string::npos) << request.query;
    }

    // Two failures keep the rows and name the page.
    ASSERT_TRUE(scan_done());
    // Two faults use up both attempts, so the failure reaches the page this time.
    server.script(ITEMS, { fault::status(503), fault::status(503) });
    app.load_more_playlist_page();
    ASSERT_TRUE(pump([&] { return app.page_failure.has_value(); }));
    EXPECT_EQ(app.page_failure->view_id, view);
    // The failed page starts at the first row not yet loaded, which is also where the next call
    // picks up again.
    EXPECT_EQ(app.page_failure->start, 250u);
    EXPECT_NE(app.page_failure->message.find("503"), std::string::npos) << app.page_failure->message;
    EXPECT_EQ(app.snapshot.loaded(), 250u);
    EXPECT_FALSE(app.selected_playlist_page_pending());

    // The next call clears the failure and loads from the same start.
    app.load_more_playlist_page();
    EXPECT_FALSE(app.page_failure);
    ASSERT_TRUE(pump([&] { return app.snapshot.loaded() == 450; }));
}

TEST_F(Views, RecentlyPlayedComesFromTheDatabaseAlone)
{
    server.generate_library({ .tracks = 3, .audio_files = 1, .seconds = 1, .images = false });
    app.open_playlist(std::string(jellyfin::library::RECENTLY_PLAYED_ID));
    // Checked right after opening: no page request was registered for the server. The pump below
    // waits for the stored view, which is displayed even though nothing has been played.
    EXPECT_TRUE(app.page_requests.empty());
    EXPECT_EQ(app.view_title, "Recently Played");
    ASSERT_TRUE(pump([&] { return app.displayed_view.has_value(); }));
    EXPECT_EQ(app.snapshot.page_mark, app::library_state::PageMark::Fresh) << "never marked seen";
    // The sign-in's own loads (the account picture and the sidebar's playlists) may be in flight.
    for (const auto& request : server.requests()) {
        // The closing & limits the match to the value Playlist itself, so a longer item type
        // starting with the same letters would count as unexpected.
        const bool prelude = request.path == "/Users/" + user_id || request.path == "/UserImage"
            || request.query.find("IncludeItemTypes=Playlist&") != std::string::npos;
        EXPECT_TRUE(prelude) << "unexpected request: " << request.method << " " << request.target;
    }
}

TEST_F(Views, AServerPageIsStoredEvenWhenACachedPageWithoutFilesIsAppliedInTheSameFrame)
{
    server.generate_library({ .tracks = 120, .audio_files = 1, .seconds = 1, .images = false });
    const std::string view(ALL_SONGS_ID);
    // The stored page has the same first 50 tracks as the server's but a total of 50 instead of
    // 120. The total alone tells afterwards which of the two the database holds.
    TrackPage cached = server_page(view, 0, 50);
    cached.total_record_count = 50;
    store(view, cached);
    // The file cache is present but empty, so none of the stored rows has a file. That is the
    // state in which applying the cached page must not get in the way of storing the server's.
    app.file_cache = std::make_shared<local::file_cache::FileCache>(dir.path() / "Caches");

    app.open_playlist(view);
    auto events = take_events(2);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(app.apply_api_event(take<app::api_event::CachedPageLoaded>(events)));
    ASSERT_TRUE(app.apply_api_event(take<app::api_event::PageLoaded>(events)));
    // stored() is queued behind the write that applying the page has sent, so it needs no waiting
    // loop.
    EXPECT_EQ(stored(view).total_record_count, 120u) << "the server page reached the database";
}

TEST_F(Views, ReopeningAndSwitchingKeepRowsAmongTheRetainedViews)
{
    const auto ids = server.generate_library({ .tracks = 20, .audio_files = 1, .seconds = 1, .images = false });
    const std::string a = server.add_playlist(user_id, "A", { ids[0], ids[1] });
    const std::string b = server.add_playlist(user_id, "B", { ids[2] });
    app.playlists = { jellyfin::model::Playlist { a, "A", 2 }, jellyfin::model::Playlist { b, "B", 1 } };
    app.open_playlist(a);
    // Waiting for page_requests to empty makes sure the view is left complete, with no answer
    // still on its way.
    ASSERT_TRUE(pump([&] { return app.snapshot.loaded() == 2 && app.page_requests.empty(); }));
    EXPECT_EQ(app.view_title, "A");
    // An order no load would produce by itself. Finding it again after the switch shows that the
    // view was brought back and not built anew.
    app.row_order = { 1, 0 };

    app.open_playlist(b);
    // B has not been shown before, so the rows of A must be gone at once, before its own page
    // arrives.
    EXPECT_EQ(app.snapshot.loaded(), 0u);
    ASSERT_TRUE(pump([&] { return app.snapshot.loaded() == 1 && app.page_requests.empty(); }));
    app.open_playlist(a);
    EXPECT_EQ(app.snapshot.loaded(), 2u) << "restored at once";
    EXPECT_EQ(app.row_order, (std::vector<std::size_t> { 1, 0 }));
    EXPECT_EQ(app.displayed_view, a);
    EXPECT_FALSE(app.cached_page_stamp) << "no cached read for a restored view";
    // Restored rows may be out of date, so the server is still asked. The stored copy could offer
    // nothing newer than what was kept in memory.
    EXPECT_EQ(app.page_requests.size(), 1u) << "its first page is still fetched";
}

TEST_F(Views, OpeningAServerViewLetsTheOfflineRowsGoUntilTheyShowAgain)
{
    app.fixture_tracks = app::offline_library::TrackList::generated();
    // The generated list builds its rows on first access. Reading one here makes them, so that
    // opening the server view has something to release.
    ASSERT_EQ(app.fixture_tracks[0].index, 0u);
    ASSERT_TRUE(app.fixture_tracks.made());
    app.open_playlist(std::string(jellyfin::library::ALL_SONGS_ID));
    EXPECT_FALSE(app.fixture_tracks.made());
    // Asking for the size does not build the rows; the element access after it does.
    EXPECT_EQ(app.fixture_tracks.size(), app::offline_library::TRACK_COUNT) << "the offline page's count stays";
    EXPECT_EQ(app.fixture_tracks[7].index, 7u);
}

// A click sorts the shown server rows in its own frame, and the play queue started from them follows;
// the hidden offline rows are neither sorted nor made.
TEST_F(Views, AHeaderClickSortsTheServerRowsAndTheirQueueButNotTheOfflineRows)
{
    using local::table_sort::SortKey;
    using local::table_sort::SortOrder;
    using local::table_sort::SortPreference;
    server.generate_library({ .tracks = 30, .audio_files = 1, .seconds = 1, .images = false });
    app.fixture_tracks = app::offline_library::TrackList::generated();
    app.fixture_order.resize(app.fixture_tracks.size());
    // The offline order starts as 0, 1, 2 and so on, so that a sort applied to the wrong table
    // would show at the end of the test.
    std::iota(app.fixture_order.begin(), app.fixture_order.end(), std::size_t { 0 });
    const std::string view(ALL_SONGS_ID);
    app.open_playlist(view);
    ASSERT_TRUE(pump([&] { return app.snapshot.loaded() == 30 && !app.selected_playlist_page_pending(); }));
    // Opening the view has released the offline rows. From here on made() would reveal any click
    // that touches them.
    ASSERT_FALSE(app.fixture_tracks.made());
    // The queue starts from the row at position 7. Every sort moves rows around it, while the
    // current key has to stay on this track.
    const std::string playing = (*app.snapshot.tracks)[7].id;
    app.begin_playback_queue(playing, playing);
    app.now_playing_item = playing;
    app.now_playing_source = view;
    std::vector<std::size_t> natural(30);
    std::iota(natural.begin(), natural.end(), std::size_t { 0 });

    // Each step names the clicked column and the preference expected afterwards. The second click
    // on Title turns the direction round, and a click on another column starts ascending.
    struct Click {
        SortKey key;
        SortPreference after;
    };
    for (const Click c : { Click { SortKey::Title, { SortKey::Title, SortOrder::Ascending } },
             Click { SortKey::Title, { SortKey::Title, SortOrder::Descending } },
             Click { SortKey::Artist, { SortKey::Artist, SortOrder::Ascending } },
             Click { SortKey::Natural, { SortKey::Natural, SortOrder::Ascending } } }) {
        // Key and direction are packed into one number that identifies the step in a failure
        // message.
        SCOPED_TRACE(static_cast<int>(c.after.key) * 10 + static_cast<int>(c.after.order));
        const auto revision = app.queue_revision;
        click_header(c.key);
        EXPECT_EQ(app.sort_preferences.at(view), c.after);
        // The expected order is computed from the natural one at each step and not from the
        // previous result, so rows with equal names must fall back to their natural order.
        std::vector<std::size_t> expected = natural;
        local::table_sort::sort_remote_indices(expected, *app.snapshot.tracks, c.after);
        if (c.key != SortKey::Natural) {
            // Without this check a click that sorted nothing could pass, if the generated names
            // happened to be in order already.
            EXPECT_NE(expected, natural) << "the names are out of natural order";
        }
        EXPECT_EQ(app.row_order, expected) << "sorted in the click's frame";
        EXPECT_EQ(app.queue_revision, revision + 1) << "the queue follows the rows";
        ASSERT_EQ(app.playback_queue.tracks.size(), 30u);
        // The queue has to hold the rows in the order shown, since the next track is taken from
        // it.
        for (std::size_t i = 0; i < 30; ++i)
            ASSERT_EQ(app.playback_queue.tracks[i].item_id, (*app.snapshot.tracks)[expected[i]].id) << i;
        EXPECT_EQ(app.playback_queue.current_key, playing);
        EXPECT_FALSE(app.fixture_tracks.made());
    }
    EXPECT_EQ(app.fixture_order.size(), app::offline_library::TRACK_COUNT);
    EXPECT_EQ(app.fixture_order[1], 1u) << "the offline order stays as its own page left it";
}

// --- Search and remote filter ---------------------------------------------------------------

TrackPage numbered_page(std::size_t count)
{
    TrackPage page;
    // With a count of 30 the first titles are Song 15, Song 14, Song 14 and Song 13: (30 - 0) / 2
    // is 15, while 29 / 2 and 28 / 2 both give 14. Positions 1 and 2 are therefore a tie.
    for (std::size_t i = 0; i < count; ++i) {
        jellyfin::model::RemoteTrack t;
        t.id = "id" + std::to_string(i);
        // Titles out of index order, with ties, so a sort moves rows and keeps equal ones stable.
        t.name = "Song " + std::to_string((count - i) / 2);
        // Every third track, starting with the first, is by Love Band. No title contains "lov", so
        // a search for it finds positions 0, 3, 6 and so on: 10 of 30 rows.
        t.artists = { i % 3 == 0 ? "Love Band" : "Other" };
        page.items.push_back(std::move(t));
    }
    page.total_record_count = count;
    return page;
}

class Filter : public Views {
protected:
    // Puts rows into the snapshot directly under a made-up view id, so no server page or stored
    // copy takes part in the filter tests.
    void show(std::size_t rows)
    {
        app.selected_view = "v";
        app.snapshot.append_page(0, numbered_page(rows));
        app.schedule_remote_filter(); // natural order, empty query: applied in place
        ASSERT_EQ(app.row_order.size(), rows);
    }
    // The applied key has to equal the scheduled one, which means the newest decision has landed
    // and not an earlier one. The first half rules out the case where both are empty.
    bool delivered()
    {
        return pump([&] { return app.applied_filter && app.applied_filter == app.scheduled_filter; }, true);
    }
};

TEST_F(Filter, TypingStartsOneMatch220MillisecondsAfterTheLastKey)
{
    show(30);
    // Remembered so that the later check counts just the decisions made for the three keys.
    const auto generation = app.filter_generation;
    for (const char* text : { "l", "lo", "lov" }) {
        app.search_text = text;
        app.schedule_remote_filter();
        EXPECT_FALSE(app.filter_task.holds()) << text;
        // The second call of each round sees the same text 100 ms later. It must neither start the
        // match nor begin the wait again.
        clock->advance(100ms);
        app.schedule_remote_filter();
    }
    // Six calls were made but only three of them brought a new text, hence three new generations.
    EXPECT_EQ(app.filter_generation, generation + 3) << "each key replaced the decision";
    // The last round already moved the clock by 100 ms after its key, so this makes 219 ms, and
    // the next step of 1 ms reaches 220.
    clock->advance(119ms);
    app.schedule_remote_filter();
    EXPECT_FALSE(app.filter_task.holds()) << "219 ms after the last key";
    clock->advance(1ms);
    app.schedule_remote_filter();
    EXPECT_TRUE(app.filter_task.holds());
    ASSERT_TRUE(delivered());
    EXPECT_EQ(app.row_order, (std::vector<std::size_t> { 0, 3, 6, 9, 12, 15, 18, 21, 24, 27 }));

    // Surrounding spaces change nothing; clearing restores every row at once.
    const auto delivered_generation = app.filter_generation;
    app.search_text = "  lov ";
    app.schedule_remote_filter();
    // The query is compared without its surrounding spaces, so this text equals the one already
    // applied and no new decision is made.
    EXPECT_EQ(app.filter_generation, delivered_generation);
    app.search_text.clear();
    app.schedule_remote_filter();
    EXPECT_EQ(app.row_order.size(), 30u);
    EXPECT_EQ(app.row_order.front(), 0u);
}

TEST_F(Filter, ASortChangeStartsAtOnceAndTheTaskDeliversTheSortedOrder)
{
    // This many rows count as large. The 30 rows of
    // AHeaderClickSortsTheServerRowsAndTheirQueueButNotTheOfflineRows are sorted within the
    // click's own frame, these are left to the task.
    show(6'001);
    app.search_text = "";
    const auto before = app.row_order;
    click_header(local::table_sort::SortKey::Title);
    ASSERT_EQ(app.sort_preferences["v"],
        (local::table_sort::SortPreference {
            local::table_sort::SortKey::Title, local::table_sort::SortOrder::Ascending }));
    EXPECT_EQ(app.row_order, before) << "a large view is not sorted on the frame thread";
    app.schedule_remote_filter();
    // The clock has not moved since the click, so a task that is already running proves there was
    // no wait.
    EXPECT_TRUE(app.filter_task.holds()) << "no pause for a sort change";
    ASSERT_TRUE(delivered());
    std::vector<std::size_t> expected(6'001);
    std::iota(expected.begin(), expected.end(), std::size_t { 0 });
    local::table_sort::sort_remote_indices(expected, *app.snapshot.tracks, app.sort_preferences["v"]);
    EXPECT_EQ(app.row_order, expected);
}

TEST_F(Filter, AnAppendedPageRerunsTheMatchWithoutAQueueRefresh)
{
    show(30);
    app.search_text = "love";
    app.schedule_remote_filter();
    // The pause is over before the first pumped frame, so delivered() starts the match at once and
    // then waits for its result.
    clock->advance(220ms);
    ASSERT_TRUE(delivered());
    const auto refreshes = app.playback_queue_refreshes;
    EXPECT_EQ(app.row_order.size(), 10u);

    TrackPage more = numbered_page(33);
    // What remains are the tracks numbered 30, 31 and 32. Of these only number 30 is by Love Band,
    // so the matches grow from 10 to 11.
    more.items.erase(more.items.begin(), more.items.begin() + 30);
    for (auto& t : more.items)
        t.id += "b";
    // The new page starts at 30, the number of rows loaded so far, which makes it an append.
    ASSERT_TRUE(app.snapshot.append_page(30, more));
    app.schedule_remote_filter();
    // Here again the clock stands still: new rows under an unchanged query do not wait the 220 ms
    // that typing does.
    EXPECT_TRUE(app.filter_task.holds()) << "the revision changed: at once";
    ASSERT_TRUE(delivered());
    EXPECT_EQ(app.row_order.size(), 11u);
    EXPECT_EQ(app.playback_queue_refreshes, refreshes) << "only the revision changed";

    app.search_text = "other";
    app.schedule_remote_filter();
    clock->advance(220ms);
    ASSERT_TRUE(delivered());
    // A changed query selects other rows, so the queue built from them is refreshed, and exactly
    // once.
    EXPECT_EQ(app.playback_queue_refreshes, refreshes + 1);
}

TEST_F(Filter, AResultForAnOutdatedKeyIsDropped)
{
    show(30);
    app.search_text = "love";
    app.schedule_remote_filter();
    clock->advance(220ms);
    app.schedule_remote_filter();
    // The finished result is held back unapplied, which leaves room to change the text before it
    // lands.
    auto events = take_events(1);
    ASSERT_EQ(events.size(), 1u);
    app.search_text = "other"; // typed while the result was on its way
    // No filter step has run since the text changed, so the result has to be checked against the
    // text as it is now and not against the key last scheduled. It is refused and all 30 rows
    // stay.
    EXPECT_FALSE(app.apply_api_event(std::move(events[0])));
    EXPECT_EQ(app.row_order.size(), 30u);
}

TEST_F(Filter, NaturalOrderWithoutAQueryNeedsNoTask)
{
    show(5);
    // Natural order can be reversed without comparing any tracks, so it is applied in the call
    // itself.
    app.sort_preferences["v"] = { local::table_sort::SortKey::Natural, local::table_sort::SortOrder::Descending };
    app.schedule_remote_filter();
    EXPECT_FALSE(app.filter_task.holds());
    EXPECT_EQ(app.row_order, (std::vector<std::size_t> { 4, 3, 2, 1, 0 }));
    // A view without a stored preference is shown in ascending natural order.
    app.sort_preferences.clear();
    app.schedule_remote_filter();
    EXPECT_EQ(app.row_order, (std::vector<std::size_t> { 0, 1, 2, 3, 4 }));
    // The added tracks reuse the ids id0 and id1. The order refers to positions, so they still
    // appear as rows 5 and 6.
    ASSERT_TRUE(app.snapshot.append_page(5, numbered_page(2)));
    app.schedule_remote_filter();
    EXPECT_EQ(app.row_order, (std::vector<std::size_t> { 0, 1, 2, 3, 4, 5, 6 }));

    app.cancel_search_filter();
    // Cancelling clears the keys, the running task's handle and the deadline together. A key left
    // behind could make the next decision look as if it had been made already.
    EXPECT_FALSE(app.scheduled_filter || app.applied_filter || app.filter_cancel || app.filter_deadline);
}

// The stand-in page (signed in, no view selected) over generated rows: "Track N" counting down.
class StandInSort : public Filter {
protected:
    void generate(std::size_t rows)
    {
        // No settings load: its stored view would replace the page.
        app.settings_load_started = true;
        // For three rows the titles are Track 3, Track 2 and Track 1, so sorting by title moves
        // them. The artists repeat every seven rows and give a sort by artist many ties.
        std::vector<local::FixtureTrack> tracks;
        for (std::size_t i = 0; i < rows; ++i)
            tracks.push_back({ "Track " + std::to_string(rows - i), "Artist " + std::to_string(i % 7), "", i });
        app.fixture_tracks = std::move(tracks);
        app.fixture_order.resize(rows);
        std::iota(app.fixture_order.begin(), app.fixture_order.end(), std::size_t { 0 });
    }
    void prefer(local::table_sort::SortKey key, local::table_sort::SortOrder order)
    {
        app.sort_preferences["local:AllSongs"] = { key, order };
    }
    // Works on a copy with the preference active at the moment of the call, so the expected order
    // depends on when a test asks for it.
    std::vector<std::size_t> sorted(std::vector<std::size_t> rows)
    {
        local::table_sort::sort_local_indices(rows, app.fixture_tracks, app.active_table_sort_preference());
        return rows;
    }
};

TEST_F(StandInSort, ALargeListSortsOnTheBlockingPoolAndKeepsItsOrderMeanwhile)
{
    using local::table_sort::SortKey;
    using local::table_sort::SortOrder;
    generate(6'001);
    const auto natural = app.fixture_order;
    click_header(SortKey::Title);
    ASSERT_EQ(app.active_table_sort_preference(),
        (local::table_sort::SortPreference { SortKey::Title, SortOrder::Ascending }));
    EXPECT_EQ(app.fixture_order, natural) << "not sorted on the frame thread";
    // The click only recorded the preference; this step hands the sort to the task, and the shown
    // order stays as it is until the result is delivered.
    app.schedule_remote_filter();
    EXPECT_TRUE(app.filter_task.holds());
    ASSERT_TRUE(delivered());
    EXPECT_EQ(app.fixture_order, sorted(natural));
    const auto generation = app.filter_generation;
    app.schedule_remote_filter();
    // Without this a finished sort would be started again on every frame.
    EXPECT_EQ(app.filter_generation, generation) << "a sorted list starts no other sort";

    // A second click while the sort is on its way: that result is stale, the next one lands.
    click_header(SortKey::Title);
    ASSERT_EQ(app.active_table_sort_preference(),
        (local::table_sort::SortPreference { SortKey::Title, SortOrder::Descending }));
    app.schedule_remote_filter();
    std::optional<app::ApiEvent> result;
    // Results of the sign-in can arrive in between. They are applied as usual, and only the sort's
    // result is held back.
    while (!result) {
        auto events = take_events(1);
        ASSERT_EQ(events.size(), 1u);
        if (std::holds_alternative<app::api_event::RemoteFilterApplied>(events[0]))
            result = std::move(events[0]);
        else
            app.apply_api_event(std::move(events[0])); // the account's avatar and playlists
    }
    const auto ascending = app.fixture_order;
    // The held result was made for Title descending. Changing the preference before it is applied
    // makes it stale, so it has to be refused and the order of the first click stays.
    prefer(SortKey::Artist, SortOrder::Ascending);
    EXPECT_FALSE(app.apply_api_event(std::move(*result)));
    EXPECT_EQ(app.fixture_order, ascending);
    // The pumped frames run the filter step, which notices the new preference and starts the sort
    // by artist.
    ASSERT_TRUE(delivered());
    EXPECT_EQ(app.fixture_order, sorted(natural));

    // The radio page's preference never sorts the hidden stand-in rows.
    app.radio_page_shown = true;
    app.sort_preferences["radio"] = { SortKey::Title, SortOrder::Descending };
    // The active preference is now the radio page's. Title descending would reorder the hidden
    // rows if it were applied to them, so no task may start.
    app.schedule_remote_filter();
    EXPECT_FALSE(app.filter_task.holds());
    app.radio_page_shown = false;

    // A search over a list this long matches in the task, which sorts what it found.
    app.search_text = "track 1";
    app.refresh_filter();
    // The clock was not advanced: refresh_filter starts the match without the pause that typing in
    // a server view has.
    EXPECT_TRUE(app.filter_task.holds());
    ASSERT_TRUE(delivered());
    // The ranges give 1 + 10 + 100 + 1000 = 1'111. With 6'001 rows no title reaches five digits,
    // so nothing else begins with a 1.
    ASSERT_EQ(app.fixture_order.size(), 1'111u) << "Track 1, 10–19, 100–199, 1000–1999";
    EXPECT_EQ(app.fixture_order, sorted(app.fixture_order));
    // A match alone would list the positions in rising order. That they are not shows the task
    // sorted what it had found.
    EXPECT_FALSE(std::is_sorted(app.fixture_order.begin(), app.fixture_order.end())) << "by artist";
}

// Above the limit every keystroke's match runs in the filter task: the frame keeps the shown rows,
// a keystroke replaces the running match, and only the newest text's rows arrive. At or below the
// limit the frame matches at once.
TEST_F(StandInSort, ASearchOverALongListMatchesOffTheFrameThread)
{
    // One row above the limit is the smallest list whose search leaves the frame thread; the end
    // of the test uses exactly the limit for the other side.
    generate(app::App::FRAME_SEARCH_LIMIT + 1);
    const auto all = app.fixture_order;
    app.search_text = "track 1";
    app.refresh_filter();
    EXPECT_EQ(app.fixture_order, all) << "not matched on the frame thread";
    EXPECT_TRUE(app.filter_task.holds());
    const auto first = app.filter_generation;
    app.search_text = "track 20";
    app.refresh_filter();
    // The first match is not waited for. Its successor has to take over while it may still be
    // running, so its rows must not appear afterwards.
    EXPECT_GT(app.filter_generation, first) << "the keystroke replaced the running match";
    app.schedule_remote_filter();
    ASSERT_TRUE(delivered());
    const auto expected
        = app::offline_library::matching_positions(app.fixture_tracks.list(), app.local_section, "track 20");
    // An empty expectation would let a search that finds nothing pass.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(app.fixture_order, expected);

    // Clearing the field shows every row at once.
    app.search_text.clear();
    app.refresh_filter();
    app.schedule_remote_filter();
    // Showing every row in natural order needs no match, so even a list this long is restored
    // without a task.
    EXPECT_FALSE(app.filter_task.holds());
    EXPECT_EQ(app.fixture_order, all);

    generate(app::App::FRAME_SEARCH_LIMIT);
    app.search_text = "track 20";
    app.refresh_filter();
    EXPECT_FALSE(app.filter_task.holds());
    EXPECT_EQ(app.fixture_order,
        app::offline_library::matching_positions(app.fixture_tracks.list(), app.local_section, "track 20"));
}

// --- Settings -------------------------------------------------------------------------------

class Settings : public Views {
protected:
    // The base fixture connects the App first. A few tracks are enough, since a restored view may
    // open All Songs and ask the server for them.
    void SetUp() override
    {
        Views::SetUp();
        server.generate_library({ .tracks = 3, .audio_files = 1, .seconds = 1, .images = false });
    }
    // Writes directly to the database and waits for it, bypassing the App, so the App's own load
    // finds the values as if an earlier run had left them.
    void save(storage::UiSettings settings)
    {
        ASSERT_TRUE(app.runtime->block_on(app.database->save_settings(scope(), std::move(settings))));
    }
    // An account with nothing stored reads as default settings.
    storage::UiSettings saved()
    {
        return app.runtime->block_on(app.database->load_settings(scope())).value().value_or(storage::UiSettings {});
    }
    bool loaded()
    {
        // Both halves are needed: before the first frame no request exists either. A load that
        // failed also ends this wait, so settings_loaded has to be checked on its own where it
        // matters.
        return pump([&] { return app.settings_load_started && !app.settings_request; });
    }
};

TEST_F(Settings, WhatTheUserDidBeforeTheLoadWins)
{
    save({ "stored-view", "stored search", 3, 12.0 });
    app.search_text = "typed";
    // The flag is what protects the typed text. The view was not touched, so the stored one still
    // applies: the two are decided separately.
    app.search_edited = true;
    ASSERT_TRUE(loaded());
    EXPECT_TRUE(app.settings_loaded);
    EXPECT_EQ(app.search_text, "typed");
    EXPECT_EQ(app.selected_view, "stored-view") << "the stored view is still restored";
}

TEST_F(Settings, AUserChosenViewStaysAndTheStoredSearchIsRestored)
{
    save({ "stored-view", "stored search", std::nullopt, 0.0 });
    app.poll_api(); // starts the load
    // The choice is made after the load has started and before its answer is applied, so the
    // answer finds a view that is no longer its to set.
    app.open_playlist(std::string(jellyfin::library::FAVORITES_ID));
    ASSERT_TRUE(loaded());
    EXPECT_EQ(app.selected_view, jellyfin::library::FAVORITES_ID);
    EXPECT_EQ(app.search_text, "stored search");
}

TEST_F(Settings, APureRestoreWritesNothingAndNoStoredViewOpensAllSongs)
{
    save({ std::string(ALL_SONGS_ID), "abc", std::nullopt, 0.0 });
    ASSERT_TRUE(loaded());
    EXPECT_EQ(app.selected_view, ALL_SONGS_ID);
    // Applying stored values must not mark them as changed, otherwise every start would write back
    // what it has just read.
    EXPECT_FALSE(app.settings_dirty_since);
    // One second is well past the 500 ms after which a change is saved, so a wrongly set mark
    // would have led to a save.
    clock->advance(1s);
    app.poll_api();
    EXPECT_FALSE(app.settings_save_in_flight);

    app.logout();
    // The same account now has no stored view, and the new session after it makes the App load the
    // settings again.
    save({ std::nullopt, "", std::nullopt, 0.0 });
    app.session = jellyfin::model::Session { server.url(), "ana", user_id, server.token_for(user_id) };
    ASSERT_TRUE(loaded());
    EXPECT_EQ(app.selected_view, ALL_SONGS_ID) << "the default view";
}

TEST_F(Settings, EditsEvery100MillisecondsSave500MillisecondsAfterTheFirst)
{
    ASSERT_TRUE(loaded());
    // Nothing stored: the default view opened and marked the settings dirty; let that write finish.
    clock->advance(500ms);
    // The loop below measures from its first edit, so no older mark or running save may be left
    // over.
    ASSERT_TRUE(pump([&] { return !app.settings_save_in_flight && !app.settings_dirty_since; }));

    // The edits come at 0, 100, 200, 300 and 400 ms, and the check in the last round still finds
    // no save. The fifth advance reaches 500 ms after the first edit; were the wait counted from
    // the latest edit, it would have 400 ms to go.
    for (int i = 0; i < 5; ++i) {
        app.search_text = "abcde"s.substr(0, static_cast<std::size_t>(i + 1));
        app.search_edited = true;
        app.mark_settings_dirty();
        app.poll_api();
        EXPECT_FALSE(app.settings_save_in_flight) << i;
        clock->advance(100ms);
    }
    app.poll_api();
    EXPECT_TRUE(app.settings_save_in_flight) << "500 ms after the first edit";
    // The text changes while "abcde" is being written, and without a call to mark_settings_dirty.
    // The end of the save has to notice the difference itself and set the mark again.
    app.search_text = "changed while saving";
    ASSERT_TRUE(pump([&] { return !app.settings_save_in_flight; }));
    EXPECT_TRUE(app.settings_dirty_since) << "the newer text is written later";
    EXPECT_EQ(saved().search, "abcde");
    clock->advance(500ms);
    ASSERT_TRUE(pump([&] { return !app.settings_save_in_flight && !app.settings_dirty_since; }));
    const storage::UiSettings round_trip = saved();
    EXPECT_EQ(round_trip.search, "changed while saving");
    EXPECT_EQ(round_trip.selected_playlist, ALL_SONGS_ID);
    // Nothing was put into the play queue, so there is no position to store.
    EXPECT_FALSE(round_trip.current_queue_index);

    // The exit save waits for the storage thread.
    app.search_text = "at exit";
    // The clock is not advanced here: on exit the 500 ms do not apply, and the value can be read
    // back as soon as the call returns.
    app.on_exit();
    EXPECT_EQ(saved().search, "at exit");
}

TEST_F(Settings, SignOutKeepsTheSearchForItsAccountAndNotForTheNext)
{
    ASSERT_TRUE(loaded());
    app.search_text = "mine";
    app.search_edited = true;
    app.mark_settings_dirty();
    // Signing out comes before the save is due, so the pending text has to be written without
    // waiting for the clock.
    app.logout();
    EXPECT_EQ(app.search_text, "") << "the next account does not start with it";
    // saved() asks with the account from SetUp and not with the App's session, so it works after
    // the sign-out.
    ASSERT_TRUE(pump([&] { return saved().search == "mine"; })) << "written for the account that typed it";
}

TEST_F(Settings, AFailedReadNeverWrites)
{
    // A database file that cannot be opened answers every request with the opening error.
    auto broken = storage::Database::spawn(dir.path());
    // The path is the folder itself. Starting the storage thread still succeeds, and the error
    // comes with the first answer.
    ASSERT_TRUE(broken);
    app.database = std::make_shared<storage::Database>(std::move(*broken));
    // Called directly and not through poll_api, so that the load's answer is the one event to take
    // and apply.
    app.load_settings_if_needed();
    auto events = take_events(1);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(app.apply_api_event(std::move(events[0])));
    EXPECT_FALSE(app.settings_loaded);
    ASSERT_TRUE(app.status_message);
    EXPECT_TRUE(app.status_message->starts_with("Local settings could not be restored: ")) << *app.status_message;
    EXPECT_EQ(app.selected_view, ALL_SONGS_ID) << "the default view opens";
    app.search_text = "x";
    app.mark_settings_dirty();
    // The view opened by default and the typed text would both be due by now. They are held back
    // because the stored settings are unknown and a save could overwrite them.
    clock->advance(1s);
    app.poll_api();
    EXPECT_FALSE(app.settings_save_in_flight);
    app.on_exit(); // nothing to save: returns without waiting
}
}

namespace {

// A playlist that holds one track twice, opened once online and then without the server: the stored
// view shows every entry, whether the server names the two entries alike (Jellyfin 10.10.2 on, the
// track's own id) or apart.
TEST_F(Views, APlaylistHoldingATrackTwiceOpensOfflineWithEveryRow)
{
    const auto ids = server.generate_library({ .tracks = 2, .audio_files = 1, .seconds = 1, .images = false });
    // The second pass repeats everything with entry ids that differ, in a new playlist, so the
    // stored rows of the first pass play no part in it.
    for (const bool random_ids : { false, true }) {
        SCOPED_TRACE(random_ids ? "random entry ids" : "the track's id as entry id");
        server.set_random_entry_ids(random_ids);
        const std::string playlist
            = server.add_playlist(user_id, random_ids ? "Random" : "Shared", { ids[0], ids[1], ids[0] });
        app.open_playlist(playlist);
        ASSERT_TRUE(pump([&] {
            return app.displayed_view == playlist && app.snapshot.loaded() == 3
                && !app.selected_playlist_page_pending();
        }));
        // The rows are shown before they are necessarily stored. The offline part relies on the
        // stored copy, so the test waits until its total is 3.
        ASSERT_TRUE(pump([&] { return stored(playlist).total_record_count == 3; }));

        // Offline: every attempt at the server's page fails.
        server.script("GET /Playlists/*/Items", std::vector<test_support::Fault>(12, fault::reset()));
        app.open_playlist(std::string(ALL_SONGS_ID));
        // Without this the playlist would come back from memory, as in
        // ReopeningAndSwitchingKeepRowsAmongTheRetainedViews, and the database would not be asked.
        app.retained_snapshots.clear();
        app.open_playlist(playlist);
        ASSERT_TRUE(pump([&] { return app.displayed_view == playlist && !app.selected_playlist_page_pending(); }));
        // The first and the third entry are the same track. Telling rows apart by track id would
        // leave two of them, so the check covers the count and then the order.
        ASSERT_EQ(app.snapshot.loaded(), 3u);
        EXPECT_EQ((*app.snapshot.tracks)[0].id, ids[0]);
        EXPECT_EQ((*app.snapshot.tracks)[1].id, ids[1]);
        EXPECT_EQ((*app.snapshot.tracks)[2].id, ids[0]);
        EXPECT_EQ(app.row_order.size(), 3u);
        // Takes back the faults that were not used up, so the playlist of the next pass can load
        // from the server.
        server.script("GET /Playlists/*/Items", {});
    }
}

} // namespace
