// Starting tracks and stations, and the audio settings that go with every start.
#include "app/app.h"

#include "app/background_tasks.h"
#include "app/performance_probe.h"
#include "audio/measure.h"
#include "audio/range_source.h"
#include "audio/seek_trace.h"
#include "audio/transport.h"
#include "local/file_cache.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "tk/repaint.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

namespace app {

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    // Gives a null handle while there is no window context. The handle is taken when a task is
    // spawned, so the task carries the signal and not the context itself.
    background_tasks::RepaintHandle repaint_of(const std::optional<tk::Context>& context)
    {
        return context ? context->repaint_signal() : nullptr;
    }

    // Returns a copy of the item's first record, so a start that waits for its cache check keeps
    // the metadata even if the shown rows change meanwhile. Nothing comes back for an item the
    // snapshot lacks, and the callers then fall back on a duration they already know.
    std::optional<jellyfin::model::RemoteTrack> snapshot_track(
        const app::library_state::LibrarySnapshot& snapshot, const std::string& item_id)
    {
        if (const auto* track = snapshot.first_of(item_id))
            return *track;
        return std::nullopt;
    }

    // Checks a cached file on the blocking pool and reports the outcome as an event. `expected` is
    // the track's duration in ticks, 0 when unknown. The session generation and request id are not
    // used here: they travel back with the result to tell which request it answers.
    rt::Task<void> validation_task(std::filesystem::path path, std::uint64_t expected, std::uint64_t generation,
        std::uint64_t request_id, std::shared_ptr<background_tasks::ApiChannel> channel,
        background_tasks::RepaintHandle repaint)
    {
        // A job that throws stands for one that did not complete.
        auto job = [path, expected]() -> util::Result<std::uint64_t> {
            try {
                return audio::validate_audio_file(path, expected);
            } catch (const std::exception& error) {
                // An exception becomes an ordinary failure, so the event is still sent. Its
                // receiver then treats the file as rejected: it removes the file and streams the
                // track instead.
                return util::fail(fmt::format("Audio cache validation task failed: {}", error.what()));
            }
        };
        util::Result<std::uint64_t> result = co_await rt::spawn_blocking(std::move(job));
        app::api_event::AudioCacheValidated validated { std::move(result), generation, request_id };
        ApiEvent event = std::move(validated);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // Reads a cached file's duration on the blocking pool. The result has three forms: a failure,
    // a success without a duration, and a number of ticks. `file` plays no part in the decoding
    // and is handed back unchanged in the event, beside the item and generation.
    rt::Task<void> duration_probe_task(std::string item_id, std::filesystem::path path,
        std::pair<std::uintmax_t, std::filesystem::file_time_type> file, std::uint64_t generation,
        std::shared_ptr<background_tasks::ApiChannel> channel, background_tasks::RepaintHandle repaint)
    {
        auto job = [path]() -> util::Result<std::optional<std::uint64_t>> {
            try {
                return audio::decoder::file_duration_ticks(path);
            } catch (const std::exception& error) {
                return util::fail(error.what());
            }
        };
        auto result = co_await rt::spawn_blocking(std::move(job));
        app::api_event::CachedDurationProbed probed { std::move(item_id), file, std::move(result), generation };
        ApiEvent event = std::move(probed);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // Opens the original file's ranges for later seeks, once the stream has its first output.
    rt::Task<void> warm_range_source_task(
        std::string url, std::string token, std::shared_ptr<const download_registry::StreamGate> gate)
    {
        co_await download_registry::StreamGate::wait(std::move(gate));
        // Not awaited: the warm-up may outlive the runtime's shutdown of this task.
        if (rt::Runtime* runtime = rt::Runtime::current())
            boost::asio::post(runtime->blocking_executor(),
                [url = std::move(url), token = std::move(token)] { audio::warm_range_source(url, token); });
    }

} // namespace

// Adapts the window's repaint signal to the interface the audio code calls. The adapter shares
// ownership of the signal, so it stays valid as long as the audio side holds the context. A null
// signal is refused here because `request_repaint` uses it unchecked.
void set_audio_ui_context(std::shared_ptr<tk::RepaintSignal> repaint)
{
    struct Repaint final : audio::UiContext {
        explicit Repaint(std::shared_ptr<tk::RepaintSignal> s)
            : signal(std::move(s))
        {
        }
        void request_repaint() override { signal->request(); }
        std::shared_ptr<tk::RepaintSignal> signal;
    };
    if (!repaint || audio::ui_context())
        return; // the first context stays
    audio::set_ui_context(std::make_shared<Repaint>(std::move(repaint)));
}

// --- Pure helpers --------------------------------------------------------------------------------

std::string playable_audio_url(std::string_view server_url, std::string_view item_id)
{
    // Asks the server for a 320 kbit/s MP3 and forbids stream copying, so the track is re-encoded
    // whatever its source format. Trailing slashes are cut from the server URL to avoid a double
    // slash before "Audio". The item id is inserted without escaping, and the access token is left
    // out: callers pass it separately.
    return fmt::format("{}/Audio/{}/stream.mp3?audioCodec=mp3&enableAutoStreamCopy=false&allowAudioStreamCopy=false"
                       "&audioBitRate=320000",
        util::text::without_trailing_slashes(server_url), item_id);
}

// The `static=true` form delivers the stored file without transcoding. Its byte ranges therefore
// differ from those of the MP3 stream above, and the two URLs are not interchangeable.
std::string original_audio_cache_url(std::string_view server_url, std::string_view item_id)
{
    return fmt::format("{}/Audio/{}/stream?static=true", util::text::without_trailing_slashes(server_url), item_id);
}

// Maps the slider position to a gain with the S-curve 3x² − 2x³: 0, 0.5 and 1 stay where they are,
// while 0.25 gives about 0.156 and 0.75 about 0.844. Non-finite input counts as full volume and is
// replaced before the clamp, which would let a NaN through.
float volume_curve(float volume)
{
    double x = std::isfinite(volume) ? static_cast<double>(volume) : 1.0;
    x = std::clamp(x, 0.0, 1.0);
    return static_cast<float>(x * x * (3.0 - 2.0 * x));
}

// Either a mix of 0 or preset 0 switches the effect off. A NaN mix also gives false, as the
// comparison fails.
bool dsp_enabled(float mix, std::uint8_t preset) { return mix > 0.0f && preset != 0; }

// Translates the numbering of the preferences file into the one used while running. The table is
// the exact inverse of the one in `preset_to_stored`, so both must change together: stored 1
// becomes 3 here, and 3 becomes 1 again when saved. Values of 6 and above give 4, the same as
// stored 0.
std::uint8_t preset_from_stored(std::uint8_t stored)
{
    static constexpr std::uint8_t FROM_STORED[6] = { 4, 3, 5, 0, 1, 2 };
    return stored < 6 ? FROM_STORED[stored] : 4;
}

// The inverse of `preset_from_stored`. An out-of-range preset is saved as 3, which loads again as
// preset 0, the one `dsp_enabled` treats as off.
std::uint8_t preset_to_stored(std::uint8_t preset)
{
    static constexpr std::uint8_t TO_STORED[6] = { 3, 4, 5, 1, 0, 2 };
    return preset < 6 ? TO_STORED[preset] : 3;
}

// Converts to ticks of 100 ns, 10,000,000 to the second: 1.5 s gives 15,000,000. Fractions of a
// tick are cut off.
std::uint64_t seconds_to_ticks(float seconds)
{
    // Written as a negated comparison so that NaN ends here too, together with zero and negative
    // values.
    if (!(seconds > 0.0f))
        return 0;
    const double ticks = static_cast<double>(seconds) * 10'000'000.0;
    // The largest 64-bit value rounds up to 2^64 as a double. The test must include equality,
    // since converting 2^64 itself back to an integer would be undefined behaviour.
    if (ticks >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ticks);
}

// --- Audio settings ------------------------------------------------------------------------------

void App::load_audio_settings(const playback::audio_preferences::AudioPreferences& stored)
{
    // Fills the fields only. The controller learns of them at the next `apply_audio_settings`,
    // which each track or station start calls.
    audio_rate = stored.rate;
    audio_mix = stored.mix;
    audio_preset = preset_from_stored(stored.preset);
    audio_volume = stored.volume;
}

void App::apply_audio_settings()
{
    if (!controller)
        return;
    controller->set_rate(audio_rate);
    controller->set_dsp(audio_mix, audio_preset, dsp_enabled(audio_mix, audio_preset));
    // `audio_volume` stays the plain slider position and the curve is applied only on the way to
    // the controller. Saving stores the plain value, so a reload does not bend the volume twice.
    controller->set_volume(volume_curve(audio_volume));
}

// A failed save is logged and nothing more: the settings in memory stay in force for this run.
void App::save_audio_settings()
{
    playback::audio_preferences::AudioPreferences stored;
    stored.rate = audio_rate;
    stored.mix = audio_mix;
    stored.preset = preset_to_stored(audio_preset);
    stored.volume = audio_volume;
    if (auto saved = playback::audio_preferences::save(stored); !saved)
        logger()->warn("Could not save audio preferences: {}", saved.error().message);
}

void App::set_native_playback_effects_allowed(bool allowed)
{
    // Traces changes only, so the comparison has to come before the new value is stored at the
    // end.
    if (std::getenv("SORVANE_RING_TRACE") && native_effects_allowed != allowed) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::string line = fmt::format("ring-policy allowed={} time=SystemTime {{ tv_sec: {}, tv_nsec: {} }}\n",
            allowed, static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec));
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    // The seek-bar overlay has nothing to hide on this platform (it answers true).
    native_effects_allowed = allowed;
}

// --- Play/pause and starts -----------------------------------------------------------------------

void App::toggle_playback()
{
    performance_probe::Timer timer("play_toggle", 0);
    // A cached file is still being checked, so nothing has started and `playing` is already false.
    // The press just flips whether the track will play or stay paused once the check ends, and a
    // second press undoes the first. Without this branch the press would reach the resume below
    // and bring back the previous source.
    if (cache_playback_request) {
        cache_playback_request->resume = !cache_playback_request->resume;
        return;
    }
    const bool audio_active = controller_has_source();
    audio::seek_trace::record("app toggle_playback before playing={} audio_active={} seek_seconds={:.3f}", playing,
        audio_active, position_seconds);
    if (playing) {
        if (controller)
            controller->pause();
        playing = false;
        play_pause_commands += 1;
        audio::seek_trace::record("app toggle_playback -> playing=false");
        return;
    }
    // A start the controller has not answered yet also counts as a source, so a press right after
    // a paused start resumes it rather than starting it again. A true result also implies that
    // `controller` is set.
    if (controller_has_source()) {
        controller->resume();
        playing = true;
        play_pause_commands += 1;
        if (now_playing_item)
            record_playback_start(*now_playing_item, snapshot_track(snapshot, *now_playing_item));
        audio::seek_trace::record("app toggle_playback -> playing=true");
        return;
    }
    // The controller has no source, but a track is still remembered, so it is started again at the
    // shown position: 12.5 s becomes 125,000,000 ticks. It keeps the source it came from, which
    // may not be the view now selected. The item and title are copied because the start assigns
    // the members they are read from.
    if (now_playing_item) {
        recently_played_item.reset();
        const std::string item = *now_playing_item;
        const std::string title = now_playing_title;
        start_remote_audio(item, title, seconds_to_ticks(position_seconds), true, now_playing_source);
    } else if (now_playing_station) {
        const local::radio::Station station = *now_playing_station;
        play_radio_audio(station);
    } else if (selected_view && !row_order.empty()) {
        // `row_order` holds positions in the snapshot in table order, so the first shown row need
        // not be track 0. The bounds check covers an order that no longer fits the loaded tracks.
        const std::size_t index = row_order.front();
        if (index >= snapshot.tracks->size())
            return;
        const jellyfin::model::RemoteTrack track = (*snapshot.tracks)[index];
        // The playlist entry id serves as the key where there is one, since a playlist can hold
        // the same track twice and the track id alone would not tell the entries apart.
        begin_playback_queue(track.id, track.playlist_item_id.value_or(track.id));
        // Set before the start because `play_remote_audio` falls back on this field when the
        // record has no duration. Otherwise the previous track's length would be used.
        now_playing_duration_ticks = track.run_time_ticks.value_or(0);
        play_remote_audio(track.id, track.name, 0);
    }
}

// Starts a newly chosen track from the selected view, always playing. When the snapshot gives no
// duration, whatever `now_playing_duration_ticks` holds is used, so a caller must set that field
// for the new track first.
void App::play_remote_audio(const std::string& item_id, const std::string& title, std::uint64_t start_ticks)
{
    performance_probe::Timer timer("play_request", 0);
    recently_played_item.reset();
    drop_pending_seek();
    std::optional<std::string> source = selected_view;
    auto metadata = snapshot_track(snapshot, item_id);
    const std::uint64_t duration = metadata && metadata->run_time_ticks.value_or(0) != 0 ? *metadata->run_time_ticks
                                                                                         : now_playing_duration_ticks;
    start_remote_audio_with_metadata(
        item_id, title, start_ticks, true, std::move(source), duration, std::move(metadata));
}

// Unlike `play_remote_audio`, this takes the source and the paused state from the caller, and
// reuses the current duration only if the item is the one already playing. For another item
// without a known duration it passes 0.
void App::start_remote_audio(const std::string& item_id, const std::string& title, std::uint64_t start_ticks,
    bool resume, std::optional<std::string> source)
{
    auto metadata = snapshot_track(snapshot, item_id);
    std::uint64_t duration = 0;
    if (metadata && metadata->run_time_ticks.value_or(0) != 0)
        duration = *metadata->run_time_ticks;
    else if (now_playing_item == item_id)
        duration = now_playing_duration_ticks;
    start_remote_audio_with_metadata(
        item_id, title, start_ticks, resume, std::move(source), duration, std::move(metadata));
}

// Chooses between the cache and the stream. If a cached file exists, the old playback is paused,
// the arguments are parked in `cache_playback_request`, and the start is finished when the
// validation event arrives. With no file, or no runtime or channel to check it with, the stream
// starts at once. Without a session or file cache nothing starts.
void App::start_remote_audio_with_metadata(const std::string& item_id, const std::string& title,
    std::uint64_t start_ticks, bool resume, std::optional<std::string> source, std::uint64_t duration_ticks,
    std::optional<jellyfin::model::RemoteTrack> metadata)
{
    performance_probe::Timer timer("play_prepare", 0);
    apply_audio_settings();
    // The duration check belongs to the previous start. Back at 0, it lets the first decoded
    // duration of the new one through, even if it equals the last one.
    duration_check_item.reset();
    duration_check_ticks = 0;
    duration_check_at.reset();
    if (!session)
        return;
    if (!file_cache) {
        status_message = "Playback: audio cache unavailable";
        return;
    }
    const std::filesystem::path path
        = file_cache->item_path(local::file_cache::CacheKind::Audio, audio_cache_key(*session, item_id));
    // Counted up for streamed starts too, and the parked request is dropped with it. An answer to
    // an earlier check then carries an outdated number and finds no request of its own.
    cache_validation_counter += 1;
    cache_playback_request.reset();
    // With an error code the file test does not throw: a path that cannot be examined counts as
    // not cached, and the track is streamed.
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error) && runtime && api_channel) {
        if (controller)
            controller->pause();
        playing = false;
        cache_playback_request = CachePlaybackRequest { std::move(metadata), item_id, title, std::move(source),
            cache_validation_counter, start_ticks, duration_ticks, resume };
        // Not kept: only the runtime's shutdown ends it early.
        (void)background_tasks::spawn(*runtime,
            validation_task(path, duration_ticks, session_generation, cache_validation_counter, api_channel,
                repaint_of(ui_context)));
        return;
    }
    finish_remote_audio_start(
        item_id, title, start_ticks, resume, std::move(source), duration_ticks, std::move(metadata), false);
}

// Finishes the start parked by `start_remote_audio_with_metadata`. Both outcomes play the track:
// an accepted file from the cache, a rejected one from the server after the file is removed.
void App::apply(app::api_event::AudioCacheValidated& event)
{
    // Taken out before the outcome is applied (the staleness check has matched it).
    auto request = std::move(cache_playback_request);
    // Moving from an optional leaves it engaged, so it needs an explicit reset. Otherwise
    // `toggle_playback` and `is_loading_track` would go on seeing a check in progress.
    cache_playback_request.reset();
    if (!request)
        return;
    if (event.result) {
        audio::seek_trace::record("audio cache accepted item={} expected_duration_ticks={} actual_duration_ticks={}",
            request->item_id, request->duration_ticks, *event.result);
        // `resume` is read only now, so presses made during the check count. The duration passed
        // on is the expected one; the measured one goes only to the trace.
        finish_remote_audio_start(request->item_id, request->title, request->start_ticks, request->resume,
            std::move(request->source), request->duration_ticks, std::move(request->metadata), true);
        return;
    }
    audio::seek_trace::record(
        "audio cache rejected item={} reason={:?}", request->item_id, event.result.error().message);
    // The key is remembered as failed before the removal is tried. If the removal fails, this
    // start still goes on from the stream, and the next start finds the file and checks it again.
    if (session && file_cache) {
        const std::string key = audio_cache_key(*session, request->item_id);
        audio_cache_failures.insert(key);
        if (auto removed = file_cache->remove(local::file_cache::CacheKind::Audio, key); !removed)
            logger()->warn("Could not remove invalid audio cache: {}", removed.error().message);
    }
    finish_remote_audio_start(request->item_id, request->title, request->start_ticks, request->resume,
        std::move(request->source), request->duration_ticks, std::move(request->metadata), false);
}

// The common end of cached and streamed starts. It sends the play command without waiting and
// shows the new track at once; the outcome is settled later in `apply_controller_answer`. Without
// a session, file cache or controller it returns early, with only the duration changed.
void App::finish_remote_audio_start(const std::string& item_id, const std::string& title, std::uint64_t start_ticks,
    bool resume, std::optional<std::string> source, std::uint64_t duration_ticks,
    std::optional<jellyfin::model::RemoteTrack> metadata, bool from_cache)
{
    performance_probe::Timer timer("play_finish", 0);
    now_playing_duration_ticks = duration_ticks;
    if (!session || !file_cache)
        return;
    const std::filesystem::path path
        = file_cache->item_path(local::file_cache::CacheKind::Audio, audio_cache_key(*session, item_id));
    if (!controller)
        return;
    const std::string label = from_cache ? fmt::format("cache_file:{}", path.filename().string()) : "jellyfin_stream";
    audio::seek_trace::record("play_request item_id={} title={:?} source={} start_ticks={} resume={}", item_id, title,
        label, start_ticks, resume);
    // What this start sets off waits for a playing stream's first output (a cached file needs no wait).
    if (from_cache || !resume)
        stream_gate->open();
    else
        stream_gate->close();
    PendingControllerAnswer pending;
    {
        performance_probe::Timer engine_timer("play_engine", 0);
        pending.answer = from_cache ? controller->send_play_file(path, start_ticks)
                                    : controller->send_play_url(playable_audio_url(session->server_url, item_id),
                                        session->access_token, start_ticks);
    }
    if (resume) {
        playing = true;
    } else {
        // Sent after the play command, so that the pause meets the new source and not the one
        // being replaced.
        controller->pause();
        playing = false;
    }
    now_playing_title = title;
    now_playing_item = item_id;
    // Known once the controller has answered (its source is published by then).
    now_playing_source_id.reset();
    now_playing_source = source;
    now_playing_station.reset();
    {
        const performance_probe::Timer section("start_queue", 0);
        sync_playback_controller_queue();
    }
    pending.kind = PendingControllerAnswer::Kind::TrackStart;
    pending.item_id = item_id;
    pending.title = title;
    pending.source = std::move(source);
    const std::optional<jellyfin::model::RemoteTrack> pending_metadata = std::move(metadata);
    pending.ticks = start_ticks;
    pending.resume = resume;
    pending.generation = session_generation;
    // Added at the back: the list must stay in sending order, because answers are taken from its
    // front and the newest start is searched from its end.
    controller_answers.push_back(std::move(pending));
    // A paused start is not recorded as played. `toggle_playback` records it when the user resumes
    // it.
    if (resume) {
        const performance_probe::Timer section("start_history", 0);
        record_playback_start(item_id, pending_metadata);
    }
    display_position_target.reset();
    position_seconds = static_cast<float>(static_cast<double>(start_ticks) / 10'000'000.0);
    status_message.reset();
    {
        const performance_probe::Timer section("start_analysis", 0);
        ensure_seekbar_analysis(item_id);
    }
    {
        const performance_probe::Timer section("start_cache_warm", 0);
        warm_audio_cache(item_id);
    }
    {
        const performance_probe::Timer section("start_paused_cover", 0);
        prepare_paused_artwork(item_id);
    }
    // Only streams need this: a cached file is already on disk. For a paused start the gate was
    // opened above, so the warm-up does not wait for output that is not coming yet.
    if (!from_cache && runtime)
        (void)background_tasks::spawn(*runtime,
            warm_range_source_task(
                original_audio_cache_url(session->server_url, item_id), session->access_token, stream_gate));
}

// Needs a current track, whose id is sent with the probe. Without a runtime or channel the file is
// decoded right here on the calling thread, and the result goes through the same `apply` as the
// event.
void App::probe_cached_duration(
    const std::filesystem::path& path, std::pair<std::uintmax_t, std::filesystem::file_time_type> file)
{
    if (!now_playing_item)
        return;
    if (runtime && api_channel) {
        (void)background_tasks::spawn(*runtime,
            duration_probe_task(*now_playing_item, path, file, session_generation, api_channel, repaint_of(ui_context)));
        return;
    }
    api_event::CachedDurationProbed probed { *now_playing_item, file, audio::decoder::file_duration_ticks(path),
        session_generation };
    apply(probed);
}

// Replaces the duration from the metadata by the decoded one. A failed probe, a file without a
// duration and a duration of 0 all leave the current value alone, as does a value already handled
// since the last start.
void App::apply(api_event::CachedDurationProbed& event)
{
    if (!event.result || !*event.result || !**event.result)
        return;
    const std::uint64_t decoded = **event.result;
    if (decoded == duration_check_ticks)
        return;
    duration_check_ticks = decoded;
    if (decoded == now_playing_duration_ticks)
        return;
    audio::seek_trace::record("app duration corrected from cache item={} metadata_ticks={} decoded_ticks={}",
        now_playing_item.value_or(""), now_playing_duration_ticks, decoded);
    now_playing_duration_ticks = decoded;
    const float limit = static_cast<float>(static_cast<double>(decoded) / 10'000'000.0);
    // Keeps the position inside the corrected track: at 190 s, with a decoded length of 180 s, it
    // moves back to 180 s. A NaN position is tested separately because it compares false with
    // everything.
    if (std::isnan(position_seconds) || position_seconds > limit)
        position_seconds = limit;
    if (display_position_target && display_position_target->first > decoded)
        display_position_target.reset();
}

bool App::is_loading_track(const std::string& item_id)
{
    // A start the controller has not answered shows on its row; one a newer start replaced does not.
    const PendingControllerAnswer* starting = cache_playback_request ? nullptr : newest_pending_start();
    // A parked cache check is newer than any unanswered start, so it alone decides while it
    // exists. Otherwise the newest start counts, and if that is a station, an older track start
    // behind it no longer marks its row.
    const bool validating = (cache_playback_request && cache_playback_request->item_id == item_id)
        || (starting && starting->kind == PendingControllerAnswer::Kind::TrackStart && starting->item_id == item_id);
    // Only the current track shows its download into the cache: other rows never build the key.
    bool downloading = false;
    if (now_playing_item == item_id && session) {
        // The key is written into a member buffer that is reused from call to call, as this
        // question is asked for one row after another.
        write_audio_cache_key(audio_cache_key_buffer, *session, item_id);
        downloading = download_registry.is_active(audio_cache_key_buffer);
    }
    const bool analysing = analysis_pending && analysis_item == item_id;
    const bool answer = validating || downloading || analysing;
    if (audio::seek_trace::enabled() && (now_playing_item == item_id || validating)) {
        auto state = std::make_tuple(item_id, answer, analysing);
        // Compares with the last traced state, so repeated calls with the same answer add a single
        // trace entry.
        if (loading_indicator_trace != state) {
            audio::seek_trace::record(
                "loading_indicator item={} visible={} reason_cache_download={}", item_id, answer, downloading);
            loading_indicator_trace = std::move(state);
        }
    }
    return answer;
}

void App::drop_pending_seek()
{
    // A seek-bar preview of what played before: the held gesture no longer seeks anything.
    if (pending_seek) {
        pending_seek.reset();
        seek_gesture_interrupted = true;
    }
}

// Replaces track playback by a station. The queue is emptied here and in the controller, and the
// raised revision sets it apart from lists still being prepared for the old queue. Without a
// controller the method stops after that and leaves the shown track as it was.
void App::play_radio_audio(const local::radio::Station& station)
{
    // A cached track still being checked must not start over the station. Its validation answer
    // will find no request and do nothing.
    cache_playback_request.reset();
    // Releases tasks that wait for the first output of the previous stream, which the station
    // replaces.
    stream_gate->open();
    apply_audio_settings();
    queue_revision += 1;
    queue_completion_task.abort();
    // Held until the controller has answered a later command, so it never frees the list itself.
    playback::queue::QueueList previous = std::exchange(playback_queue, {}).tracks;
    if (controller)
        controller->clear_queue();
    drop_pending_seek();
    if (!controller) {
        release_queue_list(std::move(previous));
        return;
    }
    controller->send_radio_stations(
        std::vector<local::radio::Station>(local::radio::STATIONS.begin(), local::radio::STATIONS.end()),
        std::string(station.url));
    PendingControllerAnswer pending;
    pending.kind = PendingControllerAnswer::Kind::StationStart;
    // Kept until the start is answered: the controller has dropped its share of the list by then, so
    // the window's release is the last one and frees it off both threads.
    pending.held_list = std::move(previous);
    pending.title = std::string(station.name);
    pending.generation = session_generation;
    // No access token goes along: the station is not the user's media server.
    pending.answer = controller->send_play_url(std::string(station.url), std::nullopt, 0);
    controller_answers.push_back(std::move(pending));
    // Track and station exclude each other. `toggle_playback` looks at the track first, so one
    // left here would be restarted in place of the station.
    now_playing_item.reset();
    now_playing_source_id.reset();
    now_playing_source.reset();
    now_playing_duration_ticks = 0;
    position_seconds = 0;
    playing = true;
    now_playing_title = std::string(station.name);
    now_playing_station = station;
    status_message.reset();
    clear_seekbar_analysis("radio_started");
}

// --- Controller answers --------------------------------------------------------------------------

bool App::controller_has_source() const
{
    if (!controller)
        return false;
    // Until a start is answered, the published status may still describe the time before it, so an
    // unanswered start counts as a source by itself.
    return answer_pending(PendingControllerAnswer::Kind::TrackStart)
        || answer_pending(PendingControllerAnswer::Kind::StationStart) || controller->source_status().has_active_source;
}

bool App::answer_pending(PendingControllerAnswer::Kind kind) const
{
    return std::any_of(controller_answers.begin(), controller_answers.end(),
        [&](const PendingControllerAnswer& p) { return p.kind == kind; });
}

// Searches from the back, where the latest command is, and passes over seeks and cache handoffs.
// The pointer refers into `controller_answers` and is valid only until that list changes.
const PendingControllerAnswer* App::newest_pending_start() const
{
    using Kind = PendingControllerAnswer::Kind;
    for (auto it = controller_answers.rbegin(); it != controller_answers.rend(); ++it)
        if (it->kind == Kind::TrackStart || it->kind == Kind::StationStart)
            return &*it;
    return nullptr;
}

void App::apply_controller_answers()
{
    // In sending order: the controller answers its commands one after the other.
    while (!controller_answers.empty()) {
        // An empty result means this command is not answered yet. The loop stops there and leaves
        // later entries for the next call, even if their answers are ready.
        auto answer = controller_answers.front().answer.take();
        if (!answer)
            return;
        // The entry leaves the list before it is applied. `newest_pending_start` then sees only
        // later starts, which is how `apply_controller_answer` recognises a superseded one.
        PendingControllerAnswer pending = std::move(controller_answers.front());
        controller_answers.erase(controller_answers.begin());
        release_queue_list(std::move(pending.held_list));
        apply_controller_answer(pending, std::move(*answer));
    }
}

void App::apply_controller_answer(PendingControllerAnswer& pending, util::Result<void> answer)
{
    using Kind = PendingControllerAnswer::Kind;
    // A later start replaces what this one showed: only its own outcome is left to apply.
    const bool superseded = newest_pending_start() != nullptr;
    switch (pending.kind) {
    case Kind::TrackStart:
        if (answer)
            audio::seek_trace::record(
                "play_engine_accepted item_id={} start_ticks={}", pending.item_id, pending.ticks);
        // If track A is started and then B, A's answer arrives while B is pending and is ignored.
        // Even a failure of A must not clear what is already shown for B.
        if (superseded || now_playing_item != pending.item_id)
            return;
        if (!answer) {
            // A failed stream produces no first output, so the tasks waiting for it are released
            // here.
            stream_gate->open();
            playing = false;
            now_playing_item.reset();
            now_playing_source_id.reset();
            now_playing_source.reset();
            now_playing_station.reset();
            now_playing_duration_ticks = 0;
            position_seconds = 0;
            status_message = fmt::format("Playback: {}", answer.error().message);
            clear_seekbar_analysis("playback_failed");
            return;
        }
        // The start was answered after the controller published its source: this is the one started,
        // unless an event already named a later one.
        if (!now_playing_source_id && controller)
            now_playing_source_id = controller->source_status().source_id;
        return;
    case Kind::StationStart:
        // The station's name, stored as the pending title, identifies the start. On success
        // nothing is left to do, because `play_radio_audio` has already shown the station as
        // playing.
        if (superseded || !now_playing_station || now_playing_station->name != pending.title)
            return;
        if (!answer) {
            playing = false;
            now_playing_station.reset();
            now_playing_title.clear();
            status_message = fmt::format("Radio: {}", answer.error().message);
            clear_seekbar_analysis("radio_failed");
        }
        return;
    case Kind::Seek:
    case Kind::CacheHandoff:
        apply_seek_answer(pending, std::move(answer));
        return;
    }
}

} // namespace app
