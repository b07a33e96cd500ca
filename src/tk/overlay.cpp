#include "tk/overlay.h"

#include <algorithm>
#include <cmath>

namespace tk {

OverlayPaint paint_overlays(std::span<const Overlay* const> overlays, ImDrawList& list, ImVec2 display, ImVec2 scale)
{
    OverlayPaint out;
    out.list = &list;
    list._ResetForNewFrame();
    // Lines as geometry, not from the font atlas: the overlays may be drawn in memory, where the
    // atlas's pixels are not kept.
    list.Flags &= ~ImDrawListFlags_AntiAliasedLinesUseTex;
    list.PushClipRect(ImVec2(0, 0), display);
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    const Rect framebuffer { ImVec2(0, 0), ImVec2(std::floor(display.x * scale.x), std::floor(display.y * scale.y)) };
    for (const Overlay* overlay : overlays) {
        for (const Rect& region : overlay->regions()) {
            // Whole pixels, so that what the region keeps and what it shows are the same pixels.
            const Rect pixels = Rect { ImVec2(std::floor(region.min.x * scale.x), std::floor(region.min.y * scale.y)),
                ImVec2(std::ceil(region.max.x * scale.x), std::ceil(region.max.y * scale.y)) }
                                    .intersect(framebuffer);
            if (!pixels.is_positive())
                continue;
            out.pixel_regions.push_back(pixels);
            // The overlay's own clips, within its region: nothing lands outside what is kept.
            const ImVec4 clip(
                pixels.min.x / scale.x, pixels.min.y / scale.y, pixels.max.x / scale.x, pixels.max.y / scale.y);
            // An empty last command is reused by the next clip change, so it is this overlay's too.
            const int first = list.CmdBuffer.Size - (list.CmdBuffer.back().ElemCount == 0 ? 1 : 0);
            list.PushClipRect(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w), true);
            overlay->paint(list);
            list.PopClipRect();
            for (int i = first; i < list.CmdBuffer.Size; ++i) {
                ImVec4& c = list.CmdBuffer[i].ClipRect;
                c = ImVec4(std::max(c.x, clip.x), std::max(c.y, clip.y), std::min(c.z, clip.z), std::min(c.w, clip.w));
            }
        }
    }
    // Regions near each other are kept and shown as one rectangle (one copy each way instead of
    // several), as long as that adds little: the ring sits beside the seek bar.
    if (out.pixel_regions.size() > 1) {
        Rect box = out.pixel_regions.front();
        float area = 0;
        for (const Rect& r : out.pixel_regions) {
            box = Rect { ImVec2(std::min(box.min.x, r.min.x), std::min(box.min.y, r.min.y)),
                ImVec2(std::max(box.max.x, r.max.x), std::max(box.max.y, r.max.y)) };
            area += r.width() * r.height();
        }
        if (box.width() * box.height() <= 2 * area)
            out.pixel_regions = { box };
    }
    return out;
}

std::optional<FrameClock::duration> next_overlay_change(std::span<const Overlay* const> overlays)
{
    std::optional<FrameClock::duration> soonest;
    for (const Overlay* overlay : overlays)
        if (const auto change = overlay->next_change(); change && (!soonest || *change < *soonest))
            soonest = change;
    return soonest;
}

} // namespace tk
