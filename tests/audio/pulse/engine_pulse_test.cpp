#include "audio/engine_harness.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace engine_test;

// A child process started by this test and stopped by its process id.
class Child {
public:
    Child(std::vector<std::string> args, const char* in = nullptr, const char* out = nullptr)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in)
            posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
        if (out)
            posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

bool command_ok(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The whole path through a sound server: a private PulseAudio with a float null sink, recorded
// from its monitor with parec. Proves content, not latency: parec starts late, so only the middle
// of the tone is measured.
TEST_F(EngineTest, AToneReachesAPrivatePulseAudioNullSink)
{
    if (!command_ok("command -v pulseaudio") || !command_ok("command -v parec"))
        GTEST_SKIP() << "PulseAudio is not installed";
    test_support::TempDir runtime_dir, home;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (runtime_dir / "pulse").c_str(), 1);
    ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);

    Child daemon({ "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "--use-pid-file=no",
        "--load=module-native-protocol-unix",
        "--load=module-null-sink sink_name=test_sink rate=48000 format=float32le "
        "sink_properties=device.description=TestSink",
        "--load=module-always-sink" });
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_until([] { return command_ok("pactl info"); }, std::chrono::seconds(10)));

    // An idle null sink renders in 2 s blocks and stalls a new stream; a silent low-latency stream
    // keeps it rendering.
    Child keep_alive({ "pacat", "--format=s16le", "--rate=48000", "--channels=2", "--raw", "--latency-msec=10", "-d",
                         "test_sink" },
        "/dev/zero");
    const auto recording = m_dir / "rec.raw";
    Child recorder({ "parec", "--latency-msec=10", "-d", "test_sink.monitor", "--format=float32le", "--rate=48000",
                       "--channels=2", "--raw" },
        nullptr, recording.c_str());
    ASSERT_TRUE(keep_alive.started() && recorder.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    const auto tone = test_support::audio_fixture({ "engine-sine-3s-48k", "wav", "pcm_f32le", 3.0, 48'000, 2, "sine:1000" });
    {
        AudioEngine engine(nullptr);
        ASSERT_TRUE(engine.play_source("", std::string(), tone, 0));
        EXPECT_EQ(engine.output_sample_rate(), 48'000u) << "the sink's own rate";
        auto done = wait_completion(engine, std::chrono::seconds(15));
        ASSERT_TRUE(done && done->has_value());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    recorder.stop();
    keep_alive.stop();
    daemon.stop();

    std::ifstream in(recording, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> rec(bytes.size() / sizeof(float));
    std::memcpy(rec.data(), bytes.data(), rec.size() * sizeof(float));
    std::size_t first = 0;
    while (first < rec.size() && std::fabs(rec[first]) < 0.01f)
        ++first;
    first -= first % 2;
    const std::size_t from = first + 2 * 24'000; // skip 0.5 s
    const std::size_t frames = 96'000;           // measure 2 s
    ASSERT_GE(rec.size(), from + 2 * frames) << "the recording holds too little of the tone";
    for (int channel = 0; channel < 2; ++channel) {
        // A loaded machine can drop a few milliseconds between the sink and the recorder: measure
        // the level and the pitch over the frames that carry the tone, leaving out silent gaps.
        double sum = 0, peak = 0;
        int crossings = 0;
        std::size_t silent_run = 0, active = 0;
        constexpr std::size_t GAP = 48; // 1 ms of silence is a gap, never a zero crossing
        for (std::size_t k = 0; k < frames; ++k) {
            const double v = rec[from + 2 * k + std::size_t(channel)];
            silent_run = std::fabs(v) < 1e-4 ? silent_run + 1 : 0;
            if (silent_run == GAP)
                active -= GAP - 1;
            else if (silent_run < GAP)
                ++active;
            sum += v * v;
            peak = std::max(peak, std::fabs(v));
            if (k > 0 && (rec[from + 2 * (k - 1) + std::size_t(channel)] < 0) != (v < 0))
                ++crossings;
        }
        ASSERT_GT(active, frames / 2) << "the recording is mostly silent";
        EXPECT_NEAR(std::sqrt(sum / double(active)), 0.353553, 0.01) << channel;
        EXPECT_NEAR(peak, 0.5, 0.01) << channel;
        ASSERT_GT(crossings, 1000);
        // The pitch from the median period between rising crossings: frames the recorder drops
        // under load leave a phase jump (no silence), which shifts a count of crossings per second
        // but only one period of a thousand.
        std::vector<double> rising;
        for (std::size_t k = 1; k < frames; ++k) {
            const double a = rec[from + 2 * (k - 1) + std::size_t(channel)];
            const double b = rec[from + 2 * k + std::size_t(channel)];
            if (a < 0 && b >= 0)
                rising.push_back(double(k - 1) + a / (a - b));
        }
        std::vector<double> periods;
        for (std::size_t i = 1; i < rising.size(); ++i)
            periods.push_back(rising[i] - rising[i - 1]);
        ASSERT_FALSE(periods.empty());
        std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
        EXPECT_NEAR(48'000.0 / periods[periods.size() / 2], 1000.0, 5.0) << channel;
    }
}

} // namespace
