#pragma once

// An App signed in to the test server with a real library database, for the track actions' tests:
// requests run on the real runtime, and the tests take their events from the channel to apply them
// in the order a case needs.
#include "app/app.h"
#include "jellyfin/library.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "storage/database.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace track_actions_test {

using namespace std::chrono_literals;
using jellyfin::model::RemoteTrack;
using jellyfin::model::TrackPage;
using test_support::FakeJellyfin;

class SignedIn : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("SORVANE_TALV_DATA_DIR", dir.path().c_str(), 1);
        unsetenv("SORVANE_TRACK_TRACE");
        user_id = server.add_user("ana", "right");
        tracks = server.generate_library({ .tracks = 6, .audio_files = 1, .seconds = 1, .images = false });
        app.clock = clock;
        app.start_runtime();
        app.session = jellyfin::model::Session { server.url(), "ana", user_id, server.token_for(user_id) };
        auto database = storage::Database::spawn(dir.path() / "library.sqlite3");
        ASSERT_TRUE(database) << database.error().message;
        app.database = std::make_shared<storage::Database>(std::move(*database));
        (void)app.runtime->block_on(app.database->load_settings(scope()));
    }

    void TearDown() override
    {
        if (app.database && app.session)
            (void)app.runtime->block_on(app.database->load_settings(scope()));
    }

    storage::AccountScope scope() const { return { app.session->server_url, app.session->user_id }; }

    // Shows the given tracks as the loaded rows of a view.
    void show(std::vector<RemoteTrack> items, std::string view = std::string(jellyfin::library::ALL_SONGS_ID))
    {
        app.snapshot.clear();
        const auto total = items.size();
        ASSERT_TRUE(app.snapshot.append_page(0, TrackPage { std::move(items), total }));
        app.selected_view = view;
        app.displayed_view = view;
    }

    RemoteTrack track(std::size_t i) const
    {
        RemoteTrack t;
        t.id = tracks.at(i);
        t.name = "Track " + std::to_string(i);
        return t;
    }

    // The next event of type T from the channel (other events are kept for later), without applying it.
    template <class T> std::optional<T> next()
    {
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            for (auto it = held.begin(); it != held.end(); ++it)
                if (auto* found = std::get_if<T>(&*it)) {
                    T value = std::move(*found);
                    held.erase(it);
                    return value;
                }
            if (auto event = app.api_channel->try_receive())
                held.push_back(std::move(*event));
            else
                std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "no event came";
        return std::nullopt;
    }

    // Writes behind reach the database in order: a read after them sees them.
    void settle_storage() { (void)app.runtime->block_on(app.database->load_settings(scope())); }

    test_support::TempDir dir;
    FakeJellyfin server;
    std::string user_id;
    std::vector<std::string> tracks;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::vector<app::ApiEvent> held;
    app::App app;
};

} // namespace track_actions_test
