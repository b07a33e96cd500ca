/*
 * Turns shape calls into ImDrawList primitives. Methods drop input that can't show, such as a zero
 * width or too few points, then draw through `clipped`, which pushes the painter's clip, runs the
 * call and pops it. A painter holds only a list pointer and a rectangle, so it must not outlive
 * the list.
 */
#include "tk/painter.h"

#include <imgui_internal.h>

namespace tk {

Painter Painter::current()
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The top of the stack is the clip in force now, nested pushes included. It is copied: a clip
    // pushed later does not narrow this painter, because `clipped` pushes without intersecting.
    const ImVec4 r = window->DrawList->_ClipRectStack.empty() ? window->ClipRect.ToVec4()
                                                              : window->DrawList->_ClipRectStack.back();
    return Painter { window->DrawList, Rect { ImVec2(r.x, r.y), ImVec2(r.z, r.w) } };
}

void Painter::rect_filled(const Rect& rect, ImU32 colour, float rounding, ImDrawFlags flags) const
{
    if (!is_visible(rect))
        return;
    clipped([&](ImDrawList& dl) { dl.AddRectFilled(rect.min, rect.max, ImGui::GetColorU32(colour), rounding, flags); });
}

void Painter::rect_stroke(
    const Rect& rect, float rounding, float width, ImU32 colour, StrokeKind kind, ImDrawFlags flags) const
{
    if (width <= 0)
        return;
    // AddRect strokes the path through min + 0.5 and max − 0.5; shift by half the width and undo that.
    float grow = 0;
    switch (kind) {
    case StrokeKind::Inside:
        grow = -width / 2;
        break;
    case StrokeKind::Middle:
        grow = 0;
        break;
    case StrokeKind::Outside:
        grow = width / 2;
        break;
    }
    // For an edge at 10 and an inside stroke of 2, grow is -1 and min is 10.5; AddRect's path then
    // runs at 11 and the stroke covers 10 to 12.
    const ImVec2 min(rect.min.x - grow - 0.5f, rect.min.y - grow - 0.5f);
    const ImVec2 max(rect.max.x + grow + 0.5f, rect.max.y + grow + 0.5f);
    if (!is_visible(Rect { ImVec2(min.x - width, min.y - width), ImVec2(max.x + width, max.y + width) }))
        return;
    // The radius follows the moved path: 8 with a width of 2 becomes 9 outside and 7 inside. A
    // square corner stroked inside would go to -1, hence the floor of 0.
    const float r = std::max(0.0f, rounding + grow);
    clipped([&](ImDrawList& dl) { dl.AddRect(min, max, ImGui::GetColorU32(colour), r, flags, width); });
}

void Painter::line(ImVec2 a, ImVec2 b, float width, ImU32 colour) const
{
    if (width <= 0)
        return;
    clipped([&](ImDrawList& dl) { dl.AddLine(a, b, ImGui::GetColorU32(colour), width); });
}

void Painter::polyline(std::span<const ImVec2> points, bool closed, float width, ImU32 colour) const
{
    if (width <= 0 || points.size() < 2)
        return;
    clipped([&](ImDrawList& dl) {
        dl.AddPolyline(points.data(), static_cast<int>(points.size()), ImGui::GetColorU32(colour),
            closed ? ImDrawFlags_Closed : ImDrawFlags_None, width);
    });
}

void Painter::convex_filled(std::span<const ImVec2> points, ImU32 colour) const
{
    if (points.size() < 3)
        return;
    clipped([&](ImDrawList& dl) {
        // ImGui fills this as a fan from the first point, so the outline must be convex.
        dl.AddConvexPolyFilled(points.data(), static_cast<int>(points.size()), ImGui::GetColorU32(colour));
    });
}

void Painter::circle_filled(ImVec2 centre, float radius, ImU32 colour, int segments) const
{
    if (radius <= 0)
        return;
    if (!is_visible(
            Rect { ImVec2(centre.x - radius, centre.y - radius), ImVec2(centre.x + radius, centre.y + radius) }))
        return;
    // A segment count of 0 lets ImGui choose one from the radius.
    clipped([&](ImDrawList& dl) { dl.AddCircleFilled(centre, radius, ImGui::GetColorU32(colour), segments); });
}

void Painter::circle_stroke(ImVec2 centre, float radius, float width, ImU32 colour, int segments) const
{
    if (radius <= 0 || width <= 0)
        return;
    clipped([&](ImDrawList& dl) { dl.AddCircle(centre, radius, ImGui::GetColorU32(colour), segments, width); });
}

void Painter::image(ImTextureID texture, const Rect& rect, ImVec2 uv0, ImVec2 uv1, ImU32 tint, float rounding) const
{
    if (!texture || !is_visible(rect))
        return;
    clipped([&](ImDrawList& dl) {
        if (rounding > 0)
            dl.AddImageRounded(texture, rect.min, rect.max, uv0, uv1, ImGui::GetColorU32(tint), rounding);
        else
            dl.AddImage(texture, rect.min, rect.max, uv0, uv1, ImGui::GetColorU32(tint));
    });
}

} // namespace tk
