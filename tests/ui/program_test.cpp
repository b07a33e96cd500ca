// The program itself under the test display: start-up, the first frame, the icon, the window's
// shortcuts and the exit paths. Needs DISPLAY (scripts/with-services starts Xvfb), xdotool, xprop
// and ImageMagick's import.
#include "ui/program_support.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace program_support;

// The whole of what a run without other trouble writes to standard error once the time stamps are
// off. The tests compare it for equality, so one further line, or either warning appearing twice,
// fails them.
constexpr const char* UPDATER_WARNINGS
    = "warning sorvane_talv::sparkle: Sparkle updater disabled: not running inside a valid macOS bundle. Bundle "
      "the application before enabling updates.\n"
      "warning sorvane_talv::sparkle: Could not add Check for Updates… to the app menu\n";

// Standard error without the time stamps of log lines; other lines as they are.
std::string without_timestamps(const std::string& text)
{
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The end is taken past the newline, so each piece keeps its own. A last line without one
        // runs to the end of the text, which also ends the loop.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        // A stamp such as 2001-02-03T04:05:06.789Z fills positions 0 to 23 and the space is at 24,
        // so 25 characters go. The length is tested first because the indexing after it relies on
        // it.
        if (line.size() > 25 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z' && line[24] == ' ')
            line.erase(0, 25);
        out += line;
        start = end;
    }
    return out;
}

// A session bus on which the Secret Service can be activated but never appears: the bus holds every
// call to it for the activation time-out, set far beyond the test's waits (the activated process
// watches the bus and ends with it).
class SilentKeyringBus {
public:
    SilentKeyringBus()
    {
        // An output stream does not create folders, so this must come before the two files are
        // written.
        std::filesystem::create_directories(m_dir / "services");
        // The stream is a temporary, closed at the end of the statement: the file is complete
        // before the daemon starts. The command run for the service only monitors the bus and
        // never takes the name, so the activation stays pending.
        std::ofstream(m_dir / "services" / "org.freedesktop.secrets.service")
            << "[D-BUS Service]\nName=org.freedesktop.secrets\n"
               "Exec=/bin/sh -c 'exec dbus-monitor --address \"$DBUS_STARTER_ADDRESS\" >/dev/null 2>&1'\n";
        // The time-out is in milliseconds, here ten minutes. With a directory to listen in, the
        // daemon picks the socket's name itself, which is why its address has to be read back from
        // its output.
        std::ofstream(m_dir / "bus.conf")
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
            << m_dir.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)"
            << (m_dir / "services").string() << R"(</servicedir>
  <limit name="service_start_timeout">600000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        int out[2];
        // Without a pipe the process id stays 0 and the address empty; the test asserts on the
        // address before it goes on.
        if (::pipe(out) != 0)
            return;
        std::vector<std::string> args
            = { "dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (m_dir / "bus.conf").string() };
        // These pointers lead into the strings of args, which must stay alive and unchanged until
        // the spawn call has returned.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The daemon's standard output becomes the pipe's write end, the descriptor that
        // --print-address=1 names.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // After a failed spawn the process id is unspecified; 0 keeps the read loop and the
        // destructor from acting on it.
        if (posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char c = 0;
        // This process has closed its own write end by now, so a daemon that exits without
        // printing gives end of file instead of a read that waits on this process. The newline is
        // not kept.
        while (m_pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            m_address.push_back(c);
        ::close(out[0]);
    }
    ~SilentKeyringBus()
    {
        // A process id of 0 would send the signal to the test's own process group. Waiting after
        // the signal reaps the daemon before m_dir is destroyed.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& address() const { return m_address; }

private:
    test_support::TempDir m_dir;
    pid_t m_pid = 0;
    std::string m_address;
};

// Each keyring call would wait for D-Bus's own time-out (25 s): the window must not.
TEST_F(ProgramTest, AKeyringThatNeverAnswersLeavesTheWindowDrawnAndReportsItself)
{
    // Declared before the program, so destroyed after it: the bus outlives its client.
    SilentKeyringBus bus;
    ASSERT_FALSE(bus.address().empty());
    Program app({}, { { "DBUS_SESSION_BUS_ADDRESS", bus.address() } });
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    EXPECT_EQ(background_colour(window), "18,18,20") << "the login form is drawn";
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
    // Read after the exit, when the program can add nothing more to it.
    const std::string log = app.stderr_text();
    for (const char* line : { "Could not restore Jellyfin session: Could not read saved session: Couldn't access "
                              "platform secure storage: no answer within 1 s",
             "Could not restore Jellyfin server URL: Could not read last Jellyfin server URL: Couldn't access platform "
             "secure storage: no answer within 1 s" })
        EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(ProgramTest, StartsDrawsTheLoginPanelAndQuitsOnCtrlQ)
{
    Program app;
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    EXPECT_EQ(background_colour(window), "18,18,20");
    EXPECT_EQ(Program::trim(run("xdotool getwindowgeometry " + window + " | grep Geometry")), "  Geometry: 1100x720");
    // The property holds the width, the height and then the pixels. The first 26 characters end
    // with the third number's first digit, so a 0 there means a first pixel of 0.
    EXPECT_EQ(run("xprop -id " + window + " -notype 32c _NET_WM_ICON | cut -c1-26"), "_NET_WM_ICON = 256, 256, 0\n")
        << "the 256 × 256 icon, transparent in its corner";
    EXPECT_NE(run("xprop -id " + window + " WM_CLASS _NET_WM_NAME").find("_NET_WM_NAME(UTF8_STRING) = \"Sorvane\""),
        std::string::npos);
    // Checked before the key is sent, so that the file found after the exit must have been written
    // in between.
    EXPECT_FALSE(std::filesystem::exists(app.data() / "Sorvane.ini"));

    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_TRUE(std::filesystem::exists(app.data() / "Sorvane.ini")) << "window memory is saved on the way out";
    EXPECT_EQ(without_timestamps(app.stderr_text()), UPDATER_WARNINGS) << "the updater's two warnings, once";
}

TEST_F(ProgramTest, CtrlWMinimisesInsteadOfQuitting)
{
    Program app;
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    ASSERT_TRUE(first_frame_drawn(window)) << "the program runs its loop";
    run("xdotool key --window " + window + " ctrl+w");
    // That something does not happen cannot be polled for, so the test gives the program a fixed
    // half second in which to quit wrongly.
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
    // The temporary folder exists but its subfolder does not, so opening the output fails with the
    // error text expected below.
    Program app({}, { { "SORVANE_PERF_CSV", (dir / "missing" / "perf.csv").string() } });
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    EXPECT_EQ(background_colour(window), "18,18,20");
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0);
    // The probe's line comes first and carries no time stamp; without_timestamps leaves it alone,
    // as its fifth character is not a hyphen.
    EXPECT_EQ(without_timestamps(app.stderr_text()),
        std::string("Performance probe could not create output: No such file or directory\n") + UPDATER_WARNINGS);
}

TEST_F(ProgramTest, AnIdleWindowDoesNotRedraw)
{
    test_support::TempDir dir;
    const auto csv = dir / "perf.csv";
    Program app({}, { { "SORVANE_PERF_CSV", csv.string() } });
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    // Counted from the first frame: on a loaded machine set-up goes on for seconds after the window maps.
    ASSERT_TRUE(first_frame_drawn(window)) << app.stderr_text();
    ASSERT_EQ(background_colour(window), "18,18,20") << "the first frame is on screen";
    // Redrawing at 60 frames a second would give about 150 frames in this time, far from the limit
    // of 6 below.
    std::this_thread::sleep_for(2500ms);
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(), 0);
    const std::string text = read(csv);
    ASSERT_TRUE(text.starts_with("elapsed_ms,phase,section,duration_us,rows\n"));
    int frames = 0;
    for (std::size_t at = text.find(",ui,"); at != std::string::npos; at = text.find(",ui,", at + 1))
        ++frames;
    // The lower bound shows that the probe recorded frames at all; an output with just the heading
    // would meet the upper one.
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 6) << text;
}

TEST_F(ProgramTest, WithoutADisplayTheWindowCannotBeCreated)
{
    // Both variables are named because a Wayland session on the machine could still provide a
    // window with DISPLAY alone gone.
    Program app({}, { { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt } });
    EXPECT_EQ(app.wait_exit(), 1);
    EXPECT_NE(app.stderr_text().find("Could not create the window"), std::string::npos) << app.stderr_text();
}

} // namespace
