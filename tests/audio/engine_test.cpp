#include "engine_harness.h"
#include "util/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace {

using namespace engine_test;

// An output layer that has no device, for what SDL cannot be made to do on demand.
struct NoDevice final : audio::output::OutputBackend {
    util::Result<audio::output::OutputConfig> default_config() override { return util::fail("No output device"); }
    util::Result<std::unique_ptr<audio::output::OutputStream>> open(
        const audio::output::OutputConfig&, audio::output::RenderTarget&, audio::output::ErrorHandler) override
    {
        return util::fail("unreachable");
    }
};

// SDL's output, counting the streams it opens; the rate can be changed as a device's can, and the
// error handler of the latest stream is kept so that a test can report what SDL would.
struct CountingOutput final : audio::output::OutputBackend {
    std::shared_ptr<audio::output::OutputBackend> sdl = audio::output::sdl_backend();
    std::optional<std::uint32_t> rate;
    int opens = 0;
    audio::output::ErrorHandler on_error;

    util::Result<audio::output::OutputConfig> default_config() override
    {
        auto config = sdl->default_config();
        if (config && rate)
            config->sample_rate = *rate;
        return config;
    }
    util::Result<std::unique_ptr<audio::output::OutputStream>> open(const audio::output::OutputConfig& config,
        audio::output::RenderTarget& target, audio::output::ErrorHandler handler) override
    {
        ++opens;
        on_error = handler;
        return sdl->open(config, target, std::move(handler));
    }
};

// An output that renders without pause on a thread of its own, so that a new source's callback is
// installed while the old one is being rendered with.
struct BusyOutput final : audio::output::OutputBackend {
    util::Result<audio::output::OutputConfig> default_config() override
    {
        return audio::output::OutputConfig { 48'000, 2 };
    }
    util::Result<std::unique_ptr<audio::output::OutputStream>> open(const audio::output::OutputConfig& config,
        audio::output::RenderTarget& target, audio::output::ErrorHandler) override
    {
        struct Stream final : audio::output::OutputStream {
            Stream(audio::output::OutputConfig c, audio::output::RenderTarget& target)
                : config_(c)
                , thread([this, &target] {
                    std::vector<float> buffer(64 * 2);
                    while (!stop.load())
                        target.render(buffer.data(), 64);
                })
            {
            }
            ~Stream() override
            {
                stop.store(true);
                thread.join();
            }
            audio::output::OutputConfig config() const override { return config_; }
            audio::output::OutputConfig config_;
            std::atomic<bool> stop { false };
            std::thread thread;
        };
        return std::unique_ptr<audio::output::OutputStream>(std::make_unique<Stream>(config, target));
    }
};

TEST_F(EngineTest, ALocalFilePlaysFromItsStartPositionExactly)
{
    use_disk_real_time();
    const auto file = pink_wav();
    const auto underruns = OUTPUT_UNDERRUNS.load();
    AudioEngine engine(nullptr);
    int notified = 0;
    engine.set_completion_notifier([&] { ++notified; });
    ASSERT_TRUE(engine.play_source("", std::string(), file, 7 * TICKS_PER_SECOND));
    // A local file may already play by the time the status is read.
    const auto first_status = engine.status();
    EXPECT_TRUE(first_status == "Buffering…" || first_status == "Playing") << first_status.value_or("(none)");
    EXPECT_TRUE(engine.has_output_stream());
    EXPECT_TRUE(engine.is_local_source());
    EXPECT_EQ(engine.output_sample_rate(), 48'000u);
    ASSERT_TRUE(wait_until([&] { return engine.status() == "Playing"; }));
    ASSERT_TRUE(wait_until([&] { return engine.first_output_position_ticks().has_value(); }));
    EXPECT_GE(*engine.take_first_output_position_ticks(), 7 * TICKS_PER_SECOND);
    EXPECT_FALSE(engine.take_first_output_position_ticks()) << "taken once per source";

    auto done = wait_completion(engine);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->has_value());
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(engine.has_output_stream()) << "take_completion stops the engine";
    EXPECT_FALSE(engine.take_completion());
    ASSERT_EQ(OUTPUT_UNDERRUNS.load(), underruns) << trace_lines_with("callback underrun");

    // After the driver's first buffer of silence: exactly the file from 7 s, then silence.
    const auto out = capture();
    const auto ref = reference(file, 48'000, 7.0);
    ASSERT_EQ(ref.size(), 3u * 48'000 * 2);
    const auto at = find_frames(out, ref.data(), 256);
    ASSERT_GE(at, 0);
    ASSERT_GE(out.size(), std::size_t(at) * 2 + ref.size());
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), out.begin() + at * 2));
    for (std::size_t i = 0; i < std::size_t(at) * 2; ++i)
        ASSERT_EQ(out[i], 0.0f) << "before the first decoded frame";
}

TEST_F(EngineTest, PlaysOnTheDummyDriverAtCommonRates)
{
    use_dummy();
    const auto file = test_support::audio_fixture({ "engine-sine-0.6s", "flac", "flac", 0.6, 44'100, 2, "sine:1000" });
    for (std::uint32_t rate : { 44'100u, 48'000u, 96'000u }) {
        AudioEngine engine(nullptr, audio::output::sdl_backend({ .sample_rate = rate }));
        ASSERT_TRUE(engine.play_source("", std::string(), file, 0)) << rate;
        EXPECT_EQ(engine.output_sample_rate(), rate);
        ASSERT_TRUE(wait_until([&] { return engine.position_ticks() > TICKS_PER_SECOND / 10; })) << rate;
        auto done = wait_completion(engine);
        ASSERT_TRUE(done && done->has_value()) << rate;
    }
}

TEST_F(EngineTest, PauseHoldsThePosition)
{
    use_dummy();
    AudioEngine engine(nullptr);
    ASSERT_TRUE(engine.play_source("", std::string(), pink_flac(), 0));
    ASSERT_TRUE(wait_until([&] { return engine.position_ticks() > TICKS_PER_SECOND / 20; }));
    engine.pause();
    ASSERT_TRUE(wait_until([&] {
        const auto a = engine.position_ticks();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return engine.position_ticks() == a;
    }));
    engine.resume();
    const auto held = engine.position_ticks();
    EXPECT_TRUE(wait_until([&] { return engine.position_ticks() > held; }));
    EXPECT_EQ(trace_count("transport pause() called"), 1u);
    EXPECT_EQ(trace_count("transport resume() called"), 1u);
}

TEST_F(EngineTest, AFailingSourceReportsItsErrorAfterDraining)
{
    use_dummy();
    test_support::TempDir dir;
    const auto bad = dir / "not-audio.flac";
    std::ofstream(bad) << "this is not audio at all";
    AudioEngine engine(nullptr);
    ASSERT_TRUE(engine.play_source("", std::string(), bad, 0));
    auto done = wait_completion(engine);
    ASSERT_TRUE(done.has_value());
    ASSERT_FALSE(done->has_value());
    EXPECT_FALSE(done->error().message.empty());
    EXPECT_EQ(engine.status(), std::nullopt) << "stopped by take_completion";
}

TEST_F(EngineTest, StartFailures)
{
    use_dummy();
    AudioEngine engine(nullptr);
    ASSERT_TRUE(engine.play_source("", std::string(), pink_flac(), 0));

    // An address that does not parse fails without stopping the current source.
    auto bad = engine.play_url_from("not a uri", std::string("t"), 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "mismatch");
    EXPECT_TRUE(engine.has_output_stream());

    // A thread that cannot start: the status is cleared and the system's text answered.
    engine.set_thread_starter([](const char*, const char*, std::function<void()>) -> util::Result<void> {
        return util::fail("Resource temporarily unavailable");
    });
    auto no_thread = engine.play_source("", std::string(), pink_flac(), 0);
    ASSERT_FALSE(no_thread);
    EXPECT_EQ(no_thread.error().message, "Resource temporarily unavailable");
    EXPECT_EQ(engine.status(), std::nullopt);

    // No output device: fails after stopping what played.
    AudioEngine lonely(nullptr, std::make_shared<NoDevice>());
    auto none = lonely.play_source("", std::string(), pink_flac(), 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No output device");
    EXPECT_FALSE(lonely.has_output_stream());
}

TEST_F(EngineTest, TwoStartsInARowLeaveTheFirstDecoderWithoutEffect)
{
    use_dummy();
    AudioEngine engine(nullptr);
    ASSERT_TRUE(engine.play_source("", std::string(), pink_flac(), 0));
    ASSERT_TRUE(engine.play_source("", std::string(), pink_flac(), 5 * TICKS_PER_SECOND));
    ASSERT_TRUE(wait_until([&] { return engine.position().frames > 4800; }));
    EXPECT_EQ(engine.position().base_ticks, 5 * TICKS_PER_SECOND);
    EXPECT_EQ(trace_count("transport playback_generation="), 2u);
    EXPECT_FALSE(engine.take_completion());
}

// A start while a source plays keeps the running stream (closing one takes SDL two buffers and
// more): the new source plays from its own start, and nothing of the old one after it.
TEST_F(EngineTest, AStartWhileASourcePlaysKeepsTheStreamAndPlaysOnlyTheNewSource)
{
    use_disk();
    const auto first = pink_wav();
    const auto second = pink_wav(48'000, 2.0);
    auto output = std::make_shared<CountingOutput>();
    AudioEngine engine(nullptr, output);
    ASSERT_TRUE(engine.play_source("", std::string(), first, 7 * TICKS_PER_SECOND));
    ASSERT_TRUE(wait_until([&] { return engine.position_ticks() > 7 * TICKS_PER_SECOND + TICKS_PER_SECOND / 4; }));
    ASSERT_TRUE(engine.play_source("", std::string(), second, 0));
    EXPECT_EQ(engine.position().base_ticks, 0u);
    auto done = wait_completion(engine);
    ASSERT_TRUE(done && done->has_value());
    EXPECT_EQ(output->opens, 1);
    EXPECT_FALSE(engine.has_output_stream()) << "the end of a source still closes the stream";

    // The first source from 7 s for a while, silence, then exactly the second from its start.
    const auto out = capture();
    const auto old_ref = reference(first, 48'000, 7.0);
    const auto new_ref = reference(second, 48'000, 0.0);
    const auto old_at = find_frames(out, old_ref.data(), 256);
    const auto new_at = find_frames(out, new_ref.data(), 256);
    ASSERT_GE(old_at, 0);
    ASSERT_GT(new_at, old_at);
    std::size_t played = 0; // samples of the first source that played
    while (std::size_t(old_at) * 2 + played < out.size() && played < old_ref.size()
        && out[std::size_t(old_at) * 2 + played] == old_ref[played])
        ++played;
    EXPECT_GT(played, std::size_t(48'000 / 4) * 2);
    for (std::size_t i = std::size_t(old_at) * 2 + played; i < std::size_t(new_at) * 2; ++i)
        ASSERT_EQ(out[i], 0.0f) << "between the sources, at sample " << i;
    ASSERT_GE(out.size(), std::size_t(new_at) * 2 + new_ref.size());
    EXPECT_TRUE(std::equal(new_ref.begin(), new_ref.end(), out.begin() + new_at * 2));
}

TEST_F(EngineTest, AStreamIsReopenedWhenTheRateChangedOrItReportedAnError)
{
    use_dummy();
    const auto file = pink_flac();
    auto output = std::make_shared<CountingOutput>();
    AudioEngine engine(nullptr, output);
    struct Step {
        const char* label;
        std::function<void()> before;
        int opens;
        std::uint32_t rate;
    };
    const Step steps[] = {
        { "the first start opens", [] {}, 1, 48'000 },
        { "the same configuration is kept", [] {}, 1, 48'000 },
        { "another rate reopens", [&] { output->rate = 44'100; }, 2, 44'100 },
        { "a stream that reported an error is not reused",
            [&] { output->on_error("dummy", "the output device was removed"); }, 3, 44'100 },
        { "a stopped engine opens again", [&] { engine.stop(); }, 4, 44'100 },
    };
    for (const auto& step : steps) {
        step.before();
        ASSERT_TRUE(engine.play_source("", std::string(), file, 0)) << step.label;
        EXPECT_EQ(output->opens, step.opens) << step.label;
        EXPECT_EQ(engine.output_sample_rate(), step.rate) << step.label;
        EXPECT_TRUE(wait_until([&] { return engine.first_output_position_ticks().has_value(); })) << step.label;
    }
    EXPECT_EQ(trace_count("output error: the output device was removed"), 1u);
}

// Starts in quick succession on an output that renders all the time: each start's callback takes
// over while the previous one may be in use (a sanitizer build checks that none is freed in use).
TEST_F(EngineTest, StartsInQuickSuccessionOnARunningOutput)
{
    AudioEngine engine(nullptr, std::make_shared<BusyOutput>());
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(engine.play_source("", std::string(), pink_flac(), std::uint64_t(i % 5) * TICKS_PER_SECOND)) << i;
    ASSERT_TRUE(wait_until([&] { return engine.first_output_position_ticks().has_value(); }));
    EXPECT_GE(*engine.first_output_position_ticks(), 4 * TICKS_PER_SECOND);
    EXPECT_FALSE(engine.take_completion());
}

TEST_F(EngineTest, VolumeIsStoredWithinLimits)
{
    struct Case {
        float sent;
        float stored;
    };
    AudioEngine engine(nullptr);
    for (auto c : { Case { std::numeric_limits<float>::quiet_NaN(), 1.0f }, Case { -0.5f, 0.0f },
             Case { std::numeric_limits<float>::infinity(), 1.0f }, Case { 0.3f, 0.3f } }) {
        engine.set_volume(c.sent);
        EXPECT_FLOAT_EQ(engine.stored_volume(), c.stored) << c.sent;
    }
    EXPECT_FALSE(engine.send(Pause { true })) << "no transport queue without a stream";
}

TEST_F(EngineTest, ANetworkSourceNeedsTheRuntime)
{
    use_dummy();
    AudioEngine engine(nullptr);
    auto r = engine.play_source("http://127.0.0.1:9/radio", std::nullopt, std::nullopt, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No runtime for network audio");
}
TEST(UiContext, TheFirstContextStays)
{
    struct Counting final : audio::UiContext {
        int repaints = 0;
        void request_repaint() override { ++repaints; }
    };
    audio::request_repaint(); // skipped before a context is stored
    auto first = std::make_shared<Counting>();
    auto second = std::make_shared<Counting>();
    audio::set_ui_context(first);
    audio::set_ui_context(second);
    audio::request_repaint();
    EXPECT_EQ(first->repaints, 1);
    EXPECT_EQ(second->repaints, 0);
    EXPECT_EQ(audio::ui_context(), first.get());
}

TEST(ResolveSeekTarget, Table)
{
    using M = SeekMode;
    const auto s = [](double seconds) { return std::uint64_t(seconds * double(TICKS_PER_SECOND)); };
    // Beats every 0.5 s from 0 to 100 s.
    std::vector<double> grid;
    for (int i = 0; i <= 200; ++i)
        grid.push_back(i * 0.5);
    struct Case {
        const char* label;
        std::uint64_t raw, current, duration;
        M mode;
        const std::vector<double>* beats;
        std::uint64_t expected;
    };
    const Case cases[] = {
        { "exact", s(30), s(10), s(300), M::Exact, nullptr, s(30) },
        { "exact ignores the grid", s(30.05), s(10.45), s(300), M::Exact, &grid, s(30.05) },
        { "exact beyond the end", s(400), s(10), s(300), M::Exact, nullptr, s(300) },
        { "follow takes the current position", s(30), s(12), s(300), M::FollowPlayback, nullptr, s(12) },
        { "follow is limited by the duration", s(30), s(320), s(300), M::FollowPlayback, nullptr, s(300) },
        // Phase 0.9 now counts as -0.1; phase 0.1 at the target: d = -0.2, back by 0.1 s.
        { "phase matched", s(30.05), s(10.45), s(300), M::BeatPhaseMatched, &grid, s(29.95) },
        { "phase matched, same phase", s(30.1), s(10.1), s(300), M::BeatPhaseMatched, &grid, s(30.1) },
        { "phase matched without a grid", s(30.05), s(10.45), s(300), M::BeatPhaseMatched, nullptr, s(30.05) },
        { "phase matched outside the grid", s(150), s(10.45), s(300), M::BeatPhaseMatched, &grid, s(150) },
        { "duration 0 resolves everything to 0", s(30), s(10), 0, M::Exact, nullptr, 0 },
        { "duration 0, follow", s(30), s(10), 0, M::FollowPlayback, nullptr, 0 },
        { "duration 0, phase matched", s(30.05), s(10.45), 0, M::BeatPhaseMatched, &grid, 0 },
    };
    for (const auto& c : cases) {
        const auto got = resolve_seek_target_ticks(c.raw, c.current, c.duration, c.mode, c.beats);
        EXPECT_NEAR(double(got), double(c.expected), 2.0) << c.label;
    }
}

} // namespace

// The audio threads are detached. One still finishing its work when the program ends (a cancelled
// decode that logs on its way out) ends before the libraries' statics go: the exit waits for it.
TEST(AudioThreads, TheExitWaitsForAThreadStillFinishing)
{
    // Earlier tests leave threads running: the child starts the binary afresh instead of forking a
    // copy whose other threads are gone, perhaps holding a lock (ThreadSanitizer refuses that fork).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto started = audio::transport::default_thread_starter()("test-finishing", "sv-test", [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                util::log::get("sorvane_talv::audio::test")->warn("finished after main");
                std::fputs("finished after main\n", stderr);
            });
            if (!started)
                std::_Exit(3);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "finished after main");
}
