// The play queue: the shown rows in table order, completed in the background, and its entries played.
#include "app/app.h"

#include "app/background_tasks.h"
#include "app/performance_probe.h"
#include "jellyfin/library.h"
#include "jellyfin/library_ids.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace app {

namespace {

    using playback::queue::QueueList;
    using playback::queue::QueueTrack;

    background_tasks::RepaintHandle repaint_of(const std::optional<tk::Context>& context)
    {
        return context ? context->repaint_signal() : nullptr;
    }

    bool contains(const std::string& haystack, const std::string& needle)
    {
        return haystack.find(needle) != std::string::npos;
    }

} // namespace

std::vector<std::size_t> matching_remote_indices(
    const std::vector<jellyfin::model::RemoteTrack>& tracks, const std::string& search_lower)
{
    std::vector<std::size_t> indices;
    indices.reserve(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const auto& track = tracks[i];
        if (search_lower.empty() || contains(util::text::lower(track.name), search_lower)
            || contains(util::text::lower(fmt::format("{}", fmt::join(track.artists, " "))), search_lower)
            || contains(util::text::lower(track.album.value_or("")), search_lower))
            indices.push_back(i);
    }
    return indices;
}

// One queue's completion: what it fetches, and the pages fetched so far. A failed attempt keeps
// them, and the next attempt goes on from the page that failed. One attempt runs at a time: the
// next is spawned when the previous one's result has been applied.
struct QueueCompletion {
    jellyfin::model::Session session;
    std::string view_id;
    std::string search;
    std::string entry_key;
    // The started entry as the first list held it: put first again when the search hides it.
    std::optional<QueueTrack> current;
    std::optional<playback::controller::PlaybackController> controller;
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;
    local::table_sort::SortPreference sort;
    bool library = false;

    std::vector<jellyfin::model::RemoteTrack> fetched;
    std::uint64_t start = 0;
    std::optional<std::uint64_t> total;
    int failures = 0;
};

namespace {

    // The wait before another attempt after `failures` failed ones: 2 s, doubling, at most 60 s.
    std::chrono::milliseconds completion_retry_delay(int failures)
    {
        const int doublings = std::clamp(failures - 1, 0, 5);
        return std::min(std::chrono::milliseconds(2000) * (1 << doublings), std::chrono::milliseconds(60'000));
    }

    rt::Task<void> completion_task(std::shared_ptr<QueueCompletion> in, std::shared_ptr<rt::Clock> clock,
        std::chrono::milliseconds delay, std::shared_ptr<background_tasks::ApiChannel> channel,
        background_tasks::RepaintHandle repaint)
    {
        if (delay.count() > 0)
            co_await clock->sleep(delay);
        std::optional<std::string> failure;
        while (!in->total || in->start < *in->total) {
            util::Result<jellyfin::model::TrackPage> page = util::fail(std::string());
            if (in->library)
                page = co_await jellyfin::library::fetch_library_page(in->session, in->view_id, in->start, 50);
            else
                page = co_await jellyfin::library::fetch_playlist_page(in->session, in->view_id, in->start, 50);
            if (!page) {
                failure = page.error().message;
                break;
            }
            in->total = page->total_record_count;
            if (page->items.empty())
                break;
            const std::uint64_t count = page->items.size();
            for (auto& item : page->items)
                in->fetched.push_back(std::move(item));
            in->start = in->start > UINT64_MAX - count ? UINT64_MAX : in->start + count;
        }
        util::Result<QueueList> result = util::fail(failure.value_or(""));
        if (!failure) {
            std::vector<std::size_t> indices = matching_remote_indices(in->fetched, in->search);
            local::table_sort::sort_remote_indices(indices, in->fetched, in->sort);
            std::vector<QueueTrack> list;
            list.reserve(indices.size());
            for (std::size_t index : indices)
                list.push_back(QueueTrack::from_remote(in->fetched[index]));
            // Else the controller's queue would lack the playing entry, and its end would end the queue.
            if (in->current && !playback::queue::find_entry(list, in->entry_key))
                list.insert(list.begin(), *in->current);
            result = QueueList(std::move(list));
            in->fetched = {};
        }
        // A failure leaves the controller's queue incomplete: its pending steps and a finished
        // last entry wait for the next attempt instead of ending the queue at the loaded rows.
        if (result && in->controller) {
            // The controller's wait goes to the blocking pool: the runtime has only two workers.
            auto job
                = [controller = *in->controller, sent = *result, key = in->entry_key, server = in->session.server_url,
                      token = in->session.access_token, revision = in->revision]() mutable {
                      controller.set_queue(std::move(sent), key, true, server, token, revision);
                      return 0;
                  };
            co_await rt::spawn_blocking(std::move(job));
        }
        // Named first: a braced temporary inside co_await is destroyed twice by this compiler.
        app::api_event::PlaybackQueueLoaded loaded { std::move(result), in->view_id, in->generation, in->revision };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // The shown rows' entries in table order; a started entry they lack goes first (the record of
    // its item, under the entry's key).
    std::vector<QueueTrack> shown_rows_entries(const std::vector<jellyfin::model::RemoteTrack>& tracks,
        const std::vector<std::size_t>& order, const std::string& item_id, const std::string& entry_key)
    {
        std::vector<QueueTrack> entries;
        entries.reserve(order.size() + 1);
        for (std::size_t index : order)
            if (index < tracks.size())
                entries.push_back(QueueTrack::from_remote(tracks[index]));
        if (!playback::queue::find_entry(entries, entry_key)) {
            auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.id == item_id; });
            if (it != tracks.end()) {
                QueueTrack first = QueueTrack::from_remote(*it);
                first.entry_key = entry_key;
                entries.insert(entries.begin(), std::move(first));
            }
        }
        return entries;
    }

    // The entry a start plays, as `shown_rows_entries` would give it, found without building the rest:
    // only the item's own tracks are read (through the id index), and the order is passed over as
    // positions, so a start reads none of the other records.
    std::vector<QueueTrack> started_entry(const app::library_state::LibrarySnapshot& snapshot,
        const std::vector<std::size_t>& order, const std::string& item_id, const std::string& entry_key)
    {
        const auto& tracks = *snapshot.tracks;
        std::vector<std::size_t> keyed;
        for (const std::size_t i : snapshot.rows_of(item_id)) {
            const auto& track = tracks[i];
            const std::string_view key = track.playlist_item_id ? *track.playlist_item_id : std::string_view(track.id);
            if (key == entry_key)
                keyed.push_back(i);
        }
        std::vector<QueueTrack> entry;
        if (!keyed.empty()) {
            for (const std::size_t index : order) {
                if (std::find(keyed.begin(), keyed.end(), index) != keyed.end()) {
                    entry.push_back(QueueTrack::from_remote(tracks[index]));
                    return entry;
                }
            }
        }
        // Not among the shown rows: the item's first track under the entry's key.
        if (const auto* track = snapshot.first_of(item_id)) {
            entry.push_back(QueueTrack::from_remote(*track));
            entry.back().entry_key = entry_key;
        }
        return entry;
    }

    struct QueueBuild {
        std::shared_ptr<const std::vector<jellyfin::model::RemoteTrack>> tracks;
        std::vector<std::size_t> order;
        std::string item_id;
        std::string entry_key;
        std::optional<playback::controller::PlaybackController> controller;
        std::optional<std::string> server_url;
        std::optional<std::string> token;
        std::string view_id;
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
        bool complete = false;
    };

    // Builds the list on the blocking pool and gives it to the controller there, as a completion does.
    rt::Task<void> shown_rows_queue_task(
        QueueBuild in, std::shared_ptr<background_tasks::ApiChannel> channel, background_tasks::RepaintHandle repaint)
    {
        std::string view_id = in.view_id;
        const std::uint64_t generation = in.generation;
        const std::uint64_t revision = in.revision;
        const bool complete = in.complete;
        // The rows are let go as soon as the entries are copied: while they are shared, a change
        // to the shown rows copies them all.
        auto job = [in = std::move(in)]() mutable {
            QueueList list(shown_rows_entries(*in.tracks, in.order, in.item_id, in.entry_key));
            in.tracks.reset();
            in.order = {};
            if (in.controller)
                in.controller->set_queue(list, in.entry_key, in.complete, in.server_url, in.token, in.revision);
            return list;
        };
        QueueList list = co_await rt::spawn_blocking(std::move(job));
        app::api_event::PlaybackQueueLoaded loaded { std::move(list), std::move(view_id), generation, revision };
        loaded.shown_rows = true;
        loaded.complete = complete;
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

} // namespace

void App::spawn_queue_completion(std::chrono::milliseconds delay)
{
    if (!queue_completion || !runtime || !api_channel)
        return;
    queue_completion_task.replace(background_tasks::spawn(*runtime,
        completion_task(
            queue_completion, clock ? clock : rt::system_clock(), delay, api_channel, repaint_of(ui_context))));
}

void App::begin_playback_queue(const std::string& item_id, const std::string& entry_key)
{
    const performance_probe::Timer timer("start_queue_build", 0);
    queue_build_task.abort();
    queue_build_completion.reset();
    queue_build_refreshes.clear();
    queue_completion_filter.reset();
    if (!selected_view) {
        queue_revision += 1;
        QueueList previous = std::exchange(playback_queue, {}).tracks;
        sync_playback_controller_queue();
        release_queue_list(std::move(previous));
        return;
    }
    const std::string source = *selected_view;
    queue_revision += 1;
    queue_completion_task.abort();
    // The aborted completion may hold most of the view's rows: they are freed on the blocking pool.
    if (runtime && queue_completion)
        boost::asio::post(runtime->blocking_executor(), [completion = std::move(queue_completion)]() mutable {
            completion.reset();
        });
    queue_completion.reset();
    const local::table_sort::SortPreference sort = active_table_sort_preference();
    const auto& tracks = *snapshot.tracks;
    const bool complete = snapshot.loaded() >= snapshot.total;
    const bool off_frame = row_order.size() > queue_frame_build_limit && runtime && api_channel;
    // Built once; the controller and a completion share this list. Built off the frame thread, the
    // queue holds the started entry alone meanwhile, incomplete: a step waits for the list.
    std::vector<QueueTrack> entries = off_frame ? started_entry(snapshot, row_order, item_id, entry_key)
                                                : shown_rows_entries(tracks, row_order, item_id, entry_key);
    QueueList previous = std::exchange(playback_queue,
        playback::queue::PlaybackQueue {
            QueueList(std::move(entries)), source, entry_key, 0, complete && !off_frame })
                             .tracks;
    sync_playback_controller_queue();
    release_queue_list(std::move(previous));
    const bool recently_played = source == jellyfin::library::RECENTLY_PLAYED_ID;
    std::shared_ptr<QueueCompletion> completion;
    if (!recently_played && !complete && session && runtime && api_channel) {
        const std::string search = util::text::lower(util::text::trim(search_text));
        queue_completion_filter = std::make_pair(search, sort);
        completion = std::make_shared<QueueCompletion>();
        completion->session = *session;
        completion->view_id = source;
        completion->search = search;
        completion->entry_key = entry_key;
        if (auto at = playback::queue::find_entry(playback_queue.tracks, entry_key))
            completion->current = playback_queue.tracks[*at];
        completion->controller = controller;
        completion->revision = queue_revision;
        completion->generation = session_generation;
        completion->sort = sort;
        completion->library = is_library_cache_id(source);
    }
    if (off_frame) {
        QueueBuild build { snapshot.tracks, row_order, item_id, entry_key, controller,
            session ? std::optional<std::string>(session->server_url) : std::nullopt,
            session ? std::optional<std::string>(session->access_token) : std::nullopt, source, session_generation,
            queue_revision, complete };
        queue_build_completion = std::move(completion);
        queue_build_task.replace(background_tasks::spawn(
            *runtime, shown_rows_queue_task(std::move(build), api_channel, repaint_of(ui_context))));
        return;
    }
    if (recently_played) {
        playback_queue.complete = true;
        return;
    }
    if (!completion)
        return;
    queue_completion = std::move(completion);
    spawn_queue_completion(std::chrono::milliseconds(0));
}

void App::apply_shown_rows_queue(app::api_event::PlaybackQueueLoaded& event)
{
    QueueList list = std::move(*event.result);
    for (const auto& fresh : std::exchange(queue_build_refreshes, {}))
        if (auto merged = queue_with_fresh_metadata(list, fresh))
            list = std::move(*merged);
    QueueList previous = std::exchange(playback_queue.tracks, std::move(list));
    playback_queue.complete = event.complete || playback_queue.source == jellyfin::library::RECENTLY_PLAYED_ID;
    release_queue_list(std::move(previous));
    replay_pending_queue_moves();
    if (auto completion = std::move(queue_build_completion)) {
        queue_completion = std::move(completion);
        spawn_queue_completion(std::chrono::milliseconds(0));
    } else {
        queue_completion_filter.reset();
    }
}

void App::sync_playback_controller_queue()
{
    if (!controller)
        return;
    controller->send_queue(playback_queue.tracks, playback_queue.current_key, playback_queue.complete,
        session ? std::optional<std::string>(session->server_url) : std::nullopt,
        session ? std::optional<std::string>(session->access_token) : std::nullopt, queue_revision);
}

void App::release_queue_list(QueueList list)
{
    if (!runtime || list.empty())
        return;
    released_queue_lists.push_back(std::move(list));
}

void App::hand_over_released_queue_lists()
{
    if (!runtime || released_queue_lists.empty())
        return;
    boost::asio::post(runtime->blocking_executor(),
        [lists = std::exchange(released_queue_lists, {})]() mutable { lists.clear(); });
}

void App::refresh_playback_queue_for_current_source()
{
    playback_queue_refreshes += 1;
    if (!playback_queue.source || playback_queue.source != selected_view || playback_queue.source != now_playing_source)
        return;
    if (!now_playing_item || !playback_queue.current_key)
        return;
    // A completion for this source already fetches every row: a page arriving meanwhile changes
    // nothing (a rebuild would restart it and forget the pending steps). A new search or sort does.
    if ((queue_completion_task.holds() || queue_build_task.holds()) && queue_completion_filter
        && *queue_completion_filter
            == std::make_pair(util::text::lower(util::text::trim(search_text)), active_table_sort_preference()))
        return;
    const std::string item = *now_playing_item;
    const std::string key = *playback_queue.current_key;
    // No rows yet (the view loading again, as after a new sign-in): a queue built from them would
    // lack the current track and count as complete, and the track's end would end it. The queue
    // stays as it is until the rows come.
    if (snapshot.loaded() == 0)
        return;
    begin_playback_queue(item, key);
}

void App::play_queue_track(QueueTrack track)
{
    if (!playback_queue.source)
        return;
    playback_queue.current_key = track.entry_key;
    sync_playback_controller_queue();
    recently_played_item.reset();
    now_playing_duration_ticks = track.duration_ticks;
    const std::optional<std::string> source = playback_queue.source;
    start_remote_audio_with_metadata(
        track.item_id, track.title, 0, true, source, track.duration_ticks, std::move(track.track));
}

void App::apply(app::api_event::PlaybackQueueLoaded& event)
{
    if (event.shown_rows && event.result) {
        apply_shown_rows_queue(event);
        return;
    }
    queue_completion_filter.reset();
    if (!event.result) {
        // A failed page does not end the queue: it stays incomplete (next and previous at its loaded
        // end wait) and the page is tried again after a pause, as long as this queue stands.
        status_message = fmt::format("Playback queue: {}", event.result.error().message);
        if (queue_completion) {
            queue_completion->failures += 1;
            queue_completion_filter = std::make_pair(queue_completion->search, queue_completion->sort);
            spawn_queue_completion(completion_retry_delay(queue_completion->failures));
        }
        return;
    } else {
        queue_completion.reset();
        // The list loaded so far may now be held by the window alone.
        QueueList previous = playback_queue.tracks;
        playback_queue.append_snapshot(std::move(*event.result));
        release_queue_list(std::move(previous));
    }
    replay_pending_queue_moves();
}

void App::replay_pending_queue_moves()
{
    while (playback_queue.pending_move != 0) {
        const int step = playback_queue.pending_move > 0 ? 1 : -1;
        std::optional<std::size_t> at;
        if (playback_queue.current_key)
            at = playback::queue::find_entry(playback_queue.tracks, *playback_queue.current_key);
        const auto next = at ? static_cast<std::ptrdiff_t>(*at) + step : -1;
        const bool inside = at && next >= 0 && next < static_cast<std::ptrdiff_t>(playback_queue.tracks.size());
        if (!inside && !playback_queue.complete)
            return;
        playback_queue.pending_move -= step;
        if (inside)
            play_queue_track(playback_queue.tracks[static_cast<std::size_t>(next)]);
    }
}

} // namespace app
