/*
 * Checks the stereo delay effect on two levels: the echo alone, fed sample by sample, and the
 * chain that blends its output into interleaved blocks in place. Exact frame counts drive most
 * chain tests, because state changes at ramp ends: at 48 kHz a ramp lasts 480 frames. A preset
 * change takes one ramp down to dry, installs the preset on the last frame, then ramps up to the
 * new mix. A test therefore stops one frame short of a boundary or exactly on it, then reads the
 * chain's mix, preset and delay lines.
 */
#include "audio/dsp.h"
#include "audio/golden_echo.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

using audio::dsp::DspChain;
using audio::dsp::DspSettings;
using audio::golden_echo::GoldenEcho;

// Compares exactly with zero, so the faintest leftover of an echo counts as not clear, and so does
// a NaN.
bool lines_clear(const GoldenEcho& echo)
{
    for (int i = 0; i < 4; ++i) {
        for (float v : echo.line(i).buffer)
            if (v != 0.0f)
                return false;
    }
    return true;
}

// Runs `frames` stereo frames of a constant through the chain in blocks of 480.
void run(DspChain& chain, std::size_t frames, float value = 0.25f)
{
    std::vector<float> block;
    while (frames > 0) {
        const std::size_t n = std::min<std::size_t>(frames, 480);
        // The last block may be shorter: 3000 frames go out as six blocks of 480 and one of 120.
        block.assign(n * 2, value);
        chain.apply(block.data(), block.size());
        frames -= n;
    }
}

TEST(GoldenEcho, NewEchoIsSilentWithLinesOfFourTenthsOfASecond)
{
    GoldenEcho echo(48'000);
    // Four tenths of 48,000 is 19,200, plus 4 spare samples; at 44,100 it is 17,640 + 4.
    EXPECT_EQ(echo.line_length(), 19'204u);
    EXPECT_EQ(GoldenEcho(44'100).line_length(), 17'644u);
    for (int i = 0; i < 100; ++i) {
        auto [l, r] = echo.process(1.0f, -1.0f);
        EXPECT_EQ(l, 0.0f);
        EXPECT_EQ(r, 0.0f);
    }
}

TEST(GoldenEcho, PresetParametersAt48kHz)
{
    GoldenEcho echo(48'000);
    echo.configure(3);
    // 2400 samples are 50 ms at 48 kHz. The second delay is the first divided by the golden ratio:
    // 2400 / 1.618034 = 1483.28.
    EXPECT_FLOAT_EQ(echo.delay_a(), 2400.0f);
    EXPECT_NEAR(echo.delay_b(), 1483.28f, 0.01f);
    EXPECT_NEAR(echo.gain_a(), 0.794328f, 1e-5f);
    EXPECT_NEAR(echo.damping(), 0.351f, 1e-3f);
    EXPECT_EQ(echo.tap_mode(), 3);

    echo.configure(5);
    EXPECT_FLOAT_EQ(echo.delay_a(), 4320.0f);
    // The delay plus two samples must still fit in the line: 4322 against 19,204.
    EXPECT_LT(echo.delay_a() + 2, static_cast<float>(echo.line_length()));

    // Above the table: treated as the last preset, never read past it.
    echo.configure(200);
    EXPECT_EQ(echo.preset_number(), 5);
    EXPECT_FLOAT_EQ(echo.delay_a(), 4320.0f);
}

TEST(GoldenEcho, AnImpulseComesBackAfterTheLongDelayInTapMode1)
{
    GoldenEcho echo(48'000);
    echo.configure(1); // tap mode 1: the output is the undamped read of the A line
    std::vector<float> left;
    // The impulse's own output is stored at index 0, so an index into `left` equals the delay in
    // samples.
    left.push_back(echo.process(1.0f, 0.0f).first);
    for (int i = 0; i < 3000; ++i)
        left.push_back(echo.process(0.0f, 0.0f).first);
    // The impulse was written as x ÷ 2 at index 0 and is read back 2400 samples later.
    EXPECT_FLOAT_EQ(left[2400], 0.5f);
    for (int i = 0; i < 2400; ++i)
        ASSERT_EQ(left[std::size_t(i)], 0.0f) << i;
}

TEST(DspChain, ANewChainIsDryForTenMillisecondsThenRampsTheWetShareUp)
{
    DspChain chain(48'000, 1.0f, DspSettings { 0.8f, 3, true });
    EXPECT_EQ(chain.preset(), 0);
    EXPECT_EQ(chain.pending_preset(), 3);
    EXPECT_FLOAT_EQ(chain.mix_target(), 0.8f);
    EXPECT_TRUE(chain.live());

    // One frame short of the 480 that make up ten milliseconds, so the pending preset must not be
    // installed yet.
    std::vector<float> block(479 * 2, 0.5f);
    chain.apply(block.data(), block.size());
    EXPECT_FLOAT_EQ(block[0], 0.5f); // dry: untouched
    EXPECT_FLOAT_EQ(chain.mix_current(), 0.0f);
    EXPECT_EQ(chain.preset(), 0);

    run(chain, 1); // the 480th frame ends the first ramp: the preset is installed
    EXPECT_EQ(chain.preset(), 3);
    EXPECT_EQ(chain.pending_preset(), audio::dsp::NO_PRESET);
    // Half of the second ramp: 240 / 480 of 0.8 is 0.4.
    run(chain, 240);
    EXPECT_NEAR(chain.mix_current(), 0.4f, 1e-4f);
    run(chain, 240);
    EXPECT_FLOAT_EQ(chain.mix_current(), 0.8f);
    EXPECT_EQ(chain.ramp_remaining(), 0u);
}

TEST(DspChain, BuildingLimitsTheRate)
{
    struct Case {
        float rate;
        float expected;
    };
    // Finite rates are clamped to 0.92 to 1.08. Infinity is not clamped to the upper limit but
    // falls back to 1.0, as NaN does.
    for (auto c : { Case { 1.0f, 1.0f }, Case { 2.0f, 1.08f }, Case { 0.1f, 0.92f },
             Case { std::numeric_limits<float>::quiet_NaN(), 1.0f },
             Case { std::numeric_limits<float>::infinity(), 1.0f }, Case { 1.03f, 1.03f } })
        EXPECT_FLOAT_EQ(DspChain(48'000, c.rate, {}).rate(), c.expected) << c.rate;
}

TEST(DspChain, SetDspTargets)
{
    struct Case {
        DspSettings settings;
        float target;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A mix that is not finite gives 0, so infinity differs from 1.5, which is clamped to 1.
    const Case cases[] = {
        { { 0.5f, 3, true }, 0.5f },
        { { 0.5f, 0, true }, 0.0f },  // preset 0 is off
        { { 0.5f, 3, false }, 0.0f }, // disabled
        { { nan, 3, true }, 0.0f },
        { { std::numeric_limits<float>::infinity(), 3, true }, 0.0f },
        { { 1.5f, 3, true }, 1.0f },
        { { -0.5f, 3, true }, 0.0f },
    };
    for (const auto& c : cases) {
        DspChain chain(48'000, 1.0f, {});
        chain.set_dsp(c.settings);
        EXPECT_FLOAT_EQ(chain.mix_target(), c.target) << c.settings.mix << " preset " << int(c.settings.preset);
        EXPECT_EQ(chain.active(), c.target > 0.0f);
        // A full ramp is started in every case, even where the target is 0.
        EXPECT_EQ(chain.ramp_remaining(), 480u);
    }
}

TEST(DspChain, ChangingOnlyTheMixKeepsTheEchoAndChangingThePresetClearsIt)
{
    DspChain chain(48'000, 1.0f, DspSettings { 1.0f, 3, true });
    // 480 dry frames and 480 of ramp leave 2040 at full mix, enough to fill the lines with sound.
    run(chain, 3000);
    ASSERT_FALSE(lines_clear(chain.echo()));

    chain.set_dsp(DspSettings { 0.3f, 3, true });
    // With the preset unchanged nothing is pending, so the mix glides straight to 0.3 and the
    // lines keep their content. This frame and the 479 below complete that ramp.
    run(chain, 1);
    EXPECT_EQ(chain.preset(), 3);
    EXPECT_FALSE(lines_clear(chain.echo()));
    run(chain, 479);
    EXPECT_FLOAT_EQ(chain.mix_current(), 0.3f);
    EXPECT_FALSE(lines_clear(chain.echo()));

    // Another preset: a ramp down to dry, the switch with cleared lines, a ramp up.
    chain.set_dsp(DspSettings { 0.3f, 4, true });
    EXPECT_EQ(chain.pending_preset(), 4);
    // Silence goes in so that anything found in the lines after the switch could only be left over
    // from the old preset. After 479 frames about 0.3 / 480 of the mix remains, hence still above
    // zero.
    std::vector<float> block(479 * 2, 0.0f);
    chain.apply(block.data(), block.size());
    EXPECT_GT(chain.mix_current(), 0.0f);
    block.assign(2, 0.0f);
    chain.apply(block.data(), block.size());
    EXPECT_EQ(chain.preset(), 4);
    EXPECT_FLOAT_EQ(chain.mix_current(), 0.0f);
    EXPECT_TRUE(lines_clear(chain.echo())); // silent input since the switch
}

TEST(DspChain, PresetZeroSwitchesTheEchoOffAfterTheRampDown)
{
    DspChain chain(48'000, 1.0f, DspSettings { 0.5f, 2, true });
    run(chain, 2000);
    chain.set_dsp(DspSettings { 0.5f, 0, true });
    EXPECT_FLOAT_EQ(chain.mix_target(), 0.0f);
    EXPECT_EQ(chain.pending_preset(), 0);
    // Preset 0 is installed like any other, at the end of the ramp down; the next 480 frames cover
    // the ramp that follows a switch.
    run(chain, 480);
    EXPECT_EQ(chain.preset(), 0);
    EXPECT_EQ(chain.echo().tap_mode(), 0);
    run(chain, 480);
    EXPECT_FALSE(chain.live());
    EXPECT_TRUE(lines_clear(chain.echo()));
}

TEST(DspChain, MixZeroClearsTheLinesAfterEveryBlockOnceTheRampHasEnded)
{
    DspChain chain(48'000, 1.0f, DspSettings { 1.0f, 3, true });
    run(chain, 3000);
    // The preset stays at 3, so a single ramp of 480 frames leads to silence of the echo, and 240
    // frames are half of it.
    chain.set_dsp(DspSettings { 0.0f, 3, true });
    run(chain, 240);
    EXPECT_FALSE(lines_clear(chain.echo())); // still ramping down
    run(chain, 240);
    EXPECT_TRUE(lines_clear(chain.echo()));
    // Loud input at mix 0 must leave nothing behind, or a later rise of the mix would replay old
    // sound.
    run(chain, 480, 0.9f);
    EXPECT_TRUE(lines_clear(chain.echo()));
    EXPECT_FALSE(chain.live());
}

TEST(DspChain, PresetZeroChainStaysDryAndClearsItsLines)
{
    DspChain chain(48'000, 1.0f, DspSettings { 0.7f, 0, true });
    // The chain starts at preset 0, so asking for 0 leaves nothing to install.
    EXPECT_EQ(chain.pending_preset(), audio::dsp::NO_PRESET);
    // 960 frames span the time a real preset needs to reach its full mix.
    std::vector<float> block(960 * 2, 0.25f);
    chain.apply(block.data(), block.size());
    for (float v : block)
        ASSERT_FLOAT_EQ(v, 0.25f);
    EXPECT_TRUE(lines_clear(chain.echo()));
    EXPECT_FALSE(chain.live());
}

TEST(DspChain, AnOddLastSampleIsLeftAlone)
{
    DspChain chain(48'000, 1.0f, DspSettings { 1.0f, 1, true });
    // Both ramps have ended here, so the effect is fully mixed in when the odd block arrives.
    run(chain, 960);
    // The size counts samples, not frames: three make one stereo pair and a single left over.
    std::vector<float> block(3, 0.5f);
    block[2] = 0.125f;
    chain.apply(block.data(), block.size());
    EXPECT_EQ(block[2], 0.125f);
}

} // namespace
