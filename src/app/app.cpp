#include "app/app.h"

#include "analysis/server/client.h"
#include "app/background_tasks.h"
#include "app/media_controls.h"
#include "app/performance_probe.h"
#include "app/storage_thread.h"
#include "app/table_sort_memory.h"
#include "audio/seek_trace.h"
#include "jellyfin/session.h"
#include "local/file_cache.h"
#include "platform/mpris.h"
#include "platform/playback_overlay.h"
#include "platform/sparkle.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "storage/database.h"
#include "tk/interact.h"
#include "util/log.h"
#include "util/text.h"

#include <imgui.h>
#include <numeric>
#include <string.h>

namespace app {

namespace {

std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Overwrites a secret before its memory is released or reused.
void wipe(std::string& secret)
{
    if (!secret.empty())
        explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// The sign-in task: it is never aborted (its handle is dropped at spawn), and its result is dropped
// as stale when a sign-out or another sign-in came in between.
rt::Task<void> login_task(std::shared_ptr<App::ApiChannel> channel, app::background_tasks::RepaintHandle repaint,
    std::shared_ptr<app::saved_sign_in::KeyringWrites> keyring, RequestStamp stamp, std::string server,
    std::string username, std::string password, bool remember)
{
    // The sign-in's own keyring write (the session, or clearing it) comes after those queued before it,
    // such as a sign-out's: a keyring that does not answer holds this worker for the time-out only.
    if (keyring && !keyring->idle())
        keyring->wait_idle(std::chrono::steady_clock::now() + app::saved_sign_in::WRITE_TIME_OUT);
    auto result = co_await jellyfin::session::login(std::move(server), std::move(username), password, remember);
    wipe(password);
    app::api_event::LoginFinished finished { stamp, util::fail("") };
    if (result)
        finished.result = app::api_event::LoginSuccess { std::move(result->session), std::move(result->warning) };
    else
        finished.result = tl::unexpected(std::move(result.error()));
    ApiEvent event = std::move(finished);
    co_await app::background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
}

// The server address as the form remembers it: trimmed, without any trailing "/".
std::string remembered_server_url(std::string_view typed)
{
    std::string_view text = util::text::trim(typed);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

template <class T> bool holds(const std::optional<T>& slot, const T& value) { return slot && *slot == value; }

} // namespace

App::App()
    : storage_stop_limit(app::storage_thread::STOP_LIMIT)
{
}

App::~App()
{
    // 1. The controller first: dropping its last handle sends the shutdown command and returns once
    // the engine has stopped. A queued track that ends meanwhile starts its stream on the runtime,
    // which therefore still exists.
    controller.reset();
    // 2. The textures, before the GUI context handle they were made with.
    artwork_viewer_texture.reset();
    artwork_textures.clear();
    account_avatar.reset();
    // 3. The runtime (its tasks are cancelled) and the analysis client. Senders blocked on a full
    // channel finish (with false) once it is closed, so no task holds the workers when the runtime
    // stops and joins them.
    if (api_channel)
        api_channel->close();
    runtime.reset();
    analysis_resolver.reset();
    // 4. The channel ends and the GUI context handle; 5. the library semaphore.
    api_channel.reset();
    ui_context.reset();
    library_semaphore.reset();
    // 6. Storage: once the last handle goes, the storage thread serves what is queued and ends, and
    // is joined while everything it logs to still exists. 7. The file cache last.
    database.reset();
    if (storage_thread)
        storage_thread->stop(storage_stop_limit);
    file_cache.reset();
}

void App::start_runtime()
{
    runtime = std::make_shared<rt::Runtime>();
    api_channel = app::background_tasks::make_channel(*runtime);
    library_semaphore = rt::Semaphore::create(runtime->executor(), 3);
    if (!clock)
        clock = rt::system_clock();
}

std::unique_ptr<App> App::make_default(std::optional<saved_sign_in::Restored> restored)
{
    auto app = std::make_unique<App>();

    // 1. The offline library, shown in position order until the user filters or sorts (its rows are
    // made when first shown).
    app->fixture_tracks = app::offline_library::TrackList::generated();
    app->fixture_order.resize(app->fixture_tracks.size());
    std::iota(app->fixture_order.begin(), app->fixture_order.end(), std::size_t { 0 });

    // 2.–3. The runtime (its failure ends the process: the constructor throws) and the channel; the
    // semaphore of step 12 comes with them.
    app->start_runtime();

    // 4. Audio preferences (defaults on any problem).
    app->load_audio_settings(playback::audio_preferences::load());

    // 5.–6. The saved session and server address.
    if (!restored)
        restored = saved_sign_in::read_until(std::chrono::steady_clock::now() + saved_sign_in::READ_TIME_OUT);
    std::optional<jellyfin::model::Session> restored_session;
    if (restored->session)
        restored_session = std::move(*restored->session);
    else
        logger()->warn("Could not restore Jellyfin session: {}", restored->session.error().message);
    std::optional<std::string> restored_server_url;
    if (restored->server_url)
        restored_server_url = std::move(*restored->server_url);
    else
        logger()->warn("Could not restore Jellyfin server URL: {}", restored->server_url.error().message);

    // 7.–8. Storage and file cache; without them the application runs from the network alone.
    if (auto opened = app::storage_thread::StorageThread::start_for_user()) {
        app->database = std::make_shared<storage::Database>(std::move(opened->database));
        app->storage_thread = std::move(opened->thread);
    } else {
        logger()->error("{}", opened.error().message);
    }
    if (auto cache = local::file_cache::FileCache::for_user())
        app->file_cache = std::make_shared<local::file_cache::FileCache>(std::move(*cache));
    else
        logger()->error("{}", cache.error().message);
    // 9. The updater (inert outside an application bundle: it logs why).
    platform::sparkle::start();
    // 10. The playback controller; without it nothing plays, the rest works.
    app->start_controller();

    app->analysis_resolver = std::make_shared<analysis::server::client::ServerTrackAnalysisResolver>();

    // 11. The sign-in form.
    app->fill_sign_in_form(restored_session, restored_server_url);
    app->session = std::move(restored_session);

    // 12. Sort preferences and the empty rest.
    app->sort_preferences = local::table_sort::load_preferences();

    // 13. Initial audio settings to the controller.
    app->apply_audio_settings();
    logger()->debug("application state built");
    return app;
}

void App::start_controller(playback::controller::ControllerOptions options)
{
    if (auto started = playback::controller::PlaybackController::start(runtime.get(), std::move(options)))
        controller = std::move(*started);
    else
        logger()->error("Audio output: {}", started.error().message);
}

void App::fill_sign_in_form(const std::optional<jellyfin::model::Session>& restored_session,
    const std::optional<std::string>& restored_server_url)
{
    if (restored_session) {
        login_server_url = restored_session->server_url;
        login_username = restored_session->username;
    } else {
        login_server_url = restored_server_url.value_or("");
        login_username.clear();
    }
    wipe(login_password);
}

NowPlayingValues now_playing_values(const App& app)
{
    NowPlayingValues values;
    values.title = app.now_playing_title;
    std::erase(values.title, '\0');
    values.playing = app.playing;
    values.active = app.now_playing_item.has_value() || app.now_playing_station.has_value();
    if (app.now_playing_station) {
        values.can_next = values.can_previous = true;
    } else if (const auto& queue = app.playback_queue; queue.current_key && !queue.tracks.empty()) {
        if (auto at = playback::queue::find_entry(queue.tracks, *queue.current_key)) {
            values.can_next = *at + 1 < queue.tracks.size() || !queue.complete;
            values.can_previous = *at >= 1 || !queue.complete;
        }
    }
    values.duration_seconds = static_cast<double>(app.now_playing_duration_ticks) / 10'000'000.0;
    values.elapsed_seconds = app.position_seconds;
    return values;
}

void App::poll_media_controls()
{
    // 1. The first frame's repaint signal wakes the window for a command.
    if (ui_context)
        app::media_controls::set_context(ui_context->repaint_signal());
    // 2. A fresh remote handle while a controller exists; without one the stored handle stays.
    if (controller)
        app::media_controls::set_controller(controller->remote_handle());
    // 3.–4. The wake callback, and the commands that came in since the last frame.
    sv_media_set_wake(app::media_controls::wake);
    app::media_controls::dispatch_pending_commands();
    // 5. Now Playing (equal updates are skipped by the bridge).
    const NowPlayingValues values = now_playing_values(*this);
    sv_media_update(values.title.c_str(), values.playing, values.active, values.can_next, values.can_previous,
        values.duration_seconds, values.elapsed_seconds);
}

local::table_sort::SortPreference App::active_table_sort_preference() const
{
    const auto found = [&](const std::string& id) {
        auto it = sort_preferences.find(id);
        return it == sort_preferences.end() ? local::table_sort::SortPreference {} : it->second;
    };
    // Asked every frame: a selected view's id is looked up as it is, without a copy.
    if (!radio_page_shown && selected_view)
        return found(*selected_view);
    return found(active_table_id());
}

void App::refresh_filter()
{
    if (search_text == local_filter_text && local_section == local_filter_section)
        return;
    local_filter_text = search_text;
    local_filter_section = local_section;
    fixture_revision += 1;
    if (fixture_searches_in_background()) {
        schedule_fixture_sort();
        return;
    }
    const std::string query = util::text::lower(search_text);
    fixture_order = app::offline_library::matching_positions(fixture_tracks.list(), local_section, query);
    sort_fixture_order();
}

// --- Background results -------------------------------------------------------------------------

RequestStamp App::next_stamp()
{
    request_sequence += 1;
    return RequestStamp { session_generation, request_sequence };
}

std::string App::active_table_id() const
{
    if (radio_page_shown)
        return "radio";
    if (selected_view)
        return *selected_view;
    return fmt::format("local:{}", app::offline_library::section_name(local_section));
}

void App::apply_header_sort()
{
    if (!ui_context)
        return;
    if (auto key = app::table_sort_memory::take_header_sort(*ui_context)) {
        auto [entry, inserted] = sort_preferences.try_emplace(active_table_id());
        entry->second = local::table_sort::after_header_click(entry->second, *key);
        local::table_sort::save_preferences(sort_preferences);
        // The shown rows follow at once (a large server view or stand-in list keeps its order until
        // the filter task delivers the sorted one), and so does a play queue built from them.
        if (!radio_page_shown) {
            sort_remote_matching();
            sort_fixture_order();
            refresh_playback_queue_for_current_source();
        }
    }
    app::table_sort_memory::publish_header_preference(*ui_context, active_table_sort_preference());
}

void App::poll_api()
{
    // The prelude: the header sort (with the table header's click memory) comes first, then the
    // settings load and save, the account avatar and the sidebar's playlist lists.
    hand_over_released_queue_lists();
    apply_header_sort();
    load_settings_if_needed();
    persist_settings_if_needed();
    ensure_account_avatar();
    start_playlist_loads();
    if (keyring_writer)
        keyring_writer->poll();
    show_file_manager_failure();
    {
        const performance_probe::Timer timer("controller_answers", 0);
        apply_controller_answers();
    }

    if (!api_channel)
        return;
    // Handlers may spawn tasks that send on this channel: each event is taken out before it is
    // applied, and events that arrive meanwhile are applied in this frame too.
    while (auto event = api_channel->try_receive())
        apply_api_event(std::move(*event));
    // Values measured while a task shared the rows: only a table sorted by tempo or bit rate moves
    // (sorting a large view again for nothing would cost the frame milliseconds).
    if (snapshot.holds_writes() && snapshot.write_held()) {
        const auto key = active_table_sort_preference().key;
        if (key == local::table_sort::SortKey::Bpm || key == local::table_sort::SortKey::Bitrate)
            sort_remote_matching();
    }
}

bool App::apply_api_event(ApiEvent event)
{
    const performance_probe::Timer timer(api_event::name(event), 0);
    const auto current = [this](std::uint64_t generation) { return generation == session_generation; };
    const bool fresh = std::visit(
        Overloaded {
            [&](app::api_event::AudioCacheValidated& e) {
                if (!cache_playback_request || !current(e.generation)
                    || e.request_id != cache_playback_request->request_id)
                    return false;
                return true; // the handler takes the request out first
            },
            [&](app::api_event::PlaybackQueueLoaded& e) {
                if (!current(e.generation) || e.revision != queue_revision || !playback_queue.source
                    || playback_queue.source != e.view_id) {
                    // A stale list may hold every row of the view: freed on the blocking pool.
                    if (e.result)
                        release_queue_list(std::move(*e.result));
                    return false;
                }
                if (e.shown_rows)
                    queue_build_task.drop();
                else
                    queue_completion_task.drop();
                return true;
            },
            [&](app::api_event::AudioCacheWarmed& e) { return current(e.generation); },
            [&](app::api_event::CachedDurationProbed& e) {
                return current(e.generation) && now_playing_item == e.item_id && duration_check_item == e.item_id
                    && duration_check_file == e.file;
            },
            [&](app::api_event::CachedBitrateMeasured& e) {
                bitrate_probes_in_flight.erase(e.key); // in every case
                return current(e.generation) && session.has_value();
            },
            [&](app::api_event::ArtistViewRequested& e) {
                return current(e.stamp.generation) && holds(artist_view_stamp, e.stamp);
            },
            [&](app::api_event::CachedPageLoaded& e) {
                return current(e.stamp.generation) && holds(cached_page_stamp, e.stamp) && holds(selected_view, e.view_id);
            },
            [&](app::api_event::CachedPlaylistsLoaded& e) {
                return current(e.stamp.generation) && holds(cached_playlists_stamp, e.stamp)
                    && (playlists_stamp.has_value() || playlists_failed);
            },
            [&](app::api_event::SettingsLoaded& e) {
                return current(e.stamp.generation) && holds(settings_request, e.stamp);
            },
            [&](app::api_event::SettingsSaved& e) {
                return current(e.stamp.generation) && holds(settings_request, e.stamp);
            },
            [&](app::api_event::PageLoaded& e) {
                auto it = page_requests.find(e.stamp.sequence);
                if (it == page_requests.end())
                    return false;
                const PageRequest request = std::move(it->second);
                page_requests.erase(it);
                library_tasks.drop(e.stamp.sequence);
                pending_pages.erase({ request.view_id, request.start });
                return request.stamp == e.stamp && request.view_id == e.view_id && request.start == e.start
                    && current(e.stamp.generation) && holds(selected_view, e.view_id);
            },
            [&](app::api_event::LoginFinished& e) {
                return current(e.stamp.generation) && holds(login_request, e.stamp);
            },
            [&](app::api_event::PlaylistsLoaded& e) {
                return current(e.stamp.generation) && holds(playlists_stamp, e.stamp);
            },
            [&](app::api_event::ArtworkLoaded& e) { return current(e.stamp.generation) && session.has_value(); },
            [&](app::api_event::ArtworkViewerLoaded& e) {
                return current(e.stamp.generation) && holds(artwork_viewer_item, e.item_id);
            },
            [&](app::api_event::AvatarLoaded& e) {
                return holds(account_avatar_key, e.key) && session
                    && e.key == fmt::format("{}|{}", session->server_url, session->user_id);
            },
            [&](app::api_event::AnalysisLoaded& e) {
                if (current(e.stamp.generation) && holds(now_playing_item, e.item_id) && holds(analysis_item, e.item_id)
                    && holds(analysis_stamp, e.stamp))
                    return true;
                audio::seek_trace::record("analysis result ignored request_id={} item={} status={} active_item={} "
                                          "analysis_item={} active_request={} session_generation={}",
                    e.stamp.sequence, e.item_id, e.resolution.name(), util::text::debug_quoted(now_playing_item),
                    util::text::debug_quoted(analysis_item),
                    analysis_stamp ? fmt::format("Some({})", analysis_stamp->sequence) : std::string("None"),
                    session_generation);
                return false;
            },
            [&](app::api_event::TrackMetadataRefreshed& e) { return current(e.generation); },
            [&](app::api_event::FavoriteUpdated& e) {
                auto it = favorite_request_stamps.find(e.item_id);
                return current(e.stamp.generation) && it != favorite_request_stamps.end() && it->second == e.stamp;
            },
            [&](app::api_event::PlaylistMembershipUpdated& e) {
                auto it = membership_request_stamps.find({ e.item_id, e.playlist_id });
                return current(e.stamp.generation) && it != membership_request_stamps.end() && it->second == e.stamp;
            },
            [&](app::api_event::TrackMembershipsObserved& e) {
                return current(e.stamp.generation) && holds(observed_membership_item, e.item_id);
            },
            [&](app::api_event::MembershipBatchLoaded& e) {
                return current(e.stamp.generation) && holds(membership_batch_sequence, e.stamp.sequence)
                    && displayed_view == e.view_id;
            },
            [&](app::api_event::PlaylistManaged& e) {
                // The generation first: an answer from before a sign-in must not free the key of
                // an operation started since.
                return current(e.stamp.generation) && playlist_actions_in_flight.erase(e.key) > 0;
            },
            [&](app::api_event::RemoteFilterApplied& e) {
                return e.filter_generation == filter_generation && holds(scheduled_filter, e.key)
                    && filter_key_is_current(e.key);
            },
        },
        event);
    if (!fresh) {
        logger()->debug("{} dropped: stale", app::api_event::name(event));
        return false;
    }

    std::visit(Overloaded {
                   [&](app::api_event::LoginFinished& e) { apply(e); },
                   [&](app::api_event::CachedPageLoaded& e) { apply(e); },
                   [&](app::api_event::PageLoaded& e) { apply(e); },
                   [&](app::api_event::SettingsLoaded& e) { apply(e); },
                   [&](app::api_event::SettingsSaved& e) { apply(e); },
                   [&](app::api_event::RemoteFilterApplied& e) { apply(e); },
                   [&](app::api_event::CachedPlaylistsLoaded& e) { apply(e); },
                   [&](app::api_event::PlaylistsLoaded& e) { apply(e); },
                   [&](app::api_event::PlaylistManaged& e) { apply(e); },
                   [&](app::api_event::FavoriteUpdated& e) { apply(e); },
                   [&](app::api_event::PlaylistMembershipUpdated& e) { apply(e); },
                   [&](app::api_event::MembershipBatchLoaded& e) { apply(e); },
                   [&](app::api_event::TrackMembershipsObserved& e) { apply(e); },
                   [&](app::api_event::ArtworkLoaded& e) { apply(e); },
                   [&](app::api_event::AvatarLoaded& e) { apply(e); },
                   [&](app::api_event::AnalysisLoaded& e) { apply(e); },
                   [&](app::api_event::ArtworkViewerLoaded& e) { apply(e); },
                   [&](app::api_event::AudioCacheValidated& e) { apply(e); },
                   [&](app::api_event::AudioCacheWarmed& e) { apply(e); },
                   [&](app::api_event::CachedBitrateMeasured& e) { apply(e); },
                   [&](app::api_event::CachedDurationProbed& e) { apply(e); },
                   [&](app::api_event::PlaybackQueueLoaded& e) { apply(e); },
                   [&](app::api_event::TrackMetadataRefreshed& e) { apply(e); },
                   [&](app::api_event::ArtistViewRequested& e) {
                       artist_view_stamp.reset();
                       artist_view_task.drop();
                       if (!e.result) {
                           status_message = e.result.error().message;
                           open_playlist(std::string(jellyfin::library::ARTISTS_ID));
                           set_search_text(e.query);
                       } else if (*e.result) {
                           set_search_text({});
                           search_edited = true;
                           mark_settings_dirty();
                           open_playlist(fmt::format("{}{}", jellyfin::library::ARTIST_ALBUMS_PREFIX, **e.result));
                           view_title = e.query;
                           return;
                       } else {
                           open_playlist(std::string(jellyfin::library::ARTISTS_ID));
                           set_search_text(e.query);
                       }
                       search_edited = true;
                       mark_settings_dirty();
                   },
               },
        event);
    return true;
}

// --- Sign-in and sign-out -----------------------------------------------------------------------

void App::submit_login()
{
    // 1. Even a sign-in already pending drops the pending play-from-cache request.
    cache_playback_request.reset();
    // 2.
    if (login_pending)
        return;
    if (!runtime || !api_channel) {
        logger()->error("sign-in without a runtime");
        return;
    }
    // 3. The address is remembered for the next start; a failure does not stop the sign-in.
    if (const std::string remembered = remembered_server_url(login_server_url); !remembered.empty()) {
        keyring_writes().submit([remembered] { return jellyfin::session::save_server_url(remembered); },
            fmt::format("Could not save Jellyfin server URL: {}",
                saved_sign_in::no_answer_detail(saved_sign_in::WRITE_TIME_OUT)),
            [](const std::string& text) { logger()->warn("Could not remember Jellyfin server URL: {}", text); });
    }
    // 4.–5.
    cancel_search_filter();
    // 6.
    session_generation += 1;
    login_request = next_stamp();
    // 7.
    artist_view_stamp.reset();
    artist_view_task.abort();
    // 8.
    playlists_stamp.reset();
    settings_request.reset();
    settings_load_started = false;
    settings_loaded = false;
    settings_dirty_since.reset();
    search_edited = false;
    selection_changed = false;
    settings_save_in_flight = false;
    // 9.
    forget_artwork();
    // 10.
    abort_favorite_tasks();
    abort_playlist_membership_tasks();
    abort_audio_cache_tasks();
    // 11.
    cached_page_stamp.reset();
    cached_playlists_stamp.reset();
    // 12.–14.
    forget_page_requests();
    // 15.
    snapshot.clear();
    row_order.clear();
    retained_snapshots.clear();
    session.reset();
    selected_track_id.reset();
    playlists.clear();
    displayed_view.reset();
    selected_view.reset();
    // 16.
    login_pending = true;
    status_message.reset();
    // 17.
    spawn_login();
    // The pending form is drawn now, whether or not the server ever answers.
    if (ui_context)
        ui_context->request_repaint();
}

void App::spawn_login()
{
    app::background_tasks::RepaintHandle repaint;
    if (ui_context)
        repaint = ui_context->repaint_signal();
    // The handle is dropped at once: nothing aborts a sign-in.
    app::background_tasks::spawn(*runtime,
        login_task(api_channel, std::move(repaint), keyring_writer, *login_request, login_server_url, login_username,
            login_password, login_remember));
}

void App::apply(app::api_event::LoginFinished& event)
{
    login_request.reset();
    login_pending = false;
    if (!event.result) {
        status_message = event.result.error().message;
        return;
    }
    app::api_event::LoginSuccess& success = *event.result;
    if (ui_context)
        release_keyboard_focus();
    autofill_pending = false;
    login_server_url = success.session.server_url;
    login_username = success.session.username;
    wipe(login_password);
    session = std::move(success.session);
    status_message = success.warning
        ? fmt::format("Connected for this run; Keychain could not save the session: {}", *success.warning)
        : std::string("Connected");
    playlists_requested = false;
}

void App::set_search_text(std::string text)
{
    if (ui_context)
        release_keyboard_focus();
    search_text = std::move(text);
}

void App::release_keyboard_focus()
{
    if (!ImGui::GetCurrentContext())
        return;
    tk::clear_active_item();
    // ImGui keeps the last edited field's text (the password among them) after it lost the focus.
    tk::forget_text_field_edits();
}

namespace {

    rt::Task<void> end_server_session(jellyfin::model::Session session)
    {
        auto ended = co_await jellyfin::session::logout(std::move(session));
        if (!ended)
            logger()->warn("{}", ended.error().message);
    }

} // namespace

void App::logout()
{
    // 1.
    cache_playback_request.reset();
    // 2. Native playback effects off: the ring hidden without occlusions, its frozen colour forgotten.
    set_native_playback_effects_allowed(false);
    platform::playback_overlay::set_occlusion({}, 1);
    sv_play_ring_update(false, false, 0, 0, 0, 0);
    ring_suspended = false;
    // 3.
    flush_settings_for_logout();
    // 4. The flush above took the search for this account; the next one starts without it.
    cancel_search_filter();
    search_text.clear();
    // 5.
    session_generation += 1;
    // 6.
    login_request.reset();
    artist_view_stamp.reset();
    artist_view_task.abort();
    // 7.
    playlists_stamp.reset();
    cached_page_stamp.reset();
    cached_playlists_stamp.reset();
    settings_request.reset();
    // 8.
    settings_dirty_since.reset();
    search_edited = false;
    selection_changed = false;
    playlists_failed = false;
    settings_load_started = false;
    settings_loaded = false;
    settings_save_in_flight = false;
    // 9.
    forget_page_requests();
    // 10.
    login_pending = false;
    // 11.
    clear_seekbar_analysis("logout");
    // 12. The server ends the old token in the background, within 2 s; the local sign-out never waits
    // for it, and a failure is only logged.
    if (session && runtime)
        background_tasks::spawn(*runtime, end_server_session(*session));
    selected_track_id.reset();
    session.reset();
    login_focus_done = false;
    // 13.
    account_avatar.reset();
    account_avatar_key.reset();
    // 14.
    snapshot.clear();
    row_order.clear();
    retained_snapshots.clear();
    playlists_requested = false;
    playlists.clear();
    displayed_view.reset();
    selected_view.reset();
    view_title.reset();
    // 15.
    forget_artwork();
    // 16.
    abort_favorite_tasks();
    abort_playlist_membership_tasks();
    abort_audio_cache_tasks();
    // 17.
    status_message.reset();
    // 18.
    // The keyring answers later: its failure reaches the status line unless the user went on (a new
    // sign-in) meanwhile.
    const std::uint64_t generation = session_generation;
    keyring_writes().submit([] { return jellyfin::session::clear_session(); },
        fmt::format(
            "Could not clear saved session: {}", saved_sign_in::no_answer_detail(saved_sign_in::WRITE_TIME_OUT)),
        [this, generation](const std::string& text) {
            if (session_generation == generation)
                status_message = text;
            else
                logger()->warn("{}", text);
        });
}

saved_sign_in::KeyringWrites& App::keyring_writes()
{
    if (!keyring_writer) {
        std::function<void()> wake;
        if (ui_context)
            wake = [signal = ui_context->repaint_signal()] { signal->request(); };
        keyring_writer = std::make_shared<saved_sign_in::KeyringWrites>(std::move(wake));
    }
    // A frame comes when the bound is reached, to report a write that did not answer.
    if (ui_context)
        ui_context->request_repaint_after(saved_sign_in::WRITE_TIME_OUT);
    return *keyring_writer;
}

void App::forget_page_requests()
{
    page_requests.clear();
    pending_pages.clear();
    page_failure.reset();
    paging_stalled = false;
    abort_library_tasks();
    cached_page_task.abort();
    cached_playlists_task.abort();
}

void App::forget_artwork()
{
    paused_artwork_job.reset();
    artwork_textures.clear();
    abort_artwork_tasks();
    artwork_failures.clear();
}

// --- Abort groups -------------------------------------------------------------------------------

void App::abort_artwork_tasks()
{
    artwork_tasks.abort_all();
    artwork_in_flight.clear();
}

void App::abort_library_tasks()
{
    library_tasks.abort_all();
    membership_batch_task.abort();
    membership_batch_sequence.reset();
}

void App::abort_view_tasks()
{
    artist_view_stamp.reset();
    artist_view_task.abort();
    cached_page_stamp.reset();
    cached_page_task.abort();
    abort_library_tasks();
}

} // namespace app
