#pragma once

#include "tk/painter.h"
#include "tk/rect.h"

#include <imgui.h>

namespace tk {

// How a region places what is put into it.
enum class RegionLayout {
    // Items left to right from the cursor, each centred vertically in the region.
    LeftToRight,
    // One item centred both ways; an item as large as the region fills it.
    Centered,
};

// A rectangle of a window laid out by hand (a table cell), never an ImGui window of its own: its
// rectangle, a cursor and a clip rectangle (usually the cell ∩ the visible part of the table).
struct Region {
    Rect rect;
    ImVec2 cursor;
    Rect clip;
    RegionLayout layout = RegionLayout::LeftToRight;
    float spacing = 0; // between items of a left-to-right region

    static Region make(const Rect& rect, const Rect& visible, RegionLayout layout = RegionLayout::LeftToRight)
    {
        return Region { rect, rect.min, rect.intersect(visible), layout, 0 };
    }

    // What is still free: from the cursor to the region's right edge, the full height.
    Rect available() const { return Rect { ImVec2(cursor.x, rect.min.y), rect.max }; }
    float available_width() const { return std::max(0.0f, rect.max.x - cursor.x); }

    // Places an item of `size` and moves the cursor past it (left to right).
    Rect allocate(ImVec2 size);

    // A region in the space still free, with its own layout (the cell wrappers).
    Region child(RegionLayout child_layout) const { return Region { available(), cursor, clip, child_layout, 0 }; }

    Painter painter(const Painter& base) const { return Painter { base.list, base.clip.intersect(clip) }; }
    bool is_visible() const { return clip.is_positive(); }
};

} // namespace tk
