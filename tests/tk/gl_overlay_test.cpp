#include "tk/gl_test_window.h"
#include "tk/overlay.h"
#include "tk/renderer.h"

#include <GL/gl.h>
#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <imgui.h>
#include <memory>
#include <optional>
#include <span>
#include <vector>
// Last: Xlib's macros would clash with the headers above.
#include "tk/gl_window_pixels.h"

namespace {

// A ring whose colour and thickness follow `phase`, and a bar whose width does, each in a region
// of its own over drawn content: what the play ring and the seek bar's fill do between frames.
class Moving final : public tk::Overlay {
public:
    float phase = 0;
    bool still_foot = false; // a mark at the ring region's foot that no phase moves

    std::vector<tk::Rect> regions() const override
    {
        return { tk::Rect { ImVec2(70.5f, 20.25f), ImVec2(131.5f, 81) },
            tk::Rect { ImVec2(20, 95), ImVec2(181, 111) } };
    }
    void paint(ImDrawList& list) const override
    {
        const auto g = static_cast<int>(140 + 100 * phase);
        list.AddCircle(ImVec2(101, 50.5f), 24.3f, IM_COL32(0, g, 0, 255), 64, 3 + 2 * phase);
        list.AddRectFilled(ImVec2(22.5f, 97), ImVec2(22.5f + 150 * phase, 109), IM_COL32(240, 194, 46, 200), 2);
        if (still_foot)
            list.AddRectFilled(ImVec2(95, 76), ImVec2(107, 80), IM_COL32(250, 250, 250, 255));
        // Outside its regions: must not show (the overlay's commands are clipped to them).
        list.AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), IM_COL32(255, 0, 255, 255));
    }
    std::optional<tk::FrameClock::duration> next_change() const override { return std::chrono::milliseconds(33); }
};

// Both ways of repainting the overlays between frames: whichever the driver gets (in memory on a
// software rasterizer) and always with GL.
class GlOverlays : public gl_test::ShownGlWindowTest, public ::testing::WithParamInterface<tk::GlOverlays> {
protected:
    void SetUp() override
    {
        open_shown("overlays", WIDTH, HEIGHT, GetParam());
        if (IsSkipped() || HasFailure())
            return;
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(WIDTH, HEIGHT);
        io.DisplayFramebufferScale = ImVec2(1, 1);
        m_list.emplace(ImGui::GetDrawListSharedData());
    }

    // A whole frame: text, shapes and translucent layers under both regions, then the overlays;
    // its back buffer as presented.
    std::vector<std::uint8_t> full_frame(float phase) { return frame(phase, 0, false); }

    // A frame with its cover `shift` points to the right and, at odd shifts, another label; drawn
    // as the loop draws it (only what changed, where the renderer can) when `changed_only`.
    std::vector<std::uint8_t> frame(float phase, int shift, bool changed_only)
    {
        if (changed_only)
            m_renderer->expect_overlays(paint().pixel_regions);
        else
            m_renderer->invalidate();
        m_renderer->new_frame();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(WIDTH, HEIGHT);
        io.DisplayFramebufferScale = ImVec2(1, 1);
        ImGui::NewFrame();
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        list->AddRectFilled(ImVec2(10, 10), ImVec2(190, 120), IM_COL32(42, 41, 42, 255), 18);
        list->AddText(io.Fonts->Fonts[1], 26, ImVec2(60.5f, 38.25f), IM_COL32(245, 245, 247, 255), "Play");
        for (int i = 0; i < 46; ++i)
            list->AddRectFilled(ImVec2(22.0f + 3.5f * static_cast<float>(i), 98),
                ImVec2(25.0f + 3.5f * static_cast<float>(i), 108), IM_COL32(80, 80, 84, 255), 2);
        list->AddCircleFilled(ImVec2(101, 50), 20, IM_COL32(255, 255, 255, 90));
        // Outside the overlays' regions.
        const float x = 200.5f + static_cast<float>(shift);
        list->AddRectFilled(ImVec2(x, 130), ImVec2(x + 30.25f, 160.25f), IM_COL32(200, 90, 40, 230), 6);
        list->AddText(
            io.Fonts->Fonts[0], 13, ImVec2(200, 170), IM_COL32(245, 245, 247, 255), shift % 2 ? "0:04" : "0:03");
        if (m_image)
            list->AddImage(m_image, ImVec2(250, 20), ImVec2(282, 52));
        ImGui::Render();
        m_renderer->render(ImGui::GetDrawData(), { 0.07f, 0.07f, 0.08f, 1 });
        m_overlay.phase = phase;
        m_renderer->render_overlays(paint());
        m_renderer->present();
        return window_pixels();
    }

    tk::OverlayPaint paint()
    {
        const tk::Overlay* overlays[] = { &m_overlay };
        return tk::paint_overlays(overlays, *m_list, ImVec2(WIDTH, HEIGHT), ImVec2(1, 1));
    }

    std::vector<std::uint8_t> window_pixels() { return m_pixels.read(WIDTH, HEIGHT); }

    // Pixels that differ inside the overlays' regions (`inside`) or outside them.
    std::size_t differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, bool inside)
    {
        return gl_test::differing(a, b, paint().pixel_regions, inside, WIDTH, HEIGHT);
    }

    // Two whole frames of the same look agree (see gl_test::settle).
    bool settle()
    {
        return gl_test::settle([&] { return full_frame(0.0f); },
            [&](const auto& a, const auto& b, bool inside) { return differing(a, b, inside); });
    }

    static constexpr int WIDTH = 400;
    static constexpr int HEIGHT = 250;
    Moving m_overlay;
    std::optional<ImDrawList> m_list; // made once the ImGui context exists
    ImTextureID m_image = nullptr; // drawn outside the overlays' regions when set
};

TEST_P(GlOverlays, ATickShowsThePixelsOfAWholeFrame)
{
    ASSERT_TRUE(settle());
    for (float phase : { 0.35f, 0.8f, 1.0f }) {
        // Each tick goes on from a kept frame at phase 0, not from the last tick's pixels.
        const auto kept = full_frame(0.0f);
        m_overlay.phase = phase;
        ASSERT_TRUE(m_renderer->redraw_overlays(paint()));
        const auto ticked = window_pixels();
        const auto whole = full_frame(phase);
        EXPECT_EQ(differing(ticked, whole, true), 0u) << "phase " << phase << ": every pixel the tick shows";
        EXPECT_GT(differing(kept, whole, true), 200u) << "phase " << phase << ": the overlays moved";
        EXPECT_EQ(differing(kept, whole, false), 0u) << "phase " << phase << ": nothing moved outside the regions";
        const std::uint8_t* corner = &whole[static_cast<std::size_t>(((HEIGHT - 5) * WIDTH + 5) * 4)];
        EXPECT_NE(corner[0], 255) << "the overlay painted nothing outside its regions";
    }
}

TEST_P(GlOverlays, TicksInARowShowTheLatestLook)
{
    ASSERT_TRUE(settle());
    const std::vector<float> phases { 0.35f, 0.35f, 0.8f, 0.0f, 1.0f };
    std::vector<std::vector<std::uint8_t>> wholes;
    for (float phase : phases)
        wholes.push_back(full_frame(phase));
    // Each tick over the last one's pixels, the same look twice (the regions left as they are).
    full_frame(0.0f);
    for (std::size_t i = 0; i < phases.size(); ++i) {
        m_overlay.phase = phases[i];
        ASSERT_TRUE(m_renderer->redraw_overlays(paint()));
        EXPECT_EQ(differing(window_pixels(), wholes[i], true), 0u) << "tick " << i << ", phase " << phases[i];
    }
}

// After a whole frame the window holds none of a region's overlay pixels: rows that look as they did
// at the last tick must be shown again too.
TEST_P(GlOverlays, AWholeFrameShowsEveryRowOfTheOverlays)
{
    m_overlay.still_foot = true;
    ASSERT_TRUE(settle());
    full_frame(0.35f);
    const auto moved = full_frame(0.8f);
    const auto again = full_frame(0.8f);
    EXPECT_EQ(differing(moved, again, true), 0u);
}

TEST_P(GlOverlays, ATickNeedsTheRegionsItKept)
{
    full_frame(0.5f);
    tk::OverlayPaint moved = paint();
    moved.pixel_regions[0] = moved.pixel_regions[0].translate(ImVec2(1, 0));
    EXPECT_FALSE(m_renderer->redraw_overlays(moved)) << "other regions: a whole frame is needed";
    EXPECT_TRUE(m_renderer->redraw_overlays(paint()));
}

TEST_P(GlOverlays, AFrameDrawsOnlyWhatChangedWithThePixelsOfAWholeOne)
{
    ASSERT_TRUE(settle());
    const tk::Rect window { ImVec2(0, 0), ImVec2(WIDTH, HEIGHT) };
    frame(0.0f, 0, true);
    if (m_renderer->drawn_part() == window)
        GTEST_SKIP() << "the window system cannot show part of a frame alone";
    const std::vector<tk::Rect> regions = paint().pixel_regions;
    for (const tk::Rect& region : regions)
        EXPECT_TRUE(m_renderer->drawn_part().intersect(region) == region) << "the overlays' regions are drawn again";
    const float area = m_renderer->drawn_part().width() * m_renderer->drawn_part().height();
    EXPECT_LT(area, WIDTH * HEIGHT / 2.0f);

    // Each step from the one before: the cover moves, the label changes, the overlays move.
    struct Step {
        float phase;
        int shift;
    };
    for (const Step step : { Step { 0.0f, 1 }, Step { 0.35f, 2 }, Step { 0.35f, 9 }, Step { 0.8f, 9 } }) {
        frame(0.0f, 0, false);
        const auto before = window_pixels();
        const auto changed = frame(step.phase, step.shift, true);
        const tk::Rect part = m_renderer->drawn_part();
        EXPECT_TRUE(part.is_positive() && !(part == window)) << "shift " << step.shift << ": part of the window";
        const auto whole = frame(step.phase, step.shift, false);
        EXPECT_EQ(gl_test::differing(changed, whole, std::span(&window, 1), true, WIDTH, HEIGHT), 0u)
            << "shift " << step.shift << ", phase " << step.phase << ": every pixel as a whole frame's";
        EXPECT_GT(gl_test::differing(before, whole, std::span(&window, 1), true, WIDTH, HEIGHT), 50u)
            << "shift " << step.shift << ": the frame changed";
        // A tick over the frame drawn in part shows what one over a whole frame does.
        frame(step.phase, step.shift, true);
        m_overlay.phase = 1.0f;
        ASSERT_TRUE(m_renderer->redraw_overlays(paint()));
        const auto ticked = window_pixels();
        const auto ticked_whole = frame(1.0f, step.shift, false);
        EXPECT_EQ(gl_test::differing(ticked, ticked_whole, std::span(&window, 1), true, WIDTH, HEIGHT), 0u)
            << "shift " << step.shift << ": a tick after it";
        m_overlay.phase = step.phase;
    }
}

TEST_P(GlOverlays, AChangeFarFromTheOverlaysIsDrawnApartFromThem)
{
    ASSERT_TRUE(settle());
    const tk::Rect window { ImVec2(0, 0), ImVec2(WIDTH, HEIGHT) };
    frame(0.0f, 0, false);
    // The cover (x 200–230, y 130–160) moves 9 points; the overlays (x 20–181, y 20–111) tick.
    const auto changed = frame(0.35f, 9, true);
    if (m_renderer->drawn_part() == window)
        GTEST_SKIP() << "the window system cannot show part of a frame alone";
    const std::vector<tk::Rect> pieces = m_renderer->drawn_pieces();
    ASSERT_GE(pieces.size(), 2u);
    const tk::Rect cover { ImVec2(200, 130), ImVec2(240, 161) };
    float area = 0;
    for (const tk::Rect& piece : pieces) {
        area += piece.width() * piece.height();
        for (const tk::Rect& region : paint().pixel_regions)
            EXPECT_FALSE(piece.intersects(region) && piece.intersects(cover)) << "one piece around both";
    }
    const tk::Rect part = m_renderer->drawn_part();
    EXPECT_LT(area, 0.75f * part.width() * part.height()) << "fewer pixels than the box around them";
    const auto whole = frame(0.35f, 9, false);
    EXPECT_EQ(gl_test::differing(changed, whole, std::span(&window, 1), true, WIDTH, HEIGHT), 0u)
        << "every pixel as a whole frame's";
}

TEST_P(GlOverlays, AFrameLikeTheLastDrawsOnlyTheOverlays)
{
    full_frame(0.5f);
    frame(0.5f, 0, true);
    const tk::Rect part = m_renderer->drawn_part();
    if (part == tk::Rect { ImVec2(0, 0), ImVec2(WIDTH, HEIGHT) })
        GTEST_SKIP() << "the window system cannot show part of a frame alone";
    for (const tk::Rect& region : paint().pixel_regions)
        EXPECT_TRUE(part.intersect(region) == region);
    m_renderer->invalidate();
    frame(0.5f, 0, true);
    EXPECT_TRUE(m_renderer->drawn_part() == (tk::Rect { ImVec2(0, 0), ImVec2(WIDTH, HEIGHT) }))
        << "after an invalidation: whole";
}

TEST_P(GlOverlays, ATextureMadeSinceTheLastFrameIsDrawnInPartWithItsPixels)
{
    ASSERT_TRUE(settle());
    const tk::Rect window { ImVec2(0, 0), ImVec2(WIDTH, HEIGHT) };
    const auto solid = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::vector<std::uint8_t> rgba(16 * 16 * 4, 255);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = r;
            rgba[i + 1] = g;
            rgba[i + 2] = b;
        }
        return rgba;
    };
    const std::unique_ptr<tk::TextureBackend> textures = m_renderer->texture_backend();
    m_image = textures->create(16, 16, solid(220, 40, 40));
    ASSERT_TRUE(m_image);
    full_frame(0.0f);
    frame(0.0f, 0, true);
    if (m_renderer->drawn_part() == window)
        GTEST_SKIP() << "the window system cannot show part of a frame alone";

    // The image's texture goes and a new one in another colour takes its place (perhaps its name
    // too: GL may reuse it); one more is made and not drawn.
    textures->destroy(m_image);
    m_image = textures->create(16, 16, solid(40, 90, 230));
    ImTextureID unused = textures->create(16, 16, solid(0, 0, 0));
    ASSERT_TRUE(m_image && unused);
    const auto changed = frame(0.0f, 0, true);
    const tk::Rect part = m_renderer->drawn_part();
    EXPECT_FALSE(part == window) << "part of the window";
    EXPECT_TRUE(part.intersect(tk::Rect { ImVec2(250, 20), ImVec2(282, 52) }) == (tk::Rect { ImVec2(250, 20), ImVec2(282, 52) }))
        << "where the new texture is drawn";
    const auto whole = full_frame(0.0f);
    EXPECT_EQ(gl_test::differing(changed, whole, std::span(&window, 1), true, WIDTH, HEIGHT), 0u)
        << "every pixel as a whole frame's";
    const std::uint8_t* inside = &whole[static_cast<std::size_t>(((HEIGHT - 1 - 36) * WIDTH + 266) * 4)];
    EXPECT_GT(inside[2], 200) << "the new texture shows";
    textures->destroy(unused);
    textures->destroy(m_image);
    m_image = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Ways, GlOverlays, ::testing::Values(tk::GlOverlays::automatic, tk::GlOverlays::gl),
    [](const ::testing::TestParamInfo<tk::GlOverlays>& way) {
        return way.param == tk::GlOverlays::automatic ? "Automatic" : "Gl";
    });

} // namespace
