/*
 * Runs the SDL output backend against SDL's dummy and disk drivers, so no sound hardware is
 * needed. A counting render target stands in for the engine: SDL's audio thread calls it while the
 * test thread watches the counters. One test follows a stream from configuration to destruction,
 * the other feeds it device-removed events and watches the output file.
 */
#include "audio/output.h"

#include "engine_harness.h"

#include <SDL.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace audio::output;

// The counters are atomic because render() runs on the audio thread. Each frame is two floats,
// hence n * 2 samples; calls goes up last, so a call that is counted has its frames counted too.
struct Counting final : RenderTarget {
    std::atomic<std::uint64_t> calls { 0 };
    std::atomic<std::uint64_t> frames { 0 };
    void render(float* out, std::size_t n) override
    {
        for (std::size_t i = 0; i < n * 2; ++i)
            out[i] = 0.5f;
        frames += n;
        ++calls;
    }
};

using engine_test::wait_until;

TEST(SdlOutput, DummyDriverFallsBackTo48kHzStereoAndRunsAtTheAskedRate)
{
    test_support::ScopedEnv env;
    engine_test::use_audio_driver(env, "dummy");
    auto config = sdl_backend()->default_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->sample_rate, 48'000u);
    EXPECT_EQ(config->channels, 2);

    auto backend = sdl_backend({ .sample_rate = 96'000 });
    auto wanted = backend->default_config();
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->sample_rate, 96'000u);
    Counting target;
    auto stream = backend->open(*wanted, target, {});
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ((*stream)->config().sample_rate, 96'000u);
    ASSERT_TRUE(wait_until([&] { return target.calls > 3; }));
    // Destroying the stream must end the callbacks before it returns, as target is theirs to use
    // only until then.
    stream->reset();
    const auto after = target.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(target.calls.load(), after) << "no callback after the stream is gone";
}

TEST(SdlOutput, AfterDeviceLossTheStreamWritesSilenceWithoutRendering)
{
    test_support::TempDir dir;
    const auto file = dir / "out.raw";
    test_support::ScopedEnv env("SDL_DISKAUDIOFILE", file.string());
    // The disk driver waits this many milliseconds per buffer, so the file grows faster than real
    // time.
    env.set("SDL_DISKAUDIODELAY", "1");
    engine_test::use_audio_driver(env, "disk");
    std::mutex lock;
    std::string reported;
    Counting target;
    auto backend = sdl_backend();
    auto stream = backend->open(*backend->default_config(), target, [&](std::string_view driver, std::string_view text) {
        std::lock_guard guard(lock);
        reported = std::string(driver) + ": " + std::string(text);
    });
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE(wait_until([&] { return target.calls > 3; }));

    // What SDL delivers when the device goes away; ids of devices that are not ours are ignored.
    SDL_Event event {};
    event.type = SDL_AUDIODEVICEREMOVED;
    event.adevice.which = 0;
    SDL_PushEvent(&event);
    EXPECT_TRUE(reported.empty());
    // The stream's own id is not known here, so a range of ids is tried.
    for (Uint32 id = 1; id < 16; ++id) {
        event.adevice.which = id;
        SDL_PushEvent(&event);
    }
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(reported, "disk: the output device was removed");
    }
    const auto frames_at_loss = target.frames.load();
    const auto size_at_loss = std::filesystem::file_size(file);
    // 16 buffers of 512 frames at 8 bytes are 65,536 bytes. Had rendering gone on, that growth
    // would have added some 8,192 frames, far over the 512 allowed below.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(file) > size_at_loss + 16 * 512 * 8; }));
    EXPECT_LE(target.frames.load(), frames_at_loss + 512) << "at most the callback running at the loss";
    stream->reset();
}

} // namespace
