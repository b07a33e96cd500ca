/*
 * Blends each stereo frame with its echoed version, moving the wet share in small linear steps.
 * `set_dsp` only picks a target, a step and perhaps a pending preset; `apply` then advances that
 * ramp frame by frame and loads the preset when the ramp runs out. Both work on the same unlocked
 * ramp fields, so calls must not overlap.
 */
#include "audio/dsp.h"

#include <algorithm>
#include <cmath>

namespace audio::dsp {

float effective_mix(const DspSettings& settings)
{
    if (settings.preset == 0 || !settings.enabled || !std::isfinite(settings.mix))
        return 0.0f;
    return std::clamp(settings.mix, 0.0f, 1.0f);
}

// `std::clamp` would pass not-a-number through, hence the finite check.
float limit_rate(float rate) { return std::isfinite(rate) ? std::clamp(rate, MIN_RATE, MAX_RATE) : 1.0f; }

DspChain::DspChain(std::uint32_t sample_rate, float rate, const DspSettings& settings)
    : m_echo(sample_rate)
    , m_sample_rate(sample_rate)
    , m_rate(limit_rate(rate))
{
    m_mix_target = effective_mix(settings);
    m_active = m_mix_target > 0.0f;
    const std::uint8_t wanted = std::min(settings.preset, golden_echo::MAX_PRESET);
    m_pending_preset = wanted == 0 ? NO_PRESET : wanted;
    m_ramp_remaining = ramp_length();
    m_mix_step = 0.0f;
}

// At least 1, since the steps divide by it; 48,000 Hz gives 480 frames.
std::uint64_t DspChain::ramp_length() const { return std::max<std::uint64_t>(1, m_sample_rate / 100); }

void DspChain::set_dsp(const DspSettings& settings)
{
    const float m = effective_mix(settings);
    const std::uint8_t wanted = std::min(settings.preset, golden_echo::MAX_PRESET);
    m_mix_target = m;
    m_active = m > 0.0f;
    m_ramp_remaining = ramp_length();
    // Asking for the loaded preset again during a fade-out cancels the switch and ramps on from
    // the current mix.
    if (wanted != m_echo.preset_number()) {
        m_pending_preset = wanted;
        m_mix_step = (0.0f - m_mix_current) / static_cast<float>(m_ramp_remaining);
    } else {
        m_pending_preset = NO_PRESET;
        m_mix_step = (m - m_mix_current) / static_cast<float>(m_ramp_remaining);
    }
}

void DspChain::apply(float* samples, std::size_t count)
{
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        if (m_ramp_remaining > 0) {
            m_mix_current += m_mix_step;
            if (--m_ramp_remaining == 0) {
                if (m_pending_preset != NO_PRESET) {
                    const std::uint8_t p = m_pending_preset;
                    m_pending_preset = NO_PRESET;
                    m_mix_current = 0.0f;
                    m_echo.configure(p);
                    m_ramp_remaining = ramp_length();
                    m_mix_step = m_mix_target / static_cast<float>(m_ramp_remaining);
                } else {
                    // Lands exactly on the target, dropping the rounding error of the summed
                    // steps.
                    m_mix_current = m_mix_target;
                }
            }
        }
        const float l = samples[i];
        const float r = samples[i + 1];
        const auto [wl, wr] = m_echo.process(l, r);
        samples[i] = l * (1.0f - m_mix_current) + wl * m_mix_current;
        samples[i + 1] = r * (1.0f - m_mix_current) + wr * m_mix_current;
    }
    // Waits for the fade to end, as clearing earlier would cut off an audible echo.
    if (m_ramp_remaining == 0 && !m_active)
        m_echo.clear();
}

} // namespace audio::dsp
