// The first click on an inactive window, in the real program under the test display without a window
// manager: it gives the window focus and reaches no widget; the next click acts.
#include "ui/program_support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace program_support;

// Pixels that differ between the crop now and `reference` (0 when unchanged).
std::string changed_pixels(
    const std::string& window, const std::filesystem::path& now, const std::filesystem::path& reference)
{
    run("import -window " + window + " -crop 30x30+465+511 +repage " + now.string() + " 2>/dev/null");
    return Program::trim(run("compare -metric AE " + reference.string() + " " + now.string() + " null: 2>&1"));
}

TEST_F(ProgramTest, TheFirstClickOnAnInactiveWindowOnlyActivatesIt)
{
    Program app;
    const std::string window = app.window();
    ASSERT_FALSE(window.empty()) << app.stderr_text();
    ASSERT_EQ(background_colour(window), "18,18,20");

    // Another window takes the focus.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execlp("xmessage", "xmessage", "-geometry", "200x80+1050+700", "other", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(other, 0) << "fork: " << std::strerror(errno);
    const std::string message = Program::trim(run("timeout 10 xdotool search --sync --name '^xmessage$' | head -1"));
    ASSERT_FALSE(message.empty());
    run("xdotool windowfocus --sync " + message);
    ASSERT_EQ(Program::trim(run("xdotool getwindowfocus")), message);

    // The reference is taken once the form has settled: a loaded machine may still be drawing its
    // first frames when the window maps.
    const auto before = app.data() / "before.png";
    run("import -window " + window + " -crop 30x30+465+511 +repage " + before.string() + " 2>/dev/null");
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(200ms);
        if (changed_pixels(window, app.data() / "settled.png", before) == "0")
            break;
        std::filesystem::copy_file(
            app.data() / "settled.png", before, std::filesystem::copy_options::overwrite_existing);
    }
    run("xdotool mousemove --window " + window + " 550 526 click 1");
    // The focus arrives; then the frame that followed the click is on screen.
    bool focused = false;
    for (int i = 0; i < 50 && !focused; ++i) {
        focused = Program::trim(run("xdotool getwindowfocus")) == window;
        if (!focused)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(focused);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changed_pixels(window, app.data() / "first.png", before), "0") << "\"Remember me\" stayed as it was";

    run("xdotool mousemove --window " + window + " 550 526 click 1");
    std::string changed;
    for (int i = 0; i < 50 && (changed.empty() || changed == "0"); ++i) {
        std::this_thread::sleep_for(100ms);
        changed = changed_pixels(window, app.data() / "second.png", before);
    }
    EXPECT_NE(changed, "0") << "the second click toggles \"Remember me\"";

    ::kill(other, SIGTERM);
    ::waitpid(other, nullptr, 0);
    run("xdotool key --window " + window + " ctrl+q");
    EXPECT_EQ(app.wait_exit(), 0);
}

} // namespace
