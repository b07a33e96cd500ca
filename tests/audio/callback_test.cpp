/*
 * Checks the render callback from the outside: a test fills the ring, sends commands, calls
 * render() and compares the samples with the counters, cells and trace lines left behind. Commands
 * take effect in the render() that follows them, so the order of push, send and render is part of
 * each scenario. A seek test sets seek_counter to the id of its commit first, because a commit
 * with an older id is discarded. The underrun and refusal counters belong to the whole process, so
 * tests compare them with an earlier value. The tests at the end cover the position cell, the tick
 * arithmetic and the flushing of subnormal floats.
 */
#include "callback_harness.h"

#include <cmath>
#include <limits>
#include <pmmintrin.h>
#include <thread>

namespace {

using namespace callback_test;

// Frames pushed but not yet taken by the callback. Frames it has staged have left the ring and no
// longer count here.
std::size_t ring_fill(const Harness& h) { return h.writer->capacity() - h.writer->write_available(); }

float peak(const std::vector<float>& v)
{
    float p = 0;
    for (float x : v)
        p = std::max(p, std::fabs(x));
    return p;
}

TEST_F(CallbackTest, ABufferOf10000FramesIsRenderedInChunksOf4096)
{
    Harness h;
    h.push_ramp(20'000);
    const auto out = h.render(10'000);
    for (std::size_t i = 0; i < 10'000; ++i) {
        ASSERT_FLOAT_EQ(out[2 * i], float(i) * 1e-5f) << i;
        ASSERT_FLOAT_EQ(out[2 * i + 1], -float(i) * 1e-5f) << i;
    }
    // Chunks of 4096, 4096 and 1808 frames stage 4425, 4425 and 1954 frames: 146 stay staged.
    EXPECT_EQ(h.callback->staged_frames(), 146u);
    // The stage is topped up, not refilled: the chunks take 4425, then 4425 - 329 = 4096, then
    // 1954 - 329 = 1625 frames from the ring, 10'146 in total. Of these, 10'000 were played.
    EXPECT_EQ(ring_fill(h), 20'000u - 10'146u);
    EXPECT_EQ(h.cells->position.read().frames, 10'000u);
}

// The amount matches the whole part of 512 * 1.08, plus 2, which is 552 + 2. As 1.08 is the
// highest rate SetRate allows, one staging size serves the slower rates too.
TEST_F(CallbackTest, AChunkOf512FramesStages554WhateverTheRate)
{
    for (float rate : { 1.0f, 1.08f, 0.92f, 1.03f }) {
        Harness h(Options { .rate = rate });
        h.push_ramp(2000);
        h.render(512);
        EXPECT_EQ(ring_fill(h), 2000u - 554u) << rate;
    }
}

// Output frame k reads the input at k * 1.08. On a ramp, linear interpolation gives exactly that
// value, while picking the nearest frame would already be off by 8e-5 at k = 1, beyond the
// tolerance. The position counts source frames, so 100 output frames advance it by 108.
TEST_F(CallbackTest, ResamplingInterpolatesBetweenStagedFrames)
{
    Harness h(Options { .rate = 1.08f });
    h.push_ramp(2000, 1e-3f);
    const auto out = h.render(100);
    for (std::size_t k = 0; k < 100; ++k)
        ASSERT_NEAR(out[2 * k], float(k) * 1.08f * 1e-3f, 1e-5f) << k;
    EXPECT_EQ(h.cells->position.read().frames, 108u);
}

TEST_F(CallbackTest, OneUnderrunIsCountedPerStretchOfStarvation)
{
    Harness h;
    h.push(1000, 0.1f, 0.1f);
    h.render(512);
    EXPECT_EQ(underruns(), 0u);
    h.render(512); // 488 frames for 554 needed, ring empty, source not done
    EXPECT_EQ(underruns(), 1u);
    for (int i = 0; i < 5; ++i)
        h.render(512);
    EXPECT_EQ(underruns(), 1u);

    // New input ends the first stretch of starvation. The eight renders then ask for 4096 frames,
    // more than there are, so a second stretch begins and is counted.
    h.push(2000, 0.1f, 0.1f);
    for (int i = 0; i < 8; ++i)
        h.render(512);
    EXPECT_EQ(underruns(), 2u);

    // A done source drains without counting.
    h.push(2000, 0.1f, 0.1f);
    h.done();
    for (int i = 0; i < 8; ++i)
        h.render(512);
    EXPECT_EQ(underruns(), 2u);
}

// A decoder that is slow to start: nothing plays from a few early frames, output begins once a whole
// chunk is there, and the first short chunk after that start counts.
TEST_F(CallbackTest, OutputStartsOnceAChunkIsStagedAndTheFirstShortChunkCounts)
{
    for (float rate : { 1.0f, 1.05f }) {
        SCOPED_TRACE(rate);
        Harness h(Options { .rate = rate });
        const auto before = underruns();
        // The ramp starts at index 1 because frame 0 would be silent. The check of out[0] below
        // then tells the early frames (1e-4) from the later ones, which start at 6e-4.
        h.push_ramp(5, 1e-4f, 1);
        EXPECT_EQ(peak(h.render(512)), 0.0f);
        EXPECT_EQ(h.cells->position.read().frames, 0u);
        EXPECT_EQ(h.cells->first_output_position.load(), -1);
        EXPECT_EQ(underruns() - before, 0u) << "waiting for the start is not an underrun";

        h.push_ramp(595, 1e-4f, 6);
        const auto out = h.render(512);
        EXPECT_FLOAT_EQ(out[0], 1e-4f) << "the early frames play first";
        EXPECT_GT(std::fabs(out[2 * 511]), 0.0f);
        EXPECT_EQ(underruns() - before, 0u);

        // Of the 600 frames, 88 are left at rate 1.0 and about 62 at rate 1.05.
        h.render(512); // fewer than 512 frames left, the decoder still running
        EXPECT_EQ(underruns() - before, 1u);
        h.render(512);
        EXPECT_EQ(underruns() - before, 1u) << "one per stretch of starvation";
    }
    {
        // The engine asks for a lead before the start, and again after an underrun.
        Harness lead(Options { .start_frames = 4096 });
        lead.push(4000, 0.1f, 0.1f);
        EXPECT_EQ(peak(lead.render(512)), 0.0f);
        // The silent render consumed nothing, so 96 more frames reach the lead of 4096 exactly.
        lead.push(96, 0.1f, 0.1f);
        EXPECT_EQ(peak(lead.render(512)), 0.1f);
        // With the render before, this asks for 9 * 512 = 4608 frames of the 4096 available, so
        // the output runs dry and has to start again.
        for (int i = 0; i < 8; ++i)
            lead.render(512);
        lead.push(4000, 0.2f, 0.2f);
        EXPECT_EQ(peak(lead.render(512)), 0.0f) << "a restart waits for the lead too";
        lead.push(96, 0.2f, 0.2f);
        EXPECT_EQ(peak(lead.render(512)), 0.2f);
    }
    // A source shorter than a chunk plays once its decoder has finished.
    Harness h;
    const auto before = underruns();
    // Five frames never fill a chunk, so waiting for one would keep them silent for good. The done
    // flag lifts that condition, and the missing rest of the chunk is not an underrun.
    h.push(5, 0.5f, 0.5f);
    EXPECT_EQ(peak(h.render(512)), 0.0f);
    h.done();
    const auto out = h.render(512);
    EXPECT_FLOAT_EQ(out[2 * 4], 0.5f);
    EXPECT_EQ(out[2 * 5], 0.0f);
    EXPECT_TRUE(h.cells->finished.load());
    EXPECT_EQ(underruns(), before);
}

// The last frame has no successor to interpolate towards, which matters at rate 1.05. It must
// neither be lost nor repeated: one frame sounds, the rest is silence, and the position advances
// by 1, not by 512.
TEST_F(CallbackTest, TheLastFrameOfADoneSourcePlaysOnceThenTheSourceEnds)
{
    for (float rate : { 1.0f, 1.05f }) {
        Harness h(Options { .rate = rate });
        h.push(1, 0.5f, 0.25f);
        h.done();
        const auto out = h.render(512);
        EXPECT_FLOAT_EQ(out[0], 0.5f) << rate;
        EXPECT_FLOAT_EQ(out[1], 0.25f) << rate;
        for (std::size_t s = 2; s < out.size(); ++s)
            ASSERT_EQ(out[s], 0.0f) << rate << " sample " << s;
        EXPECT_EQ(h.cells->position.read().frames, 1u);
        EXPECT_TRUE(h.cells->finished.load());
        EXPECT_EQ(h.notified, 1);
        h.render(512);
        EXPECT_EQ(h.notified, 1) << "the notifier is called once per source";
    }
    EXPECT_GE(trace_count("callback output drained; finished=true"), 2u);
}

TEST_F(CallbackTest, ComfortNoiseOnlyForRadioBeforeTheFirstDecodedFrame)
{
    {
        Harness radio(Options { .noise = true, .volume = 0.5f });
        const auto out = radio.render(512);
        EXPECT_GT(peak(out), 0.0f);
        // The noise stays within 0.025 before volume, so 0.0125 is the limit here.
        EXPECT_LE(peak(out), 0.025f * 0.5f);
        // The noise is loud enough to set the first output position.
        EXPECT_EQ(radio.cells->first_output_position.load(), 0);
        // One decoded frame is enough to end the noise for this source, even though the ring is
        // still empty.
        radio.cells->decoded_any.store(true);
        EXPECT_EQ(peak(radio.render(512)), 0.0f);
    }
    {
        Harness radio(Options { .noise = true, .volume = 0.0f });
        radio.render(512);
        EXPECT_EQ(radio.cells->first_output_position.load(), -1) << "never set at volume 0";
    }
    // Noise is off by default, so an empty ring gives plain silence, and silence leaves the first
    // output position at -1.
    Harness with_token;
    EXPECT_EQ(peak(with_token.render(512)), 0.0f);
    EXPECT_EQ(with_token.cells->first_output_position.load(), -1);
}

TEST_F(CallbackTest, PausedOutputIsSilentAndConsumesNothing)
{
    Harness h;
    h.push_ramp(2000, 1e-4f);
    h.sender.send(Pause { true });
    h.sender.send(SetVolume { 0.5f }); // commands still work while paused
    EXPECT_EQ(peak(h.render(512)), 0.0f);
    EXPECT_EQ(ring_fill(h), 2000u);
    EXPECT_EQ(h.cells->position.read().frames, 0u);
    EXPECT_TRUE(h.callback->paused());

    h.sender.send(Pause { false });
    const auto out = h.render(512);
    // Output frame 300 is still ramp frame 300, which shows that the pause lost no input. It also
    // lies past the 240 frames of a 5 ms volume ramp, so the gain is the full 0.5.
    EXPECT_FLOAT_EQ(out[2 * 300], 300 * 1e-4f * 0.5f);
    EXPECT_EQ(trace_count("callback command Pause(true)"), 1u);
    EXPECT_EQ(trace_count("callback command Pause(false)"), 1u);
}

// The input is a constant 1.0, so each output sample equals the gain. Values outside 0 to 1 are
// clamped, and NaN gives full volume. For a target of 0.5 the gain at frame 119, halfway through
// the ramp, is 0.25 + 0.25 * 0.5 = 0.375.
TEST_F(CallbackTest, VolumeRampsOverFiveMilliseconds)
{
    struct Case {
        float sent;
        float target;
    };
    for (auto c : { Case { 0.5f, 0.5f }, Case { std::numeric_limits<float>::quiet_NaN(), 1.0f },
             Case { 2.0f, 1.0f }, Case { -1.0f, 0.0f } }) {
        Harness h(Options { .volume = 0.25f });
        h.push(2000, 1.0f, 1.0f);
        h.sender.send(SetVolume { c.sent });
        const auto out = h.render(512);
        EXPECT_FLOAT_EQ(out[2 * 239], c.target) << c.sent; // 240 frames at 48 kHz
        EXPECT_FLOAT_EQ(out[2 * 400], c.target) << c.sent;
        const float mid = out[2 * 119];
        EXPECT_NEAR(mid, 0.25f + (c.target - 0.25f) * 0.5f, 1e-3f) << c.sent;
        EXPECT_FLOAT_EQ(h.callback->volume(), c.target);
    }
}

// Finite values are clamped to 0.92 to 1.08. Infinity is ignored like NaN, not clamped to the
// upper limit, so the rate stays at 1.0.
TEST_F(CallbackTest, SetRateIsLimitedAndNotANumberIsIgnored)
{
    struct Case {
        float sent;
        float rate;
    };
    for (auto c : { Case { 2.0f, 1.08f }, Case { 0.5f, 0.92f }, Case { 1.03f, 1.03f },
             Case { std::numeric_limits<float>::quiet_NaN(), 1.0f },
             Case { std::numeric_limits<float>::infinity(), 1.0f } }) {
        Harness h;
        h.sender.send(SetRate { c.sent });
        h.render(64);
        EXPECT_FLOAT_EQ(h.callback->chain().rate(), c.rate) << c.sent;
    }
}

TEST_F(CallbackTest, SetDspReachesTheChain)
{
    Harness h;
    h.sender.send(SetDsp { { 0.6f, 2, true } });
    h.render(64);
    EXPECT_FLOAT_EQ(h.callback->chain().mix_target(), 0.6f);
    // The preset is still pending because 64 frames are less than the 10 ms (480 frames at 48 kHz)
    // after which the chain installs it.
    EXPECT_EQ(h.callback->chain().pending_preset(), 2);
}

// A mono device gets the left channel alone, not a mix, which would be -0.125 here. With six
// channels, the right channel fills all but the first.
TEST_F(CallbackTest, MonoAndSixChannelDevices)
{
    for (std::uint16_t channels : { 1, 2, 6 }) {
        Harness h(Options { .channels = channels });
        h.push(1000, 0.25f, -0.5f);
        const auto out = h.render(256);
        for (std::size_t k = 0; k < 256; ++k) {
            ASSERT_FLOAT_EQ(out[k * channels], 0.25f);
            for (std::size_t c = 1; c < channels; ++c)
                ASSERT_FLOAT_EQ(out[k * channels + c], -0.5f);
        }
    }
}

// The first render already stages 42 of the audible frames but plays none of them, so the value
// stays at -1. The second render sets it to the position after its block: 5 s plus 1024 frames,
// not 512.
TEST_F(CallbackTest, FirstOutputPositionIsTakenAfterTheFirstAudibleBlock)
{
    Harness h(Options { .start_ticks = 5 * TICKS_PER_SECOND });
    h.push(512, 0.0f, 0.0f);
    h.push(512, 0.2f, 0.2f);
    h.render(512);
    EXPECT_EQ(h.cells->first_output_position.load(), -1);
    h.render(512);
    EXPECT_EQ(h.cells->first_output_position.load(),
        std::int64_t(5 * TICKS_PER_SECOND + position_ticks(0, 1024, 48'000)));
}

TEST_F(CallbackTest, HealthLineEvery250Milliseconds)
{
    Harness h;
    h.render(512);
    EXPECT_EQ(trace_count("callback health"), 0u);
    // The injected clock moves past the interval without any waiting. The line then counts both
    // blocks, and the third render at the same instant adds no line.
    g_now += std::chrono::milliseconds(260);
    h.render(512);
    EXPECT_EQ(trace_count("callback health blocks=2 frames=512 peak=0.00000 paused=false"), 1u);
    h.render(512);
    EXPECT_EQ(trace_count("callback health"), 1u);
}

// --- seeks

TEST_F(CallbackTest, StaleCommitIsDiscarded)
{
    Harness h;
    h.push(2000, 0.1f, 0.1f);
    // The counter holds the newest seek id, so a commit with id 1 has been overtaken by seek 2.
    h.shared->seek_counter = 2;
    Prepared p(1, 20'000, 0.5f);
    h.sender.send(CommitSeek { p.seek });
    const auto out = h.render(512);
    EXPECT_FALSE(h.callback->seek_pending());
    EXPECT_FLOAT_EQ(out[100], 0.1f);
    EXPECT_EQ(h.shared->switched_seek_id.load(), 0u);
    EXPECT_EQ(trace_count("callback discarded stale CommitSeek id=1"), 1u);
}

// A commit that lost its ring (a worker's fault) is counted and ignored; the old source plays on.
TEST_F(CallbackTest, ACommitWithoutItsRingIsRefusedAndCounted)
{
    Harness h;
    h.push(2000, 0.1f, 0.1f);
    h.shared->seek_counter = 1;
    Prepared p(1, 20'000, 0.5f);
    p.at(0);
    p.seek->ring.reset();
    const auto refused = REFUSED_COMMITS.load();
    ASSERT_TRUE(h.sender.send(CommitSeek { p.seek }));
    const auto out = h.render(512);
    EXPECT_EQ(REFUSED_COMMITS.load(), refused + 1);
    EXPECT_FALSE(h.callback->seek_pending());
    EXPECT_FLOAT_EQ(out[100], 0.1f);
    EXPECT_EQ(h.shared->switched_seek_id.load(), 0u);
    EXPECT_EQ(trace_count("callback refused CommitSeek id=1 without its ring"), 1u);
}

// A switch needs enough frames from the target onwards: 8000 are too few here, while another test
// switches with 9000. A ring that starts at 5 s cannot serve a target of 4 s, however full it is.
// The refusal is reported through both the switch state and the seek request.
TEST_F(CallbackTest, SwitchWithoutCoverageIsRejectedAndTheOldSourcePlaysOn)
{
    struct Case {
        const char* label;
        std::size_t frames;
        std::uint64_t prepared_start;
        std::uint64_t target;
    };
    for (auto c : { Case { "short ring", 8000, 0, 0 },
             Case { "target before the ring", 50'000, 5 * TICKS_PER_SECOND, 4 * TICKS_PER_SECOND } }) {
        Harness h;
        h.push(2000, 0.1f, 0.1f);
        h.shared->seek_counter = 1;
        h.shared->seek_request = SeekRequest { 1, 0, c.target, c.target, SeekMode::Exact, SeekPreparationState::Ready };
        Prepared p(1, c.frames, 0.5f);
        p.at(c.prepared_start);
        // Must come after at(), which sets this field to the start of the ring as well.
        p.seek->raw_target_ticks = c.target;
        h.sender.send(CommitSeek { p.seek });
        const auto out = h.render(512);
        EXPECT_FLOAT_EQ(out[1000], 0.1f) << c.label;
        EXPECT_EQ(p.seek->switch_state->load(), SWITCH_ABANDONED) << c.label;
        EXPECT_EQ(h.shared->seek_request->state, SeekPreparationState::Failed) << c.label;
        EXPECT_EQ(h.shared->switched_seek_id.load(), 0u) << c.label;
        EXPECT_FALSE(h.callback->seek_pending());
    }
    EXPECT_EQ(trace_count("seek rejected: insufficient target coverage"), 2u);
}

// The id is current and 20'000 frames are plenty, so the abandoned state alone must stop the
// switch.
TEST_F(CallbackTest, AnAbandonedCommitIsDropped)
{
    Harness h;
    h.push(2000, 0.1f, 0.1f);
    h.shared->seek_counter = 1;
    Prepared p(1, 20'000, 0.5f);
    p.seek->switch_state->store(SWITCH_ABANDONED);
    h.sender.send(CommitSeek { p.seek });
    const auto out = h.render(512);
    EXPECT_FLOAT_EQ(out[1000], 0.1f);
    EXPECT_EQ(h.shared->switched_seek_id.load(), 0u);
}

TEST_F(CallbackTest, SwitchCrossfadesOverStagedAndRingFrames)
{
    // A chunk size that leaves exactly 300 frames staged.
    std::size_t chunk = 0;
    // Finds 3725: 3725 * 1.08 = 4023, plus 2 is 4025 frames staged, of which 300 remain. Staying
    // below 4096 keeps the render to a single chunk.
    for (std::size_t f = 3000; f < 4096 && chunk == 0; ++f)
        if (std::size_t(float(f) * 1.08f) + 2 - f == 300)
            chunk = f;
    ASSERT_NE(chunk, 0u);
    Harness h;
    // Exactly what the chunk stages, so the ring is empty afterwards. The 100 frames pushed later
    // make 400 old frames, 300 staged and 100 in the ring, and that sets the length of the
    // crossfade.
    h.push(chunk + 300, 1.0f, 1.0f);
    h.render(chunk);
    ASSERT_EQ(h.callback->staged_frames(), 300u);
    h.push(100, 1.0f, 1.0f);

    h.shared->seek_counter = 1;
    Prepared p(1, 20'000, 0.0f);
    p.at(2 * TICKS_PER_SECOND);
    h.sender.send(CommitSeek { p.seek });
    const auto out = h.render(512);
    EXPECT_EQ(h.shared->switched_seek_id.load(), 1u);
    EXPECT_EQ(p.seek->switch_state->load(), SWITCH_DONE);
    EXPECT_GT(p.seek->switch_time_ns->load(), 0u);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    // The new source is silent, so the output shows the gain of the old one. It falls from 1 at
    // frame 0 to 0 at frame 399, the last of the 400.
    EXPECT_NEAR(out[2 * 200], 1.0f - 200.0f / 399.0f, 1e-6f);
    EXPECT_FLOAT_EQ(out[2 * 399], 0.0f);
    EXPECT_FLOAT_EQ(out[2 * 450], 0.0f);
    const auto pos = h.cells->position.read();
    EXPECT_EQ(pos.base_ticks, 2 * TICKS_PER_SECOND);
    EXPECT_EQ(pos.frames, 512u);
    EXPECT_EQ(trace_count("callback switch applied id=1 resolved_target_ticks=20000000 skip_frames=0 "
                          "source_done=false crossfade_frames=400"),
        1u);
}

// While paused there is nothing audible to fade from, so the switch happens at once with a
// crossfade of 0 frames. On resume the new source rises over 240 frames: frame 120 has half the
// gain, 0.5 * 0.5 = 0.25.
TEST_F(CallbackTest, SwitchWhilePausedFadesInOnResume)
{
    Harness h;
    h.push(4000, 0.1f, 0.1f);
    h.render(512);
    h.sender.send(Pause { true });
    h.shared->seek_counter = 1;
    Prepared p(1, 20'000, 0.5f);
    p.at(0);
    h.sender.send(CommitSeek { p.seek });
    EXPECT_EQ(peak(h.render(512)), 0.0f);
    EXPECT_EQ(h.shared->switched_seek_id.load(), 1u);
    EXPECT_EQ(trace_count("crossfade_frames=0"), 1u);

    h.sender.send(Pause { false });
    const auto out = h.render(512);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[2 * 120], 0.25f, 1e-6f);
    EXPECT_FLOAT_EQ(out[2 * 240], 0.5f);
    EXPECT_FLOAT_EQ(out[2 * 500], 0.5f);
}

// In this mode the switch resolves to where the old stream has got to, not to the 10 s target. The
// prepared ring starts at 8 s, so the 2 s up to the target and the 512 frames played since are
// skipped, about 96'512 frames. That is why the ring needs as many as 110'000.
TEST_F(CallbackTest, FollowPlaybackHandOffToTheCachedFile)
{
    Harness h(Options { .start_ticks = 10 * TICKS_PER_SECOND });
    h.push(4000, 0.1f, 0.1f);
    h.render(512);
    h.shared->seek_counter = 1;
    Prepared p(1, 110'000, 0.3f);
    p.at(8 * TICKS_PER_SECOND);
    p.seek->target_ticks = p.seek->raw_target_ticks = 10 * TICKS_PER_SECOND;
    p.seek->mode = SeekMode::FollowPlayback;
    p.seek->local_file = true;
    h.sender.send(CommitSeek { p.seek });
    h.render(512);
    const std::uint64_t stream_position = 10 * TICKS_PER_SECOND + position_ticks(0, 512, 48'000);
    const std::uint64_t skip
        = mul_div_saturating(stream_position - 8 * TICKS_PER_SECOND, 48'000, TICKS_PER_SECOND);
    EXPECT_TRUE(h.shared->local_source.load());
    EXPECT_EQ(h.cells->position.read().base_ticks, stream_position);
    EXPECT_EQ(trace_count(fmt::format("callback switch applied id=1 resolved_target_ticks={} skip_frames={}",
                  stream_position, skip)),
        1u);
    EXPECT_EQ(trace_count(fmt::format("cache_handoff_applied id=1 stream_position_ticks={} resolved_target_ticks={} "
                                      "prepared_start_ticks=80000000 skip_frames={} crossfade_frames=512",
                  stream_position, stream_position, skip)),
        1u);
}

// The prepared chain was built with rate 1.0 and replaces the old chain whole, so a rate sent
// before the switch is not carried over. Whoever prepares a seek must build its chain with the
// settings wanted after it.
TEST_F(CallbackTest, TheCommitsChainReplacesSettingsChangedBeforeTheSwitch)
{
    Harness h;
    h.push(4000, 0.1f, 0.1f);
    h.sender.send(SetRate { 1.05f });
    h.render(512);
    ASSERT_FLOAT_EQ(h.callback->chain().rate(), 1.05f);
    h.shared->seek_counter = 1;
    Prepared p(1, 20'000, 0.3f);
    p.at(0);
    h.sender.send(CommitSeek { p.seek });
    h.render(512);
    EXPECT_FLOAT_EQ(h.callback->chain().rate(), 1.0f);
}

TEST_F(CallbackTest, TheNewSourcesDoneCellDecidesTheEndAfterASwitch)
{
    Harness h;
    h.push(4000, 0.1f, 0.1f);
    h.render(512);
    h.shared->seek_counter = 1;
    Prepared p(1, 9000, 0.3f);
    p.at(0);
    const Flag new_done = p.seek->source_done; // the callback moves it out of the commit
    h.sender.send(CommitSeek { p.seek });
    h.render(512);
    ASSERT_EQ(h.shared->switched_seek_id.load(), 1u);
    // The old decoder finishing must not end the new source.
    h.done();
    // With the render that switched, this asks for 21 * 512 = 10'752 frames of the 9000 prepared.
    // The new source runs dry while its own flag is still false, which counts as an underrun and
    // not as its end.
    for (int i = 0; i < 20; ++i)
        h.render(512);
    EXPECT_FALSE(h.cells->finished.load());
    EXPECT_GT(underruns(), 0u);
    new_done->store(true);
    h.render(512);
    EXPECT_TRUE(h.cells->finished.load());
    EXPECT_EQ(h.notified, 1);
}

// Freeing memory can block, which a render thread cannot afford. The deleter of the beat grid
// records the thread it runs on, once for a discarded commit and once for an applied one.
TEST_F(CallbackTest, WhatTheCallbackLetsGoOfIsReleasedOnAnotherThread)
{
    for (bool stale : { true, false }) {
        Harness h;
        h.push(4000, 0.1f, 0.1f);
        h.shared->seek_counter = stale ? 2 : 1;
        std::atomic<bool> freed { false };
        std::thread::id freed_on;
        auto* grid = new std::vector<double> { 0.0, 0.5, 1.0 };
        {
            Prepared p(1, 20'000, 0.3f);
            p.at(0);
            p.seek->beat_grid = BeatGrid(grid, [&](const std::vector<double>* g) {
                freed_on = std::this_thread::get_id();
                delete g;
                // Stored last, so that once the test sees true it can read `freed_on` without a
                // race.
                freed = true;
            });
            // The commit is moved away, so the test keeps no reference that would delay the
            // release or run the deleter on its own thread.
            h.sender.send(CommitSeek { std::move(p.seek) });
        }
        h.render(512);
        ASSERT_EQ(h.shared->switched_seek_id.load(), stale ? 0u : 1u);
        // The release happens some time after render() returns, so the test waits for up to about
        // one second.
        for (int i = 0; i < 500 && !freed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(freed.load());
        EXPECT_NE(freed_on, std::this_thread::get_id()) << (stale ? "discarded" : "switched");
    }
}

// The writer keeps frames at three times the base, so a read that mixed two writes would break
// this ratio.
TEST(PositionCell, ReadersNeverMixTwoWrites)
{
    PositionCell cell;
    std::atomic<bool> stop { false };
    std::thread writer([&] {
        for (std::uint64_t k = 1; !stop; ++k)
            cell.write(Position { k, k * 3 });
    });
    for (int i = 0; i < 200'000; ++i) {
        const auto p = cell.read();
        ASSERT_EQ(p.frames, p.base_ticks * 3);
    }
    stop = true;
    writer.join();
}

TEST(PositionTicks, SaturatesAndAnswersTheBaseWithoutARate)
{
    EXPECT_EQ(position_ticks(7, 1000, 0), 7u);
    EXPECT_EQ(position_ticks(0, 48'000, 48'000), TICKS_PER_SECOND);
    // Here the conversion of frames to ticks exceeds 64 bits; in the next case the conversion fits
    // and adding the base overflows. Both must stop at the maximum instead of wrapping to a small
    // position.
    EXPECT_EQ(position_ticks(5, UINT64_MAX, 1), UINT64_MAX);
    EXPECT_EQ(position_ticks(UINT64_MAX - 1, 48'000, 48'000), UINT64_MAX);
}

// The echo's feedback decays into subnormal floats unless the render thread flushes them.
TEST(Denormals, TheRenderThreadFlushesSubnormalsToZero)
{
    auto count_subnormals = [](const audio::golden_echo::GoldenEcho& echo) {
        std::size_t n = 0;
        for (int i = 0; i < 4; ++i)
            for (float v : echo.line(i).buffer)
                n += std::fpclassify(v) == FP_SUBNORMAL;
        return n;
    };
    const audio::dsp::DspSettings settings { 1.0f, 3, true };
    std::size_t without = 0;
    std::thread([&] {
        // Plain echo on a thread with the default MXCSR: the fault the flush prevents. A new thread
        // starts with its creator's MXCSR, and a test that rendered on the main thread left the flush on.
        _mm_setcsr(_mm_getcsr() & ~0x8040u);
        audio::golden_echo::GoldenEcho echo(48'000);
        echo.configure(3);
        echo.process(1.0f, 1.0f);
        // 15 s of silence at 48 kHz let the echo of a single impulse decay into the subnormal
        // range.
        for (int i = 0; i < 720'000; ++i)
            echo.process(0.0f, 0.0f);
        without = count_subnormals(echo);
    }).join();
    // Without this check, a count of zero below could simply mean that the echo had not decayed
    // far enough.
    EXPECT_GT(without, 0u);

    std::size_t with = 1;
    unsigned csr = 0;
    // MXCSR belongs to a thread, so rendering here leaves the main thread's register alone. It
    // also has to be read on this thread to show what render() set.
    std::thread([&] {
        Harness h(Options { .dsp = settings });
        std::vector<float> out(4096 * 2);
        h.push(960, 0.0f, 0.0f); // the chain's preset is installed after 10 ms
        h.push(1, 1.0f, 1.0f);
        h.callback->render(out.data(), 961);
        for (std::size_t left = 720'000; left > 0;) {
            // Pushing as many frames as are then rendered keeps the ring from overflowing or
            // starving, and 4096 is what `out` can hold. The last round handles the remaining
            // 3200.
            const std::size_t n = std::min<std::size_t>(left, 4096);
            h.push(n, 0.0f, 0.0f);
            h.callback->render(out.data(), n);
            left -= n;
        }
        with = count_subnormals(h.callback->chain().echo());
        csr = _mm_getcsr();
    }).join();
    EXPECT_EQ(with, 0u);
    // The two bits are separate MXCSR modes: 0x8000 flushes subnormal results to zero, and 0x0040
    // treats subnormal inputs as zero.
    EXPECT_EQ(csr & 0x8040u, 0x8040u);
}

} // namespace
