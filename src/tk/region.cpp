/*
 * Hands out item rectangles from a region, moving its cursor with each call, so the order of calls
 * decides where left-to-right items land.
 */
#include "tk/region.h"

#include "tk/rounding.h"

#include <algorithm>
#include <cmath>

namespace tk {

Rect Region::allocate(ImVec2 size)
{
    if (layout == RegionLayout::Centered) {
        const Rect free = available();
        const float w = std::min(size.x, free.width());
        const float h = std::min(size.y, free.height());
        const ImVec2 min(
            round_half_away(free.min.x + (free.width() - w) / 2), round_half_away(free.min.y + (free.height() - h) / 2));
        // Uses up the free width, so available_width() is 0 after one centred item.
        cursor.x = rect.max.x;
        return Rect::from_size(min, ImVec2(w, h));
    }
    const float top = round_half_away(rect.min.y + (rect.height() - size.y) / 2);
    const Rect placed = Rect::from_size(ImVec2(cursor.x, top), size);
    cursor.x += size.x + spacing;
    return placed;
}

} // namespace tk
