// Per-account window settings: the shown view and the search text, read once per account after
// sign-in, written back 500 ms after the first unsaved change, and flushed at sign-out and exit.
#include "app/app.h"
#include "platform/mpris.h"

#include "app/background_tasks.h"
#include "rt/clock.h"
#include "storage/database.h"
#include "util/log.h"

namespace app {

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    // Parameters are taken by value, so they live in the coroutine frame while it is suspended and
    // the task doesn't depend on App's members staying unchanged. A failed load travels back in
    // the event like a good one; apply(SettingsLoaded) tells them apart.
    rt::Task<void> settings_load_task(std::shared_ptr<storage::Database> database, storage::AccountScope scope,
        std::shared_ptr<App::ApiChannel> channel, background_tasks::RepaintHandle repaint, RequestStamp stamp)
    {
        auto result = co_await database->load_settings(std::move(scope));
        api_event::SettingsLoaded loaded { stamp, std::move(result) };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // `settings` is moved into the database call, so `written` carries a second copy back in the
    // event. apply(SettingsSaved) compares that copy with the window's state to see whether
    // anything changed during the save.
    rt::Task<void> settings_save_task(std::shared_ptr<storage::Database> database, storage::AccountScope scope,
        storage::UiSettings settings, storage::UiSettings written, std::shared_ptr<App::ApiChannel> channel,
        background_tasks::RepaintHandle repaint, RequestStamp stamp)
    {
        auto result = co_await database->save_settings(std::move(scope), std::move(settings));
        api_event::SettingsSaved saved { stamp, std::move(written), std::move(result) };
        ApiEvent event = std::move(saved);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // The sign-out flush sends nothing back: the session it belongs to is gone.
    rt::Task<void> settings_flush_task(
        std::shared_ptr<storage::Database> database, storage::AccountScope scope, storage::UiSettings settings)
    {
        auto result = co_await database->save_settings(std::move(scope), std::move(settings));
        if (!result)
            logger()->warn("Could not flush Sorvane settings on logout: {}", result.error().message);
    }

    // Hands the result back instead of reporting an event, because on_exit blocks on it and
    // handles a failure itself.
    rt::Task<util::Result<void>> settings_save(
        std::shared_ptr<storage::Database> database, storage::AccountScope scope, storage::UiSettings settings)
    {
        co_return co_await database->save_settings(std::move(scope), std::move(settings));
    }

} // namespace

storage::UiSettings App::current_ui_settings() const
{
    // The last two fields are the same in every snapshot, so comparing two snapshots in
    // apply(SettingsSaved) comes down to the view and the search text.
    return storage::UiSettings { selected_view, search_text, std::nullopt, 0.0 };
}

void App::mark_settings_dirty()
{
    // A time already set is kept, so steady typing can't push the save back: with changes at 0 ms
    // and 400 ms, the save is due at 500 ms. Changes made before a load has started are not
    // recorded.
    if (settings_load_started && !settings_dirty_since)
        settings_dirty_since = now();
}

void App::load_settings_if_needed()
{
    if (settings_load_started || !database || !session || !runtime || !api_channel)
        return;
    // Set before the task is spawned, so repeated calls start one load.
    settings_load_started = true;
    // While this is false, the delayed save, the sign-out flush and the exit write all do nothing.
    // Otherwise the window's initial state could overwrite stored settings that are still being
    // read.
    settings_loaded = false;
    settings_request = next_stamp();
    background_tasks::spawn(*runtime,
        settings_load_task(database, storage::AccountScope { session->server_url, session->user_id }, api_channel,
            ui_context ? ui_context->repaint_signal() : nullptr, *settings_request));
}

void App::persist_settings_if_needed()
{
    if (!database || !session || !settings_loaded || settings_save_in_flight || !settings_dirty_since)
        return;
    if (now() - *settings_dirty_since < SETTINGS_SAVE_DELAY || !runtime || !api_channel)
        return;
    // Holds back further saves until apply(SettingsSaved) clears it, so two delayed saves never
    // overlap.
    settings_save_in_flight = true;
    settings_request = next_stamp();
    const storage::UiSettings settings = current_ui_settings();
    background_tasks::spawn(*runtime,
        settings_save_task(database, storage::AccountScope { session->server_url, session->user_id }, settings,
            settings, api_channel, ui_context ? ui_context->repaint_signal() : nullptr, *settings_request));
}

void App::apply(api_event::SettingsLoaded& event)
{
    settings_request.reset();
    if (!event.result) {
        logger()->warn("Could not restore Sorvane settings: {}", event.result.error().message);
        // Left false after a failed read, so settings that could not be read are not overwritten
        // later by a save, flush or exit.
        settings_loaded = false;
        status_message = fmt::format("Local settings could not be restored: {}", event.result.error().message);
    } else if (const auto& stored = *event.result) {
        settings_loaded = true;
        // An edit made while the load was running wins over the stored value. Search and view are
        // decided separately, so a user who only typed still gets the stored view back.
        if (!search_edited)
            set_search_text(stored->search);
        if (!selection_changed)
            selected_view = stored->selected_playlist;
        if (selected_view) {
            // The view is already selected, so opening it marks nothing dirty: a pure restore
            // writes nothing back.
            open_playlist(*selected_view);
            return;
        }
    } else {
        // Nothing is stored for this account yet. That still counts as loaded, or the first change
        // could never be saved.
        settings_loaded = true;
    }
    // The fallback when no view is selected, reached after a failed load too.
    if (session && local_section == app::offline_library::Section::AllSongs && !selected_view)
        open_playlist(std::string(jellyfin::library::ALL_SONGS_ID));
}

void App::apply(api_event::SettingsSaved& event)
{
    settings_request.reset();
    settings_save_in_flight = false;
    if (!event.result) {
        logger()->warn("Could not save Sorvane settings: {}", event.result.error().message);
        // Restarting the clock makes the retry wait a full delay instead of following at once.
        settings_dirty_since = now();
        return;
    }
    // A change made during the save left settings_dirty_since as it was, so only this comparison
    // finds it. If "ab" was written and the text is now "abc", the clock restarts and "abc" is
    // saved one delay later.
    if (current_ui_settings() == event.settings)
        settings_dirty_since.reset();
    else
        settings_dirty_since = now();
}

// Writes the current state whether or not it is dirty. It must run while `session` is still set,
// since the account scope is copied from it.
void App::flush_settings_for_logout()
{
    if (!settings_loaded || !database || !session || !runtime)
        return;
    background_tasks::spawn(*runtime,
        settings_flush_task(
            database, storage::AccountScope { session->server_url, session->user_id }, current_ui_settings()));
}

void App::on_exit()
{
    // 1. Media controls first: the bus thread stops while the controller still lives, so it is never
    // the controller's last owner.
    sv_media_shutdown();
    // Comes before the early return, so the audio tasks are aborted even when there are no
    // settings to write.
    abort_audio_cache_tasks();
    if (!settings_loaded || !database || !session || !runtime)
        return;
    util::Result<void> saved = util::fail("Database worker stopped");
    try {
        // Waits for the write, unlike the sign-out flush. An exception becomes an ordinary
        // failure, so exit goes on with a warning.
        saved = runtime->block_on(settings_save(
            database, storage::AccountScope { session->server_url, session->user_id }, current_ui_settings()));
    } catch (const std::exception& error) {
        saved = util::fail(error.what());
    }
    if (!saved)
        logger()->warn("Could not persist Sorvane settings on shutdown: {}", saved.error().message);
}

} // namespace app
