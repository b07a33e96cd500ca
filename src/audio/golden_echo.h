#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// The echo of the playback path: per channel two fractional delay lines whose lengths stand in the
// golden ratio, with damped feedback, in six presets. Runs on the real-time audio thread; only the
// constructor allocates.
namespace audio::golden_echo {

inline constexpr std::uint8_t MAX_PRESET = 5;

// One delay line of fixed length.
struct Delay {
    std::vector<float> buffer;
    std::size_t write_index = 0;
    float delay = 1.0f; // samples, fractional

    // The sample `delay` samples before the write index, linearly interpolated.
    float read() const;
    // Writes at the write index and advances it, wrapping at the end of the buffer.
    void push(float value);
    void clear();
};

struct Preset {
    float delay_factor;
    float decay;
    float cutoff; // −2π × cutoff in Hz; the damping divides it by the sample rate
    std::uint8_t tap_mode;
};

// Index = preset number; 0 is "off".
const Preset& preset(std::uint8_t number);

class GoldenEcho {
public:
    // Four zeroed lines of ⌊sr × 0.4⌋ + 4 samples; silent until configured.
    explicit GoldenEcho(std::uint32_t sample_rate);

    std::pair<float, float> process(float left, float right);

    // Sets delays, gains, damping and tap mode for `number` (above 5 counts as 5) and clears the lines.
    void configure(std::uint8_t number);
    // Zeros the lines, their write indices and the damping states.
    void clear();

    std::uint8_t preset_number() const { return m_preset; }
    float delay_a() const { return m_delay_a; }
    float delay_b() const { return m_delay_b; }
    float gain_a() const { return m_gain_a; }
    float gain_b() const { return m_gain_b; }
    float damping() const { return m_damping; }
    std::uint8_t tap_mode() const { return m_tap_mode; }
    std::size_t line_length() const { return m_left_a.buffer.size(); }
    // The four lines: left A, right A, left B, right B.
    const Delay& line(int index) const;

private:
    float channel(float x, Delay& a_line, Delay& b_line, float& state_a, float& state_b);

    Delay m_left_a, m_right_a, m_left_b, m_right_b;
    float m_state[4] = { 0, 0, 0, 0 }; // left A, right A, left B, right B
    float m_gain_a = 0.0f, m_gain_b = 0.0f;
    float m_delay_a = 1.0f, m_delay_b = 1.0f;
    float m_damping = 1.0f;
    float m_sample_rate;
    std::uint8_t m_tap_mode = 0;
    std::uint8_t m_preset = 0;
};

} // namespace audio::golden_echo
