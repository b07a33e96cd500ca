// The audio engine's figures: render-callback cost per 512-frame block (dry, echo, echo at rate
// 1.03) and the time from request_seek_url to the switch, for a local file and, when built beside
// the test server, for a file read in ranges over 127.0.0.1. Tracing stays off.
//   audio_bench [--blocks N] [--seeks N]

#include "audio/render_callback.h"
#include "audio/transport.h"
#include "rt/runtime.h"

#ifdef SORVANE_BENCH_WITH_SERVER
#include "support/fake_jellyfin/fake_jellyfin.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace audio::transport;
using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Times RenderCallback::render on the calling thread with no audio device or engine: this function
// keeps the ring's writer and plays the producer itself between blocks. The mean divides by
// `blocks`, so that must be above zero.
void callback_cost(const char* label, float rate, audio::dsp::DspSettings dsp, int blocks)
{
    auto ring = audio::ring::make_ring(131'072);
    // No command is sent. The sender stays in scope until after the callback, which holds the
    // receiver, is gone.
    auto [sender, receiver] = make_command_queue();
    RenderConfig config;
    config.ring = std::move(ring.reader);
    config.commands = std::move(receiver);
    config.chain = std::make_shared<audio::dsp::DspChain>(48'000, rate, dsp);
    config.cells = std::make_shared<SourceCells>(0);
    config.shared = std::make_shared<EngineShared>();
    RenderCallback callback(std::move(config));
    std::vector<float> out(512 * 2);
    // A step of 0.1309 rad a frame is a tone near 1 kHz at 48 kHz: 0.1309 × 48000 / 2π ≈ 1000.
    float phase = 0;
    auto feed = [&] {
        // Capacity minus free space is the fill, so this tops the ring up to 4096 frames, well
        // above the 512 output frames of one block. Without it the callback would soon be timed on
        // an empty ring.
        while (ring.writer->write_available() > 0 && ring.writer->capacity() - ring.writer->write_available() < 4096) {
            phase += 0.1309f;
            ring.writer->push({ 0.5f * std::sin(phase), 0.5f * std::cos(phase) });
        }
    };
    double total = 0, worst = 0;
    // The first 200 blocks run but are not counted, which leaves exactly `blocks` samples for the
    // mean: 20000 means 20200 calls.
    for (int i = 0; i < blocks + 200; ++i) {
        // Filling comes before the clock starts, so the sines and pushes stay out of the figure.
        feed();
        const auto t0 = Clock::now();
        callback.render(out.data(), 512);
        const double t = us(Clock::now() - t0);
        if (i >= 200) { // after the chain's ramps
            total += t;
            worst = std::max(worst, t);
        }
    }
    // The budget is the playing time of one block: 512 / 48000 s = 10667 us. These are wall times,
    // so the worst one may include a moment when the scheduler ran something else.
    std::printf("callback %-18s mean %7.2f us   worst %7.1f us   per 512-frame block at 48 kHz (budget 10667 us)\n",
        label, total / blocks, worst);
}

// Makes 300 s of stereo noise once and reuses the file on later runs, going by its existence
// alone. The length has to agree with the duration seek_latency passes to the engine. If ffmpeg
// fails the process exits, so the caller has no error to handle.
std::filesystem::path make_fixture(const std::filesystem::path& dir)
{
    const auto file = dir / "bench-300s-48k.flac";
    if (!std::filesystem::exists(file)) {
        const auto command = fmt::format("ffmpeg -y -loglevel error -f lavfi -i "
                                         "\"anoisesrc=color=pink:sample_rate=48000:duration=300:seed=7\" -ac 2 \"{}\"",
            file.string());
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            std::exit(1);
        }
    }
    return file;
}

// Works on its own copy because it sorts. For an even count the median is the upper middle value:
// 12 seeks give index 6, the seventh smallest.
void report(const char* label, std::vector<double> times)
{
    if (times.empty()) {
        std::printf("seek %-22s no switch measured\n", label);
        return;
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    std::printf("seek %-22s request->switch  median %7.2f ms   mean %7.2f ms   min %7.2f   max %7.2f   (%zu seeks)\n",
        label, times[times.size() / 2], sum / double(times.size()), times.front(), times.back(), times.size());
}

// Seeks to 30, 60, … s while the file plays on the dummy driver (real time, 512-frame buffers).
std::vector<double> seek_latency(audio::AudioEngine& engine, int seeks, const std::string& url,
                                 const std::optional<std::string>& token,
                                 const std::optional<std::filesystem::path>& local)
{
    std::vector<double> times;
    for (int i = 0; i < seeks; ++i) {
        // Targets run from 20 to 279 s, inside the 300 s file, and jump about: 20, 57, 94, … 279,
        // then 56. As 37 and 260 share no factor, none repeats within 260 seeks.
        const std::uint64_t target = std::uint64_t(20 + (i * 37) % 260) * TICKS_PER_SECOND;
        // Started before the request, so time spent inside request_seek_url counts too.
        const auto t0 = Clock::now();
        auto r = engine.request_seek_url(url, token, local, engine.position_ticks(), target, target,
            300 * TICKS_PER_SECOND, nullptr, SeekMode::Exact);
        // A refused request ends the series, but the times gathered so far are still returned.
        if (!r) {
            std::fprintf(stderr, "seek failed: %s\n", r.error().message.c_str());
            break;
        }
        // The id tells this request's switch from that of an earlier seek.
        const auto id = engine.seek_request()->seek_id;
        // Polling every 200 us can add about that much, plus wake-up delay, to a result. The wait
        // gives up after 10 s.
        while (engine.switched_seek_id() != id && ms(Clock::now() - t0) < 10'000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // A seek that timed out adds no entry, so the count in the report can be lower than
        // `seeks`.
        if (engine.switched_seek_id() == id)
            times.push_back(ms(Clock::now() - t0));
        // Lets playback go on from the new position for a while, outside the timing, before the
        // next request.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    int blocks = 20'000;
    int seeks = 12;
    // Arguments are read as name and value pairs: an unknown pair is skipped, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--blocks") == 0)
            blocks = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seeks") == 0)
            seeks = std::atoi(argv[i + 1]);
    }
    callback_cost("dry", 1.0f, {}, blocks);
    callback_cost("echo", 1.0f, { 0.5f, 3, true }, blocks);
    callback_cost("echo rate 1.03", 1.03f, { 0.5f, 3, true }, blocks);

    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    const auto dir = std::filesystem::temp_directory_path() / "sorvane-audio-bench";
    std::filesystem::create_directories(dir);
    const auto file = make_fixture(dir);
    {
        audio::AudioEngine engine(nullptr);
        if (auto r = engine.play_source("", std::string(), file, 0); !r) {
            std::fprintf(stderr, "play failed: %s\n", r.error().message.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        report("local flac", seek_latency(engine, seeks, "", std::string(), file));
    }
#ifdef SORVANE_BENCH_WITH_SERVER
    {
        test_support::FakeJellyfin server;
        const auto user = server.add_user("bench", "bench");
        const auto token = server.token_for(user);
        const auto track = server.add_track({ .name = "Bench", .file = file });
        const auto url
            = fmt::format("{}/Audio/{}/stream.mp3?UserId={}&MaxStreamingBitrate=320000", server.url(), track, user);
        // Declared after the server and before the engine: locals are destroyed in reverse, so the
        // engine goes first, while the runtime it was given a pointer to still exists.
        rt::Runtime runtime;
        audio::AudioEngine engine(&runtime);
        if (auto r = engine.play_url_from(url, token, 0); !r) {
            std::fprintf(stderr, "play failed: %s\n", r.error().message.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // The server transcodes a file once, on its first request: one untimed seek waits for it.
        (void)seek_latency(engine, 1, url, token, std::nullopt);
        report("ranged flac 127.0.0.1", seek_latency(engine, seeks, url, token, std::nullopt));
    }
#else
    std::printf("seek ranged: skipped (build with the tests to link the test server)\n");
#endif
    return 0;
}
