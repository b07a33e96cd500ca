/*
 * Gives GL tests a hidden window, an ImGui context with two fonts and a started renderer, and
 * reads back what a callable draws. A derived fixture calls open from its set-up and then checks
 * for a skip or failure before it uses m_renderer. read_back needs the GL context that open leaves
 * current, and draws into a texture, so the hidden window's own pixels play no part.
 */
#pragma once

#include "tk/renderer.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <imgui.h>
#include <memory>
#include <vector>

namespace gl_test {

// A hidden window with the OpenGL renderer on the test display and ImGui's default font at 13 and
// 26 pixels (glyphs on several rows of the atlas); skips where there is no GL.
class GlWindowTest : public ::testing::Test {
protected:
    void open(const char* title, int width, int height, tk::GlOverlays overlays = tk::GlOverlays::automatic)
    {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            GTEST_SKIP() << "no video: " << SDL_GetError();
        // The renderer is made before the window because its window_flag has to be passed to
        // SDL_CreateWindow.
        m_renderer = tk::make_gl_renderer(overlays);
        m_window = SDL_CreateWindow(title, 0, 0, width, height, SDL_WINDOW_HIDDEN | m_renderer->window_flag());
        if (!m_window)
            GTEST_SKIP() << "no GL window: " << SDL_GetError();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without a settings file no window layout is loaded from or saved for another run.
        io.IniFilename = nullptr;
        ImFontConfig config;
        config.SizePixels = 13;
        // The order matters to tests: Fonts[0] is the 13 pixel font and Fonts[1] the 26 pixel one.
        // Both are added before init and fonts_ready.
        io.Fonts->AddFontDefault(&config);
        config.SizePixels = 26;
        io.Fonts->AddFontDefault(&config);
        auto ready = m_renderer->init(m_window);
        ASSERT_TRUE(ready) << ready.error().message;
        m_renderer->fonts_ready();
    }

    void TearDown() override
    {
        // TearDown also runs after a skip or a failed open, so it checks how far open got. When
        // window creation failed there is a renderer but no ImGui context, and shutdown is left
        // out.
        if (m_renderer && ImGui::GetCurrentContext())
            m_renderer->shutdown();
        if (ImGui::GetCurrentContext())
            ImGui::DestroyContext();
        if (m_window)
            SDL_DestroyWindow(m_window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // What `draw` draws into a `width` × `height` framebuffer of its own, read back (bottom row first).
    template <typename Draw> std::vector<std::uint8_t> read_back(int width, int height, Draw draw)
    {
        auto gen_framebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glGenFramebuffers"));
        auto bind_framebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBindFramebuffer"));
        auto delete_framebuffers
            = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glDeleteFramebuffers"));
        auto attach = reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(SDL_GL_GetProcAddress("glFramebufferTexture2D"));
        // ASSERT macros need a function returning void, so a missing entry point is recorded with
        // EXPECT and the result is empty.
        EXPECT_TRUE(gen_framebuffers && bind_framebuffer && delete_framebuffers && attach);
        if (!gen_framebuffers || !bind_framebuffer || !delete_framebuffers || !attach)
            return {};
        GLuint target = 0, framebuffer = 0;
        glGenTextures(1, &target);
        glBindTexture(GL_TEXTURE_2D, target);
        // RGBA8 keeps an alpha channel to compare, whatever format the window has.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        gen_framebuffers(1, &framebuffer);
        bind_framebuffer(GL_FRAMEBUFFER, framebuffer);
        attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        glViewport(0, 0, width, height);
        glClearColor(0.07f, 0.07f, 0.08f, 0.5f);
        glClear(GL_COLOR_BUFFER_BIT);
        // `draw` has to leave this framebuffer bound, because glReadPixels reads from the bound
        // one.
        draw();
        glFinish();
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        bind_framebuffer(GL_FRAMEBUFFER, 0);
        delete_framebuffers(1, &framebuffer);
        glDeleteTextures(1, &target);
        return pixels;
    }

    std::unique_ptr<tk::Renderer> m_renderer;
    SDL_Window* m_window = nullptr;
};

} // namespace gl_test
