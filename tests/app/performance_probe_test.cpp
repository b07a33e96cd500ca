/*
 * Tests the probe that writes timed sections to a CSV file and drives a fixed scenario of warmup,
 * idle, playback and scroll. The probe is opened and closed through free functions, so its state
 * outlasts a test unless close is called, and one test expects to find it inactive at the start.
 * Timers write their row when they go out of scope. Most tests pass in a clock moved by hand,
 * which makes times and phases exact.
 */
#include "app/performance_probe.h"
#include "support/temp_dir.h"
#include "tk/headless.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using app::performance_probe::Clock;

// A clock the test moves by hand.
struct TestClock {
    // Starts at one hour, not zero, so a probe that forgot to subtract its opening time would show
    // wrong figures.
    Clock::time_point now = Clock::time_point(1h);
    // The returned function points back at this object, so the clock has to outlive the open
    // probe.
    app::performance_probe::Now function()
    {
        return [this] { return now; };
    }
};

std::vector<std::string> lines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Each limit belongs to the phase that begins there: 14,999 ms is still warmup, 15,000 is idle.
TEST(PerformanceProbe, PhasesByElapsedTime)
{
    const std::pair<std::uint64_t, const char*> cases[] = { { 0, "warmup" }, { 14'999, "warmup" }, { 15'000, "idle" },
        { 29'999, "idle" }, { 30'000, "playback" }, { 49'999, "playback" }, { 50'000, "scroll" }, { 79'999, "scroll" },
        { 80'000, "done" }, { 1'000'000, "done" } };
    for (const auto& [ms, name] : cases)
        EXPECT_EQ(app::performance_probe::phase(ms), name) << ms;
}

// A row carries the time and phase at the section's end. Times are cut, not rounded: 29.999999 s
// gives 29999 and still idle, and 1,234,567 ns gives 1234 us. The scroll offset goes into the
// duration column and is rounded, so -3.6 becomes -4.
TEST(PerformanceProbe, WritesTheHeaderAndOneRowPerSection)
{
    test_support::TempDir dir;
    TestClock clock;
    ASSERT_TRUE(app::performance_probe::open(dir / "perf.csv", clock.function()));
    {
        clock.now += 29'999'900us;
        app::performance_probe::Timer timer("ui", 0);
        clock.now += 99us; // ends at 29.999999 s
    }
    {
        app::performance_probe::Timer timer("table", 42);
        clock.now += 1'234'567ns; // ends at 30.001233 s
    }
    app::performance_probe::scroll_position(-3.6f);
    app::performance_probe::close();
    EXPECT_EQ(lines(dir / "perf.csv"),
        (std::vector<std::string> { "elapsed_ms,phase,section,duration_us,rows", "29999,idle,ui,99,0",
            "30001,playback,table,1234,42", "30001,playback,scroll_offset,-4,0" }));
}

// The third argument of open switches on CPU rows. They are written from 1 ms upward, so the
// section of 999 us gets none.
TEST(PerformanceProbe, CpuRowsComeBeforeLongSectionsOnly)
{
    test_support::TempDir dir;
    TestClock clock;
    ASSERT_TRUE(app::performance_probe::open(dir / "perf.csv", clock.function(), true));
    {
        app::performance_probe::Timer timer("ui", 0);
        clock.now += 999us;
    }
    {
        app::performance_probe::Timer timer("table", 7);
        clock.now += 1ms;
    }
    app::performance_probe::close();
    const auto rows = lines(dir / "perf.csv");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1], "0,warmup,ui,999,0");
    // CPU time comes from the real system, not from the test clock, so only the text around the
    // figure can be checked.
    EXPECT_TRUE(rows[2].starts_with("1,warmup,table_cpu,")) << rows[2];
    EXPECT_TRUE(rows[2].ends_with(",7")) << rows[2];
    EXPECT_EQ(rows[3], "1,warmup,table,1000,7");
}

TEST(PerformanceProbe, AFreshFileHasTheHeaderEvenWithoutRows)
{
    test_support::TempDir dir;
    // The temporary stream is closed at the end of this statement, so the old text is on disk
    // before the probe opens the file.
    std::ofstream(dir / "perf.csv") << "old contents that must go\n";
    ASSERT_TRUE(app::performance_probe::open(dir / "perf.csv"));
    app::performance_probe::close();
    EXPECT_EQ(lines(dir / "perf.csv"), std::vector<std::string> { "elapsed_ms,phase,section,duration_us,rows" });
    struct stat info { };
    ASSERT_EQ(::stat((dir / "perf.csv").c_str(), &info), 0);
}

// Even the header waits in the buffer, hence the size of 0 after the first row. The clock stands
// still, so each row takes 17 bytes and the 601 rows come to about 10 KB, enough to force a write.
TEST(PerformanceProbe, RowsStayInTheBufferUntilItFills)
{
    test_support::TempDir dir;
    TestClock clock;
    ASSERT_TRUE(app::performance_probe::open(dir / "perf.csv", clock.function()));
    {
        app::performance_probe::Timer timer("row", 1);
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "perf.csv"), 0u);
    for (int i = 0; i < 600; ++i) {
        app::performance_probe::Timer timer("row", 1);
    }
    EXPECT_GT(std::filesystem::file_size(dir / "perf.csv"), 0u);
    EXPECT_LE(std::filesystem::file_size(dir / "perf.csv"), app::performance_probe::BUFFER_SIZE);
    app::performance_probe::close();
    // One header, the first row and the 600 from the loop: close writes what the buffer still
    // held, and nothing is lost at the earlier write.
    EXPECT_EQ(lines(dir / "perf.csv").size(), 602u);
}

// Timers and scroll calls may stay in the program's code, as they do nothing without an open
// probe. An open probe belongs to the thread that opened it; the timer on the other thread adds no
// row, which leaves the header alone.
TEST(PerformanceProbe, OtherThreadsAndAMissingProbeWriteNothing)
{
    EXPECT_FALSE(app::performance_probe::active());
    {
        app::performance_probe::Timer timer("ui", 0);
    }
    app::performance_probe::scroll_position(5);
    tk::Headless h;
    EXPECT_EQ(app::performance_probe::scroll_delta(h.context()), 0.0f);
    EXPECT_FALSE(h.repaint().deadline());

    test_support::TempDir dir;
    ASSERT_TRUE(app::performance_probe::open(dir / "perf.csv"));
    std::thread([] {
        EXPECT_FALSE(app::performance_probe::active());
        app::performance_probe::Timer timer("ui", 0);
    }).join();
    app::performance_probe::close();
    EXPECT_EQ(lines(dir / "perf.csv").size(), 1u);
}

// open hands the error back to its caller, while initialize takes the path from the environment
// variable and prints the failure to stderr.
TEST(PerformanceProbe, AMissingFolderReportsTheSystemsError)
{
    test_support::TempDir dir;
    auto opened = app::performance_probe::open(dir / "missing" / "perf.csv");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "No such file or directory");
    EXPECT_FALSE(app::performance_probe::active());

    setenv("SORVANE_PERF_CSV", (dir / "missing" / "perf.csv").c_str(), 1);
    testing::internal::CaptureStderr();
    app::performance_probe::initialize();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Performance probe could not create output: No such file or directory\n");
}

// scroll_delta is called once per frame and also asks for the next one. Before scrolling it asks
// for a repaint when the next relevant phase starts, so at 0 s that is 30 s ahead. While scrolling
// it asks every 16 ms and the direction changes every 5 s. From 80 s on it asks for the window to
// close instead.
TEST(PerformanceProbe, ScrollStepsRepaintsAndCloseFollowTheScenario)
{
    test_support::TempDir dir;
    TestClock clock;
    const auto start = clock.now;
    ASSERT_TRUE(app::performance_probe::open(dir / "perf.csv", clock.function()));
    tk::Headless h;
    struct Case {
        Clock::duration at;
        float delta;
        std::optional<Clock::duration> repaint_in; // none: no request
        bool close;
    };
    const Case cases[] = {
        { 0s, 0, 30s, false },
        { 29'995ms, 0, 10ms, false }, // never less than 10 ms
        { 30s, 0, 20s, false },
        { 50s, -12, 16ms, false },
        { 52s, -12, 16ms, false },
        { 55s, 12, 16ms, false },
        { 57s, 12, 16ms, false },
        { 60s, -12, 16ms, false },
        { 79'900ms, 12, 16ms, false },
        { 80s, 0, std::nullopt, true },
        { 95s, 0, std::nullopt, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::chrono::duration<double>(c.at).count());
        clock.now = start + c.at;
        h.repaint().begin_frame();
        // A new viewport and a new frame drop what the previous case requested, so both checks see
        // this call only.
        h.context().viewport() = tk::Viewport {};
        // The two real times enclose the call, so the deadline must lie between them plus the
        // expected wait.
        const auto before = Clock::now();
        EXPECT_EQ(app::performance_probe::scroll_delta(h.context()), c.delta);
        const auto after = Clock::now();
        EXPECT_EQ(h.context().viewport().sent(tk::ViewportCommand::Close), c.close);
        const auto deadline = h.repaint().deadline();
        ASSERT_EQ(deadline.has_value(), c.repaint_in.has_value());
        if (deadline) {
            // Repaints are asked on the real clock, relative to the moment of the call.
            EXPECT_GE(*deadline, before + *c.repaint_in - 1ms);
            EXPECT_LE(*deadline, after + *c.repaint_in + 1ms);
        }
    }
    EXPECT_FALSE(app::performance_probe::autoplay_started());
    app::performance_probe::mark_autoplay_started();
    EXPECT_TRUE(app::performance_probe::autoplay_started());
    app::performance_probe::close();
}

} // namespace
