/*
 * Checks how the application state comes up and how it fills its sign-in form. Two tests build a
 * full App with make_default inside a temporary data folder, named through an environment variable
 * that must be set first, and read its fields without drawing a frame; settle runs before the
 * folder goes away. The other two use a bare App: one starts the runtime and then a controller
 * whose engine cannot be made, the other only calls fill_sign_in_form.
 */
#include "app/app.h"
#include "audio/transport.h"
#include "rt/semaphore.h"
#include "storage/database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/log.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace {

// The storage thread is detached and outlives the App: wait until it has opened its file, so it is
// idle when the data folder is removed and the process ends.
void settle(app::App& app)
{
    // The answer to the query shows that the file is open; its value is dropped, and without a
    // database there is nothing to wait for.
    if (app.database)
        (void)app.runtime->block_on(app.database->load_settings(storage::AccountScope {}));
}

TEST(App, DefaultBuildsTheOfflineLibraryRuntimeAndEmptyForm)
{
    test_support::TempDir data;
    // Locals go in reverse order: the App ends first, then the variable is put back, then the
    // folder is removed.
    test_support::ScopedEnv env("SORVANE_TALV_DATA_DIR", data.path().string());
    auto app = app::App::make_default();
    settle(*app);
    ASSERT_EQ(app->fixture_tracks.size(), 50'000u);
    ASSERT_EQ(app->fixture_order.size(), 50'000u);
    for (std::size_t i = 0; i < app->fixture_order.size(); ++i)
        ASSERT_EQ(app->fixture_order[i], i);
    ASSERT_TRUE(app->runtime);
    ASSERT_TRUE(app->library_semaphore);
    EXPECT_EQ(app->library_semaphore->available(), 3u);
    EXPECT_FALSE(app->session);
    EXPECT_FALSE(app->ui_context) << "absent until the first frame";
    EXPECT_TRUE(app->login_server_url.empty());
    EXPECT_TRUE(app->login_username.empty());
    EXPECT_TRUE(app->login_password.empty());
    EXPECT_EQ(app->local_section, app::offline_library::Section::AllSongs);
    EXPECT_TRUE(app->sort_preferences.empty());
    app->on_exit();
}

TEST(App, DefaultReadsTheSavedSortPreferences)
{
    test_support::TempDir data;
    test_support::ScopedEnv env("SORVANE_TALV_DATA_DIR", data.path().string());
    // The stream is a temporary, closed at the end of this statement, so make_default finds the
    // whole text on disk.
    std::ofstream(data / "track-sort-preferences.json") << R"({"local:AllSongs":{"key":"title","order":"descending"}})";
    auto app = app::App::make_default();
    settle(*app);
    EXPECT_EQ(app->active_table_sort_preference(),
        (local::table_sort::SortPreference {
            local::table_sort::SortKey::Title, local::table_sort::SortOrder::Descending }));
    EXPECT_EQ(app->fixture_order.front(), 0u) << "the first frame's filter sorts, not construction";
}

TEST(App, AControllerThatCannotStartIsAnAudioOutputError)
{
    // last_formatted returns what the sink holds, up to 8 lines, so the comparison below also
    // fails on an extra message.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_pattern("%l %n: %v");
    auto logger = util::log::get("sorvane_talv::app");
    // The logger is shared, so the sink is taken off again below, after the App has gone.
    logger->sinks().push_back(sink);
    {
        app::App app;
        app.start_runtime();
        playback::controller::ControllerOptions options;
        options.make_engine = [](rt::Runtime*) -> util::Result<std::unique_ptr<audio::AudioEngine>> {
            return util::fail("No output device");
        };
        app.start_controller(std::move(options));
        EXPECT_FALSE(app.controller) << "the application runs without playback";
    }
    logger->sinks().pop_back();
    EXPECT_EQ(sink->last_formatted(),
        std::vector<std::string> { "error sorvane_talv::app: Audio output: No output device\n" });
}

TEST(App, SignInFormPrefersTheSessionsAddress)
{
    app::App app;
    const jellyfin::model::Session session { "https://music.example", "ana", "user-1", "token" };
    app.login_password = "left over";
    app.fill_sign_in_form(session, std::string("https://other.example"));
    EXPECT_EQ(app.login_server_url, "https://music.example");
    EXPECT_EQ(app.login_username, "ana");
    EXPECT_TRUE(app.login_password.empty());

    // The saved address counts only without a session.
    app.fill_sign_in_form(std::nullopt, std::string("https://other.example"));
    EXPECT_EQ(app.login_server_url, "https://other.example");
    EXPECT_TRUE(app.login_username.empty());

    app.fill_sign_in_form(std::nullopt, std::nullopt);
    EXPECT_TRUE(app.login_server_url.empty());
}

} // namespace
