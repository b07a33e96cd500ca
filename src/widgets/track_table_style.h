#pragma once

#include "tk/interact.h"
#include "tk/rect.h"
#include "tk/text.h"

#include <string>
#include <string_view>

// The look of the track table's texts, its row hover test and the station initials.
namespace widgets::track_table_style {

tk::TextStyle title_text();
tk::TextStyle header_text(); // (245,245,247,122) straight, letter spacing 1.3
tk::TextStyle summary_text(); // (245,245,247,153) straight
tk::TextStyle technical_text();
tk::TextStyle body_text();

// Whether the pointer is over the row: the row span horizontally, the cell ∩ row span vertically,
// on the cell's layer; never while a knob is dragged ("knob-drag-active").
bool row_is_hovered(tk::Context& ctx, const tk::Rect& cell, const tk::Rect& row_span);

// The first character of each of the station name's first two words, joined.
std::string station_initials(std::string_view name);

} // namespace widgets::track_table_style
