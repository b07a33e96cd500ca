#pragma once

#include "tk/rect.h"

#include <imgui.h>
#include <span>

namespace tk {

// Where a stroke lies relative to the rectangle's edge.
enum class StrokeKind { Inside, Middle, Outside };

// Draws into one ImGui draw list, clipped to `clip`. Cheap to copy; colours are straight-alpha
// ImU32 (see tk/colors.h) and go through ImGui's style alpha. Main thread, inside a frame.
struct Painter {
    ImDrawList* list = nullptr;
    Rect clip;

    // The current window's draw list and clip rectangle.
    static Painter current();

    // A copy clipped to the intersection with `rect`.
    Painter with_clip(const Rect& rect) const { return Painter { list, clip.intersect(rect) }; }
    bool is_visible(const Rect& rect) const { return clip.is_positive() && clip.intersects(rect); }

    void rect_filled(const Rect& rect, ImU32 colour, float rounding = 0, ImDrawFlags flags = 0) const;
    // A stroke of `width` whose outer or inner edge or centre lies on the rectangle's edge; ImGui's
    // half-pixel path offset is corrected, so an inside stroke of 1 fills exactly the edge pixels.
    void rect_stroke(
        const Rect& rect, float rounding, float width, ImU32 colour, StrokeKind kind, ImDrawFlags flags = 0) const;
    void line(ImVec2 a, ImVec2 b, float width, ImU32 colour) const;
    void polyline(std::span<const ImVec2> points, bool closed, float width, ImU32 colour) const;
    void convex_filled(std::span<const ImVec2> points, ImU32 colour) const;
    void circle_filled(ImVec2 centre, float radius, ImU32 colour, int segments = 0) const;
    void circle_stroke(ImVec2 centre, float radius, float width, ImU32 colour, int segments = 0) const;
    // `uv0`–`uv1` is the part of the texture shown; `tint` multiplies its colour.
    void image(ImTextureID texture, const Rect& rect, ImVec2 uv0 = ImVec2(0, 0), ImVec2 uv1 = ImVec2(1, 1),
        ImU32 tint = IM_COL32_WHITE, float rounding = 0) const;

    // Runs `draw` with the draw list clipped to `clip` (for direct ImDrawList calls, text).
    template <typename F> void clipped(F&& draw) const
    {
        if (!clip.is_positive())
            return;
        list->PushClipRect(clip.min, clip.max, false);
        draw(*list);
        list->PopClipRect();
    }
};

} // namespace tk
