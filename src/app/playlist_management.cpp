// Creating, renaming and removing server playlists. Not optimistic: the sidebar's list, the shown
// view and the local database change only once the server has confirmed the change.
#include "app/app.h"

#include "app/background_tasks.h"
#include "jellyfin/library_ids.h"
#include "jellyfin/playlist_requests.h"
#include "storage/database.h"
#include "util/log.h"

#include <algorithm>

namespace app {

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    using Action = PlaylistManagementAction;

    // One request, no retry here; the handle is dropped, so nothing aborts it.
    rt::Task<void> playlist_management_task(jellyfin::model::Session session, std::string key, Action action,
        RequestStamp stamp, std::shared_ptr<App::ApiChannel> channel, background_tasks::RepaintHandle repaint)
    {
        // Begins as a success holding no id. Rename and remove have no id to report, so they
        // overwrite it only on failure, while create replaces it either way.
        util::Result<std::optional<std::string>> result = std::optional<std::string> {};
        if (const auto* create = std::get_if<Action::Create>(&action.kind)) {
            auto created = co_await jellyfin::playlist_management::create_playlist_for_track(
                session, create->name, create->track_id);
            if (created)
                result = std::optional<std::string>(std::move(*created));
            else
                result = tl::unexpected(created.error());
        } else if (const auto* rename = std::get_if<Action::Rename>(&action.kind)) {
            auto renamed = co_await jellyfin::playlist_management::rename_playlist(session, key, rename->name);
            if (!renamed)
                result = tl::unexpected(renamed.error());
        } else {
            auto removed = co_await jellyfin::playlist_management::remove_playlist(session, key);
            if (!removed)
                result = tl::unexpected(removed.error());
        }
        // create and rename point into action, and the calls above still needed key, so both are
        // moved only here, once the server has answered. Neither pointer may be used past this
        // line.
        api_event::PlaylistManaged managed { std::move(result), std::move(key), std::move(action), stamp };
        ApiEvent event = std::move(managed);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

} // namespace

// A playlist that doesn't exist yet has no id to serve as the in-flight key, so the track stands
// in. Track "42" gives "__create_playlist_for_track__:42": a second create for that track is
// dropped while the first runs, but one for track "43" goes ahead.
std::string App::create_playlist_key(std::string_view track_id)
{
    return fmt::format("__create_playlist_for_track__:{}", track_id);
}

void App::manage_playlist(std::string key, PlaylistManagementAction action)
{
    // Tested before the key is claimed: returning after the insert would leave the key in flight
    // with no request to free it.
    if (!session || !runtime || !api_channel)
        return;
    // A second operation for the key is dropped: the first one's answer decides.
    if (!playlist_actions_in_flight.insert(key).second)
        return;
    const RequestStamp stamp = next_stamp();
    // The task gets its own copies of the session, key and action, so it reads no App member while
    // it is suspended.
    background_tasks::spawn(*runtime,
        playlist_management_task(*session, std::move(key), std::move(action), stamp, api_channel,
            ui_context ? ui_context->repaint_signal() : nullptr));
}

void App::apply(api_event::PlaylistManaged& event)
{
    // The generation and the key were checked and the key freed by the stale check.
    if (!event.result) {
        // A failure changes the message alone. The list, the shown view, the database and loads
        // under way stay as they were.
        status_message = event.result.error().message;
        return;
    }
    status_message.reset();
    // A list load still under way would bring back the list as it was before this change.
    playlists_stamp.reset();
    cached_playlists_stamp.reset();
    // Only the cached load left a handle to abort. The server fetch was spawned without keeping
    // one, so for that load the cleared stamp has to do the work.
    cached_playlists_task.abort();

    // Refers to the event, not to selected_view, so it still names the removed playlist after
    // open_playlist has changed the view. For a create it isn't the new playlist's id, which comes
    // from the result.
    const std::string& id = event.key;
    const bool stored = database && session;
    // Dereferences session, so it may be called only where stored is true.
    const auto scope = [this] { return storage::AccountScope { session->server_url, session->user_id }; };

    if (std::holds_alternative<Action::Remove>(event.action.kind)) {
        std::erase_if(playlists, [&](const jellyfin::model::Playlist& playlist) { return playlist.id == id; });
        if (stored) {
            if (auto sent = database->try_send(storage::RemovePlaylist { scope(), id }); !sent)
                logger()->warn("Could not queue removed playlist cache cleanup: {}", sent.error().message);
        }
        if (selected_view == id) {
            radio_page_shown = false;
            local_section = app::offline_library::Section::AllSongs;
            open_playlist(std::string(jellyfin::library::ALL_SONGS_ID));
        }
        // Opening All Songs retained the removed playlist's rows: they go as well.
        retained_snapshots.remove(id);
        return;
    }

    if (const auto* rename = std::get_if<Action::Rename>(&event.action.kind)) {
        auto it = std::find_if(playlists.begin(), playlists.end(),
            [&](const jellyfin::model::Playlist& playlist) { return playlist.id == id; });
        // With no entry to rename, the view title and the database are left alone too.
        if (it == playlists.end())
            return;
        it->name = rename->name;
        if (selected_view == id)
            view_title = rename->name;
        if (stored) {
            // Must come before the sort, which moves entries between positions while the iterator
            // stays put. With "Alpha" renamed to "Zulu" ahead of "Beta", it would point at "Beta"
            // afterwards and the wrong playlist would be stored.
            if (auto sent = database->try_send(storage::PersistPlaylist { scope(), *it }); !sent)
                logger()->warn("Could not queue renamed playlist cache update: {}", sent.error().message);
        }
        if (playlists.size() >= 2)
            sort_sidebar_playlists(playlists);
        return;
    }

    const auto& create = std::get<Action::Create>(event.action.kind);
    if (!*event.result)
        return; // a create always reports the new id
    const std::string created_id = **event.result;
    const jellyfin::model::Playlist created { created_id, create.name, 1 };
    // An id already in the list isn't added twice, and the entry there keeps its contents.
    if (std::none_of(playlists.begin(), playlists.end(),
            [&](const jellyfin::model::Playlist& playlist) { return playlist.id == created_id; }))
        playlists.push_back(created);
    if (playlists.size() >= 2)
        sort_sidebar_playlists(playlists);
    membership_server_states[{ create.track_id, created_id }] = true;
    // Takes the sequence as it stands now, when the answer is applied, not the one from the
    // create's own stamp.
    membership_server_sequences[{ create.track_id, created_id }] = request_sequence;
    apply_remote_playlist_membership(create.track_id, created_id, true);
    if (stored) {
        if (auto sent = database->try_send(storage::PersistPlaylist { scope(), created }); !sent)
            logger()->warn("Could not queue created playlist cache update: {}", sent.error().message);
        // Queued after the playlist itself and tried even if that failed. Either failure is only
        // logged, and the lists in memory keep the change.
        if (auto sent
            = database->try_send(storage::PersistPlaylistMembership { scope(), created_id, create.track_id, true, {} });
            !sent)
            logger()->warn("Could not queue created playlist membership cache update: {}", sent.error().message);
    }
}

} // namespace app
