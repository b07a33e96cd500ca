// The real frame loop on SDL's offscreen video driver (GL through Mesa, no display needed).
#include "support/temp_dir.h"
#include "tk/frame_loop.h"

#include <GL/gl.h>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <imgui.h>
#include <optional>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <SDL_syswm.h> // after gtest: X11's macros

namespace {

using namespace std::chrono_literals;

// An application scripted per frame; a watchdog ends a loop that never wakes up again.
class Scripted final : public tk::Application {
public:
    std::function<void(tk::Context&, int)> on_frame;
    int frames = 0;
    int exits = 0;
    std::vector<tk::FrameClock::time_point> times;

    void ui(tk::Context& context) override
    {
        times.push_back(tk::FrameClock::now());
        on_frame(context, frames++);
    }
    void on_exit() override { ++exits; }
};

class FrameLoop : public testing::Test {
protected:
    void SetUp() override { setenv("SDL_VIDEODRIVER", "offscreen", 1); }

    util::Result<void> run(Scripted& app, const tk::NativeOptions& options = {})
    {
        std::atomic<bool> done { false };
        std::thread watchdog([&] {
            for (int i = 0; i < 1000 && !done; ++i)
                std::this_thread::sleep_for(10ms);
            if (!done) {
                SDL_Event quit {};
                quit.type = SDL_QUIT;
                SDL_PushEvent(&quit);
            }
        });
        auto result = tk::run_native(
            options, [&](tk::CreationContext&) { return std::unique_ptr<tk::Application>(new Forward(app)); });
        done = true;
        watchdog.join();
        return result;
    }

private:
    // The loop owns its application; the test keeps the scripted one.
    struct Forward final : tk::Application {
        explicit Forward(Scripted& app)
            : target(app)
        {
        }
        void ui(tk::Context& c) override { target.ui(c); }
        void on_exit() override { target.on_exit(); }
        Scripted& target;
    };
};

TEST_F(FrameLoop, ARepaintFromAnotherThreadWakesTheIdleLoop)
{
    Scripted app;
    std::thread worker;
    app.on_frame = [&](tk::Context& context, int frame) {
        if (frame == 0) {
            worker = std::thread([context] {
                std::this_thread::sleep_for(100ms);
                context.request_repaint();
            });
        } else {
            context.viewport().send(tk::ViewportCommand::Close);
        }
    };
    ASSERT_TRUE(run(app));
    worker.join();
    EXPECT_EQ(app.frames, 2) << "the idle loop slept until the request, then drew once";
    EXPECT_EQ(app.exits, 1);
    ASSERT_EQ(app.times.size(), 2u);
    EXPECT_GE(app.times[1] - app.times[0], 100ms);
}

TEST_F(FrameLoop, ADelayedRepaintArrivesAfterItsDelay)
{
    Scripted app;
    app.on_frame = [&](tk::Context& context, int frame) {
        if (frame == 0)
            context.request_repaint_after(60ms);
        else
            context.viewport().send(tk::ViewportCommand::Close);
    };
    ASSERT_TRUE(run(app));
    ASSERT_EQ(app.frames, 2);
    EXPECT_GE(app.times[1] - app.times[0], 60ms);
    EXPECT_LT(app.times[1] - app.times[0], 5s);
}

// A tooltip-layer window (the artwork viewer's kind) is hidden by ImGui in the frame it appears in;
// the loop draws the next frame by itself, although nothing asked for one.
TEST_F(FrameLoop, AWindowHiddenInTheFrameItAppearsInIsShownByTheNextFrame)
{
    Scripted app;
    std::vector<bool> appearing;
    app.on_frame = [&](tk::Context& context, int frame) {
        if (frame == 0) {
            context.request_repaint_after(30ms);
            return;
        }
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(100, 100));
        ImGui::Begin("appearing", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_Tooltip);
        appearing.push_back(ImGui::IsWindowAppearing());
        ImGui::End();
        if (frame == 2)
            context.viewport().send(tk::ViewportCommand::Close);
    };
    ASSERT_TRUE(run(app));
    ASSERT_EQ(app.frames, 3) << "the frame after the window appeared";
    EXPECT_LT(app.times[2] - app.times[1], 5s);
    EXPECT_EQ(appearing, (std::vector<bool> { true, false }));
}

TEST_F(FrameLoop, ACloseRequestQuitsUnlessTheFrameCancelsIt)
{
    Scripted app;
    const auto close_window = [] {
        SDL_Event event {};
        event.type = SDL_WINDOWEVENT;
        event.window.event = SDL_WINDOWEVENT_CLOSE;
        SDL_PushEvent(&event);
    };
    app.on_frame = [&](tk::Context& context, int frame) {
        if (frame == 0)
            close_window();
        if (context.viewport().close_requested && frame < 3) {
            context.viewport().send(tk::ViewportCommand::CancelClose);
            close_window();
        }
    };
    ASSERT_TRUE(run(app));
    EXPECT_GE(app.frames, 4) << "three cancelled closes, then one that went through";
    EXPECT_EQ(app.exits, 1);
}

// The GL backend refuses what the device cannot hold instead of handing out an incomplete texture
// (which samples black), and a texture it accepts holds the uploaded pixels exactly.
TEST_F(FrameLoop, TheGlBackendRefusesAnOversizedTextureAndKeepsExactPixels)
{
    Scripted app;
    tk::Texture wide;
    tk::Texture cover;
    bool wide_refused = false;
    std::vector<std::uint8_t> read_back;
    app.on_frame = [&](tk::Context& context, int) {
        GLint max_side = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
        const int too_wide = max_side + 1;
        wide = context.textures().load(
            "wide", too_wide, 1, std::vector<std::uint8_t>(static_cast<std::size_t>(too_wide) * 4, 255));
        wide_refused = wide == nullptr;
        std::vector<std::uint8_t> flat;
        for (int i = 0; i < 96 * 96; ++i)
            flat.insert(flat.end(), { 200, 40, 90, 255 });
        cover = context.textures().load("cover", 96, 96, flat);
        if (cover) {
            GLint previous = 0;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(cover->id)));
            read_back.resize(flat.size());
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, read_back.data());
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
            EXPECT_EQ(read_back, flat);
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        }
        context.viewport().send(tk::ViewportCommand::Close);
        wide.reset();
        cover.reset();
    };
    ASSERT_TRUE(run(app));
    EXPECT_TRUE(wide_refused) << "one pixel wider than GL_MAX_TEXTURE_SIZE";
    EXPECT_FALSE(read_back.empty()) << "the 96-px cover was uploaded";
}

TEST_F(FrameLoop, SavesPersistedMemoryOnTheWayOut)
{
    test_support::TempDir dir;
    tk::NativeOptions options;
    options.settings_file = dir / "Sorvane.ini";
    Scripted app;
    app.on_frame = [&](tk::Context& context, int) {
        context.memory().set_persisted("sorvane-test", "kept");
        context.viewport().send(tk::ViewportCommand::Close);
    };
    ASSERT_TRUE(run(app, options));
    std::ifstream in(dir / "Sorvane.ini");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[Sorvane][sorvane-test]\nvalue=kept"), std::string::npos) << text;
}

TEST_F(FrameLoop, WithoutADisplayTheWindowCannotBeCreated)
{
    // The tests after this one in the same process keep their display.
    struct Restore {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        ~Restore()
        {
            for (const auto& [name, value] : saved)
                value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        }
    } restore;
    for (const char* name : { "SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY" }) {
        const char* value = std::getenv(name);
        restore.saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        unsetenv(name);
    }
    Scripted app;
    app.on_frame = [](tk::Context&, int) {};
    auto result = run(app);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("Could not create the window"), std::string::npos) << result.error().message;
    EXPECT_EQ(app.frames, 0);
    EXPECT_EQ(app.exits, 0);
}

} // namespace

namespace {

TEST_F(FrameLoop, TheFirstClickRuleRestoresSdlsOwnClickThroughHint)
{
    Scripted app;
    std::string before;
    std::string after;
    app.on_frame = [&](tk::Context& context, int frame) {
        const char* hint = SDL_GetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH);
        if (frame == 0) {
            before = hint ? hint : "";
            tk::enable_first_click_activation();
            context.request_repaint();
        } else {
            after = hint ? hint : "";
            context.viewport().send(tk::ViewportCommand::Close);
        }
    };
    ASSERT_TRUE(run(app));
    EXPECT_EQ(before, "1"); // what the ImGui backend sets in its init
    EXPECT_EQ(after, "0");
}

// SDL's global mouse state, which the ImGui backend reads, is refreshed by X11 on button events only
// (so under Xvfb): once the pointer has left the window, no hover may stay behind where the user
// last clicked. A real X11 window on the test display, driven by xdotool.
TEST_F(FrameLoop, NoPointerIsSeenAfterItLeftTheWindow)
{
    if (!std::getenv("DISPLAY") || std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs an X display and xdotool";
    // The pointer is the display's: one program at a time moves it (the program tests' lock).
    const int lock = ::open((std::string("/tmp/sorvane-program-test") + std::getenv("DISPLAY") + ".lock").c_str(),
        O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0)
        ::flock(lock, LOCK_EX);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    Scripted app;
    std::string id;
    int phase = 0; // 0 click inside, 1 wait for the click, 2 leave, 3 done
    int frames_after_leave = 0;
    bool seen_after_leave = false;
    app.on_frame = [&](tk::Context& context, int frame) {
        const ImVec2 pointer = ImGui::GetIO().MousePos;
        if (frame == 0) {
            SDL_Window* window = SDL_GL_GetCurrentWindow();
            SDL_SysWMinfo info;
            SDL_VERSION(&info.version);
            ASSERT_TRUE(SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11);
            id = std::to_string(info.info.x11.window);
            SDL_SetWindowInputFocus(window);
            context.request_repaint_after(200ms); // mapped and focused
            return;
        }
        if (phase == 0) {
            ASSERT_EQ(std::system(("xdotool mousemove --window " + id + " 40 40 click 1").c_str()), 0);
            phase = 1;
        } else if (phase == 1 && pointer.x == 40 && pointer.y == 40 && !ImGui::IsMouseDown(0)) {
            // The window is centred on the display: its corner is outside.
            ASSERT_EQ(std::system("xdotool mousemove 0 0"), 0);
            phase = 2;
        } else if (phase == 2) {
            if (ImGui::IsMousePosValid(&pointer))
                seen_after_leave = frames_after_leave > 0; // the frame of the move may still see it
            if (++frames_after_leave == 10)
                phase = 3;
        } else if (phase == 3) {
            context.viewport().send(tk::ViewportCommand::Close);
            return;
        }
        context.request_repaint_after(20ms);
    };
    ASSERT_TRUE(run(app));
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (lock >= 0)
        ::close(lock);
    EXPECT_EQ(phase, 3) << "the click never arrived";
    EXPECT_FALSE(seen_after_leave);
}

} // namespace
