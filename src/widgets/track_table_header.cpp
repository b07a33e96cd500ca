#include "widgets/track_table_header.h"

#include "tk/memory.h"

#include <algorithm>
#include <vector>

namespace widgets::track_table {

namespace layout = playlist_table_layout;

LayoutWidths resize_widths(const LayoutWidths& origin, std::size_t slot, std::size_t next_slot, float min_width,
    float next_min_width, float dx)
{
    LayoutWidths widths = origin;
    if (slot >= widths.size())
        return widths;
    std::vector<std::size_t> givers;
    if (next_slot <= layout::FILLER)
        for (std::size_t s = next_slot; s <= layout::FILLER; ++s)
            if (s != layout::HEART && origin[s] > 0)
                givers.push_back(s);
    if (givers.empty())
        givers.push_back(next_slot);

    const auto minimum = [&](std::size_t s) { return s == layout::HEART ? next_min_width : GIVING_MIN_WIDTHS[s]; };
    float grow = 0;
    for (std::size_t s : givers)
        if (s < widths.size())
            grow += origin[s] - minimum(s);
    grow = std::max(grow, 0.0f);
    const float shrink = std::max(origin[slot] - min_width, 0.0f);

    float change = std::clamp(dx, -shrink, grow);
    widths[slot] = origin[slot] + change;
    for (std::size_t s : givers) {
        if (s >= widths.size())
            continue;
        const float taken = change > 0 ? std::min(change, std::max(origin[s] - minimum(s), 0.0f)) : change;
        widths[s] = origin[s] - taken;
        change -= taken;
    }
    return widths;
}

layout::ChosenFlags chosen_flags(const tk::Memory& memory)
{
    if (auto stored = memory.persisted(layout::VISIBLE_COLUMNS_KEY))
        if (auto flags = layout::parse_flags(*stored))
            return *flags;
    return layout::DEFAULT_FLAGS;
}

void toggle_chosen_flag(tk::Memory& memory, std::size_t entry, bool shown)
{
    layout::ChosenFlags flags = chosen_flags(memory);
    flags[0] = true;
    if (entry < flags.size())
        flags[entry] = !shown;
    memory.set_persisted(std::string(layout::VISIBLE_COLUMNS_KEY), layout::format_flags(flags));
}

} // namespace widgets::track_table
