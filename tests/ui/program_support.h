#pragma once

// Starting the built player under the test display, for the program tests: one run with its own data
// folder, its window, screenshots, and one program at a time per display.
#include "support/temp_dir.h"
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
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

namespace program_support {

using namespace std::chrono_literals;

// How long start-up and exit may take: a sanitizer build on a loaded machine needs many seconds to map
// its window, draw its first frame or check for leaks on the way out. Only a failing test waits it out.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto START_BOUND = 180s; // the sanitizer build builds its font atlas several times slower
#else
constexpr auto START_BOUND = 60s;
#endif

inline std::string program() { return std::string(SORVANE_BINARY_DIR) + "/src/sorvane-talv"; }

inline std::string run(const std::string& command)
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

// Polls every 100 ms until the condition holds or the time is up.
inline bool poll_until(const std::function<bool()>& condition, std::chrono::seconds timeout)
{
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A click at a window-relative point with the given button, then a pause for the frame it starts.
inline void click_at(const std::string& window, int x, int y, int button, std::chrono::milliseconds settle)
{
    run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click "
        + std::to_string(button));
    std::this_thread::sleep_for(settle);
}

inline std::string read(const std::filesystem::path& path)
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
        // A failed start leaves no process: every wait and signal below needs a real id (waitpid(-1)
        // would take any child, and kill(-1) would reach every process of the user).
        if (const int error = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()); error != 0) {
            m_pid = -1;
            m_spawn_error = error;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // The window id once the window is mapped, or empty after the start-up bound.
    // When there is none because the program ended, the failure says how.
    std::string window()
    {
        if (m_pid <= 0) {
            ADD_FAILURE() << "could not start " << program() << ": " << std::strerror(m_spawn_error);
            return {};
        }
        // xdotool's search ends early, with nothing, on an X error (a window that went away while it
        // read the tree): search again while the program runs.
        std::string id;
        for (auto deadline = std::chrono::steady_clock::now() + START_BOUND;;) {
            id = trim(run(fmt_search(true)));
            int status = 0;
            if (id.empty() && !m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = status;
            if (!id.empty() || m_status || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(100ms);
        }
        if (id.empty() && m_status && WIFSIGNALED(*m_status))
            ADD_FAILURE() << "the program died of signal " << WTERMSIG(*m_status) << " before its window mapped\n"
                          << stderr_text();
        else if (id.empty() && m_status)
            ADD_FAILURE() << "the program exited with status " << WEXITSTATUS(*m_status)
                          << " before its window mapped\n"
                          << stderr_text();
        return id;
    }

    // The exit status, waiting up to the start-up bound; none when it did not end (or ended by a signal).
    std::optional<int> wait_exit()
    {
        if (m_pid <= 0)
            return std::nullopt;
        for (auto deadline = std::chrono::steady_clock::now() + START_BOUND;
             std::chrono::steady_clock::now() < deadline;) {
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

    // xdotool's search for this process's window (SDL sets _NET_WM_PID). Without --all a window that
    // matches either the process or the name would do.
    std::string fmt_search(bool wait) const
    {
        const std::string search = "timeout " + std::to_string(START_BOUND.count()) + " xdotool search --sync";
        return (wait ? search : std::string("xdotool search")) + " --all --pid " + std::to_string(m_pid)
            + " --name '^Sorvane$' 2>/dev/null | head -1";
    }

    pid_t pid() const { return m_pid; }
    bool alive() { return m_pid > 0 && !m_status && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    void signal(int sig)
    {
        if (m_pid > 0)
            ::kill(m_pid, sig);
    }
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
    int m_spawn_error = 0;
    std::optional<int> m_status;
};

// How long one screenshot may take: import waits forever on a window that stopped answering.
inline constexpr int SCREENSHOT_SECONDS = 10;

// The result of one bounded screenshot command: its output, or none (with a test failure) when it
// did not finish in time.
inline std::optional<std::string> screenshot(const std::string& command, const std::string& window)
{
    std::string out = run("timeout -k 2 " + std::to_string(SCREENSHOT_SECONDS) + " " + command + "; echo \" #$?\"");
    const auto mark = out.rfind(" #");
    const int status = mark == std::string::npos ? -1 : std::atoi(out.c_str() + mark + 2);
    if (mark != std::string::npos)
        out.erase(mark);
    if (status == 124 || status == 137) {
        ADD_FAILURE() << "could not read window " << window << " within " << SCREENSHOT_SECONDS
                      << " s: it is gone or does not answer";
        return std::nullopt;
    }
    return out;
}

// The colour of one window pixel, "r,g,b" (empty while the window cannot be read yet); none when
// reading it timed out.
inline std::optional<std::string> try_colour_at(const std::string& window, int x, int y)
{
    const std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
    auto colour = screenshot("import -window " + window + " -format '%[fx:int(255*" + p + ".r)],%[fx:int(255*" + p
            + ".g)],%[fx:int(255*" + p + ".b)]' info: 2>/dev/null",
        window);
    if (colour)
        colour = Program::trim(*colour);
    return colour;
}

inline std::string colour_at(const std::string& window, int x, int y)
{
    return try_colour_at(window, x, y).value_or("");
}

// Waits up to `seconds` for the pixel to take the colour; returns the last colour seen. A screenshot
// that times out ends the wait.
inline std::string wait_for_colour(const std::string& window, int x, int y, const std::string& colour, int seconds = 5)
{
    std::string seen;
    for (int attempt = 0; attempt < seconds * 10; ++attempt) {
        const auto read = try_colour_at(window, x, y);
        if (!read)
            break;
        seen = *read;
        if (seen == colour)
            break;
        std::this_thread::sleep_for(100ms);
    }
    return seen;
}

// Waits up to the start-up bound for the window's first frame: until a pixel is other than the black of
// a window nothing has drawn in. False when the window never draws.
inline bool first_frame_drawn(const std::string& window)
{
    for (auto deadline = std::chrono::steady_clock::now() + START_BOUND; std::chrono::steady_clock::now() < deadline;) {
        const std::string seen = colour_at(window, 100, 360);
        if (!seen.empty() && seen != "0,0,0")
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The colour of the login screen's background left of the form, once the first frame is on screen.
inline std::string background_colour(const std::string& window)
{
    if (!first_frame_drawn(window))
        return "no frame drawn";
    return wait_for_colour(window, 100, 360, "18,18,20");
}

// The sign-in form's fields, in window points.
inline constexpr int FORM_X = 550, FORM_SERVER_Y = 342, FORM_USER_Y = 406, FORM_PASSWORD_Y = 470, FORM_REMEMBER_X = 480,
                     FORM_REMEMBER_Y = 526, FORM_BUTTON_Y = 594;

struct Account {
    std::string url, user, password;
    bool remember = false;
};

// On the sign-in window of a fresh start: types the account, ticks "remember" when asked and presses
// Sign In, with `settle` after each click.
inline void submit_sign_in(const std::string& window, const Account& account, std::chrono::milliseconds settle)
{
    ASSERT_EQ(background_colour(window), "18,18,20") << "the sign-in window";
    const auto field = [&](int y, const std::string& text) {
        click_at(window, FORM_X, y, 1, settle);
        run("xdotool type --delay 30 '" + text + "'");
    };
    field(FORM_SERVER_Y, account.url);
    field(FORM_USER_Y, account.user);
    field(FORM_PASSWORD_Y, account.password);
    if (account.remember)
        click_at(window, FORM_REMEMBER_X, FORM_REMEMBER_Y, 1, settle);
    click_at(window, FORM_X, FORM_BUTTON_Y, 1, settle);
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

} // namespace program_support
