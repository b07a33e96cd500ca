#include "app/app.h"
#include "app/background_tasks.h"
#include "jellyfin/library.h"
#include "jellyfin/library_ids.h"
#include "local/file_cache.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A clock whose time moves only when the test says so; its sleeps last until it has moved far
// enough (polled on real short timers), so a watch on it neither fires early nor waits for real.
class SteppedClock : public rt::Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    rt::Task<void> sleep(std::chrono::steady_clock::duration duration) override
    {
        const auto until = now() + duration;
        while (now() < until)
            co_await rt::sleep_for(1ms);
    }
    void advance(std::chrono::steady_clock::duration by)
    {
        std::lock_guard lock(m_mutex);
        m_now += by;
    }

private:
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now {};
};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed blocks in its quarantine (256 MiB by default) before reusing them, so the
// resident size grows by that much even when every buffer is freed; the instrumented transfer is also
// several times slower.
constexpr std::uint64_t FREED_BUT_KEPT = 256u * 1024 * 1024;
constexpr auto LARGE_TRANSFER_BOUND = 900s;
#elif defined(__SANITIZE_THREAD__)
// No quarantine, but every instrumented access of the transfer is checked: several times slower.
constexpr std::uint64_t FREED_BUT_KEPT = 0;
constexpr auto LARGE_TRANSFER_BOUND = 900s;
#else
constexpr std::uint64_t FREED_BUT_KEPT = 0;
constexpr auto LARGE_TRANSFER_BOUND = 120s;
#endif

// The peak resident size of this process so far, in bytes.
std::uint64_t peak_rss()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

class AudioCache : public testing::Test {
protected:
    void SetUp() override
    {
        user_id = server.add_user("ana", "right");
        app.clock = clock;
        app.start_runtime();
        app.session = jellyfin::model::Session { server.url(), "ana", user_id, server.token_for(user_id) };
        app.file_cache = std::make_shared<local::file_cache::FileCache>(dir.path() / "Caches");
    }

    std::string add_track(const std::string& name)
    {
        test_support::FakeTrack t;
        t.name = name;
        t.file = test_support::audio_fixture({ "app-cache-1s", "mp3", "mp3", 1.0, 44'100, 2, "sine:440", {} });
        return server.add_track(std::move(t));
    }

    void show_all()
    {
        auto page = app.runtime->block_on(
            jellyfin::library::fetch_library_page(*app.session, std::string(jellyfin::library::ALL_SONGS_ID), 0, 50));
        ASSERT_TRUE(page) << page.error().message;
        app.selected_view = std::string(jellyfin::library::ALL_SONGS_ID);
        app.snapshot.clear();
        ASSERT_TRUE(app.snapshot.append_page(0, std::move(*page)));
    }

    std::string key(const std::string& id) { return app::audio_cache_key(*app.session, id); }
    std::filesystem::path cache_path(const std::string& id)
    {
        return app.file_cache->item_path(local::file_cache::CacheKind::Audio, key(id));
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

    // The download's own result, taken from the channel (the App keeps only that it failed).
    util::Result<std::uint64_t> warmed_result(const std::string& id, std::chrono::milliseconds within = 15s)
    {
        for (auto deadline = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < deadline;) {
            if (auto event = app.api_channel->try_receive()) {
                if (auto* warmed = std::get_if<app::api_event::AudioCacheWarmed>(&*event);
                    warmed && warmed->item_id == id)
                    return std::move(warmed->result);
                continue;
            }
            std::this_thread::sleep_for(2ms);
        }
        return util::fail("no result came");
    }

    std::set<std::string> audio_folder() const
    {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "Caches" / "audio", error))
            names.insert(entry.path().filename().string());
        return names;
    }

    bool stream_sent_at_least(std::uint64_t bytes)
    {
        return server.wait_until([&](const std::vector<test_support::RecordedRequest>& log) {
            for (const auto& r : log)
                if (r.path.find("/stream") != std::string::npos && r.body_bytes_sent >= bytes)
                    return true;
            return false;
        });
    }

    test_support::TempDir dir;
    test_support::FakeJellyfin server;
    std::string user_id;
    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
    app::App app;
};

TEST_F(AudioCache, AStartedTrackIsDownloadedValidatedAndMeasured)
{
    const std::string id = add_track("One");
    show_all();
    EXPECT_FALSE(app.cached_audio_path_for_track(id));
    app.warm_audio_cache(id);
    app.warm_audio_cache(id); // the same key while it downloads: no second download
    ASSERT_TRUE(pump([&] { return app.cached_audio_bitrates.contains(key(id)); }))
        << server.count("GET /Audio/*/stream") << " failures " << app.audio_cache_failures.size();
    EXPECT_EQ(server.count("GET /Audio/*/stream"), 1u);
    const auto stream = server.last("GET /Audio/*/stream");
    ASSERT_TRUE(stream);
    EXPECT_NE(stream->target.find("static=true"), std::string::npos);
    EXPECT_EQ(app.cached_audio_path_for_track(id), std::optional<std::filesystem::path>(cache_path(id)));
    EXPECT_GT(app.cached_audio_bitrates[key(id)], 0u);
    EXPECT_EQ((*app.snapshot.tracks)[0].cached_audio_bitrate, app.cached_audio_bitrates[key(id)]) << "the row shows it";

    // A download holds its slot from the call on and ends only after its request: with neither, none
    // was started.
    app.warm_audio_cache(id);
    EXPECT_FALSE(app.download_registry.is_active(key(id))) << "a cached file is not fetched again";
    EXPECT_TRUE(app.bitrate_probes_in_flight.empty()) << "its bitrate is known";
    EXPECT_EQ(server.count("GET /Audio/*/stream"), 1u);
}

TEST_F(AudioCache, AnIncompleteAnswerIsRememberedAndNotRetried)
{
    struct Case {
        const char* what;
        test_support::Fault fault;
    };
    test_support::Fault partial;
    partial.status = 206;
    test_support::Fault ranged;
    ranged.headers = { { "Content-Range", "bytes 0-99/1000" } };
    test_support::Fault short_body;
    short_body.cut = test_support::Fault::Cut::Close;
    short_body.cut_after = 100;
    const Case cases[] = { { "206", partial }, { "200 with Content-Range", ranged }, { "short body", short_body } };
    for (const Case& c : cases) {
        const std::string id = add_track(c.what);
        show_all();
        server.clear_requests();
        server.script("GET /Audio/" + id + "/stream", { c.fault });
        app.warm_audio_cache(id);
        ASSERT_TRUE(pump([&] { return app.audio_cache_failures.contains(key(id)); })) << c.what;
        EXPECT_FALSE(app.cached_audio_path_for_track(id)) << c.what;
        EXPECT_FALSE(app.cached_audio_bitrates.contains(key(id))) << c.what;
        app.warm_audio_cache(id);
        EXPECT_FALSE(app.download_registry.is_active(key(id))) << c.what << ": not tried again in this run";
        EXPECT_EQ(server.count("GET /Audio/*/stream"), 1u) << c.what;
    }
}

TEST_F(AudioCache, NoExpectedDurationNoDownloadAndACachedFileIsOnlyMeasured)
{
    const std::string unknown = "not-in-the-view";
    app.warm_audio_cache(unknown);
    EXPECT_FALSE(app.download_registry.is_active(key(unknown))) << "no expected duration: nothing to validate against";
    EXPECT_EQ(server.count("GET /Audio/*/stream"), 0u);

    const std::string id = add_track("Cached Earlier");
    show_all();
    std::filesystem::create_directories(cache_path(id).parent_path());
    std::filesystem::copy_file(
        test_support::audio_fixture({ "app-cache-1s", "mp3", "mp3", 1.0, 44'100, 2, "sine:440", {} }), cache_path(id));
    app.warm_audio_cache(id);
    ASSERT_TRUE(pump([&] { return app.cached_audio_bitrates.contains(key(id)); }));
    EXPECT_EQ(server.count("GET /Audio/*/stream"), 0u);
    EXPECT_TRUE(app.bitrate_probes_in_flight.empty());

    // A show request for a track without a cached file does nothing.
    app.reveal_cached_track_in_finder(unknown);
    EXPECT_FALSE(app.status_message);
}

// A reply that stops sending holds its slot only until 30 s of the clock have passed without data.
TEST_F(AudioCache, ADownloadThatStallsFailsAfterThirtySecondsWithoutData)
{
    const std::string id = add_track("Stalls");
    show_all();
    server.script("GET /Audio/" + id + "/stream", { test_support::fault::stall_after(4096) });
    app.warm_audio_cache(id);
    ASSERT_TRUE(stream_sent_at_least(4096));
    // The client may take the bytes a moment after the server sent them: the clock goes on in
    // steps until the download gives up, which must take 30 s at least.
    clock->advance(29s);
    auto seconds = 29s;
    auto result = warmed_result(id, 1s);
    EXPECT_EQ(result.error().message, "no result came") << "29 s without data is no stall yet";
    EXPECT_TRUE(app.download_registry.is_active(key(id)));
    while (!result && result.error().message == "no result came" && seconds < 120s) {
        clock->advance(1s);
        seconds += 1s;
        result = warmed_result(id, 50ms);
    }
    EXPECT_GE(seconds, 30s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Audio cache download stalled: no data for 30 s");
    EXPECT_FALSE(app.download_registry.is_active(key(id)));
    EXPECT_TRUE(audio_folder().empty()) << "the temporary file goes with the download";
}

// A declared length over the audio item limit is refused before the body is read; a body without
// a length is cut off at the limit, and is never held whole in memory on the way.
TEST_F(AudioCache, ABodyOverTheItemLimitIsRefused)
{
    const std::uint64_t limit = local::file_cache::item_limit(local::file_cache::CacheKind::Audio);
    const std::string declared = add_track("Declares Too Much");
    const std::string endless = add_track("Never Ends");
    show_all();
    test_support::Fault lying;
    lying.content_length = limit + 1;
    lying.cut = test_support::Fault::Cut::Stall; // sends nothing of the body, so only the headers can refuse it
    lying.cut_after = 0;
    server.script("GET /Audio/" + declared + "/stream", { lying });
    app.warm_audio_cache(declared);
    auto refused = warmed_result(declared);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cache item exceeds the Audio item limit");

    // Far enough over the limit that the socket buffers cannot hold the rest.
    constexpr std::uint64_t OVER = 64 * 1024 * 1024;
    auto big = test_support::fault::sized_body(limit + OVER);
    big.chunked = true;
    big.chunk_size = 256 * 1024;
    server.script("GET /Audio/" + endless + "/stream", { big });
    const std::uint64_t peak_before = peak_rss();
    app.warm_audio_cache(endless);
    auto cut = warmed_result(endless, LARGE_TRANSFER_BOUND);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "Cache item exceeds the Audio item limit");
    EXPECT_LT(peak_rss() - peak_before, 128u * 1024 * 1024 + FREED_BUT_KEPT)
        << "the body went to the file, not into memory";
    EXPECT_TRUE(audio_folder().empty());
    const auto stream = server.last("GET /Audio/" + endless + "/stream");
    ASSERT_TRUE(stream);
    EXPECT_LT(stream->body_bytes_sent, limit + OVER) << "the transfer stopped at the limit";
}

// Signing out ends a running download: its slot is free at once for covers and other tracks.
TEST_F(AudioCache, SigningOutEndsARunningDownload)
{
    const std::string id = add_track("Slow");
    show_all();
    server.script("GET /Audio/" + id + "/stream", { test_support::fault::stall_after(4096) });
    app.warm_audio_cache(id);
    ASSERT_TRUE(stream_sent_at_least(4096));
    const std::string held = key(id);
    ASSERT_TRUE(app.download_registry.is_active(held));
    app.logout();
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         app.download_registry.is_active(held) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(app.download_registry.is_active(held));
    // The stream's request, not the last one: the sign-out also tells the server.
    const std::string stream = "/Audio/" + id + "/stream";
    EXPECT_TRUE(server.wait_until([&](const std::vector<test_support::RecordedRequest>& log) {
        return std::any_of(log.begin(), log.end(), [&](const test_support::RecordedRequest& r) {
            return r.path.starts_with(stream) && r.client_closed;
        });
    }));
}

// A copy damaged on the way has the right length but decodes with errors: it is not cached.
TEST_F(AudioCache, ADamagedFileIsNotCached)
{
    const auto intact
        = test_support::audio_fixture({ "app-cache-damaged-3s", "flac", "flac", 3.0, 44'100, 2, "pink", {} });
    auto bytes = test_support::read_file_bytes(intact);
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2048; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37);
    test_support::FakeTrack t;
    t.name = "Damaged";
    t.file = test_support::write_fixture_bytes("app-cache-damaged-3s-copy.flac", bytes);
    t.run_time_ticks = 30'000'000;
    const std::string id = server.add_track(std::move(t));
    show_all();
    app.warm_audio_cache(id);
    auto result = warmed_result(id);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Audio file is damaged: ")) << result.error().message;
    EXPECT_FALSE(app.cached_audio_path_for_track(id));
    EXPECT_TRUE(audio_folder().empty());
}

// A measured bitrate rebuilds only the rows of its item.
TEST_F(AudioCache, ABitrateChangesOnlyTheRowsOfItsItem)
{
    const std::string one = add_track("One");
    const std::string two = add_track("Two");
    show_all();
    ASSERT_EQ(app.snapshot.rows->size(), 2u);
    const auto rows_before = *app.snapshot.rows;
    const auto revision = app.snapshot.revision;
    app::api_event::AudioCacheWarmed elsewhere { "not-shown", 256'000u, app.session_generation };
    app.apply(elsewhere);
    EXPECT_EQ(app.snapshot.revision, revision) << "no row holds it";
    EXPECT_EQ(app.cached_audio_bitrates[key("not-shown")], 256'000u);

    app::api_event::AudioCacheWarmed measured { two, 320'000u, app.session_generation };
    app.apply(measured);
    const std::size_t at = (*app.snapshot.tracks)[0].id == two ? 0 : 1;
    EXPECT_EQ((*app.snapshot.tracks)[at].cached_audio_bitrate, 320'000u);
    EXPECT_NE((*app.snapshot.rows)[at], rows_before[at]);
    EXPECT_EQ((*app.snapshot.rows)[1 - at], rows_before[1 - at]) << "the other row is kept as it was";
    (void)one;
}

// "Show in File Manager" without a file manager: xdg-open starts but finds nothing to open the
// folder with. Its failure comes after the call returned, and still reaches the status line. The
// session's first frames load the sidebar's playlists, whose success clears the status line: the
// test waits for that load first, so that it reads the failure instead of racing the load.
TEST_F(AudioCache, AFileManagerThatFailsLaterIsShownInTheStatusLine)
{
    const std::string id = add_track("Shown");
    std::filesystem::create_directories(cache_path(id).parent_path());
    std::ofstream(cache_path(id)) << "x";
    ASSERT_TRUE(pump([&] { return app.playlists_requested && !app.playlists_stamp; })) << "the playlists load";
    ASSERT_FALSE(app.status_message);
    // No session bus (no FileManager1), and an xdg-open that fails as Debian's does without one.
    const std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    test_support::ScopedEnv env;
    const char* path = std::getenv("PATH");
    env.set("PATH", bin.string() + ":" + (path ? path : ""));
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());

    app.reveal_cached_track_in_finder(id);
    EXPECT_FALSE(app.status_message) << "xdg-open started";
    ASSERT_TRUE(pump([&] { return app.status_message.has_value(); }));
    EXPECT_EQ(*app.status_message, "Could not show track in File Manager: no program to open folders is installed");
}

} // namespace
