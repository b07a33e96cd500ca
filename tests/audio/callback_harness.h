#pragma once

// Drives the render callback directly: hand-filled rings, commands sent as the engine would, an
// injected health clock, and the trace file of this test process.

#include "audio/render_callback.h"
#include "audio/seek_trace.h"
#include "audio/transport.h"
#include "support/temp_dir.h"
#include "support/trace_window.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <xmmintrin.h>

namespace callback_test {

using namespace audio::transport;
namespace ring = audio::ring;

inline std::chrono::steady_clock::time_point g_now {};
inline std::chrono::steady_clock::time_point fake_now() { return g_now; }

struct Options {
    std::uint32_t sample_rate = 48'000;
    std::uint16_t channels = 2;
    std::size_t ring_capacity = 131'072;
    bool noise = false;
    float volume = 1.0f;
    float rate = 1.0f;
    audio::dsp::DspSettings dsp = {};
    std::uint64_t start_ticks = 0;
    std::size_t start_frames = 0; // one chunk
};

struct Harness {
    explicit Harness(Options o = {})
        : options(o)
        , cells(std::make_shared<SourceCells>(o.start_ticks))
        , shared(std::make_shared<EngineShared>())
    {
        auto r = ring::make_ring(o.ring_capacity);
        writer = std::move(r.writer);
        auto [s, receiver] = make_command_queue();
        sender = s;
        RenderConfig config;
        config.ring = std::move(r.reader);
        config.commands = std::move(receiver);
        config.sample_rate = o.sample_rate;
        config.channels = o.channels;
        config.chain = std::make_shared<audio::dsp::DspChain>(o.sample_rate, o.rate, o.dsp);
        config.volume = o.volume;
        config.cells = cells;
        config.shared = shared;
        config.completion_notifier = std::make_shared<const std::function<void()>>([this] { ++notified; });
        config.noise = o.noise;
        config.start_frames = o.start_frames;
        config.clock = &fake_now;
        callback = std::make_unique<RenderCallback>(std::move(config));
    }

    std::vector<float> render(std::size_t frames)
    {
        std::vector<float> out(frames * options.channels, 7.0f); // stale data the callback must overwrite
        callback->render(out.data(), frames);
        return out;
    }

    void push(std::size_t frames, float left, float right)
    {
        for (std::size_t i = 0; i < frames; ++i)
            ASSERT_TRUE(writer->push({ left, right }));
    }
    // Frame i holds (i, -i) scaled by `scale`, from `first` on.
    void push_ramp(std::size_t frames, float scale = 1e-5f, std::size_t first = 0)
    {
        for (std::size_t i = first; i < first + frames; ++i)
            ASSERT_TRUE(writer->push({ float(i) * scale, -float(i) * scale }));
    }
    void done() { cells->source_done->store(true); }

    Options options;
    std::shared_ptr<SourceCells> cells;
    std::shared_ptr<EngineShared> shared;
    std::unique_ptr<ring::RingWriter> writer;
    CommandSender sender;
    std::unique_ptr<RenderCallback> callback;
    int notified = 0;
};

// A prepared seek whose ring holds `frames` frames of (value, value).
struct Prepared {
    std::shared_ptr<PreparedSeek> seek = std::make_shared<PreparedSeek>();
    std::unique_ptr<ring::RingWriter> writer;

    Prepared(std::uint64_t id, std::size_t frames, float value, std::uint32_t sample_rate = 48'000)
    {
        auto r = ring::make_ring(ring::capacity_for_rate(sample_rate));
        writer = std::move(r.writer);
        for (std::size_t i = 0; i < frames; ++i)
            writer->push({ value, value });
        seek->seek_id = id;
        seek->duration_ticks = 3000 * TICKS_PER_SECOND;
        seek->ring = std::move(r.reader);
        seek->chain = std::make_shared<audio::dsp::DspChain>(sample_rate, 1.0f, audio::dsp::DspSettings {});
        seek->source_done = std::make_shared<std::atomic<bool>>(false);
        seek->switch_state = std::make_shared<std::atomic<std::uint8_t>>(SWITCH_WAITING);
        seek->switch_time_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
        seek->requested_at = std::chrono::steady_clock::now();
    }
    // The seek lands on `ticks` and the ring starts there.
    Prepared& at(std::uint64_t ticks)
    {
        seek->raw_target_ticks = seek->target_ticks = seek->prepared_start_ticks = ticks;
        return *this;
    }
};

// Keeps the gtest thread's MXCSR as it was (render() sets flush-to-zero on its thread) and sends
// this test's share of the trace.
class CallbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_csr = _mm_getcsr();
        m_underruns = OUTPUT_UNDERRUNS.load();
        g_now = std::chrono::steady_clock::time_point {};
    }
    void TearDown() override { _mm_setcsr(m_csr); }

    std::vector<std::string> trace_lines() const { return m_trace.lines(); }
    std::size_t trace_count(const std::string& text) const
    {
        std::size_t n = 0;
        for (const auto& line : trace_lines())
            n += line.find(text) != std::string::npos;
        return n;
    }
    std::uint64_t underruns() const { return OUTPUT_UNDERRUNS.load() - m_underruns; }

    test_support::TempDir m_dir;
    test_support::TraceWindow m_trace; // this test's lines of the process's trace
    unsigned m_csr = 0;
    std::uint64_t m_underruns = 0;
};

} // namespace callback_test
