// Seeking in the current track and the switch of a streamed track onto its cached file.
#include "app/app.h"

#include "app/performance_probe.h"
#include "audio/seek_trace.h"
#include "local/file_cache.h"

#include <algorithm>
#include <filesystem>

namespace app {

namespace {

    using playback::controller::SeekMode;

    std::uint64_t controller_position(const std::optional<playback::controller::PlaybackController>& controller)
    {
        return controller ? controller->position_ticks() : 0;
    }

} // namespace

void App::seek_remote_audio(const std::string& item_id, const std::string& title, std::uint64_t target_ticks)
{
    const std::uint64_t source = controller_position(controller);
    seek_remote_audio_at(item_id, title, source, target_ticks, target_ticks);
}

void App::seek_remote_audio_from_seekbar(
    const std::string& item_id, const std::string& title, std::uint64_t raw_target_ticks)
{
    const std::uint64_t target = std::min(raw_target_ticks, now_playing_duration_ticks);
    const std::uint64_t source = controller_position(controller);
    audio::seek_trace::record("app seekbar request item={} raw_target_ticks={} source_ticks={} playing={} "
                              "analysis_ready={} track_match={}",
        item_id, target, source, playing, analysis_ready, analysis_item == item_id);
    seek_remote_audio_at(item_id, title, source, target, target);
}

void App::seek_remote_audio_at(const std::string& item_id, const std::string& title, std::uint64_t source_ticks,
    std::uint64_t raw_target_ticks, std::uint64_t target_ticks)
{
    performance_probe::Timer timer("play_seek", 0);
    cache_playback_request.reset();
    if (now_playing_item == item_id && session && controller && controller_has_source()) {
        audio::seek_trace::record(
            "app seek dispatch item={} source_ticks={} raw_target_ticks={} start_ticks={} mode={}", item_id,
            source_ticks, raw_target_ticks, target_ticks, "Exact");
        std::optional<std::filesystem::path> local;
        if (file_cache) {
            auto path = file_cache->item_path(local::file_cache::CacheKind::Audio, audio_cache_key(*session, item_id));
            std::error_code error;
            if (std::filesystem::is_regular_file(path, error))
                local = std::move(path);
        }
        PendingControllerAnswer pending;
        pending.kind = PendingControllerAnswer::Kind::Seek;
        pending.answer
            = controller->send_seek_url(playable_audio_url(session->server_url, item_id), session->access_token,
                std::move(local), source_ticks, raw_target_ticks, std::min(target_ticks, now_playing_duration_ticks),
                now_playing_duration_ticks, std::nullopt, SeekMode::Exact, now_playing_source_id);
        pending.item_id = item_id;
        pending.title = title;
        pending.source = now_playing_source;
        pending.ticks = target_ticks;
        pending.resume = playing;
        pending.generation = session_generation;
        pending.play_pause_count = play_pause_commands;
        controller_answers.push_back(std::move(pending));
        // Queued behind the seek: a refused seek plays on where it was, as if the seek had not been asked.
        controller->resume();
        playing = true;
        const std::uint64_t shown = std::min(raw_target_ticks, now_playing_duration_ticks);
        position_seconds = static_cast<float>(static_cast<double>(shown) / 10'000'000.0);
        display_position_target = std::make_pair(shown, now());
        audio::seek_trace::record("app seek display target_ticks={} seconds={:.6f}", shown, position_seconds);
        status_message.reset();
        audio::seek_trace::record("app seek dispatch sent; resume sent");
        return;
    }
    start_remote_audio(item_id, title, target_ticks, playing, now_playing_source);
}

void App::advance_cache_handoff()
{
    if (!controller || !session || !file_cache || !now_playing_item)
        return;
    // Runs every frame: the local checks first, then what the controller published (no waiting).
    if (!cache_handoff_target || cache_handoff_target->item_id != *now_playing_item
        || cache_handoff_target->generation != session_generation || cache_handoff_target->cache != file_cache.get()) {
        std::string key = audio_cache_key(*session, *now_playing_item);
        std::filesystem::path path = file_cache->item_path(local::file_cache::CacheKind::Audio, key);
        cache_handoff_target = CacheHandoffTarget { *now_playing_item, session_generation, file_cache.get(),
            std::move(key), std::move(path) };
    }
    if (audio_cache_failures.contains(cache_handoff_target->key))
        return;
    const std::filesystem::path& path = cache_handoff_target->path;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return;
    const auto source = controller->source_status();
    if (!source.has_active_source || source.is_local_source || source.seek_busy)
        return;
    // The controller may have started another entry (the track's end, a media key) whose event this
    // frame has not applied yet: that source is not this track's. An unknown duration would put a
    // follow-playback target at 0, a jump back to the start.
    if (source.source_id != now_playing_source_id || now_playing_duration_ticks == 0)
        return;
    // A hand-off (or a seek) already on its way: the source reads as streamed until it is through.
    if (answer_pending(PendingControllerAnswer::Kind::CacheHandoff)
        || answer_pending(PendingControllerAnswer::Kind::Seek))
        return;
    const std::uint64_t position = source.position_ticks;
    const std::string cache_file = path.filename().string();
    audio::seek_trace::record("cache_handoff_begin item={} stream_position_ticks={} duration_ticks={} cache_file={}",
        *now_playing_item, position, now_playing_duration_ticks, cache_file);
    PendingControllerAnswer pending;
    pending.kind = PendingControllerAnswer::Kind::CacheHandoff;
    pending.answer = controller->send_seek_url(playable_audio_url(session->server_url, *now_playing_item),
        session->access_token, path, position, position, position, now_playing_duration_ticks, std::nullopt,
        SeekMode::FollowPlayback, now_playing_source_id);
    pending.item_id = *now_playing_item;
    pending.ticks = position;
    pending.generation = session_generation;
    controller_answers.push_back(std::move(pending));
}

void App::apply_seek_answer(PendingControllerAnswer& pending, util::Result<void> answer)
{
    using Kind = PendingControllerAnswer::Kind;
    if (answer) {
        if (pending.kind == Kind::Seek)
            audio::seek_trace::record("app seek dispatch accepted id={}", pending.item_id);
        return;
    }
    // Sent after this one (answered later, in order): a seek, or a start that replaces the track.
    const bool superseded = newest_pending_start() != nullptr || answer_pending(Kind::Seek);
    // The track of another account, or one no longer current: nothing of it is left to mend.
    if (superseded || pending.generation != session_generation || now_playing_item != pending.item_id) {
        audio::seek_trace::record(
            "app seek answer superseded item={} error={}", pending.item_id, answer.error().message);
        return;
    }
    const bool source_changed = answer.error().message == playback::controller::SOURCE_CHANGED;
    if (pending.kind == Kind::CacheHandoff) {
        if (source_changed) {
            // The track ended (or another started) between the look and the request: nothing to
            // move any more, and nothing to report.
            audio::seek_trace::record("cache_handoff_skipped item={} stream_position_ticks={}: the track is no "
                                      "longer playing",
                pending.item_id, pending.ticks);
            return;
        }
        audio::seek_trace::record("cache_handoff_request_failed item={} stream_position_ticks={} error={}",
            pending.item_id, pending.ticks, answer.error().message);
        status_message = fmt::format("Audio cache switch: {}", answer.error().message);
        return;
    }
    display_position_target.reset();
    // The seek resumed at once; play/pause given since then is the user's latest word.
    const bool resume = pending.play_pause_count == play_pause_commands ? pending.resume : playing;
    if (source_changed) {
        // The track ended or the controller moved on since the request: as without a source, the
        // track starts again at the target.
        audio::seek_trace::record("app seek dispatch: the track is no longer playing; restarting it");
        start_remote_audio(pending.item_id, pending.title, pending.ticks, resume, pending.source);
        return;
    }
    audio::seek_trace::record("app seek dispatch error={}", answer.error().message);
    status_message = fmt::format("Seek: {}", answer.error().message);
    if (!resume && playing && controller) {
        controller->pause();
        playing = false;
    }
}

} // namespace app
