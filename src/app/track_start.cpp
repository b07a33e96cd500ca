// What follows a track start besides the audio: the Recently Played entry and one refresh of a row
// that lacks part of its metadata.
#include "app/app.h"

#include "app/background_tasks.h"
#include "jellyfin/library.h"
#include "rt/runtime.h"
#include "storage/database.h"
#include "util/log.h"

#include <algorithm>

namespace app {

namespace {

    // Queues a started track for the Recently Played store and asks the server once for a track
    // whose metadata has gaps. record_playback_start takes the best copy of the track it can find,
    // sends it to the database and, where needs_refresh finds a gap, spawns metadata_refresh_task.
    // That task reports an event to the app's channel, and App::apply merges the answer into the
    // shown snapshot, a queue list still being built and the playback queue. Without a session no
    // track is recorded or fetched.
    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    bool needs_refresh(const jellyfin::model::RemoteTrack& track)
    {
        // One missing part is enough: a track with all of these but a play count is still fetched.
        // A missing name or tempo does not count as a gap.
        return !(track.album && !track.artists.empty() && track.run_time_ticks && track.audio_bitrate_bps()
            && track.date_created && track.user_data && track.user_data->play_count);
    }

    rt::Task<void> metadata_refresh_task(jellyfin::model::Session session, std::string item_id,
        std::shared_ptr<background_tasks::ApiChannel> channel, std::uint64_t generation,
        background_tasks::RepaintHandle repaint, std::shared_ptr<const download_registry::StreamGate> gate)
    {
        // The fetch waits until the gate lets it through. The arguments are held by value because
        // the coroutine outlives its caller's frame.
        co_await download_registry::StreamGate::wait(std::move(gate));
        auto result = co_await jellyfin::library::fetch_track_metadata(session, item_id);
        ApiEvent event = app::api_event::TrackMetadataRefreshed { std::move(result), std::move(item_id), generation };
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

} // namespace

// Takes over only what the fresh track has, so a sparse answer never erases a known value. The
// target's id and playlist_item_id stay, which keeps a playlist entry the same entry.
void merge_remote_track_metadata(jellyfin::model::RemoteTrack& target, jellyfin::model::RemoteTrack fresh)
{
    // Read before the moves below take fields out of the fresh track.
    const std::optional<std::uint64_t> bitrate = fresh.audio_bitrate_bps();
    if (!fresh.name.empty())
        target.name = std::move(fresh.name);
    if (fresh.album)
        target.album = std::move(fresh.album);
    if (!fresh.artists.empty())
        target.artists = std::move(fresh.artists);
    if (fresh.run_time_ticks)
        target.run_time_ticks = fresh.run_time_ticks;
    if (bitrate)
        target.audio_bitrate = bitrate;
    if (fresh.cached_bpm)
        target.cached_bpm = fresh.cached_bpm;
    if (fresh.date_created)
        target.date_created = std::move(fresh.date_created);
    if (fresh.user_data)
        target.user_data = fresh.user_data;
    if (!fresh.media_sources.empty())
        target.media_sources = std::move(fresh.media_sources);
    if (!fresh.media_streams.empty())
        target.media_streams = std::move(fresh.media_streams);
}

void App::record_playback_start(const std::string& item_id, std::optional<jellyfin::model::RemoteTrack> track)
{
    observe_playback_playlist_memberships(item_id);
    // A repeated start of the last recorded track adds no second entry.
    if (recently_played_item == item_id || !session)
        return;
    jellyfin::model::RemoteTrack recorded;
    if (track) {
        recorded = std::move(*track);
    } else {
        if (const auto* found = snapshot.first_of(item_id)) {
            recorded = *found;
        } else {
            // With no known row, the id and the shown title are all there is; the empty artists
            // then make needs_refresh true.
            recorded.id = item_id;
            recorded.name = now_playing_title;
        }
    }
    // The recorded track stands for itself, not for an entry of the playlist it was played from.
    recorded.playlist_item_id.reset();
    if (database) {
        const storage::AccountScope scope { session->server_url, session->user_id };
        // The item is remembered only once the write is queued, so after a refused write the next
        // start tries again.
        if (auto sent = database->try_send(storage::RecordRecentlyPlayed { scope, recorded }); sent)
            recently_played_item = item_id;
        else
            logger()->warn("Could not queue Recently Played update: {}", sent.error().message);
    }
    if (!needs_refresh(recorded))
        return;
    // insert reports false for a known key, which limits the refresh to one per server, user and
    // track.
    if (!metadata_refreshed_tracks.insert({ session->server_url, session->user_id, item_id }).second)
        return;
    if (!runtime || !api_channel)
        return;
    (void)background_tasks::spawn(*runtime,
        metadata_refresh_task(*session, item_id, api_channel, session_generation,
            ui_context ? ui_context->repaint_signal() : nullptr, stream_gate));
}

void App::apply(app::api_event::TrackMetadataRefreshed& event)
{
    if (!event.result) {
        logger()->warn("Could not repair metadata for track {}: {}", event.item_id, event.result.error().message);
        return;
    }
    jellyfin::model::RemoteTrack& fresh = *event.result;
    // An answer for another item must not be stored or merged under the requested id.
    if (fresh.id != event.item_id) {
        logger()->warn("Jellyfin metadata response item ID did not match request");
        return;
    }
    if (database && session) {
        const storage::AccountScope scope { session->server_url, session->user_id };
        if (auto sent = database->try_send(storage::StoreRepairedTrack { scope, fresh }); !sent)
            logger()->warn("Could not queue repaired Jellyfin metadata: {}", sent.error().message);
    }
    // The edits go into a copy, which replaces the shown rows as a whole. The loop has no break
    // because a playlist can hold the same track more than once.
    std::vector<jellyfin::model::RemoteTrack> tracks = *snapshot.tracks;
    bool matched = false;
    for (auto& track : tracks)
        if (track.id == event.item_id) {
            merge_remote_track_metadata(track, fresh);
            matched = true;
        }
    if (matched)
        snapshot.replace_page(jellyfin::model::TrackPage { std::move(tracks), snapshot.total });
    // A list still being built from the rows as they were gets it when it comes.
    if (queue_build_task.holds())
        queue_build_refreshes.push_back(fresh);
    if (auto merged = queue_with_fresh_metadata(playback_queue.tracks, fresh))
        playback_queue.tracks = std::move(*merged);
}

// Returns nothing when no entry has the track, so the caller keeps its shared list. Otherwise each
// matching entry is merged, or given the fresh track if it had none.
std::optional<playback::queue::QueueList> queue_with_fresh_metadata(
    const playback::queue::QueueList& queued, const jellyfin::model::RemoteTrack& fresh)
{
    // The queue's list is shared: a changed entry means a new list.
    if (std::none_of(queued.begin(), queued.end(), [&](const auto& entry) { return entry.item_id == fresh.id; }))
        return std::nullopt;
    std::vector<playback::queue::QueueTrack> entries = queued.entries();
    for (auto& entry : entries) {
        if (entry.item_id != fresh.id)
            continue;
        if (entry.track)
            merge_remote_track_metadata(*entry.track, fresh);
        else
            entry.track = fresh;
    }
    return playback::queue::QueueList(std::move(entries));
}

} // namespace app
