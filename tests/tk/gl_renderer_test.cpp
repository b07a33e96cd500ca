/*
 * Draws one busy ImGui frame twice, through the tk renderer and through ImGui's own OpenGL 3
 * backend, and demands the same bytes from both. The fixture opens a hidden window and takes the
 * renderer's texture backend; build_frame creates the image texture and leaves finished draw data
 * in ImGui. The test then renders that data into an offscreen framebuffer once per backend and
 * compares the read-backs. Both passes share one GL context and one ImGui IO, so the IO fields
 * that the second backend overwrites are saved before it starts and put back after it.
 */
#include "tk/gl_test_window.h"
#include "tk/renderer.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <vector>

namespace {

class GlRenderer : public gl_test::GlWindowTest {
protected:
    void SetUp() override
    {
        open("draw", WIDTH, HEIGHT);
        // A skip or fatal failure inside open returns from open alone, so its outcome is checked
        // here before the renderer is used.
        if (m_renderer && !IsSkipped() && !HasFatalFailure())
            m_textures = m_renderer->texture_backend();
    }

    void TearDown() override
    {
        // The image has to go before the base TearDown, which shuts the renderer down and destroys
        // the window.
        if (m_textures && m_image)
            m_textures->destroy(m_image);
        m_textures.reset();
        GlWindowTest::TearDown();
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
                // Colour varies by column and row, so a flipped or transposed image would show.
                // Nothing wraps: at x = 23 red is 184 and alpha is 220.
                p[0] = static_cast<std::uint8_t>(x * 8);
                p[1] = static_cast<std::uint8_t>(y * 8);
                p[2] = 160;
                p[3] = static_cast<std::uint8_t>(128 + x * 4);
            }
        m_image = m_textures->create(IMAGE, IMAGE, rgba);
        ASSERT_TRUE(m_image);

        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(WIDTH, HEIGHT);
        // One ImGui unit is one framebuffer pixel, so the coordinates below can be looked up
        // directly in the read-back.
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
        // The clip leaves 30 × 20 pixels of this 60 × 50 rectangle.
        list->AddRectFilled(ImVec2(300, 50), ImVec2(360, 100), IM_COL32(250, 250, 0, 255));
        list->PopClipRect();

        // 18,000 small squares: 72,000 vertices, so the list goes on from a vertex offset.
        ImDrawList* many = ImGui::GetForegroundDrawList();
        for (int i = 0; i < SQUARES; ++i) {
            // 200 squares to a row, two pixels apart: the last, i = 17999, lands at x = 398, y =
            // 189, still inside the frame. Rows start at 100, below the shapes of the background
            // list.
            const float x = static_cast<float>(i % 200) * 2.0f, y = 100.0f + static_cast<float>(i / 200) * 1.0f;
            many->AddRectFilled(
                ImVec2(x, y), ImVec2(x + 1.5f, y + 1.0f), IM_COL32(i % 256, (i / 256) * 3 % 256, 90, 255));
        }
        ImGui::Render();
    }

    template <typename Draw> std::vector<std::uint8_t> read_back(Draw draw)
    {
        return GlWindowTest::read_back(WIDTH, HEIGHT, draw);
    }

    const std::uint8_t* at(const std::vector<std::uint8_t>& pixels, int x, int y) const
    {
        // Read-backs start with the bottom row while y counts from the top: y = 189 is row 10, so
        // (398, 189) starts at byte (10 * 420 + 398) * 4 = 18392.
        return &pixels[static_cast<std::size_t>(((HEIGHT - 1 - y) * WIDTH + x) * 4)];
    }

    static constexpr int WIDTH = 420;
    static constexpr int HEIGHT = 200;
    static constexpr int IMAGE = 24;
    static constexpr int SQUARES = 18000;
    std::unique_ptr<tk::TextureBackend> m_textures;
    ImTextureID m_image = nullptr;
};

TEST_F(GlRenderer, DrawsTheSamePixelsAsImGuisGlslBackend)
{
    build_frame();
    ImDrawData* data = ImGui::GetDrawData();
    ASSERT_GT(data->TotalVtxCount, 65536) << "a list reaches past 16-bit indices";
    // The vertex total spans all lists, so it does not prove that an offset is in use; some
    // command has to carry one.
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
    // Init writes its own name and flags into the IO, and creating the device objects points the
    // atlas at a new font texture. The tk renderer's values return after Shutdown, in time for its
    // own teardown.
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
    // The cleared background is about 18, 18, 20, so a channel above 120 was drawn. Without this
    // count two blank frames would pass as equal.
    for (std::size_t i = 0; i < ours.size(); i += 4)
        inked += ours[i] > 120 || ours[i + 1] > 120 || ours[i + 2] > 120;
    EXPECT_EQ(differing, 0u) << "every channel of every pixel, alpha too";
    EXPECT_GT(inked, 4000u) << "the frame was drawn";

    // The last square (from the vertex offset) has its own colour at its place.
    const int last = SQUARES - 1;
    // Comparing backends would miss a mistake they share, so this checks absolute values: i =
    // 17999 gives red 79, green 70 * 3 = 210 and blue 90.
    const std::uint8_t* square = at(ours, (last % 200) * 2, 100 + last / 200);
    EXPECT_EQ(square[0], last % 256);
    EXPECT_EQ(square[1], (last / 256) * 3 % 256);
    EXPECT_EQ(square[2], 90);
}

} // namespace
