// The program itself under the test display: start-up, the first frame, the icon, the window's
// shortcuts and the exit paths. Needs DISPLAY (scripts/with-services starts Xvfb), xdotool, xprop
// and ImageMagick's import.
#include "ui/program_support.h"

#include <gtest/gtest.h>

namespace {

using namespace program_support;


TEST_F(ProgramTest, StartsDrawsTheLoginPanelAndQuitsOnCtrlQ)
{
    Program app;
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    EXPECT_EQ(background_colour(window), "18,18,20");
    EXPECT_EQ(Program::trim(run("xdotool getwindowgeometry " + window + " | grep Geometry")), "  Geometry: 1100x720");
    EXPECT_EQ(run("xprop -id " + window + " -notype 32c _NET_WM_ICON | cut -c1-26"), "_NET_WM_ICON = 256, 256, 0\n")
        << "the 256 × 256 icon, transparent in its corner";
    EXPECT_NE(run("xprop -id " + window + " WM_CLASS _NET_WM_NAME").find("_NET_WM_NAME(UTF8_STRING) = \"Sorvane\""),
        std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(app.data() / "Sorvane.ini"));

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_TRUE(std::filesystem::exists(app.data() / "Sorvane.ini")) << "window memory is saved on the way out";
    EXPECT_EQ(app.stderr_text(), "");
}

TEST_F(ProgramTest, CtrlWMinimisesInsteadOfQuitting)
{
    Program app;
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    run("xdotool key --window " + window + " ctrl+w");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app.alive());
    EXPECT_FALSE(std::filesystem::exists(app.data() / "Sorvane.ini")) << "the exit path did not run";
    EXPECT_EQ(Program::trim(run(app.fmt_search(false))), window) << "the window still exists";
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(ProgramTest, VulkanRendererStartsToo)
{
    Program app({ "--renderer=vulkan" });
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    EXPECT_EQ(background_colour(window), "18,18,20");
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

TEST_F(ProgramTest, UnknownRendererWarnsAndFallsBackToOpenGl)
{
    Program app({ "--renderer=metal" });
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << "SIGTERM takes the exit path";
    EXPECT_NE(app.stderr_text().find("warning sorvane_talv: Unknown renderer 'metal'; falling back to opengl"),
        std::string::npos)
        << app.stderr_text();
}

TEST_F(ProgramTest, ProbeInAMissingFolderReportsAndTheWindowStillOpens)
{
    test_support::TempDir dir;
    Program app({}, { { "SORVANE_PERF_CSV", (dir / "missing" / "perf.csv").string() } });
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    EXPECT_EQ(background_colour(window), "18,18,20");
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(app.stderr_text(), "Performance probe could not create output: No such file or directory\n");
}

TEST_F(ProgramTest, AnIdleWindowDoesNotRedraw)
{
    test_support::TempDir dir;
    const auto csv = dir / "perf.csv";
    Program app({}, { { "SORVANE_PERF_CSV", csv.string() } });
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    // Idle from the first frame on: on a loaded machine set-up alone can take seconds.
    ASSERT_EQ(background_colour(window), "18,18,20") << "the first frame is on screen";
    std::this_thread::sleep_for(2500ms);
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(), 0);
    const std::string text = read(csv);
    ASSERT_TRUE(text.starts_with("elapsed_ms,phase,section,duration_us,rows\n"));
    int frames = 0;
    for (std::size_t at = text.find(",ui,"); at != std::string::npos; at = text.find(",ui,", at + 1))
        ++frames;
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 6) << text;
}

TEST_F(ProgramTest, WithoutADisplayTheWindowCannotBeCreated)
{
    Program app({}, { { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt } });
    EXPECT_EQ(app.wait_exit(), 1);
    EXPECT_NE(app.stderr_text().find("Could not create the window"), std::string::npos) << app.stderr_text();
}

} // namespace
