// The program itself under the test display: start-up, the first frame, the icon, the window's
// shortcuts and the exit paths. Needs DISPLAY (scripts/with-services starts Xvfb), xdotool, xprop
// and ImageMagick's import.
#include "support/temp_dir.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string program() { return std::string(SORVANE_BINARY_DIR) + "/src/sorvane-talv"; }

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer {};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            out.append(buffer.data(), n);
        ::pclose(pipe);
    }
    return out;
}

std::string read(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the program with its own data folder; killed by its process id if a test fails early.
class Program {
public:
    explicit Program(std::vector<std::string> args = {}, std::map<std::string, std::optional<std::string>> env = {})
    {
        env["SORVANE_TALV_DATA_DIR"] = m_data.path().string();
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!env.contains(entry.substr(0, entry.find('='))))
                entries.push_back(entry);
        }
        for (const auto& [name, value] : env)
            if (value)
                entries.push_back(name + "=" + *value);
        std::vector<char*> envp;
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        args.insert(args.begin(), program());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // The window id once the window is mapped, or empty after 20 s.
    std::string window() { return trim(run(fmt_search(true))); }

    // The exit status, waiting up to 20 s; none when it did not end (or ended by a signal).
    std::optional<int> wait_exit()
    {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
                if (WIFEXITED(status))
                    return WEXITSTATUS(status);
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // xdotool's search for this process's window (SDL sets _NET_WM_PID).
    std::string fmt_search(bool wait) const
    {
        return std::string(wait ? "timeout 20 xdotool search --sync" : "xdotool search") + " --pid "
            + std::to_string(m_pid) + " --name '^Sorvane$' 2>/dev/null | head -1";
    }

    bool alive() { return !m_status && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    void signal(int sig) { ::kill(m_pid, sig); }
    std::string stderr_text() { return read(m_stderr); }
    const std::filesystem::path& data() const { return m_data.path(); }

    static std::string trim(std::string s)
    {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

private:
    test_support::TempDir m_data;
    std::filesystem::path m_stderr = m_data / "stderr.txt";
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// The colour at the window's centre, "r,g,b", waiting until the first frame is on screen.
std::string centre_colour(const std::string& window)
{
    std::string colour;
    for (int attempt = 0; attempt < 50; ++attempt) {
        colour = Program::trim(run("import -window " + window
            + " -format '%[fx:int(255*p{550,360}.r)],%[fx:int(255*p{550,360}.g)],%[fx:int(255*p{550,360}.b)]' info: "
              "2>/dev/null"));
        if (colour == "18,18,20")
            break;
        std::this_thread::sleep_for(100ms);
    }
    return colour;
}

// One program at a time on the display: the windows open at the same place, and screenshots read
// the screen.
class ProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        if (!display)
            GTEST_SKIP() << "needs a display (scripts/with-services)";
        std::string name = std::string("/tmp/sorvane-program-test") + display + ".lock";
        m_lock = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_lock >= 0)
            ::flock(m_lock, LOCK_EX);
    }
    void TearDown() override
    {
        if (m_lock >= 0)
            ::close(m_lock);
    }

private:
    int m_lock = -1;
};

TEST_F(ProgramTest, StartsDrawsTheLoginPanelAndQuitsOnCtrlQ)
{
    Program app;
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    EXPECT_EQ(centre_colour(window), "18,18,20");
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
    EXPECT_EQ(centre_colour(window), "18,18,20");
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
    EXPECT_EQ(centre_colour(window), "18,18,20");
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
