#pragma once

// The render side of the transport: the output callback that empties the ring on the audio thread.

#include "audio/transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace audio::transport {

using HealthClock = std::chrono::steady_clock::time_point (*)();

// What play_source hands the render callback.
struct RenderConfig {
    std::shared_ptr<ring::RingReader> ring;
    std::unique_ptr<CommandReceiver> commands;
    std::uint32_t sample_rate = 48'000;
    std::uint16_t channels = 2;
    std::shared_ptr<dsp::DspChain> chain;
    float volume = 1.0f;
    std::shared_ptr<SourceCells> cells;
    std::shared_ptr<EngineShared> shared;
    std::shared_ptr<const std::function<void()>> completion_notifier;
    // Frames that must be ready (staged and in the ring) before the source starts or restarts after
    // an underrun, unless its decoder is done; never fewer than one chunk.
    std::size_t start_frames = 0;
    bool noise = false; // the source has no token (internet radio)
    std::uint32_t noise_seed = 0x9E3779B9u;
    HealthClock clock = nullptr; // steady_clock::now when null
};

inline constexpr std::size_t MAX_CHUNK_FRAMES = 4096;
inline constexpr std::size_t STAGING_FRAMES = 8192;
inline constexpr std::size_t CROSSFADE_FRAMES = 512;

// The output render callback: empties the ring, applies rate, effects and volume, obeys the
// commands, switches to prepared seeks with a crossfade, detects the end of the source and counts
// underruns. Built on the owner's thread, then touched only by the audio thread; it takes no lock
// on its steady path and allocates nothing. render() sets flush-to-zero and denormals-are-zero on
// the calling thread.
class RenderCallback final : public output::RenderTarget {
public:
    explicit RenderCallback(RenderConfig config);
    ~RenderCallback() override;

    void render(float* out, std::size_t frames) override;

    // Inspection for tests (not thread-safe against a running stream).
    bool paused() const { return m_paused; }
    std::size_t staged_frames() const { return m_fill; }
    bool seek_pending() const { return m_pending != nullptr; }
    float volume() const { return m_volume; }
    const dsp::DspChain& chain() const { return *m_chain; }
    std::uint64_t callbacks() const { return m_callbacks; }

private:
    void take_commands();
    void switch_check();
    void drop_pending();
    void render_chunk(float* out, std::size_t frames);
    void after_buffer(const float* out, std::size_t frames);
    Position position() const { return m_cells->position.read(); }
    std::uint64_t playhead() const;

    std::shared_ptr<ring::RingReader> m_ring;
    std::unique_ptr<CommandReceiver> m_commands;
    std::uint32_t m_sample_rate;
    std::uint16_t m_channels;
    std::shared_ptr<dsp::DspChain> m_chain;
    std::vector<ring::Frame> m_staging; // STAGING_FRAMES
    std::size_t m_fill = 0;
    std::vector<float> m_scratch; // STAGING_FRAMES interleaved stereo frames
    std::vector<ring::Frame> m_crossfade; // CROSSFADE_FRAMES
    std::size_t m_crossfade_remaining = 0;
    std::size_t m_crossfade_length = 0;
    std::size_t m_fade_in_remaining = 0;
    float m_volume;
    float m_volume_target;
    float m_volume_step = 0.0f;
    std::size_t m_volume_remaining = 0;
    std::size_t m_start_frames;
    bool m_paused = false;
    bool m_started = false; // the current source has had a whole chunk since it (re)started
    bool m_noise;
    std::uint32_t m_noise_state;
    std::uint64_t m_callbacks = 0;
    HealthClock m_clock;
    std::chrono::steady_clock::time_point m_health;
    std::shared_ptr<PreparedSeek> m_pending;
    std::shared_ptr<SourceCells> m_cells;
    Flag m_done; // the current ring's source-done cell
    std::shared_ptr<EngineShared> m_shared;
    std::shared_ptr<const std::function<void()>> m_notifier;
    Retirer m_retirer;
};

} // namespace audio::transport
