#pragma once

#include "tk/context.h"
#include "tk/interact.h"

#include <string>
#include <string_view>

namespace widgets::tooltip {

// What the fixed-top tooltip of a widget showed in the last frame, kept under the widget's id
// extended with "sorvane-fixed-y-tooltip" (tests and the next frame read it).
struct FixedTooltip {
    std::string text;
    float x = 0;
    float top_y = 0;
    int frame = -1;
};

// A tooltip whose top edge is at `top_y`, centred on `x`, in the tooltip frame (fill rgb(48,48,51),
// margins 7 × 4, radius 6); digits in the monospace face. Nothing when the text is empty or not
// visible. Drawn on the foreground list. UI thread, inside a frame.
void show_at_fixed_top_y(
    tk::Context& ctx, const tk::Response& response, std::string_view text, bool visible, float x, float top_y);

// The record of the last frame's tooltip of `response_id`, or null.
const FixedTooltip* shown(tk::Context& ctx, ImGuiID response_id);

} // namespace widgets::tooltip
