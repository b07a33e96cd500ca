#include "audio/transport.h"

#include "audio/decoder.h"
#include "audio/network.h"
#include "audio/seek_trace.h"
#include "util/log.h"
#include "widgets/seekbar_beat.h"

#include <algorithm>
#include <boost/lockfree/spsc_queue.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <system_error>
#include <thread>

#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace audio {

namespace {
    std::atomic<UiContext*> g_ui_context { nullptr };
}

void set_ui_context(std::shared_ptr<UiContext> context)
{
    if (!context || g_ui_context.load(std::memory_order_acquire) != nullptr)
        return;
    // The first context is kept for the life of the process.
    static std::mutex lock;
    static std::shared_ptr<UiContext> keep;
    std::lock_guard guard(lock);
    if (keep)
        return;
    keep = std::move(context);
    g_ui_context.store(keep.get(), std::memory_order_release);
}

UiContext* ui_context() { return g_ui_context.load(std::memory_order_acquire); }

void request_repaint()
{
    if (UiContext* context = ui_context())
        context->request_repaint();
}

} // namespace audio

namespace audio::transport {

std::atomic<std::uint64_t> OUTPUT_UNDERRUNS { 0 };

namespace {
    constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

    __extension__ typedef unsigned __int128 U128;

    std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return mul_div_saturating(a, b, c); }

    std::uint64_t fade_frames(std::uint32_t sample_rate) { return std::max<std::uint64_t>(1, sample_rate / 200); }
} // namespace

std::string_view to_string(SeekMode mode)
{
    switch (mode) {
    case SeekMode::Exact:
        return "Exact";
    case SeekMode::BeatPhaseMatched:
        return "BeatPhaseMatched";
    case SeekMode::FollowPlayback:
        return "FollowPlayback";
    }
    return "Exact";
}

std::string_view to_string(SeekPreparationState state)
{
    switch (state) {
    case SeekPreparationState::Preparing:
        return "Preparing";
    case SeekPreparationState::Ready:
        return "Ready";
    case SeekPreparationState::Failed:
        return "Failed";
    }
    return "Preparing";
}

std::uint64_t resolve_seek_target_ticks(std::uint64_t raw_target_ticks, std::uint64_t current_ticks,
                                        std::uint64_t duration_ticks, SeekMode mode,
                                        const std::vector<double>* beat_grid)
{
    std::uint64_t value = 0;
    if (mode == SeekMode::FollowPlayback) {
        value = current_ticks;
    } else {
        constexpr double tps = static_cast<double>(TICKS_PER_SECOND);
        double t = static_cast<double>(raw_target_ticks) / tps;
        if (mode == SeekMode::BeatPhaseMatched && beat_grid) {
            const std::span<const double> beats(*beat_grid);
            if (auto at_target = widgets::seekbar::beat_context(beats, t)) {
                const double now = static_cast<double>(current_ticks) / tps;
                if (auto at_current = widgets::seekbar::beat_context(beats, now)) {
                    const double p = at_current->phase > 0.875 ? at_current->phase - 1.0 : at_current->phase;
                    double d = p - at_target->phase;
                    if (d > 0.5)
                        d -= 1.0;
                    else if (d < -0.5)
                        d += 1.0;
                    t += at_target->interval * d;
                }
            }
            t = std::clamp(t, 0.0, std::max(static_cast<double>(duration_ticks) / tps, 0.0));
        }
        if (std::isnan(t) || t < 0.0)
            t = 0.0;
        const double ticks = t * tps;
        value = ticks >= 18446744073709551615.0 ? U64_MAX : static_cast<std::uint64_t>(ticks);
    }
    return std::min(value, duration_ticks);
}

std::uint64_t mul_div_saturating(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    const U128 value = static_cast<U128>(a) * b / c;
    return value > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(value);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

std::uint64_t position_ticks(std::uint64_t base_ticks, std::uint64_t frames, std::uint32_t sample_rate)
{
    if (sample_rate == 0)
        return base_ticks;
    return add_saturating(base_ticks, mul_div(frames, TICKS_PER_SECOND, sample_rate));
}

// --- position cell

void PositionCell::write(Position position)
{
    const std::uint32_t s = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m_base.store(position.base_ticks, std::memory_order_relaxed);
    m_frames.store(position.frames, std::memory_order_relaxed);
    m_sequence.store(s + 2, std::memory_order_release);
}

Position PositionCell::read() const
{
    for (;;) {
        const std::uint32_t before = m_sequence.load(std::memory_order_acquire);
        if (before & 1u)
            continue;
        Position p { m_base.load(std::memory_order_relaxed), m_frames.load(std::memory_order_relaxed) };
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_sequence.load(std::memory_order_relaxed) == before)
            return p;
    }
}

// --- engine cells

void EngineShared::set_status(std::optional<std::string> text)
{
    std::lock_guard guard(status_lock);
    status = std::move(text);
}

std::optional<std::string> EngineShared::status_text() const
{
    std::lock_guard guard(status_lock);
    return status;
}

void EngineShared::mark_seek(std::uint64_t seek_id, SeekPreparationState state)
{
    std::lock_guard guard(seek_lock);
    if (seek_request && seek_request->seek_id == seek_id)
        seek_request->state = state;
}

void EngineShared::set_completion_error(std::string text)
{
    std::lock_guard guard(completion_lock);
    completion_error = std::move(text);
}

// --- command queue

struct CommandQueue {
    explicit CommandQueue(std::size_t capacity)
        : queue(capacity)
    {
    }
    std::mutex send_lock;
    boost::lockfree::spsc_queue<Command> queue;
    std::atomic<bool> receiver_alive { true };
};

bool CommandSender::send(Command command) const
{
    if (!m_queue || !m_queue->receiver_alive.load(std::memory_order_acquire))
        return false;
    std::lock_guard guard(m_queue->send_lock);
    return m_queue->queue.push(std::move(command));
}

CommandReceiver::CommandReceiver(std::shared_ptr<CommandQueue> queue)
    : m_queue(std::move(queue))
{
}

CommandReceiver::~CommandReceiver() { m_queue->receiver_alive.store(false, std::memory_order_release); }

bool CommandReceiver::try_receive(Command& out)
{
    return m_queue->queue.consume_one([&out](Command& c) { out = std::move(c); });
}

std::pair<CommandSender, std::unique_ptr<CommandReceiver>> make_command_queue(std::size_t capacity)
{
    auto queue = std::make_shared<CommandQueue>(capacity);
    return { CommandSender(queue), std::make_unique<CommandReceiver>(queue) };
}

// --- retire queues and the releasing thread

struct RetireQueue {
    boost::lockfree::spsc_queue<std::shared_ptr<void>> queue { 256 };
};

namespace {
    // Every live retire queue; the releasing thread empties them every 10 ms and forgets those whose
    // callback has gone. Deliberately never destroyed: the detached thread may outlive main.
    struct RetireRegistry {
        std::mutex lock;
        std::list<std::shared_ptr<RetireQueue>> queues;
        bool thread_started = false;

        void drain()
        {
            std::lock_guard guard(lock);
            for (auto it = queues.begin(); it != queues.end();) {
                const bool orphan = it->use_count() == 1;
                (*it)->queue.consume_all([](std::shared_ptr<void>& item) { item.reset(); });
                it = orphan ? queues.erase(it) : std::next(it);
            }
        }
    };

    RetireRegistry& registry()
    {
        static auto* r = new RetireRegistry();
        return *r;
    }
} // namespace

Retirer::Retirer()
    : m_queue(std::make_shared<RetireQueue>())
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.queues.push_back(m_queue);
    if (!r.thread_started) {
        r.thread_started = true;
        std::thread([] {
            seek_trace::set_thread_name("sorvane-audio-release", "sv-release");
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                registry().drain();
            }
        }).detach();
    }
}

Retirer::~Retirer() = default;

void Retirer::retire_erased(std::shared_ptr<void>&& item)
{
    // The queue is large enough for any burst of switches between two 10 ms drains; were it full,
    // the item would be released here as a last resort.
    m_queue->queue.push(item);
    item.reset();
}

void Retirer::drain_all() { registry().drain(); }

// --- render callback

RenderCallback::RenderCallback(RenderConfig config)
    : m_ring(std::move(config.ring))
    , m_commands(std::move(config.commands))
    , m_sample_rate(config.sample_rate)
    , m_channels(std::max<std::uint16_t>(1, config.channels))
    , m_chain(std::move(config.chain))
    , m_staging(STAGING_FRAMES, ring::Frame { 0.0f, 0.0f })
    , m_scratch(STAGING_FRAMES * 2, 0.0f)
    , m_crossfade(CROSSFADE_FRAMES, ring::Frame { 0.0f, 0.0f })
    , m_volume(config.volume)
    , m_volume_target(config.volume)
    , m_noise(config.noise)
    , m_noise_state(config.noise_seed)
    , m_clock(config.clock ? config.clock : +[] { return std::chrono::steady_clock::now(); })
    , m_health(m_clock())
    , m_cells(std::move(config.cells))
    , m_shared(std::move(config.shared))
    , m_notifier(std::move(config.completion_notifier))
{
    m_done = m_cells->source_done;
}

RenderCallback::~RenderCallback() = default;

std::uint64_t RenderCallback::playhead() const
{
    const Position p = position();
    return position_ticks(p.base_ticks, p.frames, m_sample_rate);
}

void RenderCallback::drop_pending() { m_retirer.retire(m_pending); }

void RenderCallback::take_commands()
{
    Command command;
    while (m_commands && m_commands->try_receive(command)) {
        if (auto* pause = std::get_if<Pause>(&command)) {
            seek_trace::record("callback command Pause({})", pause->paused);
            m_paused = pause->paused;
        } else if (auto* rate = std::get_if<SetRate>(&command)) {
            if (std::isfinite(rate->rate))
                m_chain->set_rate(std::clamp(rate->rate, dsp::MIN_RATE, dsp::MAX_RATE));
        } else if (auto* set = std::get_if<SetDsp>(&command)) {
            m_chain->set_dsp(set->settings);
        } else if (auto* volume = std::get_if<SetVolume>(&command)) {
            m_volume_target = std::isfinite(volume->volume) ? std::clamp(volume->volume, 0.0f, 1.0f) : 1.0f;
            m_volume_remaining = fade_frames(m_sample_rate);
            m_volume_step = (m_volume_target - m_volume) / static_cast<float>(m_volume_remaining);
        } else if (auto* commit = std::get_if<CommitSeek>(&command)) {
            auto& seek = commit->seek;
            if (!seek)
                continue;
            seek_trace::record("callback command CommitSeek id={} target_ticks={} raw_target_ticks={} "
                               "prepared_start_ticks={} mode={} paused={}",
                seek->seek_id, seek->target_ticks, seek->raw_target_ticks, seek->prepared_start_ticks,
                to_string(seek->mode), m_paused);
            if (seek->seek_id == m_shared->seek_counter.load(std::memory_order_acquire)) {
                drop_pending();
                m_pending = std::move(seek);
                m_fade_in_remaining = 0;
            } else {
                seek_trace::record("callback discarded stale CommitSeek id={}", seek->seek_id);
                m_retirer.retire(seek);
            }
        }
    }
    // The last command popped stays in `command` until here: release what it holds elsewhere.
    if (auto* commit = std::get_if<CommitSeek>(&command))
        m_retirer.retire(commit->seek);
}

void RenderCallback::switch_check()
{
    PreparedSeek& seek = *m_pending;
    const std::uint64_t head = playhead();
    std::uint64_t resolved = resolve_seek_target_ticks(
        seek.raw_target_ticks, head, seek.duration_ticks, seek.mode, seek.beat_grid.get());
    const std::uint64_t skip = resolved >= seek.prepared_start_ticks
        ? mul_div(resolved - seek.prepared_start_ticks, m_sample_rate, TICKS_PER_SECOND)
        : 0;
    const std::uint64_t left = seek.duration_ticks > resolved ? seek.duration_ticks - resolved : 0;
    const std::uint64_t tail = std::min<std::uint64_t>(8192, mul_div(left, m_sample_rate, TICKS_PER_SECOND));
    const std::uint64_t need = skip > U64_MAX - tail ? U64_MAX : skip + tail;
    if (resolved < seek.prepared_start_ticks || seek.ring->read_available() < need) {
        seek.switch_state->store(SWITCH_ABANDONED);
        const std::uint64_t id = seek.seek_id;
        drop_pending();
        seek_trace::record("seek rejected: insufficient target coverage");
        m_shared->mark_seek(id, SeekPreparationState::Failed);
        return;
    }
    if (m_shared->seek_counter.load(std::memory_order_acquire) > seek.seek_id) {
        drop_pending();
        m_fade_in_remaining = fade_frames(m_sample_rate);
        return;
    }
    std::uint8_t waiting = SWITCH_WAITING;
    if (!seek.switch_state->compare_exchange_strong(waiting, SWITCH_DONE)) {
        drop_pending();
        return;
    }

    seek_trace::record("callback switch begin id={} buffered_frames={} consumer_empty={}", seek.seek_id, m_fill,
        m_ring->empty());
    std::size_t captured = 0;
    if (!m_paused) {
        captured = std::min(m_fill, CROSSFADE_FRAMES);
        std::copy_n(m_staging.begin(), captured, m_crossfade.begin());
        captured += m_ring->pop(m_crossfade.data() + captured, CROSSFADE_FRAMES - captured);
    }
    const auto elapsed = std::chrono::steady_clock::now() - seek.requested_at;
    seek.switch_time_ns->store(static_cast<std::uint64_t>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())));

    const std::uint64_t stream_position = playhead();
    resolved = resolve_seek_target_ticks(
        seek.raw_target_ticks, stream_position, seek.duration_ticks, seek.mode, seek.beat_grid.get());
    std::uint64_t to_skip = resolved > seek.prepared_start_ticks
        ? mul_div(resolved - seek.prepared_start_ticks, m_sample_rate, TICKS_PER_SECOND)
        : 0;
    std::uint64_t skipped = 0;
    while (to_skip > 0) {
        // The staging buffer is emptied below anyway: use it as the dump.
        const std::size_t n = seek.ring->pop(
            m_staging.data(), static_cast<std::size_t>(std::min<std::uint64_t>(to_skip, STAGING_FRAMES)));
        if (n == 0)
            break;
        skipped += n;
        to_skip -= n;
    }

    m_retirer.retire(m_ring);
    m_ring = std::move(seek.ring);
    m_primed = false;
    m_shared->local_source.store(seek.local_file);
    m_fill = 0;
    m_cells->position.write(Position { resolved, 0 });
    m_retirer.retire(m_done);
    m_done = std::move(seek.source_done);
    const bool done = m_done->load(std::memory_order_acquire);
    seek_trace::record("callback switch applied id={} resolved_target_ticks={} skip_frames={} source_done={} "
                       "crossfade_frames={}",
        seek.seek_id, resolved, skipped, done, captured);
    if (seek.mode == SeekMode::FollowPlayback && seek.local_file)
        seek_trace::record("cache_handoff_applied id={} stream_position_ticks={} resolved_target_ticks={} "
                           "prepared_start_ticks={} skip_frames={} crossfade_frames={}",
            seek.seek_id, stream_position, resolved, seek.prepared_start_ticks, skipped, captured);
    // Published last: whoever sees the switched id also sees the new source, position and trace.
    m_shared->switched_seek_id.store(seek.seek_id, std::memory_order_release);
    m_retirer.retire(m_chain);
    m_chain = std::move(seek.chain);
    m_crossfade_remaining = m_crossfade_length = captured;
    m_fade_in_remaining = captured == 0 ? fade_frames(m_sample_rate) : 0;
    drop_pending();
}

void RenderCallback::render_chunk(float* out, std::size_t frames)
{
    const std::size_t needed
        = std::min<std::size_t>(STAGING_FRAMES, static_cast<std::size_t>(static_cast<float>(frames) * 1.08f) + 2);
    if (m_fill < needed)
        m_fill += m_ring->pop(m_staging.data() + m_fill, needed - m_fill);

    // The done flag is read before the ring: frames pushed before it was set are then visible.
    bool done = m_done->load(std::memory_order_acquire);
    const bool ring_empty = m_ring->empty();
    if (ring_empty && m_primed && m_fill < needed && !done) {
        OUTPUT_UNDERRUNS.fetch_add(1, std::memory_order_relaxed);
        m_primed = false;
    }
    if (!ring_empty)
        m_primed = true;

    bool duplicated = false;
    if (ring_empty && done && m_fill == 1) {
        m_staging[1] = m_staging[0];
        m_fill = 2;
        duplicated = true;
    }
    const std::size_t real_fill = m_fill - (duplicated ? 1 : 0);

    float* scratch = m_scratch.data();
    const ring::Frame* staged = m_staging.data();
    std::size_t consumed = 0;
    const float rate = m_chain->rate();
    if (rate == 1.0f) {
        // The duplicate only serves interpolation: at rate 1 the last frame plays once.
        const std::size_t n = std::min(frames, real_fill);
        for (std::size_t k = 0; k < n; ++k) {
            scratch[2 * k] = staged[k].left;
            scratch[2 * k + 1] = staged[k].right;
        }
        std::fill(scratch + n * 2, scratch + frames * 2, 0.0f);
        if (m_chain->live())
            m_chain->apply(scratch, n * 2);
        consumed = n;
    } else {
        float& phase = m_chain->fractional_position();
        std::size_t i = 0;
        std::size_t k = 0;
        for (; k < frames; ++k) {
            if (i + 1 >= m_fill)
                break;
            scratch[2 * k] = (1.0f - phase) * staged[i].left + phase * staged[i + 1].left;
            scratch[2 * k + 1] = (1.0f - phase) * staged[i].right + phase * staged[i + 1].right;
            phase += rate;
            const float whole = std::floor(phase);
            i += static_cast<std::size_t>(whole);
            phase -= whole;
        }
        std::fill(scratch + k * 2, scratch + frames * 2, 0.0f);
        if (m_chain->live())
            m_chain->apply(scratch, frames * 2);
        consumed = std::min(i, m_fill);
    }

    const std::size_t played = std::min(consumed, real_fill);
    if (played > 0) {
        Position p = position();
        p.frames = p.frames > U64_MAX - played ? U64_MAX : p.frames + played;
        m_cells->position.write(p);
    }

    if (m_noise && m_fill == 0 && !m_cells->decoded_any.load(std::memory_order_relaxed) && !done) {
        for (std::size_t s = 0; s < frames * 2; ++s) {
            std::uint32_t x = m_noise_state;
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            m_noise_state = x;
            scratch[s] = static_cast<float>(static_cast<std::int32_t>(x)) / 2147483648.0f * 0.025f;
        }
    }

    if (duplicated && consumed > 0) {
        m_fill = 0;
    } else if (consumed > 0) {
        std::copy(m_staging.begin() + static_cast<std::ptrdiff_t>(consumed),
            m_staging.begin() + static_cast<std::ptrdiff_t>(m_fill), m_staging.begin());
        m_fill -= consumed;
    }

    const std::uint64_t fade_length = fade_frames(m_sample_rate);
    for (std::size_t k = 0; k < frames; ++k) {
        if (m_volume_remaining > 0) {
            if (--m_volume_remaining == 0)
                m_volume = m_volume_target;
            else
                m_volume += m_volume_step;
        }
        const float gain = m_volume;
        float l = scratch[2 * k];
        float r = scratch[2 * k + 1];
        if (m_crossfade_remaining > 0) {
            const std::size_t j = m_crossfade_length - m_crossfade_remaining;
            const float t = m_crossfade_length > 1
                ? std::min(1.0f, static_cast<float>(j) / static_cast<float>(m_crossfade_length - 1))
                : 1.0f;
            l = t * l + (1.0f - t) * m_crossfade[j].left;
            r = t * r + (1.0f - t) * m_crossfade[j].right;
            --m_crossfade_remaining;
        }
        float f = 1.0f;
        if (m_fade_in_remaining > 0) {
            f = 1.0f - static_cast<float>(m_fade_in_remaining) / static_cast<float>(fade_length);
            --m_fade_in_remaining;
        }
        float* frame = out + k * m_channels;
        frame[0] = gain * l * f;
        for (std::uint16_t c = 1; c < m_channels; ++c)
            frame[c] = gain * r * f;
    }

    done = m_done->load(std::memory_order_acquire);
    if (done && m_fill == 0 && m_ring->empty()) {
        seek_trace::record("callback output drained; finished=true");
        if (!m_cells->finished.exchange(true) && m_notifier && *m_notifier)
            (*m_notifier)();
    }
}

void RenderCallback::after_buffer(const float* out, std::size_t frames)
{
    const std::size_t samples = frames * m_channels;
    if (m_cells->first_output_position.load(std::memory_order_relaxed) < 0) {
        for (std::size_t s = 0; s < samples; ++s) {
            if (std::fabs(out[s]) > 1e-5f) {
                const std::uint64_t at = playhead();
                m_cells->first_output_position.store(
                    static_cast<std::int64_t>(std::min<std::uint64_t>(at, std::numeric_limits<std::int64_t>::max())));
                break;
            }
        }
    }
    const auto now = m_clock();
    if (now - m_health >= std::chrono::milliseconds(250)) {
        if (seek_trace::enabled()) {
            float peak = 0.0f;
            for (std::size_t s = 0; s < samples; ++s)
                peak = std::max(peak, std::fabs(out[s]));
            seek_trace::record("callback health blocks={} frames={} peak={:.5f} paused={} buffered_frames={} "
                               "consumer_empty={} source_done={} pending_seek={}",
                m_callbacks, frames, peak, m_paused, m_fill, m_ring->empty(), m_done->load(), m_pending != nullptr);
        }
        m_health = now;
    }
}

void RenderCallback::render(float* out, std::size_t frames)
{
#if defined(__SSE__)
    // The echo's decaying feedback reaches subnormal values; MXCSR is per thread, so set it here.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
    ++m_callbacks;
    if (frames == 0 || out == nullptr)
        return;
    take_commands();
    for (std::size_t start = 0; start < frames; start += MAX_CHUNK_FRAMES) {
        const std::size_t n = std::min(MAX_CHUNK_FRAMES, frames - start);
        float* chunk = out + start * m_channels;
        if (m_pending)
            switch_check();
        if (m_paused)
            std::fill(chunk, chunk + n * m_channels, 0.0f);
        else
            render_chunk(chunk, n);
    }
    after_buffer(out, frames);
}

// --- threads

ThreadStarter default_thread_starter()
{
    return [](const char* trace_name, const char* os_name, std::function<void()> body) -> util::Result<void> {
        try {
            std::thread([trace_name, os_name, body = std::move(body)] {
                seek_trace::set_thread_name(trace_name, os_name);
                body();
            }).detach();
        } catch (const std::system_error& error) {
            return util::fail(error.code().message());
        }
        return {};
    };
}

} // namespace audio::transport

// --- the engine

namespace audio {

namespace {
    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::audio::transport"); }

    void report_output_error(std::string_view driver, std::string_view text)
    {
        seek_trace::record("{} output error: {}", driver, text);
        logger()->error("Audio output error: {}", text);
    }

    // The decode thread's work for one source.
    struct DecodeJob {
        std::uint64_t generation = 0;
        std::uint64_t switched_at_start = 0;
        std::shared_ptr<transport::EngineShared> shared;
        std::shared_ptr<transport::SourceCells> cells;
        std::shared_ptr<ring::RingWriter> writer;
        transport::Flag cancel;
        std::function<void()> abort_download;
        std::string url;
        std::shared_ptr<std::optional<network::StreamReceiver>> receiver;
        std::optional<std::filesystem::path> local_file;
        std::uint32_t sample_rate = 0;
        std::uint64_t start_ticks = 0;
    };

    void run_decode(const DecodeJob& job)
    {
        auto& shared = *job.shared;
        // A seek switch hands the output to the seek worker: from then on this thread is not the
        // source any more, even before it notices its cancel flag.
        auto current = [&] {
            return shared.playback_generation.load() == job.generation
                && shared.switched_seek_id.load() == job.switched_at_start;
        };
        bool pushed_any = false;
        const std::size_t resume_at = std::min<std::size_t>(job.writer->capacity(), 4096);
        auto sink = [&](float left, float right) {
            job.cells->decoded_any.store(true, std::memory_order_relaxed);
            if (job.cancel->load())
                return false;
            while (shared.playback_generation.load() == job.generation) {
                if (job.writer->push(ring::Frame { left, right })) {
                    if (!pushed_any) {
                        pushed_any = true;
                        std::lock_guard guard(shared.status_lock);
                        if (shared.playback_generation.load() == job.generation)
                            shared.status = "Playing";
                    }
                    return true;
                }
                while (job.writer->write_available() < resume_at) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (job.cancel->load() || shared.playback_generation.load() != job.generation)
                        return false;
                }
            }
            return false;
        };

        util::Result<void> result;
        if (job.local_file) {
            auto decoded = decoder::decode_playback_file(*job.local_file, job.sample_rate,
                static_cast<double>(job.start_ticks) / static_cast<double>(transport::TICKS_PER_SECOND), *job.cancel,
                sink);
            if (!decoded)
                result = tl::unexpected(decoded.error());
        } else {
            result = decoder::decode_stream(
                job.url, std::move(**job.receiver), job.sample_rate, job.start_ticks, *job.cancel, sink);
            job.receiver->reset();
        }
        job.abort_download();
        if (!current() || job.cancel->load())
            return;
        if (!result) {
            const std::string& text = result.error().message;
            logger()->error("Audio source failed: {}", text);
            {
                std::lock_guard guard(shared.completion_lock);
                if (current())
                    shared.completion_error = text;
            }
            {
                std::lock_guard guard(shared.status_lock);
                if (current())
                    shared.status = fmt::format("Playback error: {}", text);
            }
            job.cancel->store(true);
            job.abort_download();
        }
        if (!job.cells->source_done->exchange(true))
            request_repaint();
    }

    std::string source_label(const std::optional<std::filesystem::path>& local_file)
    {
        if (local_file && local_file->has_filename())
            return fmt::format("cache_file:{}", local_file->filename().string());
        return "jellyfin_stream";
    }
} // namespace

AudioEngine::AudioEngine(rt::Runtime* runtime, std::shared_ptr<output::OutputBackend> backend)
    : m_runtime(runtime)
    , m_backend(std::move(backend))
    , m_start_thread(transport::default_thread_starter())
{
}

AudioEngine::~AudioEngine() { stop(); }

util::Result<void> AudioEngine::play_url_from(std::string url, std::optional<std::string> token,
                                              std::uint64_t start_ticks)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return util::fail(parsed.error().message());
    return play_source(std::move(url), std::move(token), std::nullopt, start_ticks);
}

util::Result<void> AudioEngine::play_source(std::string url, std::optional<std::string> token,
                                            std::optional<std::filesystem::path> local_file,
                                            std::uint64_t start_ticks)
{
    using namespace transport;
    stop();
    m_shared->local_source.store(local_file.has_value());

    auto config = m_backend->default_config();
    if (!config)
        return tl::unexpected(config.error());
    const std::uint32_t rate = config->sample_rate;

    auto [writer, reader] = ring::make_ring(ring::capacity_for_rate(rate));
    auto cells = std::make_shared<SourceCells>(start_ticks);
    auto [sender, receiver] = make_command_queue();

    RenderConfig render;
    render.ring = std::move(reader);
    render.commands = std::move(receiver);
    render.sample_rate = rate;
    render.channels = config->channels;
    render.chain = std::make_shared<dsp::DspChain>(rate, m_rate, m_dsp);
    render.volume = m_volume;
    render.cells = cells;
    render.shared = m_shared;
    render.completion_notifier = m_notifier;
    render.noise = !token.has_value();
    auto callback = std::make_unique<RenderCallback>(std::move(render));

    auto stream = m_backend->open(*config, *callback, &report_output_error);
    if (!stream)
        return tl::unexpected(stream.error());

    m_shared->set_status("Buffering…");

    auto worker = std::make_unique<DecodeWorker>();
    auto receiver_slot = std::make_shared<std::optional<network::StreamReceiver>>();
    if (!local_file) {
        if (!m_runtime) {
            m_shared->set_status(std::nullopt);
            return util::fail("No runtime for network audio");
        }
        auto spawned = network::spawn_stream(*m_runtime, url, token);
        receiver_slot->emplace(std::move(spawned.receiver));
        worker->abort_download = [task = spawned.task] { task.abort(); };
    } else {
        worker->abort_download = [] {}; // the idle placeholder: nothing runs
    }

    const std::uint64_t generation = m_shared->playback_generation.fetch_add(1) + 1;
    seek_trace::record("transport playback_generation={} source={} start_ticks={} output_sample_rate={}", generation,
        source_label(local_file), start_ticks, rate);

    DecodeJob job;
    job.generation = generation;
    job.switched_at_start = m_shared->switched_seek_id.load();
    job.shared = m_shared;
    job.cells = cells;
    job.writer = std::shared_ptr<ring::RingWriter>(std::move(writer));
    job.cancel = worker->cancel;
    job.abort_download = worker->abort_download;
    job.url = url;
    job.receiver = receiver_slot;
    job.local_file = local_file;
    job.sample_rate = rate;
    job.start_ticks = start_ticks;
    auto started = m_start_thread("sorvane-audio-decode", "sv-decode", [job = std::move(job)] { run_decode(job); });
    if (!started) {
        worker->abort_download();
        m_shared->set_status(std::nullopt);
        return tl::unexpected(started.error());
    }

    m_sender = std::move(sender);
    m_callback = std::move(callback);
    m_stream = std::move(*stream);
    m_cells = std::move(cells);
    m_output_rate = rate;
    m_first_position_taken = false;
    m_active_worker = std::move(worker);
    return {};
}

bool AudioEngine::send(transport::Command command)
{
    if (!m_sender)
        return false;
    return m_sender.send(std::move(command));
}

void AudioEngine::pause()
{
    seek_trace::record("transport pause() called");
    send(transport::Pause { true });
}

void AudioEngine::resume()
{
    seek_trace::record("transport resume() called");
    send(transport::Pause { false });
}

void AudioEngine::set_volume(float volume)
{
    m_volume = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 1.0f;
    send(transport::SetVolume { m_volume });
}

void AudioEngine::set_rate(float rate)
{
    m_rate = rate;
    send(transport::SetRate { rate });
}

void AudioEngine::set_dsp(const dsp::DspSettings& settings)
{
    m_dsp = settings;
    send(transport::SetDsp { settings });
}

void AudioEngine::set_completion_notifier(std::function<void()> notifier)
{
    m_notifier = std::make_shared<const std::function<void()>>(std::move(notifier));
}

void AudioEngine::status_set(std::optional<std::string> text) { m_shared->set_status(std::move(text)); }

std::optional<std::string> AudioEngine::status() const { return m_shared->status_text(); }

std::optional<util::Result<void>> AudioEngine::take_completion()
{
    if (!m_cells->finished.exchange(false))
        return std::nullopt;
    std::optional<std::string> error;
    {
        std::lock_guard guard(m_shared->completion_lock);
        error = std::move(m_shared->completion_error);
        m_shared->completion_error.reset();
    }
    stop();
    if (error)
        return util::Result<void>(util::fail(*error));
    return util::Result<void> {};
}

bool AudioEngine::seek_busy() const
{
    std::lock_guard guard(m_shared->seek_lock);
    const auto& request = m_shared->seek_request;
    return request && request->state != transport::SeekPreparationState::Failed
        && request->seek_id != m_shared->switched_seek_id.load();
}

std::optional<transport::SeekRequest> AudioEngine::seek_request() const
{
    std::lock_guard guard(m_shared->seek_lock);
    return m_shared->seek_request;
}

std::uint64_t AudioEngine::position_ticks() const
{
    const auto p = position();
    return transport::position_ticks(p.base_ticks, p.frames, m_output_rate);
}

std::optional<std::int64_t> AudioEngine::first_output_position_ticks() const
{
    const std::int64_t at = m_cells->first_output_position.load();
    if (at < 0)
        return std::nullopt;
    return at;
}

std::optional<std::uint64_t> AudioEngine::take_first_output_position_ticks()
{
    if (m_first_position_taken)
        return std::nullopt;
    auto at = first_output_position_ticks();
    if (!at)
        return std::nullopt;
    m_first_position_taken = true;
    return static_cast<std::uint64_t>(*at);
}

void AudioEngine::stop()
{
    m_shared->local_source.store(false);
    m_shared->switched_seek_id.store(0);
    {
        std::lock_guard guard(m_shared->seek_lock);
        m_shared->seek_request.reset();
    }
    m_shared->playback_generation.fetch_add(1);
    m_active_worker.reset();
    m_seek_worker.reset();
    m_shared->seek_counter.fetch_add(1);
    m_stream.reset(); // the render callback stops here
    m_callback.reset();
    m_sender = transport::CommandSender();
    m_cells = std::make_shared<transport::SourceCells>(0);
    m_output_rate = 0;
    {
        std::lock_guard guard(m_shared->completion_lock);
        m_shared->completion_error.reset();
    }
    m_shared->set_status(std::nullopt);
}

} // namespace audio
