#include "audio/seek_prepare.h"

#include "audio/decoder.h"
#include "audio/flac_seek.h"
#include "audio/mp3_seek.h"
#include "audio/network.h"
#include "audio/range_source.h"
#include "audio/seek_trace.h"
#include "rt/clock.h"
#include "util/log.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace audio::seek_prepare {

using namespace transport;

namespace {
    std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return mul_div_saturating(a, b, c); }
    std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return add_saturating(a, b); }

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::audio::transport"); }

    double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

    std::uint64_t since_ns(std::chrono::steady_clock::time_point from)
    {
        const auto d = std::chrono::steady_clock::now() - from;
        return static_cast<std::uint64_t>(
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
    }

    // The download of the unchanged address, the fallback of a seek through ranges. It competes with
    // the range reads for the link and is useless once they deliver, so it starts only when the range
    // path fails before its first frame (the thread takes it) or has not delivered within the
    // deadline (armed by the owner). A seek without a range path starts it at once.
    class FallbackStream : public std::enable_shared_from_this<FallbackStream> {
    public:
        // No runtime: there is nothing to download (a local file, or an engine without a runtime).
        FallbackStream(rt::Runtime* runtime, std::string url, std::optional<std::string> token)
            : m_runtime(runtime)
            , m_url(std::move(url))
            , m_token(std::move(token))
        {
        }

        void start()
        {
            std::lock_guard guard(m_lock);
            start_locked();
        }

        // Starts the download once `deadline` has passed on `clock`, unless it started, was
        // aborted or the range path delivered before.
        void arm(std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds deadline, std::uint64_t seek_id)
        {
            std::lock_guard guard(m_lock);
            if (m_started || m_aborted || !m_runtime)
                return;
            m_timer = m_runtime->spawn(start_after(std::move(clock), deadline, seek_id, weak_from_this()));
        }

        // The download's queue, once; nothing without a runtime, after an abort or when it could not
        // be started.
        std::optional<network::StreamReceiver> take()
        {
            std::lock_guard guard(m_lock);
            try {
                start_locked();
            } catch (const std::exception& e) {
                seek_trace::record("seek worker could not start the stream: {}", e.what());
            }
            return std::exchange(m_receiver, std::nullopt);
        }

        // Idempotent, from any thread; nothing starts afterwards.
        void abort()
        {
            std::lock_guard guard(m_lock);
            m_aborted = true;
            m_timer.abort();
            m_task.abort();
        }

        bool started() const
        {
            std::lock_guard guard(m_lock);
            return m_started;
        }

    private:
        // A range path that still receives bytes is slow, not stuck (a variable bit rate MP3 reads
        // megabytes before its target): the stream would only take the link from it.
        static rt::Task<void> start_after(std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds deadline,
            std::uint64_t seek_id, std::weak_ptr<FallbackStream> weak)
        {
            std::uint64_t seen = range_source::received_bytes();
            for (;;) {
                co_await clock->sleep(deadline);
                auto self = weak.lock();
                if (!self)
                    co_return;
                std::lock_guard guard(self->m_lock);
                if (self->m_started || self->m_aborted)
                    co_return;
                const std::uint64_t received = range_source::received_bytes();
                if (received != seen) {
                    seen = received;
                    continue;
                }
                seek_trace::record(
                    "seek worker ranges have neither delivered nor received a byte within {} ms id={}; starting "
                    "the stream",
                    deadline.count(), seek_id);
                try {
                    self->start_locked();
                } catch (const std::exception& e) {
                    seek_trace::record("seek worker could not start the stream: {}", e.what());
                }
                co_return;
            }
        }

        void start_locked()
        {
            if (m_started || m_aborted || !m_runtime)
                return;
            m_started = true;
            auto spawned = network::spawn_stream(*m_runtime, m_url, m_token);
            m_receiver.emplace(std::move(spawned.receiver));
            m_task = std::move(spawned.task);
        }

        mutable std::mutex m_lock;
        rt::Runtime* const m_runtime;
        const std::string m_url;
        const std::optional<std::string> m_token;
        std::optional<network::StreamReceiver> m_receiver;
        network::DownloadTask m_task;
        rt::TaskHandle m_timer;
        bool m_started = false;
        bool m_aborted = false;
    };

    // The seek's effect chain, built on the owner's thread once the seek thread runs: its zeroed echo
    // lines are fresh pages (a millisecond or more), which the thread's reads need not wait for. The
    // thread takes it only for the commit; null when the owner could not build it.
    class ChainSlot {
    public:
        void put(std::shared_ptr<dsp::DspChain> chain)
        {
            {
                std::lock_guard guard(m_lock);
                m_chain = std::move(chain);
                m_put = true;
            }
            m_ready.notify_all();
        }

        std::shared_ptr<dsp::DspChain> take() const
        {
            std::unique_lock guard(m_lock);
            m_ready.wait(guard, [this] { return m_put; });
            return m_chain;
        }

    private:
        mutable std::mutex m_lock;
        mutable std::condition_variable m_ready;
        std::shared_ptr<dsp::DspChain> m_chain;
        bool m_put = false;
    };

    // Everything the seek thread needs; copied into its body.
    struct SeekJob {
        CommandSender sender;
        std::string url;
        std::optional<std::string> token;
        std::optional<std::filesystem::path> local_file;
        std::optional<std::string> static_url;
        std::uint64_t estimate = 0;
        std::uint64_t prepared_start = 0;
        std::uint64_t raw_target = 0;
        std::uint64_t duration = 0;
        BeatGrid beat_grid;
        SeekMode mode = SeekMode::Exact;
        std::uint64_t seek_id = 0;
        std::uint32_t sample_rate = 0;
        bool reached_end = false;
        std::chrono::steady_clock::time_point requested_at;
        std::shared_ptr<ChainSlot> chain;
        Flag previous_cancel;
        std::function<void()> previous_abort;
        std::shared_ptr<EngineShared> shared;
        std::shared_ptr<SourceCells> cells;
        Flag cancel;
        std::function<void()> abort_download;
        std::shared_ptr<FallbackStream> stream;
        std::shared_ptr<range_source::Prefetch> prefetch;
        Flag new_done;
        std::shared_ptr<std::atomic<std::uint64_t>> first_samples_ns;
        std::shared_ptr<std::atomic<std::uint64_t>> switch_time_ns;
        std::shared_ptr<std::atomic<std::uint8_t>> switch_state;
    };

    class SeekWorker {
    public:
        explicit SeekWorker(const SeekJob& job)
            : m_job(job)
            , m_shared(*job.shared)
        {
        }

        void run();

    private:
        bool newest() const { return m_shared.seek_counter.load() == m_job.seek_id; }
        // The output has taken this ring (its switch state is claimed before the switched seek id is
        // published): from then on this thread feeds the ring being played, until it is cancelled.
        bool switched() const
        {
            return m_job.switch_state->load() == SWITCH_DONE || m_shared.switched_seek_id.load() == m_job.seek_id;
        }
        bool stale() const { return !newest() && !switched(); }
        bool cancelled() const { return m_job.cancel->load(); }

        void cancel_previous()
        {
            if (m_job.previous_cancel)
                transport::cancel(m_job.previous_cancel);
            if (m_job.previous_abort)
                m_job.previous_abort();
            m_previous_cancelled = true;
        }

        void note_first_samples()
        {
            if (m_job.first_samples_ns->load() != 0)
                return;
            m_job.first_samples_ns->store(since_ns(m_job.requested_at));
            logger()->info("seek pcm ready id={} elapsed_ms={:.3f} frames={} target_ticks={}", m_job.seek_id,
                ms(m_job.first_samples_ns->load()), m_count, m_job.estimate);
        }

        bool send_commit();
        // Sends the commit once it is due, while it is still the newest seek; a full transport queue
        // leaves it due for the next try.
        void try_commit();
        bool sink(float left, float right);
        // What follows the output's switch to this ring, once: the previous source stops, the
        // window repaints.
        void note_switch();
        util::Result<void> decode();

        const SeekJob& m_job;
        EngineShared& m_shared;
        std::unique_ptr<ring::RingWriter> m_writer;
        std::shared_ptr<ring::RingReader> m_reader;
        std::uint64_t m_min_frames = 0;
        std::uint64_t m_count = 0;
        bool m_commit_sent = false;
        bool m_commit_due = false;
        bool m_switch_logged = false;
        bool m_repainted = false;
        bool m_previous_cancelled = false;
    };

    bool SeekWorker::send_commit()
    {
        auto seek = std::make_shared<PreparedSeek>();
        seek->seek_id = m_job.seek_id;
        seek->target_ticks = m_job.estimate;
        seek->raw_target_ticks = m_job.raw_target;
        seek->prepared_start_ticks = m_job.prepared_start;
        seek->duration_ticks = m_job.duration;
        seek->mode = m_job.mode;
        seek->beat_grid = m_job.beat_grid;
        seek->local_file = m_job.local_file.has_value();
        // A copy: the reader stays here until the send succeeds, so a retry carries it again.
        seek->ring = m_reader;
        seek->chain = m_job.chain->take();
        if (!seek->chain)
            return false;
        seek->source_done = m_job.new_done;
        seek->switch_state = m_job.switch_state;
        seek->switch_time_ns = m_job.switch_time_ns;
        seek->requested_at = m_job.requested_at;
        if (!m_job.sender.send(CommitSeek { std::move(seek) })) {
            seek_trace::record("seek worker could not queue CommitSeek id={}; keeping its ring", m_job.seek_id);
            return false;
        }
        m_reader.reset();
        m_commit_sent = true;
        m_shared.mark_seek(m_job.seek_id, SeekPreparationState::Ready);
        return true;
    }

    void SeekWorker::try_commit()
    {
        if (!m_commit_due || m_commit_sent || !newest() || !m_reader)
            return;
        if (send_commit())
            m_shared.set_status("Seek ready");
    }

    bool SeekWorker::sink(float left, float right)
    {
        if (cancelled())
            return false;
        bool pushed = false;
        const std::size_t resume_at = std::min<std::size_t>(m_writer->capacity(), 4096);
        while (!stale()) {
            if (m_writer->push(ring::Frame { left, right })) {
                pushed = true;
                ++m_count;
                break;
            }
            if (switched()) {
                // The ring plays: this thread is the source now and refills it once a quarter has
                // played, sleeping in between (its cancel flag wakes it).
                note_switch();
                if (!transport::wait_for_room(*m_writer, m_writer->capacity() / 4, m_job.sample_rate,
                        [this] { return cancelled() || stale(); }))
                    return false;
                continue;
            }
            while (m_writer->write_available() < resume_at) {
                // Nobody reads this ring before its commit is through.
                try_commit();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (cancelled() || stale())
                    return false;
                if (switched())
                    break;
            }
        }
        if (!pushed)
            return false;

        if (m_count == m_min_frames && m_writer->reader_alive()) {
            note_first_samples();
            seek_trace::record("seek worker pcm ready id={} frames={} min_frames={}", m_job.seek_id, m_count,
                m_min_frames);
            if (newest()) {
                m_commit_due = true;
                try_commit();
            } else {
                m_reader.reset();
            }
        }
        note_switch();
        return true;
    }

    void SeekWorker::note_switch()
    {
        if (!m_switch_logged && switched()) {
            m_switch_logged = true;
            const std::uint64_t first = m_job.first_samples_ns->load();
            const std::uint64_t at_switch = m_job.switch_time_ns->load();
            const auto p = m_job.cells->position.read();
            logger()->info("seek switched id={} request_to_ready_ms={:.3f} ready_to_switch_ms={:.3f} "
                           "request_to_switch_ms={:.3f} playhead_ticks={} requested_target_ticks={}",
                m_job.seek_id, ms(first), ms(at_switch > first ? at_switch - first : 0), ms(at_switch),
                position_ticks(p.base_ticks, p.frames, std::max<std::uint32_t>(m_job.sample_rate, 1)),
                m_job.estimate);
            cancel_previous();
            m_shared.set_status("Playing");
        }
        if (!m_repainted && m_commit_sent && newest() && m_job.switch_state->load() == SWITCH_DONE && switched()) {
            m_repainted = true;
            request_repaint();
        }
    }

    util::Result<void> SeekWorker::decode()
    {
        auto frame_sink = [this](float l, float r) { return sink(l, r); };
        const double start_seconds
            = static_cast<double>(m_job.prepared_start) / static_cast<double>(TICKS_PER_SECOND);
        auto from_stream = [&]() -> util::Result<void> {
            auto receiver = m_job.stream->take();
            if (!receiver)
                return util::fail("No audio stream for the seek");
            return decoder::decode_stream(
                m_job.url, std::move(*receiver), m_job.sample_rate, m_job.prepared_start, *m_job.cancel, frame_sink);
        };
        if (m_job.local_file) {
            auto r = decoder::decode_file_range(*m_job.local_file, m_job.sample_rate, start_seconds,
                decoder::NO_FRAME_LIMIT, *m_job.cancel, frame_sink);
            if (!r)
                return tl::unexpected(r.error());
            return {};
        }
        if (m_job.static_url && m_job.token) {
            bool delivered_any = false;
            // From the first frame on the ranges serve the seek: the stream is never needed.
            auto range_sink = [this, landed = false](float l, float r) mutable {
                if (!landed) {
                    landed = true;
                    if (m_job.stream->started())
                        seek_trace::record("seek worker ranges delivered id={}; dropping the stream", m_job.seek_id);
                    m_job.stream->abort();
                }
                return sink(l, r);
            };
            auto r = decoder::decode_http_range(*m_job.static_url, *m_job.token, m_job.sample_rate, start_seconds,
                *m_job.cancel, delivered_any, range_sink, m_job.prefetch);
            if (r)
                return {};
            if (delivered_any)
                return tl::unexpected(r.error());
            seek_trace::record("seek worker range decode failed before audio id={}: {}; decoding the stream",
                m_job.seek_id, r.error().message);
        }
        return from_stream();
    }

    void SeekWorker::run()
    {
        auto ring = ring::make_ring(ring::capacity_for_rate(m_job.sample_rate));
        m_writer = std::move(ring.writer);
        m_reader = std::move(ring.reader);
        const bool target_moves = m_job.mode == SeekMode::FollowPlayback || m_job.beat_grid != nullptr;
        m_min_frames = commit_threshold_frames(
            m_job.sample_rate, m_job.estimate, m_job.prepared_start, target_moves, m_writer->capacity());

        const auto result = decode();
        seek_trace::record("seek worker decode result id={} ok={} prepared_frames={} commit_sent={}", m_job.seek_id,
            result.has_value(), m_count, m_commit_sent);

        if (result && (m_count > 0 || m_job.reached_end) && newest() && !m_commit_sent && m_reader) {
            // Shorter than min_frames from the prepared start (commit what there is), or a commit
            // the full transport queue refused: tried until it goes through or is superseded.
            if (m_job.reached_end)
                m_job.new_done->store(true);
            note_first_samples();
            m_commit_due = true;
            while (!m_commit_sent && newest() && !cancelled()) {
                try_commit();
                if (!m_commit_sent)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (stale() || cancelled()) {
            m_job.abort_download();
            return;
        }

        const bool was_done = m_job.new_done->exchange(true);
        if (!m_previous_cancelled && switched())
            cancel_previous();

        if (result) {
            if (m_count == 0 && !m_job.reached_end) {
                m_shared.mark_seek(m_job.seek_id, SeekPreparationState::Failed);
                m_shared.set_status("Seek preparation failed: no audio at target");
            } else if (switched() && !was_done) {
                request_repaint();
            }
        } else {
            const std::string& text = result.error().message;
            std::uint8_t state = SWITCH_WAITING;
            const bool abandoned = m_job.switch_state->compare_exchange_strong(state, SWITCH_ABANDONED);
            m_shared.mark_seek(m_job.seek_id, SeekPreparationState::Failed);
            if ((!abandoned && state == SWITCH_DONE) || switched()) {
                m_shared.set_completion_error(text);
                if (!was_done)
                    request_repaint();
                m_shared.set_status(fmt::format("Playback error: {}", text));
            } else {
                m_shared.set_status(fmt::format("Seek preparation failed: {}", text));
            }
        }

        if (m_commit_sent && (result || switched())) {
            while (newest() && !switched() && m_job.switch_state->load() != SWITCH_ABANDONED && !cancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!m_repainted && newest() && m_commit_sent && m_job.switch_state->load() == SWITCH_DONE && switched()) {
            m_repainted = true;
            request_repaint();
        }
        if (switched())
            cancel_previous();
        m_job.abort_download();
    }
} // namespace

std::optional<std::string> static_stream_address(std::string_view url)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return std::nullopt;
    boost::urls::url address(*parsed);
    const std::string path(address.encoded_path());
    constexpr std::string_view ending = "/stream.mp3";
    if (path.size() < ending.size() || path.compare(path.size() - ending.size(), ending.size(), ending) != 0)
        return std::nullopt;
    address.set_encoded_path(path.substr(0, path.size() - ending.size()) + "/stream");
    address.set_encoded_query("static=true");
    return std::string(address.buffer());
}

std::shared_ptr<range_source::Prefetch> prefetch_stretch(
    const std::string& static_url, const std::string& token, std::uint64_t start_ticks, std::uint64_t duration_ticks)
{
    const auto head = range_source::cached_head(static_url, token);
    if (!head)
        return nullptr;
    const double start = static_cast<double>(start_ticks) / static_cast<double>(TICKS_PER_SECOND);
    const double duration = static_cast<double>(duration_ticks) / static_cast<double>(TICKS_PER_SECOND);
    // FLAC first: its check stops at the stream marker, the MP3 one scans the block for a frame.
    auto stretch = flac_seek::window_stretch(head->bytes, head->total, start);
    if (!stretch)
        stretch = mp3_seek::walk_stretch(head->bytes, head->total, start, duration);
    if (!stretch)
        return nullptr;
    return range_source::Prefetch::start(static_url, token, stretch->first, stretch->second);
}

std::uint64_t prepared_start_ticks(std::uint64_t estimate_ticks, SeekMode mode, bool has_beat_grid)
{
    if (mode != SeekMode::FollowPlayback && !has_beat_grid)
        return estimate_ticks;
    constexpr std::uint64_t lead = 2 * TICKS_PER_SECOND;
    return estimate_ticks > lead ? estimate_ticks - lead : 0;
}

std::uint64_t commit_threshold_frames(std::uint32_t sample_rate, std::uint64_t estimate_ticks,
                                      std::uint64_t prepared_start_ticks, bool target_moves,
                                      std::uint64_t ring_capacity)
{
    // The switch needs skip + min(8,192, frames to the end) frames: the 8,192 are output frames at any
    // rate, so the rate-scaled part never goes below them.
    const std::uint64_t tail = std::max<std::uint64_t>(8192, mul_div(sample_rate, 8192, 48'000));
    const std::uint64_t lead = estimate_ticks > prepared_start_ticks ? estimate_ticks - prepared_start_ticks : 0;
    std::uint64_t frames = add_sat(tail, mul_div(lead, sample_rate, TICKS_PER_SECOND));
    if (target_moves)
        frames = add_sat(frames, sample_rate);
    return std::min(frames, ring_capacity);
}

} // namespace audio::seek_prepare

namespace audio {

using namespace transport;

util::Result<void> AudioEngine::request_seek_url(std::string url, std::optional<std::string> token,
                                                 std::optional<std::filesystem::path> local_file,
                                                 std::uint64_t source_ticks, std::uint64_t raw_target_ticks,
                                                 std::uint64_t target_ticks, std::uint64_t duration_ticks,
                                                 BeatGrid beat_grid, SeekMode mode)
{
    seek_trace::record("transport request_seek begin source_ticks={} raw_target_ticks={} target_ticks={} "
                       "duration_ticks={} mode={} local_path={}",
        source_ticks, raw_target_ticks, target_ticks, duration_ticks, to_string(mode), local_file.has_value());
    if (!m_stream || !m_sender) {
        seek_trace::record("transport request_seek rejected: no active stream");
        return util::fail("No active audio stream to seek");
    }

    std::optional<SeekRequest> previous = seek_request();
    const std::uint64_t switched = m_shared->switched_seek_id.load();
    // The previous seek's ring is claimed here: either the output has switched to it (or is doing so
    // right now, before the switched id is published) and its worker is the track's source, or the
    // output never will. Only the request's state or the published id could miss a switch under way,
    // and cancel the worker that feeds what plays.
    bool promote = false;
    if (m_seek_worker && m_seek_worker->switch_state) {
        std::uint8_t state = SWITCH_WAITING;
        promote
            = !m_seek_worker->switch_state->compare_exchange_strong(state, SWITCH_ABANDONED) && state == SWITCH_DONE;
    }
    if (promote) {
        seek_trace::record(
            "transport promote prepared worker id={} into active worker", previous ? previous->seek_id : switched);
        auto old = std::move(m_active_worker);
        m_active_worker = std::move(m_seek_worker);
        if (old) {
            seek_trace::record("transport cancel previous active worker after promotion");
            old.reset();
        }
    } else if (m_seek_worker) {
        seek_trace::record("transport cancel stale seek worker before new request");
        m_seek_worker.reset();
    }

    const std::uint64_t seek_id = m_shared->seek_counter.fetch_add(1) + 1;
    seek_trace::record("transport request_seek generation={} active_seek_id={} prepared_state={}", seek_id, switched,
        previous ? to_string(previous->state) : std::string_view("none"));

    const auto requested_at = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(m_shared->seek_lock);
        m_shared->seek_request = SeekRequest { seek_id, source_ticks, raw_target_ticks, target_ticks, mode,
            SeekPreparationState::Preparing };
    }

    seek_prepare::SeekJob job;
    job.sender = m_sender;
    if (m_active_worker) {
        job.previous_cancel = m_active_worker->cancel;
        job.previous_abort = m_active_worker->abort_download;
    }
    auto chain = std::make_shared<seek_prepare::ChainSlot>();
    job.chain = chain;
    m_shared->set_status("Preparing seek…");

    const std::uint64_t estimate
        = resolve_seek_target_ticks(raw_target_ticks, source_ticks, duration_ticks, mode, beat_grid.get());
    {
        std::lock_guard guard(m_shared->seek_lock);
        if (m_shared->seek_request && m_shared->seek_request->seek_id == seek_id)
            m_shared->seek_request->target_ticks = estimate;
    }
    job.static_url = seek_prepare::static_stream_address(url);
    const bool ranged = !local_file && job.static_url && token;
    job.prepared_start = seek_prepare::prepared_start_ticks(estimate, mode, beat_grid != nullptr);
    if (ranged)
        job.prefetch = seek_prepare::prefetch_stretch(*job.static_url, *token, job.prepared_start, duration_ticks);
    util::log::get("sorvane_talv::audio::transport")
        ->info("seek request id={} url={} source_ticks={} raw_target_ticks={} estimated_target_ticks={} mode={}",
            seek_id, url, source_ticks, raw_target_ticks, estimate, to_string(mode));

    auto worker = std::make_unique<DecodeWorker>();
    // Without a download the placeholder is idle: nothing runs.
    auto stream = std::make_shared<seek_prepare::FallbackStream>(local_file ? nullptr : m_runtime, url, token);
    worker->abort_download = [stream] { stream->abort(); };
    job.stream = stream;

    job.url = std::move(url);
    job.token = std::move(token);
    job.local_file = std::move(local_file);
    job.estimate = estimate;
    job.raw_target = raw_target_ticks;
    job.duration = duration_ticks;
    job.beat_grid = std::move(beat_grid);
    job.mode = mode;
    job.seek_id = seek_id;
    job.sample_rate = m_output_rate;
    job.reached_end = duration_ticks > 0 && estimate >= duration_ticks;
    job.requested_at = requested_at;
    job.shared = m_shared;
    job.cells = m_cells;
    job.cancel = worker->cancel;
    job.abort_download = worker->abort_download;
    job.new_done = std::make_shared<std::atomic<bool>>(false);
    job.first_samples_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
    job.switch_time_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
    job.switch_state = std::make_shared<std::atomic<std::uint8_t>>(SWITCH_WAITING);
    worker->switch_state = job.switch_state;

    auto started = m_start_thread("sorvane-seek-prepare", "sv-seek", [job = std::move(job)] {
        seek_prepare::SeekWorker(job).run();
    });
    if (!started) {
        // A request whose thread never ran must not keep the engine seek-busy.
        worker->abort_download();
        m_shared->mark_seek(seek_id, SeekPreparationState::Failed);
        m_shared->set_status(fmt::format("Seek preparation failed: {}", started.error().message));
        return tl::unexpected(started.error());
    }
    // A new thread often starts on its parent's core and waits there while the parent runs on: let
    // it begin its reads first.
    std::this_thread::yield();
    try {
        chain->put(std::make_shared<dsp::DspChain>(m_output_rate, m_rate, m_dsp));
    } catch (...) {
        // The thread commits nothing without a chain: it ends as cancelled.
        worker->cancel_now();
        m_shared->mark_seek(seek_id, SeekPreparationState::Failed);
        chain->put(nullptr);
        throw;
    }
    if (ranged)
        stream->arm(m_fallback_clock ? m_fallback_clock : rt::system_clock(), seek_prepare::FALLBACK_DEADLINE, seek_id);
    else
        stream->start();
    m_seek_worker = std::move(worker);
    return {};
}

} // namespace audio
