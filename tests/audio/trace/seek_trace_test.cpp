/*
 * Checks the seek trace from the outside: what lands in the file, when nothing is written, and how
 * lines are labelled. Cases that open a trace do so in a forked child, and the parent then judges
 * the child's exit code, the file it left in a temporary folder, or both. Calling init turns
 * tracing on if a file can be opened, and record adds one line holding a millisecond timestamp,
 * the thread's name in brackets and the text. The last case has eight threads write at once and
 * parses each line to show that none were mixed, lost or reordered.
 */
#include "audio/seek_trace.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace trace = audio::seek_trace;

std::vector<std::string> read_lines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The trace slot is set once per process, so every case that calls init runs in a child process
// (a death-test fork) and reports through the file it leaves behind. These tests have a binary of
// their own: the other audio tests open the trace in their process.
void in_child(const std::filesystem::path& trace_file, void (*body)())
{
    // The variable is set inside the child, so the parent's environment stays unchanged. _Exit
    // runs no destructors of static objects and flushes no streams, so a line reaches the parent
    // only if it was written out before body returned.
    EXPECT_EXIT(
        {
            ::setenv("SORVANE_TALV_SEEK_TRACE_FILE", trace_file.c_str(), 1);
            body();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SeekTrace, WithoutInitRecordWritesNothing)
{
    test_support::TempDir dir;
    // Both the explicit file and the default folder point into the temporary directory, so a stray
    // write through either route would be caught below.
    test_support::ScopedEnv env("SORVANE_TALV_SEEK_TRACE_FILE", (dir / "trace.log").string());
    env.set("SORVANE_TALV_DATA_DIR", dir.path().string());
    trace::record("nobody listens");
    trace::record("formatted {} {}", 1, "two");
    EXPECT_FALSE(trace::enabled());
    EXPECT_FALSE(std::filesystem::exists(dir / "trace.log"));
    EXPECT_FALSE(std::filesystem::exists(dir / "seek-trace.log"));
}

TEST(SeekTrace, FirstLineThenFormattedLinesAndASecondRunTruncates)
{
    test_support::TempDir dir;
    const auto file = dir / "nested" / "folder" / "trace.log";
    in_child(file, [] {
        // The name is given before init, so the line that init itself writes must already carry
        // it.
        trace::set_thread_name("main");
        trace::init();
        trace::record("first run {:.6f}", 199.9934694);
        trace::record(std::string("plain text"));
    });
    auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 3u);
    const std::regex frame(R"(^(\d{13,}) \[main\] (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, frame)) << lines[0];
    EXPECT_EQ(m[2], "trace initialized");
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // The clock is read after the child has exited, so a correct stamp cannot be later; the minute
    // below leaves room for a slow run.
    EXPECT_LE(std::stoll(m[1]), now_ms);
    EXPECT_GT(std::stoll(m[1]), now_ms - 60'000);
    ASSERT_TRUE(std::regex_match(lines[1], m, frame));
    EXPECT_EQ(m[2], "first run 199.993469");
    ASSERT_TRUE(std::regex_match(lines[2], m, frame));
    EXPECT_EQ(m[2], "plain text");

    in_child(file, [] {
        trace::init();
        trace::record("second run");
    });
    lines = read_lines(file);
    // Appending would have left 3 + 2 = 5 lines.
    ASSERT_EQ(lines.size(), 2u);
    // The name "main" ended with the first child, and this one sets none.
    EXPECT_NE(lines[0].find("[unnamed] trace initialized"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] second run"), std::string::npos);
}

TEST(SeekTrace, DefaultFileInDataFolderAndFailuresStayOff)
{
    test_support::TempDir dir;
    EXPECT_EXIT(
        {
            ::unsetenv("SORVANE_TALV_SEEK_TRACE_FILE");
            ::setenv("SORVANE_TALV_DATA_DIR", (dir / "data").c_str(), 1);
            trace::init();
            trace::init(); // a second init keeps the first file
            std::_Exit(trace::enabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A repeated init must not add another opening line.
    EXPECT_EQ(read_lines(dir / "data" / "seek-trace.log").size(), 1u);

    EXPECT_EXIT(
        {
            ::setenv("SORVANE_TALV_SEEK_TRACE_FILE", "", 1);
            trace::init();
            std::_Exit(trace::enabled() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // A path below a regular file cannot be created.
    std::ofstream(dir / "plain").put('x');
    // Exit code 0 also requires that record returns normally after init has failed.
    EXPECT_EXIT(
        {
            ::setenv("SORVANE_TALV_SEEK_TRACE_FILE", (dir / "plain" / "trace.log").c_str(), 1);
            trace::init();
            trace::record("lost");
            std::_Exit(trace::enabled() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SeekTrace, LinesFromManyThreadsNeverInterleave)
{
    test_support::TempDir dir;
    const auto file = dir / "trace.log";
    in_child(file, [] {
        trace::init();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t] {
                // Even threads carry a trace name; threads 1 and 5 only an OS name; 3 and 7 none.
                if (t % 2 == 0)
                    trace::set_thread_name(fmt::format("sorvane-worker-{}", t), "sv-test");
                else if (t % 4 == 1)
                    ::pthread_setname_np(::pthread_self(), fmt::format("sv-os-{}", t).c_str());
                // The text grows from 40 characters at i = 0 to 1535 at i = 299.
                for (int i = 0; i < 300; ++i)
                    trace::record("thread={} line={} {}", t, i, std::string(size_t(40 + i * 5), 'x'));
            });
        // Joining here keeps the child from exiting while threads are still writing.
        for (auto& th : threads)
            th.join();
    });
    const auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 1u + 8 * 300);
    const std::regex frame(R"(^\d+ \[([a-z0-9-]+)\] thread=(\d) line=(\d+) (x+)$)");
    std::map<int, int> next_line;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, frame)) << lines[i].substr(0, 80);
        const int t = std::stoi(m[2]);
        const int n = std::stoi(m[3]);
        // For t = 5, 5 % 4 is 1, giving "sv-os-5"; for t = 3 it is 3, giving "unnamed". On Linux a
        // new thread inherits its creator's OS name, so that inherited name must not appear as a
        // label.
        const std::string name = t % 2 == 0 ? fmt::format("sorvane-worker-{}", t)
            : t % 4 == 1                    ? fmt::format("sv-os-{}", t)
                                            : std::string("unnamed");
        EXPECT_EQ(m[1], name);
        // A new map entry starts at 0, so each thread's first line must be number 0, and a gap or
        // repeat fails.
        EXPECT_EQ(n, next_line[t]++); // in order per thread
        EXPECT_EQ(m[4].length(), size_t(40 + n * 5)); // long lines (beyond the stack buffer) complete
    }
}

} // namespace
