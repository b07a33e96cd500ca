/*
 * Checks the toolbar's cover art at two levels: first the pure functions that work out corner
 * radius, texture crop, pause fade and spring level, then the geometry and textures that painting
 * really produces. The numeric tests call those functions with fixed inputs and need no window.
 * The painting tests load textures in one headless frame and draw in later ones, so the textures
 * have to outlive the frame that made them. One test reads back the vertices and indices that a
 * draw appended, the other the list of textures the harness reports as drawn.
 */
#include "tk/headless.h"
#include "widgets/toolbar_artwork.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <vector>

namespace {

namespace tt = widgets::track_table;

TEST(ToolbarArtwork, CornerRadiusFollowsTheDrawnSizeAndStaysWithinHalfTheSide)
{
    // Expected radii fit 12 * drawn / slot, held between 1 and 12 and cut to a whole number: 12 *
    // 33.6 / 48 = 8.4 gives 8, and 12 * 1 / 48 = 0.25 is raised to 1. The clamped value is the
    // smaller of that radius and half the side, so a side of 1 gives 0.5. The 0/0 row pins a
    // usable result when there is no size to divide by.
    struct Case {
        float drawn, slot;
        int radius;
        float side;
        float clamped;
    };
    const Case cases[] = {
        { 48, 48, 12, 48, 12 },
        { 48 * 0.7f, 48, 8, 33.6f, 8 }, // 8.4
        { 42 * 1.055f, 42, 12, 44.3f, 12 }, // grown under the pointer: still 12
        { 1, 48, 1, 1, 0.5f },
        { 20, 20, 12, 20, 10 }, // the slot under 24 pt: the fan's radius is clamped
        { 0, 0, 1, 0, 0 },
    };
    for (const Case& c : cases) {
        const std::uint8_t r = tt::corner_radius(c.drawn, c.slot);
        EXPECT_EQ(r, c.radius) << c.drawn << "/" << c.slot;
        const tk::Rect rect { ImVec2(0, 0), ImVec2(c.side, c.side) };
        EXPECT_FLOAT_EQ(tt::clamped_radius(r, rect), c.clamped) << c.drawn << "/" << c.slot;
    }
}

TEST(ToolbarArtwork, CropsTheTextureToItsCentredSquare)
{
    // The short side keeps its full 0 to 1 range and the long side loses equal parts at both ends:
    // 100 / 200 leaves 0.5, so 0.25 is cut from each end. For 100 by 400 the kept part is 0.25,
    // from 0.375 to 0.625.
    const auto [wide_min, wide_max] = tt::centred_square_uvs(200, 100);
    EXPECT_FLOAT_EQ(wide_min.x, 0.25f);
    EXPECT_FLOAT_EQ(wide_max.x, 0.75f);
    EXPECT_FLOAT_EQ(wide_min.y, 0);
    EXPECT_FLOAT_EQ(wide_max.y, 1);
    const auto [tall_min, tall_max] = tt::centred_square_uvs(100, 400);
    EXPECT_FLOAT_EQ(tall_min.y, 0.375f);
    EXPECT_FLOAT_EQ(tall_max.y, 0.625f);
    const auto [sq_min, sq_max] = tt::centred_square_uvs(64, 64);
    EXPECT_EQ(sq_min.x, 0);
    EXPECT_EQ(sq_max.y, 1);
}

TEST(ToolbarArtwork, PausedCoverFadesInAsTheLevelDrops)
{
    EXPECT_EQ(tt::paused_fade_alpha(1), 0);
    // The fade spans levels 1 to 0.7: (1 - 0.8) / 0.3 * 255 = 170. Below 0.7 it stays at 255 and
    // must not wrap past a byte.
    EXPECT_EQ(tt::paused_fade_alpha(0.8f), 170);
    EXPECT_EQ(tt::paused_fade_alpha(0.7f), 255);
    EXPECT_EQ(tt::paused_fade_alpha(0.2f), 255);
}

TEST(ToolbarArtwork, LevelSpringStartsAtItsStartAndSettlesOnTheTarget)
{
    // With no spring given, the level is the resting value at once: 1 when playing, 0.7 when
    // paused.
    EXPECT_EQ(tt::play_level(true, {}), 1.0f);
    EXPECT_EQ(tt::play_level(false, {}), 0.7f);
    EXPECT_NEAR(tt::play_level(false, { true, 0, 1, 0 }), 1.0f, 1e-6);
    EXPECT_NEAR(tt::play_level(false, { true, 5, 1, 0 }), 0.7f, 1e-6);
    EXPECT_NEAR(tt::play_level(true, { true, -1, 0.7f, 0 }), 0.7f, 1e-6); // negative elapsed counts as 0
    // The frame that ends the spring's repaints shows the target itself, as a later redraw does.
    EXPECT_NE(tt::play_level(false, { true, tt::PLAY_LEVEL_SETTLED_SECONDS - 0.02f, 1, 0 }), 0.7f);
    EXPECT_EQ(tt::play_level(false, { true, tt::PLAY_LEVEL_SETTLED_SECONDS, 1, 0 }), 0.7f);
    // The last value, 0.5 here, must not keep the level off its target once the settle time has
    // passed.
    EXPECT_EQ(tt::play_level(true, { true, tt::PLAY_LEVEL_SETTLED_SECONDS + 0.01f, 0.7f, 0.5f }), 1.0f);
}

struct Painted {
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
};

Painted paint(tk::Headless& h, const std::function<void(tk::Context&)>& draw)
{
    Painted out;
    h.frame([&](tk::Context& ctx) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("toolbar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImDrawList* list = ImGui::GetWindowDrawList();
        // The window may already hold geometry of its own, so the sizes before the draw mark where
        // the caller's part begins. Subtracting v0 from each index makes it point into the copied
        // vertices.
        const int v0 = list->VtxBuffer.Size, i0 = list->IdxBuffer.Size;
        draw(ctx);
        out.vertices.assign(list->VtxBuffer.Data + v0, list->VtxBuffer.Data + list->VtxBuffer.Size);
        for (int i = i0; i < list->IdxBuffer.Size; ++i)
            out.indices.push_back(static_cast<ImDrawIdx>(list->IdxBuffer[i] - v0));
        ImGui::End();
    });
    return out;
}

TEST(ToolbarArtwork, TheFanKeepsOneWindingInASmallSlot)
{
    tk::Headless h;
    const std::uint8_t pixels[16 * 16 * 4] = {};
    tk::Texture texture;
    h.frame([&](tk::Context& ctx) { texture = ctx.textures().load("cover", 16, 16, pixels); });
    // The side is 20, so the requested radius of 12 exceeds half of it and the outline would cross
    // itself unless clamped to 10.
    const tk::Rect slot { ImVec2(100, 100), ImVec2(120, 120) };
    const Painted p
        = paint(h, [&](tk::Context& ctx) { tt::paint_rounded_rotated_texture(ctx, texture, slot, 12, 255, 0); });
    // Stops the test on a mismatch, since the step of 9 below relies on this layout of three
    // triangles, or nine indices, per outline point.
    ASSERT_EQ(p.vertices.size(), 57u); // centre, 28 outline, 28 ring
    int positive = 0, negative = 0;
    for (std::size_t t = 0; t + 2 < p.indices.size(); t += 9) { // each outline point: fan + two ring triangles
        const ImVec2 a = p.vertices[p.indices[t]].pos, b = p.vertices[p.indices[t + 1]].pos,
                     c = p.vertices[p.indices[t + 2]].pos;
        // Twice the signed area: its sign gives the winding, and triangles collapsed to nearly
        // nothing count for neither side.
        const float area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        if (area > 1e-4f)
            ++positive;
        if (area < -1e-4f)
            ++negative;
    }
    EXPECT_GT(positive, 0);
    EXPECT_EQ(negative, 0);
    for (const ImDrawVert& v : p.vertices)
        EXPECT_TRUE(v.col == IM_COL32(255, 255, 255, 255) || v.col == IM_COL32(255, 255, 255, 0));
}

TEST(ToolbarArtwork, PaintsNothingInAnEmptySlotAndThePausedCoverOnlyWhenDimmed)
{
    tk::Headless h;
    const std::uint8_t pixels[4 * 4 * 4] = {};
    tk::Texture cover, paused;
    h.frame([&](tk::Context& ctx) {
        cover = ctx.textures().load("cover", 4, 4, pixels);
        paused = ctx.textures().load("paused", 4, 4, pixels);
    });
    const auto drawn_with = [&](const tk::Rect& slot, bool playing) {
        paint(h, [&](tk::Context& ctx) {
            tt::paint_toolbar_artwork(ctx, slot, cover, paused, playing, std::string("a"), {}, {});
        });
        return h.drawn_textures();
    };
    const auto count = [](const std::vector<ImTextureID>& ids, const tk::Texture& t) {
        return std::count(ids.begin(), ids.end(), t->id);
    };
    // Zero width with a height of 42: one empty dimension is enough to draw no cover.
    auto ids = drawn_with(tk::Rect { ImVec2(10, 10), ImVec2(10, 52) }, true);
    EXPECT_EQ(count(ids, cover), 0);
    ids = drawn_with(tk::Rect { ImVec2(10, 10), ImVec2(52, 52) }, true);
    EXPECT_EQ(count(ids, cover), 1);
    EXPECT_EQ(count(ids, paused), 0);
    // Paused without a spring means level 0.7, where the fade alpha is 255, so the paused texture
    // appears; at level 1 its alpha is 0 and it is left out.
    ids = drawn_with(tk::Rect { ImVec2(10, 10), ImVec2(52, 52) }, false);
    EXPECT_EQ(count(ids, paused), 1);
}

} // namespace
