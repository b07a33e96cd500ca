#include "tk/renderer.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <vector>

namespace {

// A hidden window with the OpenGL renderer on the test display; skips where there is no GL.
class GlRenderer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            GTEST_SKIP() << "no video: " << SDL_GetError();
        m_renderer = tk::make_gl_renderer();
        m_window = SDL_CreateWindow("draw", 0, 0, WIDTH, HEIGHT, SDL_WINDOW_HIDDEN | m_renderer->window_flag());
        if (!m_window)
            GTEST_SKIP() << "no GL window: " << SDL_GetError();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        ImFontConfig config;
        config.SizePixels = 13;
        io.Fonts->AddFontDefault(&config);
        config.SizePixels = 26;
        io.Fonts->AddFontDefault(&config);
        auto ready = m_renderer->init(m_window);
        ASSERT_TRUE(ready) << ready.error().message;
        m_renderer->fonts_ready();
        m_textures = m_renderer->texture_backend();
    }

    void TearDown() override
    {
        if (m_textures && m_image)
            m_textures->destroy(m_image);
        m_textures.reset();
        if (m_renderer && ImGui::GetCurrentContext())
            m_renderer->shutdown();
        if (ImGui::GetCurrentContext())
            ImGui::DestroyContext();
        if (m_window)
            SDL_DestroyWindow(m_window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // A frame of what the widgets draw: text of both sizes at whole and fractional positions,
    // anti-aliased shapes, a translucent image, a clipped command, and a list longer than 16-bit
    // indices reach (drawn from a vertex offset).
    void build_frame()
    {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(IMAGE * IMAGE * 4));
        for (int y = 0; y < IMAGE; ++y)
            for (int x = 0; x < IMAGE; ++x) {
                std::uint8_t* p = &rgba[static_cast<std::size_t>((y * IMAGE + x) * 4)];
                p[0] = static_cast<std::uint8_t>(x * 8);
                p[1] = static_cast<std::uint8_t>(y * 8);
                p[2] = 160;
                p[3] = static_cast<std::uint8_t>(128 + x * 4);
            }
        m_image = m_textures->create(IMAGE, IMAGE, rgba);
        ASSERT_TRUE(m_image);

        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(WIDTH, HEIGHT);
        io.DisplayFramebufferScale = ImVec2(1, 1);
        m_renderer->new_frame();
        ImGui::NewFrame();
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        const char* text = "Sorvane 0123456789 The quick brown fox";
        list->AddText(io.Fonts->Fonts[0], 13, ImVec2(3, 4), IM_COL32(245, 245, 247, 255), text);
        list->AddText(io.Fonts->Fonts[1], 26, ImVec2(3.5f, 20.5f), IM_COL32(200, 120, 40, 230), text);
        list->AddRectFilled(ImVec2(10.25f, 60), ImVec2(90, 90.5f), IM_COL32(30, 144, 255, 200), 8);
        list->AddCircle(ImVec2(130, 75), 14.3f, IM_COL32(255, 80, 80, 255), 0, 1.5f);
        list->AddLine(ImVec2(160, 62), ImVec2(230, 88), IM_COL32(120, 255, 120, 180), 2.0f);
        list->AddImage(
            m_image, ImVec2(240.5f, 58), ImVec2(300.5f, 96), ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, 220));
        list->PushClipRect(ImVec2(310, 60), ImVec2(340, 80));
        list->AddRectFilled(ImVec2(300, 50), ImVec2(360, 100), IM_COL32(250, 250, 0, 255));
        list->PopClipRect();

        // 18,000 small squares: 72,000 vertices, so the list goes on from a vertex offset.
        ImDrawList* many = ImGui::GetForegroundDrawList();
        for (int i = 0; i < SQUARES; ++i) {
            const float x = static_cast<float>(i % 200) * 2.0f, y = 100.0f + static_cast<float>(i / 200) * 1.0f;
            many->AddRectFilled(
                ImVec2(x, y), ImVec2(x + 1.5f, y + 1.0f), IM_COL32(i % 256, (i / 256) * 3 % 256, 90, 255));
        }
        ImGui::Render();
    }

    // The frame drawn by `draw` into a framebuffer of its own, read back.
    template <typename Draw> std::vector<std::uint8_t> read_back(Draw draw)
    {
        auto gen_framebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glGenFramebuffers"));
        auto bind_framebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBindFramebuffer"));
        auto delete_framebuffers
            = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glDeleteFramebuffers"));
        auto attach = reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(SDL_GL_GetProcAddress("glFramebufferTexture2D"));
        EXPECT_TRUE(gen_framebuffers && bind_framebuffer && delete_framebuffers && attach);
        if (!gen_framebuffers || !bind_framebuffer || !delete_framebuffers || !attach)
            return {};
        GLuint target = 0, framebuffer = 0;
        glGenTextures(1, &target);
        glBindTexture(GL_TEXTURE_2D, target);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, WIDTH, HEIGHT, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        gen_framebuffers(1, &framebuffer);
        bind_framebuffer(GL_FRAMEBUFFER, framebuffer);
        attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        glViewport(0, 0, WIDTH, HEIGHT);
        glClearColor(0.07f, 0.07f, 0.08f, 0.5f);
        glClear(GL_COLOR_BUFFER_BIT);
        draw();
        glFinish();
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(WIDTH * HEIGHT * 4));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        bind_framebuffer(GL_FRAMEBUFFER, 0);
        delete_framebuffers(1, &framebuffer);
        glDeleteTextures(1, &target);
        return pixels;
    }

    const std::uint8_t* at(const std::vector<std::uint8_t>& pixels, int x, int y) const
    {
        return &pixels[static_cast<std::size_t>(((HEIGHT - 1 - y) * WIDTH + x) * 4)];
    }

    static constexpr int WIDTH = 420;
    static constexpr int HEIGHT = 200;
    static constexpr int IMAGE = 24;
    static constexpr int SQUARES = 18000;
    std::unique_ptr<tk::Renderer> m_renderer;
    std::unique_ptr<tk::TextureBackend> m_textures;
    ImTextureID m_image = nullptr;
    SDL_Window* m_window = nullptr;
};

TEST_F(GlRenderer, DrawsTheSamePixelsAsImGuisGlslBackend)
{
    build_frame();
    ImDrawData* data = ImGui::GetDrawData();
    ASSERT_GT(data->TotalVtxCount, 65536) << "a list reaches past 16-bit indices";
    bool offset = false;
    for (int n = 0; n < data->CmdListsCount; ++n)
        for (const ImDrawCmd& cmd : data->CmdLists[n]->CmdBuffer)
            offset = offset || cmd.VtxOffset > 0;
    ASSERT_TRUE(offset) << "a command draws from a vertex offset";

    const auto ours = read_back([&] {
        ImDrawData copy = *data;
        m_renderer->render(&copy, { 0.07f, 0.07f, 0.08f, 0.5f });
    });

    // ImGui's own backend on the same context, drawing the same lists with the same textures. It
    // makes a font texture of its own, which the lists do not use.
    ImGuiIO& io = ImGui::GetIO();
    const char* name = io.BackendRendererName;
    const ImGuiBackendFlags flags = io.BackendFlags;
    const ImTextureID atlas = io.Fonts->TexID;
    io.BackendRendererName = nullptr;
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 130"));
    ASSERT_TRUE(ImGui_ImplOpenGL3_CreateDeviceObjects());
    const auto reference = read_back([&] {
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(data);
    });
    ImGui_ImplOpenGL3_Shutdown();
    io.BackendRendererName = name;
    io.BackendFlags = flags;
    io.Fonts->SetTexID(atlas);

    ASSERT_EQ(ours.size(), reference.size());
    std::size_t differing = 0, inked = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
        differing += ours[i] != reference[i];
    for (std::size_t i = 0; i < ours.size(); i += 4)
        inked += ours[i] > 120 || ours[i + 1] > 120 || ours[i + 2] > 120;
    EXPECT_EQ(differing, 0u) << "every channel of every pixel, alpha too";
    EXPECT_GT(inked, 4000u) << "the frame was drawn";

    // The last square (from the vertex offset) has its own colour at its place.
    const int last = SQUARES - 1;
    const std::uint8_t* square = at(ours, (last % 200) * 2, 100 + last / 200);
    EXPECT_EQ(square[0], last % 256);
    EXPECT_EQ(square[1], (last / 256) * 3 % 256);
    EXPECT_EQ(square[2], 90);
}

} // namespace
