#include "widgets/artwork_cell.h"

#include "tk/memory.h"
#include "tk/shape_cache.h"

#include <cstdint>

namespace widgets::artwork_cell {
namespace {

    // Apart, so the image and the outline do not push each other out.
    // Both are drawn whole wherever the clip cuts them (the top row under the sticky header).
    struct CoverShapes {
        tk::ShapeCache image { tk::ShapeCache::Drawn::WholeWhenVisible };
        tk::ShapeCache outline { tk::ShapeCache::Drawn::WholeWhenVisible };
    };

} // namespace

void paint_cover(tk::Context& ctx, const tk::Painter& painter, const tk::Rect& rect, ImTextureID texture, ImVec2 uv0,
    ImVec2 uv1, ImU32 outline)
{
    static const ImGuiID cache_id = cover_cache_id();
    CoverShapes* shapes = &ctx.memory().get_or_insert<CoverShapes>(cache_id);
    const auto draw_image = [&](const tk::Painter& p) { p.image(texture, rect, uv0, uv1, IM_COL32_WHITE, ROUNDING); };
    // Kept images are the whole texture (a square cover); a cropped one is drawn afresh.
    if (texture && uv0.x == 0 && uv0.y == 0 && uv1.x == 1 && uv1.y == 1)
        shapes->image.paint_textured(painter, rect, ImGui::GetColorU32(IM_COL32_WHITE), texture, draw_image);
    else
        draw_image(painter);
    shapes->outline.paint(painter, rect, ImGui::GetColorU32(outline),
        [&](const tk::Painter& p) { p.rect_stroke(rect, ROUNDING, OUTLINE_WIDTH, outline, tk::StrokeKind::Inside); });
}

ImGuiID cover_cache_id() { return tk::id("track-table-artwork-cover"); }

} // namespace widgets::artwork_cell
