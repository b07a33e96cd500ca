/*
 * Checks that the font atlas lives on the GPU as a single red channel and that text drawn from it
 * matches, byte for byte, text drawn from an RGBA texture. The first test reads the stored texels
 * back, draws a frame, swaps RGBA storage in under the same texture name and draws the same frame
 * again. The second rebuilds the atlas with one more font and checks that the new upload has the
 * same one-channel form. Both work on the window, ImGui context and renderer that the base fixture
 * opens.
 */
#include "tk/gl_test_window.h"
#include "tk/renderer.h"

#include <GL/gl.h>
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <vector>

namespace {

class GlFontTexture : public gl_test::GlWindowTest {
protected:
    void SetUp() override { open("fonts", WIDTH, HEIGHT); }

    // One frame of text in both sizes, at whole and half pixels (so samples fall between texels too),
    // drawn into a framebuffer of its own and read back.
    std::vector<std::uint8_t> draw_text()
    {
        return read_back(WIDTH, HEIGHT, [&] {
            m_renderer->new_frame();
            ImGuiIO& io = ImGui::GetIO();
            // Set after the renderer's new_frame, so that these are the values ImGui::NewFrame
            // reads.
            io.DisplaySize = ImVec2(WIDTH, HEIGHT);
            io.DisplayFramebufferScale = ImVec2(1, 1);
            ImGui::NewFrame();
            ImDrawList* list = ImGui::GetForegroundDrawList();
            const char* text = "Sorvane 0123456789 The quick brown fox {}[]#@";
            list->AddText(io.Fonts->Fonts[0], 13, ImVec2(3, 4), IM_COL32(245, 245, 247, 255), text);
            list->AddText(io.Fonts->Fonts[1], 26, ImVec2(3.5f, 30.5f), IM_COL32(200, 120, 40, 255), text);
            // The first font again at another size, so its glyphs are scaled and sampled between
            // texels, and translucent, so blending is compared too.
            list->AddText(io.Fonts->Fonts[0], 19, ImVec2(2.25f, 70.75f), IM_COL32(255, 255, 255, 180), text);
            ImGui::Render();
            m_renderer->render(ImGui::GetDrawData(), { 0.07f, 0.07f, 0.08f, 1 });
        });
    }

    static constexpr int WIDTH = 420;
    // Tall enough for the lowest line, which ends at 70.75 + 19 = 89.75.
    static constexpr int HEIGHT = 100;
};

TEST_F(GlFontTexture, TheAtlasIsStoredAsOneChannelAndDrawsTheSamePixelsAsRgba)
{
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_TRUE(atlas->TexID);
    const auto name = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas->TexID));
    EXPECT_EQ(atlas->TexPixelsAlpha8, nullptr) << "the atlas's own pixels go after the upload";
    EXPECT_EQ(atlas->TexPixelsRGBA32, nullptr);

    glBindTexture(GL_TEXTURE_2D, name);
    GLint format = 0, red = 0, green = 0, alpha = 0, width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_SIZE, &red);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_GREEN_SIZE, &green);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_ALPHA_SIZE, &alpha);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    EXPECT_EQ(format, GL_R8);
    EXPECT_EQ(red, 8);
    EXPECT_EQ(green, 0);
    EXPECT_EQ(alpha, 0);
    ASSERT_EQ(width, atlas->TexWidth);
    ASSERT_EQ(height, atlas->TexHeight);
    std::vector<std::uint8_t> coverage(static_cast<std::size_t>(width * height));
    // One byte per texel makes rows of `width` bytes. With the default alignment of 4, a width
    // that is not a multiple of four would get padded rows and overrun the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, coverage.data());
    glBindTexture(GL_TEXTURE_2D, 0);

    const std::vector<std::uint8_t> narrow = draw_text();
    std::size_t inked = 0;
    // Looks at the red byte of each pixel. The background is about 0.07 × 255 = 18, while even the
    // translucent line reaches about 185 where a glyph covers fully, so 120 separates ink from
    // ground.
    for (std::size_t i = 0; i < narrow.size(); i += 4)
        inked += narrow[i] > 120;
    EXPECT_GT(inked, 500u) << "the text was drawn, light on dark";

    // The backend's own format: the same coverage as RGBA, white with it in alpha, no swizzle.
    std::vector<std::uint8_t> rgba(coverage.size() * 4, 255);
    for (std::size_t i = 0; i < coverage.size(); ++i)
        rgba[i * 4 + 3] = coverage[i];
    glBindTexture(GL_TEXTURE_2D, name);
    const GLint identity[] = { GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA };
    // Without this reset, alpha would still be taken from red, which is 255 throughout the new
    // texels, and glyphs would come out as solid boxes.
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, identity);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Replaces the storage under the same name, so atlas->TexID stays valid and the next
    // draw_text() samples these texels.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    const std::vector<std::uint8_t> wide = draw_text();
    ASSERT_EQ(wide.size(), narrow.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < wide.size(); ++i)
        differing += wide[i] != narrow[i];
    EXPECT_EQ(differing, 0u) << "the glyphs drawn are identical";

    // The texels are the atlas's coverage: the same fonts built again give the same bytes.
    int built_width = 0, built_height = 0;
    unsigned char* built = nullptr;
    // The pixels were freed after the upload, so this call builds the atlas anew. It comes after
    // both draws, which therefore used the same glyph layout.
    atlas->GetTexDataAsAlpha8(&built, &built_width, &built_height);
    // Guards the comparison below, which reads as many bytes from `built` as `coverage` holds.
    ASSERT_EQ(built_width * built_height, width * height);
    EXPECT_TRUE(std::equal(coverage.begin(), coverage.end(), built));
}

TEST_F(GlFontTexture, ARebuiltAtlasIsUploadedAsOneChannelAgain)
{
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFontConfig config;
    config.SizePixels = 17;
    atlas->AddFontDefault(&config);
    atlas->Build();
    m_renderer->fonts_changed();
    // Read after fonts_changed(), as the upload may have given the atlas another texture name.
    ASSERT_TRUE(atlas->TexID);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas->TexID)));
    GLint format = 0, swizzle[4] = {};
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    EXPECT_EQ(format, GL_R8);
    // Colour reads as full white and alpha as the stored coverage: a texel of 100 samples as (255,
    // 255, 255, 100), just what the RGBA form would hold.
    EXPECT_EQ(swizzle[0], GL_ONE);
    EXPECT_EQ(swizzle[3], GL_RED);
    EXPECT_EQ(atlas->TexPixelsAlpha8, nullptr);
}

} // namespace
