/*
 * Supplies the track table's fixed text styles and decides row hover from the pointer and one flag
 * in the context's memory, leaving station initials to the radio artwork code.
 */
#include "widgets/track_table_style.h"

#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "widgets/radio_artwork.h"

namespace widgets::track_table_style {

namespace fonts = platform::native_fonts;

tk::TextStyle title_text() { return { fonts::SEMIBOLD, 13, tk::rgb(142, 142, 147), 0 }; }
tk::TextStyle header_text() { return { fonts::BOLD, 11, IM_COL32(245, 245, 247, 122), 1.3f }; }
tk::TextStyle summary_text() { return { fonts::MEDIUM, 13, IM_COL32(245, 245, 247, 153), 0 }; }
tk::TextStyle technical_text() { return { fonts::SEMIBOLD, 13, tk::rgb(98, 98, 102), 0 }; }
tk::TextStyle body_text() { return { fonts::MEDIUM, 13, tk::rgb(142, 142, 147), 0 }; }

bool row_is_hovered(tk::Context& ctx, const tk::Rect& cell, const tk::Rect& row_span)
{
    // A cell at y 100–140 and a row span at 120–160 leave 120–140. Without overlap the maximum
    // falls below the minimum, and the row is turned down before the pointer is asked for.
    const tk::Rect test { ImVec2(row_span.min.x, std::max(cell.min.y, row_span.min.y)),
        ImVec2(row_span.max.x, std::min(cell.max.y, row_span.max.y)) };
    if (!test.is_positive() || !tk::pointer_over(test))
        return false;
    // Asked only of the row under the pointer: the other rows skip the lookup.
    static const ImGuiID knob_drag = tk::id("knob-drag-active");
    return !ctx.memory().get_or(knob_drag, false);
}

std::string station_initials(std::string_view name) { return radio_artwork::initials(name, false); }

} // namespace widgets::track_table_style
