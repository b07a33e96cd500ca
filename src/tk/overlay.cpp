#include "tk/overlay.h"

#include "tk/damage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tk {
namespace {

    // A list ready for overlays: the display's clip, the font atlas.
    void begin(ImDrawList& list, ImVec2 display)
    {
        list._ResetForNewFrame();
        // Lines as geometry, not from the font atlas: the overlays may be drawn in memory, where the
        // atlas's pixels are not kept.
        list.Flags &= ~ImDrawListFlags_AntiAliasedLinesUseTex;
        list.PushClipRect(ImVec2(0, 0), display);
        list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    }

    // Paints `overlay` into `list` (from `begin`), each region clipped to itself, and adds its
    // regions in framebuffer pixels to `pixel_regions`.
    void paint_one(const Overlay& overlay, ImDrawList& list, ImVec2 display, ImVec2 scale,
        std::vector<Rect>& pixel_regions)
    {
        const Rect framebuffer { ImVec2(0, 0), ImVec2(std::floor(display.x * scale.x), std::floor(display.y * scale.y)) };
        for (const Rect& region : overlay.regions()) {
            // Whole pixels, so that what the region keeps and what it shows are the same pixels.
            const Rect pixels = Rect { ImVec2(std::floor(region.min.x * scale.x), std::floor(region.min.y * scale.y)),
                ImVec2(std::ceil(region.max.x * scale.x), std::ceil(region.max.y * scale.y)) }
                                    .intersect(framebuffer);
            if (!pixels.is_positive())
                continue;
            pixel_regions.push_back(pixels);
            // The overlay's own clips, within its region: nothing lands outside what is kept.
            const ImVec4 clip(
                pixels.min.x / scale.x, pixels.min.y / scale.y, pixels.max.x / scale.x, pixels.max.y / scale.y);
            // An empty last command is reused by the next clip change, so it is this overlay's too.
            const int first = list.CmdBuffer.Size - (list.CmdBuffer.back().ElemCount == 0 ? 1 : 0);
            list.PushClipRect(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w), true);
            overlay.paint(list);
            list.PopClipRect();
            for (int i = first; i < list.CmdBuffer.Size; ++i) {
                ImVec4& c = list.CmdBuffer[i].ClipRect;
                c = ImVec4(std::max(c.x, clip.x), std::max(c.y, clip.y), std::min(c.z, clip.z), std::min(c.w, clip.w));
            }
        }
    }

    // Regions near each other are kept and shown as one rectangle (one copy each way instead of
    // several), as long as that adds little: the ring sits beside the seek bar.
    void merge_near(std::vector<Rect>& regions)
    {
        if (regions.size() < 2)
            return;
        Rect box = regions.front();
        float area = 0;
        for (const Rect& r : regions) {
            box = Rect { ImVec2(std::min(box.min.x, r.min.x), std::min(box.min.y, r.min.y)),
                ImVec2(std::max(box.max.x, r.max.x), std::max(box.max.y, r.max.y)) };
            area += r.width() * r.height();
        }
        if (box.width() * box.height() <= 2 * area)
            regions = { box };
    }

    // `from`'s commands at the end of `to`, with their clips and textures.
    void append(ImDrawList& to, const ImDrawList& from)
    {
        for (const ImDrawCmd& cmd : from.CmdBuffer) {
            if (cmd.ElemCount == 0 || cmd.UserCallback)
                continue;
            const ImDrawIdx* indices = from.IdxBuffer.Data + cmd.IdxOffset;
            const auto [low, high] = index_range(from, cmd);
            const int vertices = high - low + 1;
            to.PushClipRect(ImVec2(cmd.ClipRect.x, cmd.ClipRect.y), ImVec2(cmd.ClipRect.z, cmd.ClipRect.w));
            to.PushTextureID(cmd.TextureId);
            to.PrimReserve(static_cast<int>(cmd.ElemCount), vertices);
            std::memcpy(to._VtxWritePtr, from.VtxBuffer.Data + cmd.VtxOffset + low,
                static_cast<std::size_t>(vertices) * sizeof(ImDrawVert));
            const auto base = static_cast<ImDrawIdx>(to._VtxCurrentIdx);
            for (unsigned int i = 0; i < cmd.ElemCount; ++i)
                to._IdxWritePtr[i] = static_cast<ImDrawIdx>(base + (indices[i] - low));
            to._VtxWritePtr += vertices;
            to._IdxWritePtr += cmd.ElemCount;
            to._VtxCurrentIdx += static_cast<unsigned int>(vertices);
            to.PopTextureID();
            to.PopClipRect();
        }
    }

} // namespace

OverlayPaint paint_overlays(std::span<const Overlay* const> overlays, ImDrawList& list, ImVec2 display, ImVec2 scale)
{
    OverlayPaint out;
    out.list = &list;
    begin(list, display);
    for (const Overlay* overlay : overlays)
        paint_one(*overlay, list, display, scale, out.pixel_regions);
    merge_near(out.pixel_regions);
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

OverlayPaint OverlayLooks::paint(std::span<const Overlay* const> overlays, ImDrawList& list, ImVec2 display,
    ImVec2 scale, FrameClock::time_point now, bool whole)
{
    const bool same = std::equal(overlays.begin(), overlays.end(), m_looks.begin(), m_looks.end(),
        [](const Overlay* overlay, const Look& look) { return overlay == look.overlay; });
    if (!same) {
        m_looks.resize(overlays.size());
        whole = true;
    }
    m_repainted = 0;
    OverlayPaint out;
    out.list = &list;
    begin(list, display);
    for (std::size_t i = 0; i < overlays.size(); ++i) {
        Look& look = m_looks[i];
        if (!look.list)
            look.list = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
        if (whole || (look.due && *look.due <= now + SLACK)) {
            look.overlay = overlays[i];
            look.pixel_regions.clear();
            begin(*look.list, display);
            paint_one(*look.overlay, *look.list, display, scale, look.pixel_regions);
            const auto change = look.overlay->next_change();
            look.due = change ? std::optional<FrameClock::time_point>(now + *change) : std::nullopt;
            ++m_repainted;
        }
        append(list, *look.list);
        out.pixel_regions.insert(out.pixel_regions.end(), look.pixel_regions.begin(), look.pixel_regions.end());
    }
    merge_near(out.pixel_regions);
    return out;
}

std::optional<FrameClock::time_point> OverlayLooks::next_change() const
{
    std::optional<FrameClock::time_point> soonest;
    for (const Look& look : m_looks)
        if (look.due && (!soonest || *look.due < *soonest))
            soonest = look.due;
    return soonest;
}

} // namespace tk
