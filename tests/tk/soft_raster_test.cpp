/*
 * Fills an ImDrawList by hand, turns it into pixels with tk::rasterize and checks the resulting
 * box pixel by pixel. The fixture supplies a context, a font atlas and a list with a wide clip, so
 * shapes can be added without starting an ImGui frame. Each test then passes a points-to-pixels
 * scale and a box that starts out in one known grey, which makes untouched pixels easy to tell
 * from drawn ones.
 */
#include "tk/soft_raster.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <memory>

namespace {

class SoftRaster : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.Fonts->Build();
        m_list = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
        // A list made outside a frame holds no draw command. The reset adds the first one, which
        // the clip and texture pushes below modify; it also reloads Flags, so the flag change has
        // to come after it.
        m_list->_ResetForNewFrame();
        m_list->Flags &= ~ImDrawListFlags_AntiAliasedLinesUseTex;
        m_list->PushClipRect(ImVec2(0, 0), ImVec2(1000, 1000));
        m_list->PushTextureID(io.Fonts->TexID);
    }
    void TearDown() override
    {
        // The list points into the context's shared data, so it must go before the context does.
        m_list.reset();
        ImGui::DestroyContext(m_context);
    }

    static tk::PixelBox box(int x, int y, int w, int h, std::uint8_t grey)
    {
        // The grey value fills all four channels, alpha included. Widening w first keeps the
        // product out of int arithmetic.
        tk::PixelBox b { x, y, w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, grey) };
        return b;
    }

    ImGuiContext* m_context = nullptr;
    std::unique_ptr<ImDrawList> m_list;
};

TEST_F(SoftRaster, TrianglesSharingEdgesCoverEachPixelOnce)
{
    // A translucent square of two triangles, and a fan of four meeting in its centre, with edges
    // through pixel centres: a pixel blended twice would come out brighter.
    m_list->AddRectFilled(ImVec2(2.5f, 2.5f), ImVec2(10.5f, 10.5f), IM_COL32(255, 255, 255, 128));
    const ImU32 c = IM_COL32(255, 255, 255, 128);
    const ImVec2 o(20.5f, 6.5f);
    // Four triangles take 12 indices, but only five vertices: the corners and the shared centre.
    m_list->PrimReserve(12, 5);
    const ImVec2 uv = ImGui::GetIO().Fonts->TexUvWhitePixel;
    // PrimWriteVtx advances _VtxCurrentIdx, so the index of the first corner is kept before
    // anything is written.
    const auto base = static_cast<ImDrawIdx>(m_list->_VtxCurrentIdx);
    for (const ImVec2 corner : { ImVec2(16.5f, 2.5f), ImVec2(24.5f, 2.5f), ImVec2(24.5f, 10.5f), ImVec2(16.5f, 10.5f) })
        m_list->PrimWriteVtx(corner, uv, c);
    m_list->PrimWriteVtx(o, uv, c);
    for (int i = 0; i < 4; ++i) {
        m_list->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
        // The modulo closes the fan: the last triangle, i = 3, joins corners 3 and 0.
        m_list->PrimWriteIdx(static_cast<ImDrawIdx>(base + (i + 1) % 4));
        m_list->PrimWriteIdx(static_cast<ImDrawIdx>(base + 4));
    }
    tk::PixelBox b = box(0, 0, 30, 14, 0);
    tk::rasterize(*m_list, ImVec2(1, 1), b);
    int lit = 0;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            // White at alpha 128 over 0 gives 128; a second blend on the same pixel would give
            // about 192.
            const int v = b.at(x, y)[0];
            EXPECT_TRUE(v == 0 || v == 128) << "pixel " << x << "," << y << " is " << v;
            lit += v == 128;
        }
    // Each square is 8 by 8 pixels, so 64 apiece when a shared or outer edge is counted on one
    // side only.
    EXPECT_GE(lit, 2 * 64) << "both squares are drawn";
}

TEST_F(SoftRaster, DrawsOnlyInsideTheClipAndTheBox)
{
    m_list->PushClipRect(ImVec2(4, 4), ImVec2(8, 8));
    m_list->AddRectFilled(ImVec2(0, 0), ImVec2(20, 20), IM_COL32(200, 100, 50, 255));
    m_list->PopClipRect();
    m_list->AddRectFilled(ImVec2(-50, -50), ImVec2(-40, -40), IM_COL32(255, 255, 255, 255)); // outside the box
    // A box at (2, 3) of the framebuffer, at twice the points.
    tk::PixelBox b = box(2, 3, 20, 20, 10);
    // The clip of 4 to 8 points becomes framebuffer pixels 8 to 15. Without it the rectangle, 0 to
    // 40 in pixels, would cover the whole box.
    tk::rasterize(*m_list, ImVec2(2, 2), b);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            // Box pixel (6, 5) is framebuffer pixel (8, 8), the first one inside the clip.
            const int fx = x + 2, fy = y + 3;
            const bool inside = fx >= 8 && fx < 16 && fy >= 8 && fy < 16;
            const std::uint8_t* p = b.at(x, y);
            if (inside)
                EXPECT_TRUE(p[0] == 200 && p[1] == 100 && p[2] == 50) << fx << "," << fy;
            else
                EXPECT_EQ(p[0], 10) << fx << "," << fy;
        }
}

} // namespace
