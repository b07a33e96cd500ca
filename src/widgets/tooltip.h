#pragma once

#include "tk/context.h"
#include "tk/function_ref.h"
#include "tk/interact.h"
#include "tk/rect.h"
#include "tk/region.h"
#include "tk/text.h"

#include <string>
#include <string_view>
#include <vector>

// The program's tooltips: one line, digits in the monospace face, at most 250 pt wide (the text
// shortened in the middle to 236). UI thread, inside a frame (the layout and the truncation rule
// are pure).
namespace widgets::tooltip {

// The widest text a tooltip shows.
inline constexpr float TEXT_LIMIT = 236;

// One run of a tooltip line: a stretch of ASCII digits in JetBrains Mono Medium, or of other
// characters in `family`, both at `points`.
struct Run {
    std::string_view text;
    tk::TextStyle style;
};
std::vector<Run> tooltip_layout(std::string_view text, std::string_view family, float points = 12);
// The width of that line.
float layout_width(tk::Context& ctx, std::string_view text, std::string_view family, float points = 12);

// `text` shortened in the middle at grapheme-cluster boundaries until `width_of` says it fits
// `limit`: head…tail with the head one cluster longer when the kept count is odd; "…" when nothing
// fits; unchanged when it fits.
std::string middle_truncate(
    std::string_view text, tk::FunctionRef<float(std::string_view)> width_of, float limit = TEXT_LIMIT);
// The same measured by the tooltip layout in `family` at 12 pt.
std::string middle_truncate(tk::Context& ctx, std::string_view text, std::string_view family);

// Draws the tooltip layout of `text` with its top-left corner at `pos`; returns the width drawn.
float show_text(
    tk::Context& ctx, const tk::Painter& painter, ImVec2 pos, std::string_view text, std::string_view family);

// What an anchored tooltip showed in the last frame, under the widget's id extended with
// "sorvane-anchored-tooltip" (tests read it).
struct AnchoredTooltip {
    std::string text;
    tk::Rect rect; // the tooltip's frame as placed
    int frame = -1;
};
// A tooltip of the widget `id` for the label `label_rect`: its bottom-centre 5 pt above the label's
// top-centre, moved into the window horizontally, and its top-centre 5 pt below the label's
// bottom-centre when the window has no room above. Shown in the frame it is called (no delay).
void show_anchored(tk::Context& ctx, ImGuiID id, const tk::Rect& label_rect, std::string_view text);
const AnchoredTooltip* shown_anchored(tk::Context& ctx, ImGuiID id);

// The rule of a cut label: its full width is more than the drawn width + 0.5.
bool is_cut(float intrinsic_width, float drawn_width);

// Draws `label` in `style` cut to `rect` (left-aligned, vertically centred) and, while hovered and
// cut, shows `full_text` (when not empty) in an anchored tooltip. The response senses hover only.
tk::Response truncated_label(tk::Context& ctx, const tk::Rect& rect, ImGuiID id, const tk::TextStyle& style,
    std::string_view label, std::string_view full_text);
// The same clipped to `painter`'s clip as well, drawn into its list: as if that clip were pushed
// around the call, without changing the list's clip.
tk::Response truncated_label(tk::Context& ctx, const tk::Painter& painter, const tk::Rect& rect, ImGuiID id,
    const tk::TextStyle& style, std::string_view label, std::string_view full_text);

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
