// The seek bar's analysis of the playing track: when to ask, which answer is still wanted, and the
// tempo it gives the rows, the per-account map and the database.
#include "analysis/server/client.h"
#include "app/app.h"
#include "app/background_tasks.h"
#include "audio/seek_trace.h"
#include "storage/database.h"
#include "util/log.h"
#include "util/text.h"

#include <chrono>

namespace app {

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    using analysis::server::client::ServerTrackAnalysisResolver;

    // Runs one request from the gate to the event that apply takes up. The parameters are taken by
    // value because the coroutine outlives the call that starts it, and the session or the current
    // track may change meanwhile. The stamp goes back with the answer, equal to the one kept in
    // analysis_stamp.
    rt::Task<void> resolve_analysis(jellyfin::model::Session session, std::string item_id,
        std::optional<local::file_cache::FileCache> cache, std::shared_ptr<ServerTrackAnalysisResolver> resolver,
        std::shared_ptr<App::ApiChannel> channel, RequestStamp stamp, background_tasks::RepaintHandle repaint,
        std::shared_ptr<const download_registry::StreamGate> gate)
    {
        // The wait comes before the clock starts, so elapsed_ms covers the resolver alone and not
        // the time spent at the gate.
        co_await download_registry::StreamGate::wait(std::move(gate));
        const auto started = std::chrono::steady_clock::now();
        TrackAnalysisResolution resolution = co_await resolver->resolve(session, item_id, std::move(cache));
        const auto elapsed
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Taken from the resolution, so it is read for the trace before the resolution is moved
        // into the event below and must not be used after that.
        const auto* found = resolution.analysis();
        audio::seek_trace::record("analysis result request_id={} item={} status={} analysis_duration_seconds={} "
                                  "beats={} boundaries={} elapsed_ms={}",
            stamp.sequence, item_id, resolution.name(),
            found ? "Some(" + util::text::debug_float(found->duration_seconds) + ")" : std::string("None"),
            found ? found->beat_timestamps_seconds.size() : 0, found ? found->boundaries.size() : 0, elapsed.count());
        app::api_event::AnalysisLoaded loaded { std::move(item_id), std::move(resolution), stamp };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

} // namespace

// Starts at most one request per item: the first call records the item, and later calls for it
// return at once, whatever the answer was. Another item first clears the old state, which also
// aborts a request still running.
void App::ensure_seekbar_analysis(const std::string& item_id)
{
    // 1. Asked already (pending, ready or found nothing): never again for the same item.
    if (analysis_item == item_id) {
        audio::seek_trace::record(
            "analysis ensure skipped item={} reason=already_current pending={} ready={} boundaries={}", item_id,
            analysis_pending, analysis_ready, analysis_boundaries.size());
        return;
    }
    // 2.–3.
    clear_seekbar_analysis("track_changed");
    // The clearing above has left analysis_item empty and nothing is recorded here, so a later
    // call for the same item asks again once there is a session.
    if (!session) {
        audio::seek_trace::record("analysis request skipped item={} reason=no_session", item_id);
        return;
    }
    // 4.–6.
    const RequestStamp stamp = next_stamp();
    // Recorded before the task is spawned, so a repeated call while the answer is pending stops at
    // the check above.
    analysis_item = item_id;
    analysis_stamp = stamp;
    analysis_pending = true;
    audio::seek_trace::record("analysis request started request_id={} item={} title={}", stamp.sequence, item_id,
        util::text::debug_quoted(std::string_view(now_playing_title)));
    if (!runtime || !api_channel || !analysis_resolver)
        return;
    // 7. No permit of the library semaphore.
    std::optional<local::file_cache::FileCache> cache;
    // The task gets a cache object of its own, or none, instead of a pointer into the app.
    if (file_cache)
        cache = *file_cache;
    background_tasks::RepaintHandle repaint;
    if (ui_context)
        repaint = ui_context->repaint_signal();
    analysis_task.replace(background_tasks::spawn(*runtime,
        resolve_analysis(*session, item_id, std::move(cache), analysis_resolver, api_channel, stamp, std::move(repaint),
            stream_gate)));
}

// Ends the request in both outcomes and then either empties the analysis values or fills them. The
// tempo is optional even in a found analysis: without it the boundaries and the duration are still
// taken over.
void App::apply(app::api_event::AnalysisLoaded& event)
{
    const auto* found = event.resolution.analysis();
    audio::seek_trace::record("analysis result applied request_id={} item={} status={} boundaries={}",
        event.stamp.sequence, event.item_id, event.resolution.name(), found ? found->boundaries.size() : 0);
    // Reporting this event is the last step of the task, so its handle is let go here rather than
    // aborted.
    analysis_task.drop();
    analysis_stamp.reset();
    analysis_pending = false;
    if (!found) {
        // The item stays: the same track is not asked for again until the analysis is cleared.
        analysis_ready = false;
        analysis_boundaries.clear();
        analysis_duration_seconds.reset();
        analysis_bpm.reset();
        return;
    }

    analysis_bpm = found->beats_per_minute();
    if (const auto bpm = analysis_bpm) {
        if (session)
            cached_bpms.insert_or_assign(audio_cache_key(*session, event.item_id), *bpm);
        // Only the item's rows change, and only a table sorted by tempo moves them (sorting a large
        // view again for nothing would cost the frame milliseconds).
        if (snapshot.set_cached_bpm(event.item_id, *bpm)
            && active_table_sort_preference().key == local::table_sort::SortKey::Bpm)
            sort_remote_matching();
        // The map and the rows already have the tempo at this point, so a refused write costs only
        // the stored copy and is logged without a message to the user.
        if (database && session) {
            auto sent = database->try_send(
                storage::PersistCachedBpm { { session->server_url, session->user_id }, event.item_id, *bpm });
            if (!sent)
                logger()->warn("Could not persist analyzed BPM: {}", sent.error().message);
        }
    }
    // Only the time of each boundary is kept, in the order of the analysis: boundaries at 12.5 s
    // and 48 s become the list 12.5, 48.
    analysis_boundaries.clear();
    analysis_boundaries.reserve(found->boundaries.size());
    for (const auto& boundary : found->boundaries)
        analysis_boundaries.push_back(boundary.time_seconds);
    analysis_duration_seconds = found->duration_seconds;
    // Ready means that an analysis was found, so the boundary list may still be empty and the
    // tempo unset.
    analysis_ready = true;
}

// Returns to the state before any request. Because the item is forgotten too, the next ensure call
// asks again even for the same track. The reason goes only into the trace.
void App::clear_seekbar_analysis(const char* reason)
{
    // Traced first, since the lines below wipe the values it reports.
    audio::seek_trace::record("analysis cleared reason={} item={} pending={} ready={} boundaries={} task_active={}",
        reason, util::text::debug_quoted(analysis_item), analysis_pending, analysis_ready, analysis_boundaries.size(),
        analysis_task.holds());
    analysis_task.abort();
    analysis_item.reset();
    analysis_stamp.reset();
    analysis_pending = false;
    analysis_ready = false;
    analysis_boundaries.clear();
    analysis_duration_seconds.reset();
    analysis_bpm.reset();
}

} // namespace app
