#include "ui/playback_events.h"

#include "app/performance_probe.h"
#include "audio/seek_trace.h"
#include "local/file_cache.h"
#include "util/text.h"
#include "widgets/toolbar_artwork.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <imgui.h>
#include <limits>

namespace ui::playback_events {
namespace {

    namespace controller_ns = playback::controller;
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    constexpr double TICKS_PER_SECOND = 10'000'000.0;

    float seconds_since(Clock::time_point now, Clock::time_point since)
    {
        return std::chrono::duration<float>(now - since).count();
    }

    // What every start drops: pending starts and seeks, the duration check and the seek target.
    void drop_per_item_state(app::App& app)
    {
        app.cache_playback_request.reset();
        app.pending_seek.reset();
        app.duration_check_item.reset();
        app.duration_check_ticks = 0;
        app.duration_check_at.reset();
        app.duration_check_file.reset();
        app.display_position_target.reset();
    }

    std::uint64_t seek_ticks(float seconds)
    {
        if (!(seconds > 0))
            return 0;
        const double ticks = static_cast<double>(seconds) * TICKS_PER_SECOND;
        if (ticks >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(ticks);
    }

} // namespace

double spring(double start, double target, double a, double w, double t)
{
    t = std::max(t, 0.0);
    const double d = start - target;
    return target + std::exp(-a * t) * (d * std::cos(w * t) + (d * a / w) * std::sin(w * t));
}

void take_controller_events(app::App& app)
{
    if (!app.controller)
        return;
    if (auto ticks = app.controller->take_first_output_position_ticks()) {
        audio::seek_trace::record("audio_output first_non_silent_buffer_position_ticks={} approx=true", *ticks);
        app.stream_gate->open();
    }
    std::vector<controller_ns::ControllerEvent> events;
    while (auto event = app.controller->take_event())
        events.push_back(std::move(*event));
    if (!events.empty())
        apply_controller_events(app, std::move(events));
}

void apply_controller_events(app::App& app, std::vector<controller_ns::ControllerEvent> events)
{
    std::optional<playback::queue::QueueTrack> last_started;
    for (auto& event : events) {
        if (std::holds_alternative<controller_ns::QueueEnded>(event)) {
            audio::seek_trace::record("controller completion=Ended; setting playing=false");
            app.playing = false;
            app.recently_played_item.reset();
            app.position_seconds = 0;
            app.status_message.reset();
        } else if (auto* failed = std::get_if<controller_ns::PlaybackFailed>(&event)) {
            audio::seek_trace::record("controller completion=Error {}; setting playing=false", failed->message);
            app.playing = false;
            app.recently_played_item.reset();
            app.status_message = fmt::format("Playback: {}", failed->message);
            // A station whose stream failed is gone, as one that failed to start: its row and the
            // toolbar no longer show it as the current station (a track stays, to be played again).
            if (app.now_playing_station) {
                app.now_playing_station.reset();
                app.now_playing_title.clear();
                app.clear_seekbar_analysis("radio_failed");
            }
        } else if (auto* started = std::get_if<controller_ns::TrackStarted>(&event)) {
            const playback::queue::QueueTrack& track = started->track;
            drop_per_item_state(app);
            app.playback_queue.current_key = track.entry_key;
            app.playback_queue.pending_move = 0;
            app.playing = true;
            app.now_playing_item = track.item_id;
            app.now_playing_source_id = started->source_id;
            app.now_playing_title = track.title;
            app.now_playing_duration_ticks = track.duration_ticks;
            app.now_playing_source = app.playback_queue.source;
            app.now_playing_station.reset();
            app.recently_played_item.reset();
            app.position_seconds = 0;
            app.status_message.reset();
            app.record_playback_start(track.item_id, track.track);
            audio::seek_trace::record("controller auto_advanced item={} title={}", track.item_id,
                util::text::debug_quoted(std::string_view(track.title)));
            last_started = track;
        } else if (auto* station = std::get_if<controller_ns::StationStarted>(&event)) {
            drop_per_item_state(app);
            app.playing = true;
            app.now_playing_item.reset();
            app.now_playing_source_id.reset();
            app.now_playing_title = std::string(station->station.name);
            app.now_playing_source.reset();
            app.now_playing_station = station->station;
            app.now_playing_duration_ticks = 0;
            app.position_seconds = 0;
            app.status_message.reset();
            app.clear_seekbar_analysis("radio_changed");
            last_started.reset();
        } else if (auto* changed = std::get_if<controller_ns::PlayingChanged>(&event)) {
            app.playing = changed->playing;
        }
    }
    if (app.playing && last_started && app.now_playing_item == last_started->item_id) {
        app.ensure_seekbar_analysis(last_started->item_id);
        app.warm_audio_cache(last_started->item_id);
    }
}

void check_cached_duration(app::App& app)
{
    if (!app.now_playing_item) {
        app.duration_check_item.reset();
        app.duration_check_ticks = 0;
        app.duration_check_at.reset();
        app.duration_check_file.reset();
        return;
    }
    const auto now = app.now();
    if (app.duration_check_item != app.now_playing_item) {
        app.duration_check_item = app.now_playing_item;
        app.duration_check_ticks = 0;
        app.duration_check_at.reset();
        app.duration_check_file.reset();
    } else if (app.duration_check_at && now - *app.duration_check_at < 500ms) {
        return;
    }
    app.duration_check_at = now;
    if (!app.session || !app.file_cache)
        return;
    const std::string& item = *app.now_playing_item;
    const auto path
        = app.file_cache->item_path(local::file_cache::CacheKind::Audio, app::audio_cache_key(*app.session, item));
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return;
    // Cache files are replaced, never rewritten: the same size and time mean the same file.
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return;
    const auto mtime = std::filesystem::last_write_time(path, error);
    if (error)
        return;
    const auto stamp = std::make_pair(size, mtime);
    if (app.duration_check_file == stamp)
        return;
    app.duration_check_file = stamp;
    app.probe_cached_duration(path, stamp);
}

void track_position(app::App& app, tk::Context& ctx)
{
    check_cached_duration(app);
    if (!app.playing)
        return;
    if (app.pending_seek) {
        ctx.request_repaint_after(33ms);
        return;
    }
    std::optional<std::uint64_t> position;
    auto query = [&] {
        if (!position)
            position = app.controller ? app.controller->position_ticks() : 0;
        return *position;
    };
    if (app.display_position_target) {
        const auto [target, since] = *app.display_position_target;
        if (!app.controller) {
            app.display_position_target.reset();
        } else {
            const std::uint64_t at = query();
            const std::uint64_t difference = at > target ? at - target : target - at;
            if (difference <= 250'000 || app.now() - since >= 3s)
                app.display_position_target.reset();
        }
    }
    if (!app.display_position_target && app.controller)
        app.position_seconds = static_cast<float>(static_cast<double>(query()) / TICKS_PER_SECOND);
}

now_playing_toolbar::FloatingToolbarInput toolbar_values(app::App& app, tk::Context& ctx)
{
    const std::optional<std::string> item = app.now_playing_item;
    const std::optional<local::radio::Station> station = app.now_playing_station;
    const bool playing = app.playing;
    const auto now = app.now();
    bool moving = false;

    // 1. The spring item.
    if (app.toolbar_spring_item != item) {
        app.toolbar_spring_item = item;
        if (!playing) {
            app.ring_scale = item && app.ring_shown ? 1.0f : 0.0f;
            app.ring_scale_started_at.reset();
        }
    }
    // 2. The cover slot.
    const float slot_target = !item && !station ? 0.0f : 42.0f;
    if (app.artwork_slot_target != slot_target) {
        app.artwork_slot_start = app.artwork_slot_width;
        app.artwork_slot_target = slot_target;
        app.artwork_slot_started_at = now;
    }
    if (app.artwork_slot_started_at) {
        const double t = std::chrono::duration<double>(now - *app.artwork_slot_started_at).count();
        if (t < 1.0) {
            app.artwork_slot_width
                = static_cast<float>(spring(app.artwork_slot_start, app.artwork_slot_target, 12.235677, 11.121351, t));
            moving = true;
        } else {
            app.artwork_slot_width = app.artwork_slot_target;
            app.artwork_slot_started_at.reset();
        }
    }
    // 3. The ring's scale. A paused station leaves the scale at 0 with the ring counted as shown:
    // resuming springs it back up from where it is.
    if (playing != app.ring_scale_playing) {
        if (playing && !app.ring_shown) {
            app.ring_scale_start = app.ring_scale;
            app.ring_scale_started_at = now;
            app.ring_shown = true;
        } else if (playing && app.ring_scale < 1.0f && !app.ring_scale_started_at) {
            app.ring_scale_start = app.ring_scale;
            app.ring_scale_started_at = now;
        } else if (!playing) {
            app.ring_scale = item ? 1.0f : 0.0f;
            app.ring_scale_started_at.reset();
        }
        app.ring_scale_playing = playing;
    }
    if (app.ring_scale_started_at) {
        const double t = std::chrono::duration<double>(now - *app.ring_scale_started_at).count();
        if (t < 1.0) {
            app.ring_scale = static_cast<float>(spring(app.ring_scale_start, 1.0, 10.412136, 14.623962, t));
            moving = true;
        } else {
            app.ring_scale = 1.0f;
            app.ring_scale_started_at.reset();
        }
    }

    now_playing_toolbar::FloatingToolbarInput input;
    // 4. Duration and position.
    input.duration_seconds = static_cast<float>(static_cast<double>(app.now_playing_duration_ticks) / TICKS_PER_SECOND);
    input.position_seconds = app.position_seconds;
    // 5. The analysis of this item only.
    const bool match = app.analysis_item == item;
    input.analysis_ready = app.analysis_ready && match;
    input.analysis_pending = app.analysis_pending && match;
    input.analysis_duration_seconds
        = input.analysis_ready && app.analysis_duration_seconds ? *app.analysis_duration_seconds : 0.0;
    input.boundary_times = app.analysis_boundaries;
    // 6. Covers.
    if (item) {
        input.cover_texture = app.artwork_texture(ctx, *item).value_or(nullptr);
        input.paused_cover_texture = app.paused_artwork_texture(*item).value_or(nullptr);
    }
    // 7. The cover's identity.
    std::optional<std::string> key = item;
    if (!key && station)
        key = std::string(station->url);
    if (key != app.toolbar_artwork_key) {
        if (key && app.toolbar_artwork_key) {
            app.artwork_change_direction = -app.artwork_change_direction;
            app.toolbar_artwork_changed_at = now;
        }
        app.toolbar_artwork_key = key;
        app.armed_info_item.reset();
    }
    input.cover_motion_key = key;
    // 8. The play level, restarted from where its spring is now.
    if (playing != app.play_level_playing) {
        const double g = app.play_level_playing ? 1.0 : 0.7;
        if (app.play_level_changed_at) {
            constexpr double a = 11.9951725, w = 25.918829;
            const double t = std::max(0.0, std::chrono::duration<double>(now - *app.play_level_changed_at).count());
            const double d = app.play_level - g;
            const double c = (app.play_level_velocity + d * a) / w;
            const double e = std::exp(-a * t);
            const double cos_wt = std::cos(w * t), sin_wt = std::sin(w * t);
            app.play_level = static_cast<float>(g + e * (d * cos_wt + c * sin_wt));
            app.play_level_velocity
                = static_cast<float>(e * ((c * cos_wt - d * sin_wt) * w - a * (d * cos_wt + c * sin_wt)));
        } else {
            app.play_level = static_cast<float>(g);
            app.play_level_velocity = 0;
        }
        app.play_level_changed_at = now;
        app.play_level_playing = playing;
    }
    // 9. Motion times.
    if (app.toolbar_artwork_changed_at)
        input.cover_change_elapsed = seconds_since(now, *app.toolbar_artwork_changed_at);
    if (app.play_level_changed_at)
        input.play_change_elapsed = seconds_since(now, *app.play_level_changed_at);
    if ((input.cover_change_elapsed && *input.cover_change_elapsed < 0.48f)
        || (input.play_change_elapsed && *input.play_change_elapsed < widgets::track_table::PLAY_LEVEL_SETTLED_SECONDS))
        moving = true;
    if (moving)
        ctx.request_repaint_after(16ms);
    input.cover_change_direction = app.artwork_change_direction;
    input.play_level = app.play_level;
    input.play_level_velocity = app.play_level_velocity;
    input.artwork_slot_width = app.artwork_slot_width;
    input.item_id = item;
    input.station = station;
    input.playing = playing;
    return input;
}

void apply_transport_action(app::App& app, std::uint8_t action)
{
    if (action == 0) {
        app.toggle_playback();
        return;
    }
    if (action != 1 && action != 2)
        return;
    app::performance_probe::Timer timer("play_skip", 0);
    const bool next = action == 1;
    if (app.now_playing_station) {
        const auto& stations = local::radio::STATIONS;
        const auto found = std::find_if(stations.begin(), stations.end(),
            [&](const local::radio::Station& s) { return s.url == app.now_playing_station->url; });
        if (found == stations.end())
            return;
        const std::size_t count = stations.size();
        const std::size_t i = static_cast<std::size_t>(found - stations.begin());
        app.play_radio_audio(stations[next ? (i + 1) % count : (i + count - 1) % count]);
        return;
    }
    auto& queue = app.playback_queue;
    if (queue.current_key && !queue.tracks.empty()) {
        if (auto i = playback::queue::find_entry(queue.tracks, *queue.current_key)) {
            if (next && *i + 1 < queue.tracks.size()) {
                app.play_queue_track(queue.tracks[*i + 1]);
                return;
            }
            if (!next && *i > 0) {
                app.play_queue_track(queue.tracks[*i - 1]);
                return;
            }
        }
    }
    if (queue.complete)
        return;
    const std::int32_t delta = next ? 1 : -1;
    if (next && queue.pending_move < std::numeric_limits<std::int32_t>::max())
        queue.pending_move += 1;
    else if (!next && queue.pending_move > std::numeric_limits<std::int32_t>::min())
        queue.pending_move -= 1;
    if (app.controller)
        app.controller->move_queue(delta);
}

void apply_seek_results(app::App& app, const now_playing_toolbar::FloatingToolbarOutput& output)
{
    if (output.seek_preview_seconds && app.now_playing_item) {
        const float s = *output.seek_preview_seconds;
        if (!app.pending_seek)
            app.pending_seek = app::App::PendingSeek { *app.now_playing_item, app.now_playing_title };
        app.pending_seek->from_floating = true;
        app.pending_seek->target_ticks = seek_ticks(s);
        app.pending_seek->started_at = app.now();
        app.position_seconds = s;
    }
    if (output.seek_commit_seconds) {
        const float s = *output.seek_commit_seconds;
        audio::seek_trace::record(
            "ui floating commit seconds={:.3f} pending_before={}", s, app.pending_seek.has_value());
        app.pending_seek.reset();
        if (app.now_playing_item) {
            const std::string item = *app.now_playing_item;
            const std::string title = app.now_playing_title;
            app.seek_remote_audio_from_seekbar(item, title, seek_ticks(s));
        }
        return;
    }
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left) && app.pending_seek
        && app.now_playing_item == app.pending_seek->item_id && app.now() - app.pending_seek->started_at >= 180ms) {
        const app::App::PendingSeek seek = std::move(*app.pending_seek);
        app.pending_seek.reset();
        audio::seek_trace::record("ui floating release ticks={} from_floating={} playing={}", seek.target_ticks,
            seek.from_floating, app.playing);
        if (seek.from_floating || app.playing)
            app.seek_remote_audio_from_seekbar(seek.item_id, seek.title, seek.target_ticks);
        else
            app.seek_remote_audio(seek.item_id, seek.title, seek.target_ticks);
    }
}

} // namespace ui::playback_events
