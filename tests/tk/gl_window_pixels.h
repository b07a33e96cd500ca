#pragma once

// What an X11 window shows, read from the X server: the pixels a partial repaint put there count.
// Include it last: Xlib's macros would clash with headers after it.

#include "tk/gl_test_window.h"
#include "tk/rect.h"
#include "tk/renderer.h"

#include <GL/gl.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <span>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace gl_test {

class WindowPixels {
public:
    // Maps `window` redirected to a pixmap of its own (so that the windows of tests running beside it
    // cannot cover it: X11 reads a covered window's pixels from the screen). Empty when it can;
    // otherwise why not (a skip) or a failure.
    std::string attach(SDL_Window* window)
    {
        lock_display();
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
            return "not an X11 window";
        m_display = info.info.x11.display;
        m_xwindow = info.info.x11.window;
        m_get_image = reinterpret_cast<GetImage>(dlsym(RTLD_DEFAULT, "XGetImage"));
        m_sync = reinterpret_cast<Sync>(dlsym(RTLD_DEFAULT, "XSync"));
        EXPECT_TRUE(m_get_image && m_sync);
        void* composite = dlopen("libXcomposite.so.1", RTLD_LAZY);
        EXPECT_NE(composite, nullptr) << "the X Composite library (x11-utils depends on it)";
        using Redirect = void (*)(Display*, Window, int);
        const auto redirect
            = composite ? reinterpret_cast<Redirect>(dlsym(composite, "XCompositeRedirectWindow")) : nullptr;
        EXPECT_NE(redirect, nullptr);
        if (!m_get_image || !m_sync || !redirect)
            return "no X11 functions";
        redirect(m_display, m_xwindow, 0); // automatic: the server still shows it
        SDL_ShowWindow(window);
        m_sync(m_display, 0);
        SDL_PumpEvents();
        return {};
    }

    // What the window shows (bottom row first, RGBA), as the X server holds it.
    std::vector<std::uint8_t> read(int width, int height) const
    {
        glFinish();
        m_sync(m_display, 0);
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4));
        XImage* image = m_get_image(m_display, m_xwindow, 0, 0, width, height, ~0UL, ZPixmap);
        EXPECT_NE(image, nullptr);
        if (!image)
            return pixels;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned long v = XGetPixel(image, x, y);
                std::uint8_t* p = &pixels[static_cast<std::size_t>(((height - 1 - y) * width + x) * 4)];
                p[0] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
                p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
                p[2] = static_cast<std::uint8_t>(v & 0xFF);
                p[3] = 255;
            }
        XDestroyImage(image);
        return pixels;
    }

    WindowPixels() = default;
    WindowPixels(const WindowPixels&) = delete;
    WindowPixels& operator=(const WindowPixels&) = delete;
    ~WindowPixels()
    {
        if (m_lock >= 0)
            ::close(m_lock);
    }

private:
    // A shown window is the display's as a program test's is (it can take the input focus that the
    // test types into): one at a time, under the program tests' lock.
    void lock_display()
    {
        const char* display = std::getenv("DISPLAY");
        if (!display || m_lock >= 0)
            return;
        m_lock = ::open(
            (std::string("/tmp/sorvane-program-test") + display + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_lock >= 0)
            ::flock(m_lock, LOCK_EX);
    }

    using GetImage = XImage* (*)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int);
    using Sync = int (*)(Display*, int);
    Display* m_display = nullptr;
    Window m_xwindow = 0;
    GetImage m_get_image = nullptr;
    Sync m_sync = nullptr;
    int m_lock = -1;
};

// Pixels of two `width`-wide read-backs that differ inside `regions` (framebuffer pixels) when
// `inside`, else outside them.
inline std::size_t differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
    std::span<const tk::Rect> regions, bool inside, int width, int height)
{
    std::size_t n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const ImVec2 p(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
            const bool in
                = std::any_of(regions.begin(), regions.end(), [&](const tk::Rect& r) { return r.contains(p); });
            if (in != inside)
                continue;
            const std::size_t i = static_cast<std::size_t>(((height - 1 - y) * width + x) * 4);
            n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
        }
    return n;
}

// ImGui's first frames draw rounded corners slightly differently from frame to frame: true once
// two of `frame`'s read-backs agree inside and outside the regions `differing` (a, b, inside) takes.
template <typename Frame, typename Differing> bool settle(Frame frame, Differing differing)
{
    for (int i = 0; i < 60; ++i) {
        const auto a = frame();
        const auto b = frame();
        if (differing(a, b, false) == 0 && differing(a, b, true) == 0)
            return true;
    }
    return false;
}

// A GL test window that is shown and read back from the X server, for the overlays' ticks.
class ShownGlWindowTest : public GlWindowTest {
protected:
    // Opens and shows the window; skips where part of a frame cannot be shown. Callers return when
    // the test is skipped or failed after it.
    void open_shown(const char* title, int width, int height, tk::GlOverlays overlays)
    {
        open(title, width, height, overlays);
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!m_renderer->can_redraw_overlays())
            GTEST_SKIP() << "the window system cannot show part of a frame";
        const std::string why = m_pixels.attach(m_window);
        if (HasFailure())
            return;
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    WindowPixels m_pixels;
};

} // namespace gl_test
