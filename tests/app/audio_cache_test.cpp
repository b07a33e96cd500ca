#include "app/app.h"
#include "jellyfin/library.h"
#include "jellyfin/library_ids.h"
#include "local/file_cache.h"
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

class AudioCache : public testing::Test {
protected:
    void SetUp() override
    {
        user_id = server.add_user("ana", "right");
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

    test_support::TempDir dir;
    test_support::FakeJellyfin server;
    std::string user_id;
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

    app.warm_audio_cache(id);
    std::this_thread::sleep_for(100ms);
    app.poll_api();
    EXPECT_EQ(server.count("GET /Audio/*/stream"), 1u) << "a cached file is not fetched again";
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
        std::this_thread::sleep_for(50ms);
        app.poll_api();
        EXPECT_EQ(server.count("GET /Audio/*/stream"), 1u) << c.what << ": not tried again in this run";
    }
}

TEST_F(AudioCache, NoExpectedDurationNoDownloadAndACachedFileIsOnlyMeasured)
{
    const std::string unknown = "not-in-the-view";
    app.warm_audio_cache(unknown);
    std::this_thread::sleep_for(50ms);
    app.poll_api();
    EXPECT_EQ(server.count("GET /Audio/*/stream"), 0u) << "no expected duration: nothing to validate against";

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

// "Show in File Manager" without a file manager: xdg-open starts but finds nothing to open the
// folder with. Its failure comes after the call returned, and still reaches the status line.
TEST_F(AudioCache, AFileManagerThatFailsLaterIsShownInTheStatusLine)
{
    const std::string id = add_track("Shown");
    std::filesystem::create_directories(cache_path(id).parent_path());
    std::ofstream(cache_path(id)) << "x";
    // No session bus (no FileManager1), and an xdg-open that fails as Debian's does without one.
    const std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved_bus = old_bus ? old_bus : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);

    app.reveal_cached_track_in_finder(id);
    EXPECT_FALSE(app.status_message) << "xdg-open started";
    const bool shown = pump([&] { return app.status_message.has_value(); });
    ::setenv("PATH", old_path.c_str(), 1);
    if (old_bus)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*app.status_message, "Could not show track in File Manager: no program to open folders is installed");
}

} // namespace
