/*
 * A plain value type for layout and hit testing. The operations that derive a rectangle return a
 * new one and do not reorder the edges, so an inverted result is passed on as it is and
 * is_positive is how a caller tells. Half-open edges let neighbours share a border without both
 * containing a point on it.
 */
#pragma once

#include <algorithm>
#include <imgui.h>

namespace tk {

// An axis-aligned rectangle in points, min inclusive, max exclusive.
struct Rect {
    ImVec2 min { 0, 0 };
    ImVec2 max { 0, 0 };

    static Rect from_size(ImVec2 origin, ImVec2 size)
    {
        return Rect { origin, ImVec2(origin.x + size.x, origin.y + size.y) };
    }

    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    ImVec2 size() const { return ImVec2(width(), height()); }
    ImVec2 center() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
    bool is_positive() const { return max.x > min.x && max.y > min.y; }
    bool contains(ImVec2 p) const { return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y; }
    bool intersects(const Rect& other) const
    {
        // Strict comparisons, so touching is not overlapping: spans 0 to 10 and 10 to 20 fail on
        // 10 < 10.
        return min.x < other.max.x && other.min.x < max.x && min.y < other.max.y && other.min.y < max.y;
    }
    // The overlap; an empty rectangle (max ≤ min) when there is none.
    Rect intersect(const Rect& other) const
    {
        return Rect { ImVec2(std::max(min.x, other.min.x), std::max(min.y, other.min.y)),
            ImVec2(std::min(max.x, other.max.x), std::min(max.y, other.max.y)) };
    }
    Rect shrink(float amount) const
    {
        // Not clamped: a width of 10 shrunk by 6 comes out as -2.
        return Rect { ImVec2(min.x + amount, min.y + amount), ImVec2(max.x - amount, max.y - amount) };
    }
    Rect translate(ImVec2 d) const
    {
        return Rect { ImVec2(min.x + d.x, min.y + d.y), ImVec2(max.x + d.x, max.y + d.y) };
    }
    bool operator==(const Rect& o) const
    {
        return min.x == o.min.x && min.y == o.min.y && max.x == o.max.x && max.y == o.max.y;
    }
};

} // namespace tk
