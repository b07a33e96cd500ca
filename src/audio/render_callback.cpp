/*
 * Fills output buffers on the audio thread: each render call drains the command queue, works
 * through the buffer in chunks of at most 4,096 frames, then records traces. Before a chunk, a
 * pending seek may replace the ring, done flag, position and effect chain together. Frames travel
 * from the ring through the staging buffer to the scratch buffer, where rate and effects apply,
 * and from there through fades and volume to the output. Leftover staged frames and the chain's
 * fractional position carry over to the next chunk. Replaced objects go to the retirer instead of
 * being released in place.
 */
#include "audio/render_callback.h"

#include "audio/seek_trace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace audio::transport {

namespace {
    constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

    std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return mul_div_saturating(a, b, c); }

    // Five milliseconds of frames: 240 at 48,000 Hz. The floor of 1 keeps divisions by this length
    // valid at rates below 200.
    std::uint64_t fade_frames(std::uint32_t sample_rate) { return std::max<std::uint64_t>(1, sample_rate / 200); }
} // namespace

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
    , m_start_frames(config.start_frames)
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

// The stored position is a base in ticks plus the frames played since, so rounding in the
// conversion does not add up from chunk to chunk.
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
            // The ramp starts from the volume reached so far, so a command arriving during a ramp
            // causes no jump. From 1.0 to 0.4 at 48,000 Hz the step is -0.6 / 240 = -0.0025 per
            // frame.
            m_volume_remaining = fade_frames(m_sample_rate);
            m_volume_step = (m_volume_target - m_volume) / static_cast<float>(m_volume_remaining);
        } else if (auto* commit = std::get_if<CommitSeek>(&command)) {
            auto& seek = commit->seek;
            if (!seek)
                continue;
            if (!seek->ring || !seek->chain || !seek->source_done || !seek->switch_state || !seek->switch_time_ns) {
                // Nothing to switch to: playing on is all that can be done.
                REFUSED_COMMITS.fetch_add(1, std::memory_order_relaxed);
                seek_trace::record("callback refused CommitSeek id={} without its ring", seek->seek_id);
                m_retirer.retire(seek);
                continue;
            }
            seek_trace::record("callback command CommitSeek id={} target_ticks={} raw_target_ticks={} "
                               "prepared_start_ticks={} mode={} paused={}",
                seek->seek_id, seek->target_ticks, seek->raw_target_ticks, seek->prepared_start_ticks,
                to_string(seek->mode), m_paused);
            // Only the newest request may wait for the switch, and it replaces one that is still
            // pending.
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

// Resolves the target against the current playhead, checks that the new ring reaches far enough,
// claims the seek, and only then touches the playing source. The early returns all come before
// that point, so a rejected seek leaves the old ring in place.
void RenderCallback::switch_check()
{
    PreparedSeek& seek = *m_pending;
    const std::uint64_t head = playhead();
    std::uint64_t resolved
        = resolve_seek_target_ticks(seek.raw_target_ticks, head, seek.duration_ticks, seek.mode, seek.beat_grid.get());
    // Preparation may begin before the target: a ring that starts 2 seconds early has 96,000
    // frames to skip at 48,000 Hz.
    const std::uint64_t skip = resolved >= seek.prepared_start_ticks
        ? mul_div(resolved - seek.prepared_start_ticks, m_sample_rate, TICKS_PER_SECOND)
        : 0;
    const std::uint64_t left = seek.duration_ticks > resolved ? seek.duration_ticks - resolved : 0;
    // Beyond the target the ring must hold 8,192 frames, or fewer when the track ends sooner: 0.1
    // seconds left asks for 4,800 at 48,000 Hz.
    const std::uint64_t tail = std::min<std::uint64_t>(8192, mul_div(left, m_sample_rate, TICKS_PER_SECOND));
    const std::uint64_t need = skip > U64_MAX - tail ? U64_MAX : skip + tail;
    // The ring can only be read forwards, so a target before its first frame is out of reach.
    if (resolved < seek.prepared_start_ticks || seek.ring->read_available() < need) {
        seek.switch_state->store(SWITCH_ABANDONED);
        // The reference points into what m_pending holds, so the id is copied before that is
        // handed away.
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
    // The time is in place before the claim: the seek's thread reads it as soon as it sees the switch.
    const auto elapsed = std::chrono::steady_clock::now() - seek.requested_at;
    seek.switch_time_ns->store(static_cast<std::uint64_t>(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())));
    std::uint8_t waiting = SWITCH_WAITING;
    // A new request or a failed worker may be abandoning this seek at the same moment; the
    // exchange lets exactly one side win.
    if (!seek.switch_state->compare_exchange_strong(waiting, SWITCH_DONE)) {
        drop_pending();
        return;
    }

    seek_trace::record(
        "callback switch begin id={} buffered_frames={} consumer_empty={}", seek.seek_id, m_fill, m_ring->empty());
    std::size_t captured = 0;
    if (!m_paused) {
        // The outgoing sound is taken in play order, staged frames first: with 300 staged, up to
        // 212 more come from the old ring. While paused nothing is captured, and the new source
        // fades in instead.
        captured = std::min(m_fill, CROSSFADE_FRAMES);
        std::copy_n(m_staging.begin(), captured, m_crossfade.begin());
        captured += m_ring->pop(m_crossfade.data() + captured, CROSSFADE_FRAMES - captured);
    }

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

    // This may be the last reference to the reader, so it is retired before the assignment
    // overwrites it.
    m_retirer.retire(m_ring);
    m_ring = std::move(seek.ring);
    // The switch checked the new ring's coverage: it plays at once.
    m_started = true;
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

// Tops up the staging buffer, decides whether the source may play, then writes exactly the
// requested number of frames, padding with silence. The position advances by the source frames
// consumed, not by the output frames written.
void RenderCallback::render_chunk(float* out, std::size_t frames)
{
    // Covers rates up to about 1.08 plus the extra frame that interpolation reads. A chunk of 512
    // asks for 554 frames; the largest, 4,096, asks for 4,425, which fits the staging buffer.
    const std::size_t needed
        = std::min<std::size_t>(STAGING_FRAMES, static_cast<std::size_t>(static_cast<float>(frames) * 1.08f) + 2);
    if (m_fill < needed)
        m_fill += m_ring->pop(m_staging.data() + m_fill, needed - m_fill);

    // The done flag is read before the ring: frames pushed before it was set are then visible.
    bool done = m_done->load(std::memory_order_acquire);
    const bool ring_empty = m_ring->empty();
    // A source starts (and restarts after an underrun) only once its start frames are ready (at least
    // a whole chunk), or its decoder has finished: a few early frames followed by silence would be a
    // gap nothing counts, and a decoder that has only just begun has no lead yet. From then on every
    // chunk that cannot be filled is an underrun, the first one included.
    const std::size_t required = m_chain->rate() == 1.0f ? frames : needed;
    const bool short_of_frames = m_fill < required && !done;
    std::size_t held = 0;
    // Staged and queued frames count together: with 500 staged, 2,000 queued and 4,800 start
    // frames, the chunk stays silent. A fill of zero hides the staged frames from the steps below
    // until they are given back.
    if (!m_started && !done && m_fill + m_ring->read_available() < std::max(required, m_start_frames)) {
        held = m_fill; // staged but not played yet: this chunk is silent (or comfort noise)
        m_fill = 0;
    } else if (!short_of_frames) {
        m_started = true;
    } else if (m_started) {
        OUTPUT_UNDERRUNS.fetch_add(1, std::memory_order_relaxed);
        seek_trace::record(
            "callback underrun buffered_frames={} required_frames={} playhead_ticks={}", m_fill, required, playhead());
        m_started = false; // what is staged plays now; the next chunk waits for the start frames again
    }

    bool duplicated = false;
    // Interpolation reads pairs, so at other rates a lone last frame would never be consumed and
    // the source would never count as drained. A copy gives it a partner.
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
        // The fraction lives in the chain and so continues across chunks. With phase 0.97 and rate
        // 1.05, the output is 3% of frame i and 97% of the next; phase becomes 2.02, which
        // advances i by 2 and leaves 0.02.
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
        // A step can carry i beyond the staged frames; the limit keeps the copy and subtraction
        // below in range.
        consumed = std::min(i, m_fill);
    }

    const std::size_t played = std::min(consumed, real_fill);
    if (played > 0) {
        Position p = position();
        p.frames = p.frames > U64_MAX - played ? U64_MAX : p.frames + played;
        m_cells->position.write(p);
    }

    // Noise plays only while decoded_any is unset, so an underrun after that stays silent. The
    // xorshift state must not start at zero, where it would remain; samples lie within 0.025 of
    // zero.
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
        // Unplayed frames move to the front, where the next top-up appends to them: with 554
        // staged and 537 consumed, 17 remain.
        std::copy(m_staging.begin() + static_cast<std::ptrdiff_t>(consumed),
            m_staging.begin() + static_cast<std::ptrdiff_t>(m_fill), m_staging.begin());
        m_fill -= consumed;
    }
    m_fill += held;

    const std::uint64_t fade_length = fade_frames(m_sample_rate);
    for (std::size_t k = 0; k < frames; ++k) {
        if (m_volume_remaining > 0) {
            // The last step sets the target itself, so no rounding error from the added steps
            // stays in the volume.
            if (--m_volume_remaining == 0)
                m_volume = m_volume_target;
            else
                m_volume += m_volume_step;
        }
        const float gain = m_volume;
        float l = scratch[2 * k];
        float r = scratch[2 * k + 1];
        if (m_crossfade_remaining > 0) {
            // The new source's weight rises linearly: over 512 frames it is 0 at the first and 511
            // / 511 = 1 at the last. A single captured frame would divide by zero, so its weight
            // is 1 at once.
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
            // Over 240 frames the gain runs from 0 through 1/240 up to 239/240.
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
        // A drained source can reach this point again at later chunks; the exchange keeps the
        // notifier from running twice for the same cells.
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
                // All chunks have already advanced the playhead, so this is the position at the
                // end of the buffer. The limit below keeps the stored value from turning negative,
                // which would read as not yet recorded.
                const std::uint64_t at = playhead();
                m_cells->first_output_position.store(
                    static_cast<std::int64_t>(std::min<std::uint64_t>(at, std::numeric_limits<std::int64_t>::max())));
                seek_trace::record("callback first non-silent output position_ticks={}", at);
                break;
            }
        }
    }
    const auto now = m_clock();
    // The interval restarts even with tracing off; the peak scan runs only when tracing is on.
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
    // A buffer of 10,000 frames becomes chunks of 4,096, 4,096 and 1,808. A pending seek is tried
    // before each, also while paused.
    for (std::size_t start = 0; start < frames; start += MAX_CHUNK_FRAMES) {
        const std::size_t n = std::min(MAX_CHUNK_FRAMES, frames - start);
        float* chunk = out + start * m_channels;
        if (m_pending)
            switch_check();
        // Pausing leaves the ring unread, so the position, volume ramp and fades stand still.
        if (m_paused)
            std::fill(chunk, chunk + n * m_channels, 0.0f);
        else
            render_chunk(chunk, n);
    }
    after_buffer(out, frames);
}

} // namespace audio::transport
