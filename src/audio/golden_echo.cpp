/*
 * Each input sample takes one pass per channel: both delay lines are read, what they give is
 * low-pass filtered, scaled by the line's gain and written back together with half the input, as
 * the tap mode directs. The value returned is the delayed signal alone, without the input. Left
 * and right share the gains, damping and tap mode that configure() sets, but never each other's
 * lines.
 */
#include "audio/golden_echo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio::golden_echo {

namespace {
    constexpr float INV_SQRT2 = 0.70710677f;
    constexpr float GOLDEN = 1.618034f;
    constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;

    const Preset PRESETS[MAX_PRESET + 1] = {
        { 1.0f, 1.0f, -TWO_PI * 8000.0f, 0 },
        { 1.0f, 0.55f, -TWO_PI * 10000.0f, 1 },
        { 1.0f, 1.0f, -TWO_PI * 10000.0f, 2 },
        { 1.0f, 1.5f, -TWO_PI * 8000.0f, 3 },
        { 0.7f, 1.1f, -TWO_PI * 6000.0f, 3 },
        { 1.8f, 3.2f, -TWO_PI * 5000.0f, 3 },
    };

    // A decaying tail would otherwise sink into denormal floats, which many processors handle far
    // more slowly.
    float flush_tiny(float v) { return std::fabs(v) < 1e-20f ? 0.0f : v; }
} // namespace

const Preset& preset(std::uint8_t number) { return PRESETS[std::min(number, MAX_PRESET)]; }

float Delay::read() const
{
    const auto length = static_cast<float>(buffer.size());
    // fmod keeps the sign of its first argument, so one added length is enough. With write index
    // 2, delay 5.5 and length 100, −3.5 becomes 96.5: the mean of samples 96 and 97.
    float p = std::fmod(static_cast<float>(write_index) - delay, length);
    if (p < 0.0f)
        p += length;
    auto i = static_cast<std::size_t>(std::floor(p));
    const float f = p - static_cast<float>(i);
    // p + length can round up to length itself in single precision.
    if (i >= buffer.size())
        i -= buffer.size();
    const std::size_t next = i + 1 == buffer.size() ? 0 : i + 1;
    return (1.0f - f) * buffer[i] + f * buffer[next];
}

void Delay::push(float value)
{
    buffer[write_index] = value;
    if (++write_index == buffer.size())
        write_index = 0;
}

void Delay::clear()
{
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    write_index = 0;
}

GoldenEcho::GoldenEcho(std::uint32_t sample_rate)
    : m_sample_rate(static_cast<float>(sample_rate))
{
    const auto length = static_cast<std::size_t>(static_cast<float>(sample_rate) * 0.4f) + 4;
    for (Delay* d : { &m_left_a, &m_right_a, &m_left_b, &m_right_b })
        d->buffer.assign(length, 0.0f);
}

const Delay& GoldenEcho::line(int index) const
{
    switch (index) {
    case 0:
        return m_left_a;
    case 1:
        return m_right_a;
    case 2:
        return m_left_b;
    default:
        return m_right_b;
    }
}

void GoldenEcho::clear()
{
    for (Delay* d : { &m_left_a, &m_right_a, &m_left_b, &m_right_b })
        d->clear();
    std::fill(std::begin(m_state), std::end(m_state), 0.0f);
}

void GoldenEcho::configure(std::uint8_t number)
{
    const Preset& p = preset(number);
    m_preset = std::min(number, MAX_PRESET);
    m_delay_a = p.delay_factor * m_sample_rate * 0.05f;
    m_delay_b = m_delay_a / GOLDEN;
    // Each gain takes its line down by 60 dB in `decay` seconds. Preset 5 at 48 kHz: line A is
    // 4320 samples (0.09 s) and its gain 10^(−0.084375), about 0.823 per pass.
    m_gain_a = std::pow(10.0f, -0.15f * p.delay_factor / p.decay);
    m_gain_b = std::pow(10.0f, -0.15f * p.delay_factor / GOLDEN / p.decay);
    m_damping = std::exp(p.cutoff / m_sample_rate);
    m_tap_mode = p.tap_mode;
    m_left_a.delay = m_right_a.delay = m_delay_a;
    m_left_b.delay = m_right_b.delay = m_delay_b;
    // Samples written for the old delay would otherwise be heard at the new one.
    clear();
}

float GoldenEcho::channel(float x, Delay& a_line, Delay& b_line, float& state_a, float& state_b)
{
    const float a = a_line.read();
    const float b = b_line.read();
    const float da = (1.0f - m_damping) * a + m_damping * state_a;
    const float db = (1.0f - m_damping) * b + m_damping * state_b;
    float into_a = 0.0f;
    float into_b = 0.0f;
    switch (m_tap_mode) {
    case 3: {
        const float ga = da * m_gain_a;
        const float gb = db * m_gain_b;
        // The lines feed each other through a rotation that keeps their energy (1 and 0 become
        // −0.707 and 0.707), so the decay rests on the gains and damping alone.
        into_a = x / 2.0f + (gb - ga) * INV_SQRT2;
        into_b = x / 2.0f + (ga + gb) * INV_SQRT2;
        break;
    }
    case 2:
        into_a = x / 2.0f + da * m_gain_a;
        into_b = x / 2.0f + db * m_gain_b;
        break;
    case 1:
        into_a = x / 2.0f + da * m_gain_a;
        into_b = x / 2.0f;
        break;
    // Tap mode 0 pushes zeros, so cleared lines stay silent.
    default:
        break;
    }
    a_line.push(into_a);
    b_line.push(into_b);
    state_a = flush_tiny(da);
    state_b = flush_tiny(db);
    return (m_tap_mode == 1 || m_tap_mode == 3) ? a : (a + b) * INV_SQRT2;
}

std::pair<float, float> GoldenEcho::process(float left, float right)
{
    const float l = channel(left, m_left_a, m_left_b, m_state[0], m_state[2]);
    const float r = channel(right, m_right_a, m_right_b, m_state[1], m_state[3]);
    return { l, r };
}

} // namespace audio::golden_echo
