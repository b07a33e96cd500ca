// The sidebar's playlist list: loaded once per sign-in from the local database and from the server at
// the same time. The stored copy fills the list only while the server's answer is outstanding or has
// failed; the server's list replaces whatever is shown and is written back for the next start.
#include "app/app.h"

#include "app/background_tasks.h"
#include "jellyfin/playlists.h"
#include "rt/clock.h"
#include "rt/semaphore.h"
#include "storage/database.h"
#include "util/log.h"
#include "util/text.h"

#include <algorithm>

namespace app {

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    background_tasks::RepaintHandle repaint_of(const std::optional<tk::Context>& context)
    {
        return context ? context->repaint_signal() : nullptr;
    }

    // Holds no permit: the request waits on the storage thread's queue only.
    rt::Task<void> load_cached_playlists(std::shared_ptr<storage::Database> database, storage::AccountScope scope,
        std::shared_ptr<App::ApiChannel> channel, background_tasks::RepaintHandle repaint, RequestStamp stamp)
    {
        auto result = co_await database->load_playlists(std::move(scope));
        api_event::CachedPlaylistsLoaded loaded { std::move(result), stamp };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // One of the library jobs: the permit is held across the fetch and its retries until the event
    // has been sent. A closed semaphore ends the task without an event.
    rt::Task<void> server_playlists_task(jellyfin::model::Session session, std::shared_ptr<rt::Semaphore> semaphore,
        std::shared_ptr<rt::Clock> clock, std::shared_ptr<App::ApiChannel> channel,
        background_tasks::RepaintHandle repaint, RequestStamp stamp)
    {
        auto permit = co_await semaphore->acquire();
        if (!permit)
            co_return;
        auto result = co_await jellyfin::playlists::fetch_playlists(std::move(session), std::move(clock));
        api_event::PlaylistsLoaded loaded { std::move(result), stamp };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
        permit->release();
    }

    // Sends nothing back: a failed write only costs the next start its quick list.
    rt::Task<void> playlist_cache_write_task(std::shared_ptr<storage::Database> database, storage::AccountScope scope,
        std::vector<jellyfin::model::Playlist> list)
    {
        auto result = co_await database->store_playlists(std::move(scope), std::move(list));
        if (!result)
            logger()->warn("Could not cache Jellyfin playlists: {}", result.error().message);
    }

} // namespace

void App::start_playlist_loads()
{
    if (!session || playlists_requested || !runtime || !api_channel || !library_semaphore)
        return;
    playlists_requested = true;
    playlists_failed = false;
    if (database) {
        cached_playlists_stamp = next_stamp();
        // An older handle is dropped, not aborted.
        cached_playlists_task.replace(background_tasks::spawn(*runtime,
            load_cached_playlists(database, storage::AccountScope { session->server_url, session->user_id },
                api_channel, repaint_of(ui_context), *cached_playlists_stamp)));
    }
    playlists_stamp = next_stamp();
    background_tasks::spawn(*runtime,
        server_playlists_task(*session, library_semaphore, clock ? clock : rt::system_clock(), api_channel,
            repaint_of(ui_context), *playlists_stamp));
}

void App::apply(api_event::CachedPlaylistsLoaded& event)
{
    // The stale check (stamp, and the server list outstanding or failed) has passed.
    cached_playlists_stamp.reset();
    cached_playlists_task.drop();
    if (!event.result) {
        logger()->warn("Could not restore cached playlists: {}", event.result.error().message);
        status_message = fmt::format("Local playlist cache unavailable: {}", event.result.error().message);
        return;
    }
    if (event.result->empty())
        return;
    if (!playlists.empty() && !playlists_failed)
        return;
    playlists = std::move(*event.result);
}

void App::apply(api_event::PlaylistsLoaded& event)
{
    playlists_stamp.reset();
    if (!event.result) {
        playlists_failed = true;
        status_message = event.result.error().message;
        return;
    }
    playlists_failed = false;
    if (database && session && runtime) {
        background_tasks::spawn(*runtime,
            playlist_cache_write_task(
                database, storage::AccountScope { session->server_url, session->user_id }, *event.result));
    }
    // The server's order, not ours.
    playlists = std::move(*event.result);
    status_message.reset();
}

void App::sort_sidebar_playlists(std::vector<jellyfin::model::Playlist>& list)
{
    std::vector<std::pair<std::string, jellyfin::model::Playlist>> keyed;
    keyed.reserve(list.size());
    for (auto& playlist : list)
        keyed.emplace_back(util::text::lower(playlist.name), std::move(playlist));
    // std::string compares its bytes as unsigned, a prefix first: UTF-8 code point order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i] = std::move(keyed[i].second);
}

} // namespace app
