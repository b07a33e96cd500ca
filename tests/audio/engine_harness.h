#pragma once

// Engine-level tests: a real AudioEngine on SDL's dummy or disk driver (SDL_DISKAUDIOFILE captures
// exactly what the render callback produced), generated fixtures and a private seek trace.

#include "audio/decoder.h"
#include "audio/seek_trace.h"
#include "audio/transport.h"
#include "support/audio_fixtures.h"
#include "support/temp_dir.h"
#include "support/trace_window.h"

#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

using audio::AudioEngine;
using namespace audio::transport;

// Polls until `done` holds; false after `timeout`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits for the source to drain and takes its completion.
inline std::optional<util::Result<void>> wait_completion(AudioEngine& engine,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    std::optional<util::Result<void>> done;
    wait_until([&] { return (done = engine.take_completion()).has_value(); }, timeout);
    return done;
}

// 10 s of pink noise, WAV float, at the given rate: every stretch is unique, so the capture can be
// matched against a reference decode sample for sample.
inline std::filesystem::path pink_wav(int rate = 48'000, double seconds = 10.0)
{
    return test_support::audio_fixture({ fmt::format("engine-pink-{}s-{}", seconds, rate), "wav", "pcm_f32le",
        seconds, rate, 2, "pink" });
}

inline std::filesystem::path pink_flac(int rate = 48'000, double seconds = 10.0)
{
    return test_support::audio_fixture(
        { fmt::format("engine-pink-{}s-{}", seconds, rate), "flac", "flac", seconds, rate, 2, "pink" });
}

inline std::vector<float> reference(const std::filesystem::path& file, std::uint32_t rate, double from_seconds)
{
    std::vector<float> out;
    std::atomic<bool> cancel { false };
    auto r = audio::decoder::decode_file_range(file, rate, from_seconds, audio::decoder::NO_FRAME_LIMIT, cancel,
        [&](float l, float rr) {
            out.push_back(l);
            out.push_back(rr);
            return true;
        });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return out;
}

// The first frame index at which `needle` (interleaved stereo) appears exactly in `hay`; -1 if none.
inline std::ptrdiff_t find_frames(const std::vector<float>& hay, const float* needle, std::size_t frames)
{
    const std::size_t n = frames * 2;
    for (std::size_t i = 0; i + n <= hay.size(); i += 2) {
        if (hay[i] != needle[0] || hay[i + 1] != needle[1])
            continue;
        if (std::equal(needle, needle + n, hay.begin() + static_cast<std::ptrdiff_t>(i)))
            return static_cast<std::ptrdiff_t>(i / 2);
    }
    return -1;
}

// SDL's audio starts once per process (audio::output::init), on the driver SDL_AUDIODRIVER names
// then. A test that wants another driver restarts SDL's audio on it, so that the tests of one
// process can use different drivers; the variable is put back with `env`.
inline void use_audio_driver(test_support::ScopedEnv& env, const char* driver)
{
    env.set("SDL_AUDIODRIVER", driver);
    const char* current = SDL_GetCurrentAudioDriver();
    if (current && std::strcmp(current, driver) != 0) {
        SDL_AudioQuit();
        SDL_AudioInit(driver);
    }
}

// The trace lines of this test, and SDL on the chosen driver for this test.
class EngineTest : public ::testing::Test {
protected:

    // The disk driver writing raw F32 stereo into a file of this test (the delay is the sleep per
    // buffer in ms: 0 runs about 128× real time, 1 about 10×).
    // 5 ms a 512-frame buffer is about twice real time: fast, for tests that check what was played
    // but not that it came in time.
    void use_disk(int delay_ms = 5)
    {
        m_env.set("SDL_DISKAUDIOFILE", capture_path().string());
        m_env.set("SDL_DISKAUDIODELAY", std::to_string(delay_ms));
        use_audio_driver(m_env, "disk");
    }
    // The disk driver at a device's pace, for tests that count underruns: a 512-frame buffer at
    // 48 kHz lasts 10.67 ms and each one sleeps 11 ms, so the decoder need only keep up with real
    // time, as it must with a sound card (at twice real time a sanitizer build under load does not).
    void use_disk_real_time() { use_disk(11); }
    void use_dummy() { use_audio_driver(m_env, "dummy"); }

    std::filesystem::path capture_path() const { return m_dir / "capture.raw"; }

    std::vector<float> capture() const
    {
        std::ifstream in(capture_path(), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    // The trace lines that contain `text`, one per line.
    std::string trace_lines_with(const std::string& text) const
    {
        std::string found;
        for (const auto& line : m_trace.lines())
            if (line.find(text) != std::string::npos)
                found += line + "\n";
        return found;
    }

    std::size_t trace_count(const std::string& text) const
    {
        std::size_t n = 0;
        for (const auto& line : m_trace.lines())
            n += line.find(text) != std::string::npos;
        return n;
    }

    test_support::TempDir m_dir;
    test_support::ScopedEnv m_env; // the SDL driver's variables, put back after each test
    test_support::TraceWindow m_trace; // this test's lines of the process's trace
};

} // namespace engine_test
