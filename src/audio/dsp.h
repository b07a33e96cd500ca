#pragma once

#include "audio/golden_echo.h"

#include <cstddef>
#include <cstdint>

// The effect chain of the render callback: the echo behind a wet/dry mix that ramps over 10 ms,
// preset changes that fade the wet signal out, switch and fade it in again, and the playback rate
// with the resampler's phase. Built off the audio thread (the echo's lines are its only
// allocation), then owned and run by the render callback.
namespace audio::dsp {

inline constexpr float MIN_RATE = 0.92f;
inline constexpr float MAX_RATE = 1.08f;
inline constexpr std::uint8_t NO_PRESET = 255;

// What the owner stores and sends with SetDsp.
struct DspSettings {
    float mix = 0.0f;
    std::uint8_t preset = 0;
    bool enabled = false;
};

// The wet share the settings ask for: the mix limited to 0..1 (not-a-number counts as 0), and 0
// unless the preset is not 0, the mix is finite and the effect is enabled.
float effective_mix(const DspSettings& settings);

// The rate limited to 0.92..1.08; 1.0 when it is not finite.
float limit_rate(float rate);

class DspChain {
public:
    // Dry for its first 10 ms, then switches to the settings' preset and ramps the wet share up
    // over the next 10 ms.
    DspChain(std::uint32_t sample_rate, float rate, const DspSettings& settings);

    // The SetDsp rule.
    void set_dsp(const DspSettings& settings);

    // Processes interleaved stereo samples in place; an odd last sample is left alone.
    void apply(float* samples, std::size_t count);

    // Whether apply() can change anything: active, a wet share in use or a ramp running.
    bool live() const { return m_active || m_mix_current > 0.0f || m_ramp_remaining > 0; }

    float rate() const { return m_rate; }
    void set_rate(float rate) { m_rate = rate; }
    // The resampler's phase between chunks (0 ≤ φ < 1), kept by the render callback.
    float& fractional_position() { return m_fraction; }

    const golden_echo::GoldenEcho& echo() const { return m_echo; }
    float mix_target() const { return m_mix_target; }
    float mix_current() const { return m_mix_current; }
    std::uint64_t ramp_remaining() const { return m_ramp_remaining; }
    bool active() const { return m_active; }
    std::uint8_t preset() const { return m_echo.preset_number(); }
    std::uint8_t pending_preset() const { return m_pending_preset; }

private:
    std::uint64_t ramp_length() const;

    golden_echo::GoldenEcho m_echo;
    std::uint64_t m_ramp_remaining = 0;
    std::uint32_t m_sample_rate;
    float m_rate = 1.0f;
    float m_fraction = 0.0f;
    float m_mix_target = 0.0f;
    float m_mix_current = 0.0f;
    float m_mix_step = 0.0f;
    bool m_active = false;
    std::uint8_t m_pending_preset = NO_PRESET;
};

} // namespace audio::dsp
