// The two diagnostic modes as the program runs them: usage errors, exit statuses and, against the
// test server with a session in the test keyring, the seek regression's result lines.

#include "jellyfin/http.h"
#include "jellyfin/session.h"
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Passed to execve, so the program sees the variables the fixture sets with setenv.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A status of -1 means the program did not exit by itself, for example because a signal ended it.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing output or trace fails the
// text comparison that follows instead of throwing.
std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes lines that begin with the prefix and lines that have it after a space. The second form is
// needed for log lines, where other fields come before the message.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix) || line.find(std::string(" ") + std::string(prefix)) != std::string::npos)
            out.push_back(line);
    return out;
}

// Each test gets its own data directory and server, and a keyring service named after the process
// id, so processes running at the same time do not share a session. The variables are set in the
// test process itself because both sides need them: sign_in saves the session here, and the
// started program inherits them and reads it.
class SeekModes : public ::testing::Test {
protected:
    // SPDLOG_LEVEL is removed so that a value from the developer's shell cannot change which lines
    // are logged; the probe test relies on the default level.
    SeekModes()
    {
        ::setenv("SORVANE_TALV_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("SORVANE_TALV_SEEK_TRACE_FILE", (dir / "trace.log").c_str(), 1);
        ::setenv("SORVANE_TALV_KEYCHAIN_SERVICE", fmt::format("org.sorvane.test.seek-modes.{}", ::getpid()).c_str(), 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        ::setenv("NO_COLOR", "1", 1);
        ::unsetenv("SPDLOG_LEVEL");
    }
    // Runs after tests that never signed in as well, so the result is ignored.
    ~SeekModes() override { (void)jellyfin::session::clear_session(); }

    // Runs the program with these arguments and the test's environment; its output goes to files.
    ProgramRun run(const std::vector<std::string>& args)
    {
        // The run number keeps the files of several runs in one test apart: out-0.txt, out-1.txt.
        // Files also let the parent wait for the exit before it reads, where a full pipe would
        // block the program.
        const auto out_path = dir / fmt::format("out-{}.txt", m_runs);
        const auto err_path = dir / fmt::format("err-{}.txt", m_runs);
        ++m_runs;
        const std::string program = SORVANE_BINARY_DIR "/src/sorvane-talv";
        std::vector<std::string> argv_text { program };
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        // The pointers refer to the strings in argv_text, so they are taken only after the last
        // insertion; a later one could move the strings. The list must end with a null pointer for
        // execve.
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // The child only redirects its output and replaces itself. If execve fails, _exit leaves
        // with 127 without running the test process's exit handlers or flushing its copied
        // buffers.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(program.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ProgramRun result;
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = slurp(out_path);
        result.err = slurp(err_path);
        return result;
    }

    // Has to run before add_track, which uses the token. It returns void because ASSERT_TRUE
    // cannot be used in a function that returns a value. The address is saved with a trailing "/"
    // so that the probe test can check that it is dropped.
    void sign_in()
    {
        user = server.add_user("alice", "secret");
        token = server.token_for(user);
        jellyfin::model::Session session { server.url() + "/", "alice", user, token };
        ASSERT_TRUE(jellyfin::session::save_session(session));
    }

    std::string add_track(const std::string& name, double seconds)
    {
        test_support::FakeTrack track;
        track.name = name;
        // The length is part of the fixture's name, so the 10 s and 30 s files stay separate. The
        // constant bit rate keeps byte offsets nearly proportional to time.
        track.file = test_support::audio_fixture({ fmt::format("seek-mode-{}s-cbr", seconds), "mp3", "mp3", seconds,
            44'100, 2, "pink", { "-b:a", "192k" } });
        auto id = server.add_track(std::move(track));
        // The test server makes its transcode on the first request (seconds for a long file) and keeps
        // it; make it now, so that the run measures seeking and not the server's first transcode.
        auto warm = jellyfin::http::Request::get(
            fmt::format("{}/Audio/{}/stream.mp3?audioCodec=mp3&ApiKey={}", server.url(), id, token));
        auto reply = jellyfin::http::Engine::start()->send_blocking(std::move(warm));
        EXPECT_TRUE(reply && reply->status == 200);
        // The warm-up request must not stay on record: the probe test expects exactly nine
        // requests and picks them by index.
        server.clear_requests();
        return id;
    }

    test_support::TempDir dir;
    test_support::FakeJellyfin server; // 12.0: only the Authorization header counts
    std::string user;
    std::string token;

private:
    int m_runs = 0;
};

TEST_F(SeekModes, UsageErrorsExitWithStatusTwoBeforeAnythingElse)
{
    const std::string probe_usage = "usage: sorvane-talv --seek-probe ITEM_ID TARGET_SECONDS\n";
    const std::string regression_usage = "usage: sorvane-talv --seek-regression ITEM_ID DURATION_SECONDS\n";
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    };
    // Numbers that do not parse, such as "12,5" or " 5", count as usage errors just like missing
    // arguments. No session is saved here, so status 2 also shows that the arguments are checked
    // before the session is needed.
    const std::vector<Case> cases {
        { { "--seek-probe", "ITEM" }, probe_usage },
        { { "--seek-probe" }, probe_usage },
        { { "--seek-probe", "ITEM", "12,5" }, probe_usage },
        { { "--seek-probe", "ITEM", " 5" }, probe_usage },
        // The probe is looked for first, whatever follows.
        { { "--seek-probe", "ITEM", "--seek-regression", "ITEM", "30" }, probe_usage },
        { { "--seek-regression", "ITEM" }, regression_usage },
        { { "--seek-regression", "ITEM", "thirty" }, regression_usage },
    };
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.status, 2) << fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(result.err, c.usage) << fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(SeekModes, FailuresAreLoggedAndExitWithStatusOne)
{
    // No session saved under this test's service name.
    auto probe = run({ "--seek-probe", "ITEM", "2.5" });
    EXPECT_EQ(probe.status, 1);
    EXPECT_NE(probe.err.find("Seek probe failed: No saved Jellyfin session is available"), std::string::npos)
        << probe.err;

    // "0" parses, so this is a failure with status 1 and not a usage error. There is still no
    // session, yet the message is about the value, so the value is checked first.
    auto zero = run({ "--seek-probe", "ITEM", "0" });
    EXPECT_EQ(zero.status, 1);
    EXPECT_NE(zero.err.find("Seek probe failed: target seconds must be a positive finite number"), std::string::npos)
        << zero.err;

    // Two is the excluded boundary: the duration has to be greater.
    auto regression = run({ "--seek-regression", "ITEM", "2" });
    EXPECT_EQ(regression.status, 1);
    EXPECT_NE(
        regression.err.find("Seek regression failed: duration seconds must be greater than two"), std::string::npos)
        << regression.err;
}

TEST_F(SeekModes, TheProbeLogsNineResponsesAndSucceeds)
{
    sign_in();
    const auto id = add_track("probe", 10.0);
    auto result = run({ "--seek-probe", id, "2.5" });
    ASSERT_EQ(result.status, 0) << result.err;
    auto lines = lines_starting(result.err, "seek-probe label=");
    // Three address forms, each asked from the start, from 2.5 s (25000000 ticks) and with a byte
    // range, make nine lines. The two starts of a form come in pairs, and the three ranges follow
    // at the end.
    ASSERT_EQ(lines.size(), 9u) << result.err;
    const std::vector<std::string> labels { "static start_ticks=0 ", "static start_ticks=25000000 ",
        "mp3-default start_ticks=0 ", "mp3-default start_ticks=25000000 ", "mp3-forced-transcode start_ticks=0 ",
        "mp3-forced-transcode start_ticks=25000000 ", "static-range ", "mp3-default-range ",
        "mp3-forced-transcode-range " };
    for (std::size_t i = 0; i < labels.size(); ++i)
        EXPECT_NE(lines[i].find("label=" + labels[i] + "status="), std::string::npos) << lines[i];
    EXPECT_NE(lines[6].find("status=206 Partial Content"), std::string::npos) << lines[6];
    EXPECT_NE(lines[0].find(" info "), std::string::npos); // the default level of these modes

    // The trailing "/" of the saved address is gone; the static form with a start carries both pairs.
    auto requests = server.requests("GET /Audio/**");
    // The requests arrive in the order of the lines: index 1 is the static form with a start,
    // index 4 the forced transcode from zero, which carries no startTimeTicks at all.
    ASSERT_EQ(requests.size(), 9u);
    EXPECT_EQ(requests[1].target, fmt::format("/Audio/{}/stream?static=true&startTimeTicks=25000000", id));
    EXPECT_EQ(requests[4].target,
        fmt::format("/Audio/{}/stream.mp3?audioCodec=mp3&enableAutoStreamCopy=false&allowAudioStreamCopy=false"
                    "&audioBitRate=320000",
            id));
    EXPECT_FALSE(std::filesystem::exists(dir / "trace.log")); // only the regression opens the trace
}

TEST_F(SeekModes, TheRegressionReachesEveryTargetAndPrintsItsLines)
{
    sign_in();
    const auto id = add_track("regression", 30.0);
    auto result = run({ "--seek-regression", id, "30" });
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    auto lines = lines_starting(result.out, "seek-regression ");
    ASSERT_EQ(lines.size(), 5u) << result.out;
    // Each target is the fraction of the 30 s given on the command line, so 0.70 gives 21000.0 ms.
    // The order 3, 21, 7.5, 27, 12 s makes the player seek backwards as well as forwards. Observed
    // position and latency vary between runs, so only the start of each line is compared.
    const std::vector<std::string> starts { "seek-regression index=1 fraction=0.10 target_ms=3000.0 ",
        "seek-regression index=2 fraction=0.70 target_ms=21000.0 ",
        "seek-regression index=3 fraction=0.25 target_ms=7500.0 ",
        "seek-regression index=4 fraction=0.90 target_ms=27000.0 ",
        "seek-regression index=5 fraction=0.40 target_ms=12000.0 " };
    for (std::size_t i = 0; i < starts.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with(starts[i])) << lines[i];

    // Seeks read the static file by range; the play address is the forced transcode.
    EXPECT_GE(server.count(fmt::format("GET /Audio/{}/stream.mp3?audioBitRate=320000", id)), 1u);
    auto ranged = server.requests(fmt::format("GET /Audio/{}/stream?static=true", id));
    // Stops here when nothing was recorded, because front() on an empty list is undefined.
    ASSERT_FALSE(ranged.empty());
    EXPECT_TRUE(ranged.front().header("Range"));
    EXPECT_EQ(ranged.front().status, 206);
    auto trace = slurp(dir / "trace.log");
    EXPECT_NE(trace.find("] trace initialized\n"), std::string::npos);
    EXPECT_NE(trace.find("transport resume() called"), std::string::npos);
}

// Also when the server's answer comes after the first seek would have been sent.
TEST_F(SeekModes, AnUnknownTrackFailsTheRegressionWithTheServersAnswer)
{
    sign_in();
    for (const auto delay : { 0ms, 900ms }) {
        SCOPED_TRACE(fmt::format("answer after {} ms", delay.count()));
        // The fault sets only a delay, so the answer is still the server's own 404 for an id it
        // does not have. It is set again for each pass of the loop.
        server.script("GET /Audio/*/stream.mp3", { test_support::Fault { .delay = delay } });
        auto result = run({ "--seek-regression", "0123456789abcdef0123456789abcdef", "30" });
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        // The failure has to come up before any seek is reported, with either delay.
        EXPECT_TRUE(lines_starting(result.out, "seek-regression ").empty()) << result.out;
        EXPECT_NE(result.err.find("Seek regression failed: Playback error: HTTP status client error (404 Not Found)"),
            std::string::npos)
            << result.err;
    }
}

TEST_F(SeekModes, ASeekThatFindsNoAudioFailsTheRegressionAfterItsLine)
{
    sign_in();
    // The file lasts 10 s but the run is told 30 s: the second target (21 s) has no audio.
    const auto id = add_track("short", 10.0);
    auto result = run({ "--seek-regression", id, "30" });
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    auto lines = lines_starting(result.out, "seek-regression ");
    // The first target, 3 s, lies inside the file and passes. The second prints its line and then
    // fails, and the run stops there, so the other three targets leave no line. In the error text,
    // 21 s appears as 210000000 ticks.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_TRUE(lines[1].starts_with("seek-regression index=2 fraction=0.70 target_ms=21000.0 ")) << lines[1];
    EXPECT_NE(result.err.find("Seek regression failed: seek 2 did not reach target: target=210000000 observed="),
        std::string::npos)
        << result.err;
}

} // namespace
