/*
 * Exercises seeking in the audio engine, from the arithmetic that picks a start point up to seeks
 * over HTTP. A seek is requested, a worker thread decodes from near the target and queues a
 * commit, and the output callback then switches to the new source; tests follow this through the
 * seek id, the preparation state and trace lines. Each engine test starts playback before its
 * seek, unless it checks the refusal without a source. Captured output is compared with reference
 * decodes, while substitute clocks, thread starters and outputs fix the timing that would
 * otherwise be left to chance.
 */
#include "audio/range_source.h"
#include "audio/seek_prepare.h"
#include "engine_harness.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/fake_jellyfin/fake_jellyfin.h"

#include <future>
#include <mutex>

namespace {

using namespace engine_test;
namespace seek_prepare = audio::seek_prepare;

// The trace strings below spell ticks out: 6 * S appears as 60000000, so one second is 10,000,000
// ticks.
constexpr std::uint64_t S = TICKS_PER_SECOND;

// The capture holds the reference decode from `target` seconds from 200 ms after the switch on
// (crossfade, fades and codec start-up differ before); answers the capture frame where the target
// frame was played.
std::ptrdiff_t landing_frame(const std::vector<float>& out, const std::vector<float>& ref_from_target,
                             std::uint32_t rate)
{
    // At 48 kHz this is 9,600 frames, the 200 ms left out of the first search.
    const std::size_t settle = rate / 5;
    // Samples are interleaved stereo, hence the factor 2: at 48 kHz the reference needs (9,600 +
    // 4,096) * 2 = 27,392 floats, or the comparisons below would read past its end.
    if (ref_from_target.size() < (settle + 4096) * 2)
        return -1;
    // The search uses a short window of 256 frames from the settled part; the longer comparisons
    // afterwards prove that the match is the right place.
    const auto at = find_frames(out, ref_from_target.data() + settle * 2, 256);
    if (at < 0)
        return -1;
    // Contiguous back to the end of the crossfade.
    const std::size_t check = 4096;
    // 4,096 frames from the match onward must be bit-identical, so a chance match of the short
    // window does not count as a landing.
    if (!std::equal(ref_from_target.begin() + std::ptrdiff_t(settle * 2),
            ref_from_target.begin() + std::ptrdiff_t((settle + check) * 2), out.begin() + at * 2))
        return -1;
    // Walks backwards from the match and stops at reference frame 512, since the frames before it
    // may be mixed with the old source. With a match at 50,000 and settle 9,600, k = 9,599
    // compares capture frame 49,999 and k = 512 compares 40,912. A dropped or repeated frame in
    // between fails here.
    for (std::size_t k = settle; k-- > 512;) {
        const std::size_t i = std::size_t(at) - (settle - k);
        if (out[i * 2] != ref_from_target[k * 2] || out[i * 2 + 1] != ref_from_target[k * 2 + 1])
            return -1;
    }
    // The match is `settle` frames into the reference, so the target frame itself lies that much
    // earlier: 50,000 - 9,600 = 40,400.
    return at - std::ptrdiff_t(settle);
}

TEST(SeekArithmetic, StaticAddress)
{
    struct Case {
        const char* url;
        std::optional<std::string> expected;
    };
    // Only an address ending in stream.mp3 is converted, and its whole query, api_key included, is
    // replaced by static=true. An address that is static already, has another extension or does
    // not parse gives no value.
    const Case cases[] = {
        { "http://host:8096/Audio/abc/stream.mp3?UserId=u&MaxStreamingBitrate=320000&api_key=x",
            "http://host:8096/Audio/abc/stream?static=true" },
        { "https://h/jf/Audio/abc/stream.mp3", "https://h/jf/Audio/abc/stream?static=true" },
        { "http://host/Audio/abc/stream?static=true", std::nullopt },
        { "http://host/Audio/abc/stream.flac?x=1", std::nullopt },
        { "not a uri", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(seek_prepare::static_stream_address(c.url), c.expected) << c.url;
}

TEST(SeekArithmetic, PreparedStart)
{
    using M = SeekMode;
    // An exact seek starts at the target itself unless the last argument is set; that flag, or
    // following playback, moves the start two seconds earlier.
    EXPECT_EQ(seek_prepare::prepared_start_ticks(30 * S, M::Exact, false), 30 * S);
    EXPECT_EQ(seek_prepare::prepared_start_ticks(30 * S, M::Exact, true), 28 * S);
    EXPECT_EQ(seek_prepare::prepared_start_ticks(30 * S, M::FollowPlayback, false), 28 * S);
    // Two seconds before a target of one second would wrap around in unsigned ticks, so the start
    // is held at 0.
    EXPECT_EQ(seek_prepare::prepared_start_ticks(S, M::BeatPhaseMatched, true), 0u);
}

// The commit must carry at least what the switch check asks for at that moment.
TEST(SeekArithmetic, CommitThresholdCoversTheSwitchCheck)
{
    // Both bounds matter: a commit below the check's demand could not be switched to, and a
    // threshold above the ring's capacity could never be reached.
    for (std::uint32_t rate : { 22'050u, 44'100u, 48'000u, 88'200u, 96'000u, 192'000u }) {
        const auto capacity = audio::ring::capacity_for_rate(rate);
        for (bool moves : { false, true }) {
            const std::uint64_t estimate = 100 * S;
            // A moving target starts two seconds early, at 98 s for the estimate of 100 s; a fixed
            // one starts at the estimate, so its skip is 0.
            const auto start = seek_prepare::prepared_start_ticks(estimate, moves ? SeekMode::FollowPlayback
                                                                                  : SeekMode::Exact, false);
            const auto threshold = seek_prepare::commit_threshold_frames(rate, estimate, start, moves, capacity);
            const auto skip = mul_div_saturating(estimate - start, rate, S);
            // At 48 kHz a moving target skips 2 * 48,000 = 96,000 frames, so at least 104,192 must
            // be ready, which still fits a ring of 131,072.
            EXPECT_GE(threshold, skip + 8192) << rate << " moves " << moves;
            EXPECT_LE(threshold, capacity) << rate;
        }
    }
    // The rings hold as much time as 131,072 frames at 48 kHz, never fewer.
    EXPECT_EQ(audio::ring::capacity_for_rate(44'100), 131'072u);
    EXPECT_EQ(audio::ring::capacity_for_rate(48'000), 131'072u);
    // 131,072 * 88,200 / 48,000 is 240,844.8, so the capacity is a rounded value and not a power
    // of two. At 44.1 kHz the same sum gives about 120,422, which the minimum lifts to 131,072.
    EXPECT_EQ(audio::ring::capacity_for_rate(88'200), 240'845u);
    EXPECT_EQ(audio::ring::capacity_for_rate(96'000), 262'144u);
    EXPECT_EQ(audio::ring::capacity_for_rate(192'000), 524'288u);
}

// An output that calls the render callback only when the test pumps it.
class PumpedOutput final : public audio::output::OutputBackend {
public:
    util::Result<audio::output::OutputConfig> default_config() override
    {
        return audio::output::OutputConfig { 48'000, 2 };
    }
    // Keeps only a pointer to the render target, which stays owned by the caller, and ignores the
    // error handler because this output reports no errors.
    util::Result<std::unique_ptr<audio::output::OutputStream>> open(const audio::output::OutputConfig& config,
        audio::output::RenderTarget& target, audio::output::ErrorHandler) override
    {
        std::lock_guard guard(m_lock);
        m_target = &target;
        return std::unique_ptr<audio::output::OutputStream>(std::make_unique<Stream>(*this, config));
    }
    // Renders one block on the calling thread. Before a stream is opened, or after it is
    // destroyed, the call does nothing.
    void pump(std::size_t frames = 512)
    {
        // Held during the whole render, so the stream cannot go away in the middle of a block. The
        // mutex is not recursive: a render that opened or destroyed a stream on this thread would
        // deadlock.
        std::lock_guard guard(m_lock);
        if (!m_target)
            return;
        // Two floats per frame for the stereo configuration; assign also clears what the previous
        // block left behind.
        m_buffer.assign(frames * 2, 0.0f);
        m_target->render(m_buffer.data(), frames);
    }

private:
    // The stream's lifetime decides whether pumping has an effect. It refers back to its output,
    // which must therefore outlive it.
    struct Stream final : audio::output::OutputStream {
        Stream(PumpedOutput& owner, audio::output::OutputConfig config)
            : m_owner(owner)
            , m_config(config)
        {
        }
        // Waits for a running pump to finish and then clears the target, so later pumps do not
        // reach a render target that may be gone.
        ~Stream() override
        {
            std::lock_guard guard(m_owner.m_lock);
            m_owner.m_target = nullptr;
        }
        audio::output::OutputConfig config() const override { return m_config; }
        PumpedOutput& m_owner;
        audio::output::OutputConfig m_config;
    };
    // Guards the target pointer and the buffer, as pumping and the stream's opening or closing may
    // happen on different threads.
    std::mutex m_lock;
    // Not owned; null whenever no stream is open.
    audio::output::RenderTarget* m_target = nullptr;
    std::vector<float> m_buffer;
};

// Adds to the engine fixture the step most seek tests begin with: a source that is demonstrably
// playing.
class SeekTest : public EngineTest {
protected:
    // Plays `file` from the start and waits until `seconds` have played.
    void play_until(AudioEngine& engine, const std::filesystem::path& file, double seconds)
    {
        // A fatal assertion returns from this helper only, so the calling test runs on with the
        // failure recorded.
        ASSERT_TRUE(engine.play_source("", std::string(), file, 0));
        // The position is a lower bound: playback continues while this polls, so tests that need
        // the current position read it again.
        ASSERT_TRUE(wait_until([&] { return engine.position_ticks() >= std::uint64_t(seconds * double(S)); }));
    }
};

TEST_F(SeekTest, WithoutASourceASeekIsRefused)
{
    // Local files need no runtime, hence the null pointer; the network tests pass a real one.
    AudioEngine engine(nullptr);
    auto r = engine.request_seek_url("", std::string(), pink_wav(), 0, S, S, 10 * S, nullptr, SeekMode::Exact);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No active audio stream to seek");
    // A refused request leaves no trace in the engine's state: there is no seek to ask about, not
    // even a failed one.
    EXPECT_FALSE(engine.seek_request());
    EXPECT_EQ(trace_count("transport request_seek rejected: no active stream"), 1u);
}

TEST_F(SeekTest, AnExactLocalSeekLandsOnItsTarget)
{
    use_disk_real_time();
    const auto file = pink_wav();
    // Read before the engine exists, so that only underruns from this test are counted against it.
    const auto underruns = OUTPUT_UNDERRUNS.load();
    AudioEngine engine(nullptr);
    play_until(engine, file, 1.0);
    ASSERT_TRUE(engine.request_seek_url(
        "", std::string(), file, engine.position_ticks(), 6 * S, 6 * S, 10 * S, nullptr, SeekMode::Exact));
    const auto id = engine.seek_request()->seek_id; // play_source's stop counts too
    // The ids come from a counter that play_source has already advanced once, which makes the
    // first seek number 2.
    EXPECT_EQ(id, 2u);
    // The id changes when the callback has switched over, which is later than the worker being
    // ready; the checks below depend on the switch.
    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == id; }));
    EXPECT_FALSE(engine.seek_busy());
    ASSERT_TRUE(wait_until([&] { return engine.status() == "Playing"; }));
    EXPECT_EQ(engine.position().base_ticks, 6 * S);
    auto done = wait_completion(engine);
    ASSERT_TRUE(done && done->has_value());
    // An underrun would interrupt the captured audio and make the frame comparisons below fail for
    // an unrelated reason, so the test stops here and prints the timing traces.
    ASSERT_EQ(OUTPUT_UNDERRUNS.load(), underruns)
        << trace_lines_with("callback underrun") << trace_lines_with("seek worker pcm ready")
        << trace_lines_with("callback switch applied");

    const auto out = capture();
    const auto landed = landing_frame(out, reference(file, 48'000, 6.0), 48'000);
    ASSERT_GE(landed, 0) << "the target's audio was not found in the capture";
    // Before the landing the old source played from 0, contiguous up to the crossfade.
    const auto from_start = reference(file, 48'000, 0.0);
    const auto start = find_frames(out, from_start.data(), 256);
    ASSERT_GE(start, 0);
    // The old source began at `start` and the new one at `landed`, so the difference is how long
    // the old one was heard. It must exceed 48,000 frames because one second had played before the
    // request.
    const std::ptrdiff_t old_frames = landed - start;
    ASSERT_GT(old_frames, 48'000);
    // The last 512 frames are left out to keep clear of the crossfade. With 60,000 old frames,
    // 59,488 are compared, and a gap or repeat anywhere in them fails.
    EXPECT_TRUE(std::equal(from_start.begin(), from_start.begin() + (old_frames - 512) * 2, out.begin() + start * 2));
    // Zero skipped frames means that the worker's first decoded frame was already the target and
    // the callback had nothing to discard.
    EXPECT_EQ(trace_count(fmt::format("callback switch applied id={} resolved_target_ticks=60000000 skip_frames=0", id)),
        1u);
}

TEST_F(SeekTest, ASecondSeekDuringPreparationCancelsTheFirst)
{
    use_dummy();
    const auto file = pink_flac();
    AudioEngine engine(nullptr);
    play_until(engine, file, 0.05);

    // The first seek thread is held back until the second request has been made.
    std::promise<void> release;
    // Shared, because the thread body goes into a std::function, which must be copyable. If an
    // assertion returns early, the promise is destroyed before the engine and that also ends the
    // wait, so the held thread does not hang.
    auto released = release.get_future().share();
    auto normal = default_thread_starter();
    bool held = false;
    // Installed after playback has begun, so the first thread it sees is the first seek's worker.
    // That thread does start, but waits before running its body; later ones pass straight through.
    engine.set_thread_starter([&](const char* name, const char* os, std::function<void()> body) {
        if (held)
            return normal(name, os, std::move(body));
        held = true;
        return normal(name, os, [released, body = std::move(body)] {
            released.wait();
            body();
        });
    });
    ASSERT_TRUE(engine.request_seek_url("", std::string(), file, 0, 6 * S, 6 * S, 10 * S, nullptr, SeekMode::Exact));
    const auto first = engine.seek_request()->seek_id;
    EXPECT_TRUE(engine.seek_busy());
    // Made while the first worker is certain to be still waiting, so the first seek cannot have
    // committed.
    ASSERT_TRUE(engine.request_seek_url("", std::string(), file, 0, 3 * S, 3 * S, 10 * S, nullptr, SeekMode::Exact));
    const auto second = engine.seek_request()->seek_id;
    // Only now may the first worker run; released earlier, it might finish its seek before being
    // replaced.
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == second; }));
    EXPECT_EQ(engine.position().base_ticks, 3 * S);
    EXPECT_EQ(trace_count("transport cancel stale seek worker before new request"), 1u);
    // The first worker found itself stale and committed nothing.
    EXPECT_TRUE(wait_until([&] { return trace_count(fmt::format("seek worker decode result id={}", first)) == 1; }));
    // Checked after the first worker's result has been traced; a zero count before that could just
    // mean it had not got there yet.
    EXPECT_EQ(trace_count(fmt::format("callback command CommitSeek id={}", first)), 0u);
}

TEST_F(SeekTest, ASeekAfterASwitchPromotesTheSwitchedWorker)
{
    use_dummy();
    const auto file = pink_flac();
    AudioEngine engine(nullptr);
    play_until(engine, file, 0.05);
    ASSERT_TRUE(engine.request_seek_url("", std::string(), file, 0, 6 * S, 6 * S, 10 * S, nullptr, SeekMode::Exact));
    const auto first = engine.seek_request()->seek_id;
    // The first seek must have switched before the next request, otherwise this would be a
    // cancellation during preparation and nothing would be promoted.
    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == first; }));
    ASSERT_TRUE(engine.request_seek_url("", std::string(), file, 0, 2 * S, 2 * S, 10 * S, nullptr, SeekMode::Exact));
    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == first + 1; }));
    // After a switch the seek's worker still counts as the prepared one. The next request makes it
    // the active worker and cancels the one that played before, freeing the prepared place for the
    // new seek.
    EXPECT_EQ(trace_count(fmt::format("transport promote prepared worker id={} into active worker", first)), 1u);
    EXPECT_EQ(trace_count("transport cancel previous active worker after promotion"), 1u);
    EXPECT_EQ(trace_count(fmt::format(
                  "transport request_seek generation={} active_seek_id={} prepared_state=Ready", first + 1, first)),
        1u);
}

TEST_F(SeekTest, ASeekToTheEndFinishesTheSource)
{
    use_dummy();
    const auto file = pink_flac();
    AudioEngine engine(nullptr);
    play_until(engine, file, 0.05);
    // Target and duration are both 10 s, so nothing is left to decode. This counts as a normal end
    // of the source, unlike a target without audio short of the stated duration.
    ASSERT_TRUE(engine.request_seek_url("", std::string(), file, 0, 10 * S, 10 * S, 10 * S, nullptr, SeekMode::Exact));
    auto done = wait_completion(engine);
    ASSERT_TRUE(done && done->has_value());
    EXPECT_EQ(trace_count("resolved_target_ticks=100000000 skip_frames=0 source_done=true"), 1u);
}

TEST_F(SeekTest, ASeekThreadThatCannotStartLeavesNoSeekBusy)
{
    use_dummy();
    const auto file = pink_flac();
    AudioEngine engine(nullptr);
    play_until(engine, file, 0.05);
    // Replaced only after playback runs, so the failure hits the seek's thread and not the ones
    // playback needed.
    engine.set_thread_starter([](const char*, const char*, std::function<void()>) -> util::Result<void> {
        return util::fail("Resource temporarily unavailable");
    });
    auto r = engine.request_seek_url("", std::string(), file, 0, 6 * S, 6 * S, 10 * S, nullptr, SeekMode::Exact);
    ASSERT_FALSE(r);
    // The starter's error reaches the caller unchanged, and the request is kept as Failed, so a
    // later seek is not taken to be waiting behind it.
    EXPECT_EQ(r.error().message, "Resource temporarily unavailable");
    EXPECT_FALSE(engine.seek_busy());
    EXPECT_EQ(engine.seek_request()->state, SeekPreparationState::Failed);
}

TEST_F(SeekTest, NoAudioAtTheTargetFailsTheSeekAndPlaybackGoesOn)
{
    use_dummy();
    const auto file = pink_flac();
    AudioEngine engine(nullptr);
    play_until(engine, file, 0.05);
    // The duration claims more than the file holds.
    ASSERT_TRUE(engine.request_seek_url("", std::string(), file, 0, 20 * S, 20 * S, 30 * S, nullptr, SeekMode::Exact));
    // The request itself succeeds, since the target lies within the stated duration; the missing
    // audio shows only once the worker decodes.
    ASSERT_TRUE(wait_until([&] { return engine.seek_request()->state == SeekPreparationState::Failed; }));
    EXPECT_EQ(engine.status(), "Seek preparation failed: no audio at target");
    EXPECT_FALSE(engine.seek_busy());
    const auto before = engine.position_ticks();
    // The old source must still be advancing after the failure, as no switch took it away; the
    // switched id stays at 0.
    EXPECT_TRUE(wait_until([&] { return engine.position_ticks() > before; }));
    EXPECT_EQ(engine.switched_seek_id(), 0u);
}

// --- network seeks against the test server

// A clock whose waits end only when aborted: a fallback deadline that never passes.
class StoppedClock final : public rt::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return {}; }
    // A day is far longer than a test runs, so in practice the wait ends by being aborted.
    rt::Task<void> sleep(std::chrono::steady_clock::duration) override { return rt::sleep_for(std::chrono::hours(24)); }
};

// A clock whose waits end one at a time, when the test steps it.
class SteppedClock final : public rt::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return {}; }
    // Each wait takes the next number and ends once that many steps have been made. With two waits
    // begun, the first step ends only number 1. A step made in advance is not lost: the wait with
    // its number ends at once.
    rt::Task<void> sleep(std::chrono::steady_clock::duration) override
    {
        const int mine = ++m_waits;
        while (m_steps.load() < mine)
            co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
    void step() { ++m_steps; }
    // Counts waits begun, including those already ended, so a test can tell that a new one has
    // started.
    int waits() const { return m_waits.load(); }

private:
    // Atomic because the test thread steps and reads while the engine's tasks wait on the runtime.
    std::atomic<int> m_waits { 0 };
    std::atomic<int> m_steps { 0 };
};

// Gives each test its own server with one user and one track, and a url that can be converted to
// the static address, so that range requests are possible.
class NetworkSeekTest : public SeekTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, as the rest builds on it.
        SeekTest::SetUp();
        user = server.add_user("alice", "secret");
        token = server.token_for(user);
        file = pink_flac();
        track = server.add_track({ .name = "Pink", .file = file });
        url = fmt::format("{}/Audio/{}/stream.mp3?UserId={}&MaxStreamingBitrate=320000", server.url(), track, user);
    }

    // Declared before the runtime and so destroyed after it: the server is still there while the
    // runtime shuts down. The engine is local to each test and goes before both.
    test_support::FakeJellyfin server;
    rt::Runtime runtime;
    std::string user, token, track, url;
    std::filesystem::path file;
};

TEST_F(NetworkSeekTest, AnExactSeekIsServedByRangesAndLandsOnItsTarget)
{
    use_disk();
    AudioEngine engine(&runtime);
    // With no deadline passing, a second stream could open only if the range path failed, which
    // makes the count of one below meaningful.
    engine.set_fallback_clock(std::make_shared<StoppedClock>());
    ASSERT_TRUE(engine.play_url_from(url, token, 0));
    ASSERT_TRUE(wait_until([&] { return engine.position_ticks() >= S / 2; }));
    ASSERT_TRUE(engine.request_seek_url(url, token, std::nullopt, engine.position_ticks(), 6 * S, 6 * S, 10 * S,
        nullptr, SeekMode::Exact));
    const auto id = engine.seek_request()->seek_id;
    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == id; }));
    auto done = wait_completion(engine);
    ASSERT_TRUE(done && done->has_value());

    const auto ranged = server.requests("GET /Audio/*/stream?static=true");
    ASSERT_FALSE(ranged.empty());
    for (const auto& r : ranged) {
        EXPECT_TRUE(r.header("Range").has_value());
        // 206 is the HTTP answer for partial content; 200 would mean that the range was ignored.
        EXPECT_EQ(r.status, 206);
    }
    // Ranges that deliver within the deadline never open the fallback stream: only playback's.
    EXPECT_EQ(server.count("GET /Audio/*/stream.mp3"), 1u);
    EXPECT_GE(landing_frame(capture(), reference(file, 48'000, 6.0), 48'000), 0);
}

// The first range answer is late: at the deadline the stream starts beside the waiting range
// request, and once the ranges deliver it is dropped unused; the ranges serve the seek.
TEST_F(NetworkSeekTest, RangesLateAtTheDeadlineGetTheStreamBesideThemUntilTheyDeliver)
{
    use_dummy();
    // Only one fault is scripted, so just the first range request waits 1.5 s and later ones are
    // answered normally. The checks made while it waits rely on that time.
    server.script("GET /Audio/*/stream", { test_support::fault::delay(std::chrono::milliseconds(1500)) });
    auto clock = std::make_shared<rt::ManualClock>();
    AudioEngine engine(&runtime);
    engine.set_fallback_clock(clock);
    ASSERT_TRUE(engine.play_url_from(url, token, 0));
    ASSERT_TRUE(wait_until([&] { return engine.status() == "Playing"; }));
    ASSERT_TRUE(engine.request_seek_url(
        url, token, std::nullopt, engine.position_ticks(), 6 * S, 6 * S, 10 * S, nullptr, SeekMode::Exact));
    const auto id = engine.seek_request()->seek_id;

    // Playback opened the first stream.mp3 request, so the second one is the fallback.
    ASSERT_TRUE(server.wait_for_requests("GET /Audio/*/stream.mp3", 2));
    std::vector<test_support::RecordedRequest> ranged;
    ASSERT_TRUE(wait_until([&] {
        // Cleared on each poll, as the whole log is read again and entries would otherwise be
        // collected twice.
        ranged.clear();
        for (const auto& r : server.requests())
            if (r.path.ends_with("/stream") && r.header("Range"))
                ranged.push_back(r);
        return !ranged.empty();
    }));
    EXPECT_EQ(ranged.size(), 1u);
    // The recorded status stays 0 until an answer is sent, which proves the stream started beside
    // the request and did not replace it.
    EXPECT_EQ(ranged.front().status, 0) << "the range request is still waiting for its answer";
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::steady_clock::duration> { seek_prepare::FALLBACK_DEADLINE });

    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == id; }));
    EXPECT_EQ(engine.position().base_ticks, 6 * S);
    EXPECT_EQ(trace_count(fmt::format("seek worker ranges delivered id={}; dropping the stream", id)), 1u);
    EXPECT_EQ(trace_count("seek worker range decode failed before audio"), 0u);
    // The log is in order of arrival, so the second stream.mp3 entry is the fallback; playback's
    // own download must not be mistaken for it.
    EXPECT_TRUE(server.wait_until([](const std::vector<test_support::RecordedRequest>& log) {
        std::size_t streams = 0;
        for (const auto& r : log)
            if (r.path.ends_with("/stream.mp3") && ++streams == 2)
                return r.finished;
        return false;
    })) << "the fallback download ends once the ranges deliver";
}

// A range answer that arrives slowly keeps arriving at every deadline: the stream is not started
// to compete with it, and the ranges serve the seek.
TEST_F(NetworkSeekTest, RangesThatKeepReceivingAtTheDeadlineAreLeftAlone)
{
    use_dummy();
    test_support::Fault slow;
    // Slow but steady: every chunk comes 40 ms late, so bytes keep arriving across several
    // deadlines.
    slow.chunk_delay = std::chrono::milliseconds(40);
    server.script("GET /Audio/*/stream", { slow });
    auto clock = std::make_shared<SteppedClock>();
    AudioEngine engine(&runtime);
    engine.set_fallback_clock(clock);
    ASSERT_TRUE(engine.play_url_from(url, token, 0));
    ASSERT_TRUE(wait_until([&] { return engine.status() == "Playing"; }));
    ASSERT_TRUE(engine.request_seek_url(
        url, token, std::nullopt, engine.position_ticks(), 6 * S, 6 * S, 10 * S, nullptr, SeekMode::Exact));
    const auto id = engine.seek_request()->seek_id;

    for (int deadline = 1; deadline <= 2; ++deadline) {
        // Equality is enough because a wait ends only when stepped, so the count cannot run past
        // the current deadline.
        ASSERT_TRUE(wait_until([&] { return clock->waits() == deadline; }));
        const auto received = audio::range_source::received_bytes();
        // Bytes must arrive after the wait began and before it is stepped; otherwise the deadline
        // could find no progress and start the stream.
        ASSERT_TRUE(wait_until([&] { return audio::range_source::received_bytes() > received; }));
        clock->step();
    }
    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == id; }));
    EXPECT_EQ(engine.position().base_ticks, 6 * S);
    EXPECT_GE(clock->waits(), 3) << "the deadline was waited for again after each step";
    EXPECT_EQ(server.count("GET /Audio/*/stream.mp3"), 1u);
    EXPECT_EQ(trace_count("starting the stream"), 0u);
}

TEST_F(NetworkSeekTest, WhenTheServerIgnoresRangeTheStreamServesTheSeek)
{
    use_dummy();
    // Applies to every range request, so a retry cannot succeed and the worker has to change to
    // the stream.
    server.always("GET /Audio/*/stream", test_support::fault::ignore_range());
    AudioEngine engine(&runtime);
    // The stream starts on the range path's failure, not at a deadline.
    engine.set_fallback_clock(std::make_shared<StoppedClock>());
    ASSERT_TRUE(engine.play_url_from(url, token, 0));
    ASSERT_TRUE(wait_until([&] { return engine.status() == "Playing"; }));
    ASSERT_TRUE(engine.request_seek_url(
        url, token, std::nullopt, engine.position_ticks(), 6 * S, 6 * S, 10 * S, nullptr, SeekMode::Exact));
    const auto id = engine.seek_request()->seek_id;
    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == id; }));
    EXPECT_EQ(engine.position().base_ticks, 6 * S);
    EXPECT_EQ(trace_count(fmt::format("seek worker range decode failed before audio id={}", id)), 1u);
    // One request for playback and one for the fallback; a third would mean the stream was started
    // twice.
    EXPECT_EQ(server.count("GET /Audio/*/stream.mp3"), 2u);
    EXPECT_EQ(server.requests("GET /Audio/*/stream?static=true").front().status, 200);
}

// A thread whose range path fails starts the stream itself, before its request has even returned;
// the request's deadline then starts nothing more.
TEST_F(NetworkSeekTest, AThreadThatFallsBackBeforeItsRequestEndsStartsTheStreamOnce)
{
    use_dummy();
    server.always("GET /Audio/*/stream", test_support::fault::ignore_range());
    AudioEngine engine(&runtime);
    ASSERT_TRUE(engine.play_url_from(url, token, 0));
    ASSERT_TRUE(wait_until([&] { return engine.status() == "Playing"; }));
    ASSERT_EQ(server.count("GET /Audio/*/stream.mp3"), 1u);
    bool started_by_thread = false;
    // Holds the starter, and with it the request, until the worker's own stream request has
    // reached the server. This forces the order in which the thread falls back first.
    engine.set_thread_starter([&, start = audio::transport::default_thread_starter()](
                                  const char* trace_name, const char* os_name, std::function<void()> body) {
        auto started = start(trace_name, os_name, std::move(body));
        // Bounded to ten seconds, so a worker that never falls back fails the test and does not
        // hang it.
        started_by_thread
            = wait_until([&] { return server.count("GET /Audio/*/stream.mp3") == 2; }, std::chrono::seconds(10));
        return started;
    });
    ASSERT_TRUE(engine.request_seek_url(
        url, token, std::nullopt, engine.position_ticks(), 6 * S, 6 * S, 10 * S, nullptr, SeekMode::Exact));
    EXPECT_TRUE(started_by_thread);
    const auto id = engine.seek_request()->seek_id;
    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == id; }));
    EXPECT_EQ(engine.position().base_ticks, 6 * S);
    // Still two at the end, after the request has returned and the switch is done: the request
    // found the stream already started.
    EXPECT_EQ(server.count("GET /Audio/*/stream.mp3"), 2u);
}

// The hand-over is prepared while paused: a playing hand-over must be ready within the one second
// of lead the engine gives a moving target, which a sanitizer build on a loaded machine does not
// keep (the callback tests switch a moving target on their own clock).
TEST_F(NetworkSeekTest, TheStreamHandsOverToTheCachedFile)
{
    use_dummy();
    AudioEngine engine(&runtime);
    ASSERT_TRUE(engine.play_url_from(url, token, 0));
    ASSERT_TRUE(wait_until([&] { return engine.position_ticks() >= S / 2; }));
    EXPECT_FALSE(engine.is_local_source());
    engine.pause();
    // Pausing is a queued command; until the callback has taken it the position still moves, and
    // at_request would be out of date.
    ASSERT_TRUE(wait_until([&] { return trace_count("callback command Pause(true)") == 1; }));
    const auto at_request = engine.position_ticks();
    ASSERT_TRUE(engine.request_seek_url(
        "", std::string(), file, at_request, at_request, at_request, 10 * S, nullptr, SeekMode::FollowPlayback));
    const auto id = engine.seek_request()->seek_id;
    ASSERT_TRUE(wait_until([&] { return engine.switched_seek_id() == id; }));
    EXPECT_TRUE(engine.is_local_source());
    const auto base = engine.position().base_ticks;
    // The new source may not begin before the paused position, which would repeat audio, nor a
    // second or more after it.
    EXPECT_GE(base, at_request);
    EXPECT_LT(base, at_request + S);
    EXPECT_EQ(trace_count(fmt::format("cache_handoff_applied id={}", id)), 1u);
    // The file is read from disk, so the hand-over asks the server for no ranges.
    EXPECT_EQ(server.count("GET /Audio/*/stream?static=true"), 0u);

    engine.resume();
    // A tenth of a second past the new base shows that the file is really playing, not just that
    // the switch was recorded.
    EXPECT_TRUE(wait_until([&] { return engine.position_ticks() > base + S / 10; })) << "the cached file plays on";
    EXPECT_TRUE(engine.is_local_source());
}

} // namespace

namespace {

// The transport queue is full when the commit is due: the worker keeps its ring, tries again, and
// the commit that goes through carries it (one without a ring would be refused by the callback).
TEST_F(SeekTest, ACommitRefusedByAFullTransportQueueGoesThroughLaterWithItsRing)
{
    // Shared with the engine, so the test keeps a handle for pumping; until it does, no callback
    // runs and no command is taken.
    auto output = std::make_shared<PumpedOutput>();
    const auto file = pink_wav(48'000, 1.0);
    AudioEngine engine(nullptr, output);
    ASSERT_TRUE(engine.play_source("", std::string(), file, 0));
    std::size_t queued = 0;
    // Ends at the first refusal, which leaves no room for the commit. It relies on nothing
    // emptying the queue meanwhile.
    while (engine.send(SetVolume { 1.0f }))
        ++queued; // nothing is taken before the first pump
    EXPECT_EQ(queued, COMMAND_QUEUE_CAPACITY);
    const auto refused = REFUSED_COMMITS.load();

    ASSERT_TRUE(engine.request_seek_url("", std::string(), file, 0, S / 2, S / 2, S, nullptr, SeekMode::Exact));
    const auto id = engine.seek_request()->seek_id;
    ASSERT_TRUE(wait_until([&] { return trace_count("seek worker could not queue CommitSeek") > 0; }));
    // A full queue is not a failure: the seek stays in preparation while the worker retries.
    EXPECT_EQ(engine.seek_request()->state, SeekPreparationState::Preparing);
    EXPECT_TRUE(engine.seek_busy());

    // Pumping inside the condition lets each poll run one callback of 512 frames, which empties
    // the queue, lets the retried commit in and then carries out the switch.
    ASSERT_TRUE(wait_until([&] {
        output->pump();
        return engine.switched_seek_id() == id;
    })) << trace_lines_with("CommitSeek");
    // Unchanged since before the request, so the callback did not turn down a commit, as it would
    // one that came without its ring.
    EXPECT_EQ(REFUSED_COMMITS.load(), refused);
    EXPECT_EQ(engine.seek_request()->state, SeekPreparationState::Ready);
    EXPECT_GE(engine.position_ticks(), S / 2);
    EXPECT_FALSE(engine.seek_busy());
}

} // namespace
