#pragma once

#include "tk/context.h"
#include "tk/painter.h"
#include "tk/rect.h"

#include <cstddef>
#include <imgui.h>
#include <string_view>

namespace tk {

// How a text is drawn: a registered font family at a point size (the nearest baked size), a
// straight-alpha colour and extra space after every glyph in points.
struct TextStyle {
    std::string_view family = PROPORTIONAL;
    float points = 13;
    ImU32 colour = IM_COL32_WHITE;
    float letter_spacing = 0;
};

// The ellipsis that ends a cut text.
inline constexpr std::string_view ELLIPSIS = "\u2026";

// Where a text is cut to fit a width: the first `bytes` bytes are drawn, followed by "…" when
// `cut`; `width` is the drawn width including the ellipsis.
struct TextFit {
    std::size_t bytes = 0;
    bool cut = false;
    float width = 0;
};

// Text through the context's fonts. Every call measures anew (no per-text cache) and allocates
// nothing. Code points the font lacks are noted in the font registry, which may add them to the
// atlas between frames. Main thread, inside a frame.
class Text {
public:
    // Width and line height (the font's draw size) of a single line.
    static ImVec2 measure(Context& ctx, const TextStyle& style, std::string_view text);
    // The line height `measure` gives, without a text.
    static float line_height(Context& ctx, const TextStyle& style);
    // Draws with the top-left corner at `pos`; returns the width drawn.
    static float draw(Context& ctx, const Painter& painter, const TextStyle& style, ImVec2 pos, std::string_view text);
    // The same for a text whose width `measure` just gave (it is not measured again).
    static float draw_measured(
        Context& ctx, const Painter& painter, const TextStyle& style, ImVec2 pos, std::string_view text, float width);
    // The longest prefix (whole code points) that fits `max_width` with "…" after it, or all of it.
    static TextFit fit(Context& ctx, const TextStyle& style, std::string_view text, float max_width);
    // Several lines broken at spaces to fit `wrap_width` (ImGui's word wrap, at the font's draw size).
    static ImVec2 measure_wrapped(Context& ctx, const TextStyle& style, std::string_view text, float wrap_width);
    static void draw_wrapped(Context& ctx, const Painter& painter, const TextStyle& style, ImVec2 pos,
        std::string_view text, float wrap_width);
    // Draws left-aligned and vertically centred in `rect`, cut with "…" at its right edge and clipped
    // to it. Returns true when the text was cut.
    static bool draw_fitted(
        Context& ctx, const Painter& painter, const TextStyle& style, const Rect& rect, std::string_view text);
    // The same for a text whose width `measure` just gave: a text that fits is not measured again.
    static bool draw_fitted_measured(Context& ctx, const Painter& painter, const TextStyle& style, const Rect& rect,
        std::string_view text, float width);
    // Notes the code points of `text` that `font` lacks, so the atlas gains them between frames: for
    // texts ImGui draws itself (a text field's).
    static void note_missing(Context& ctx, const ImFont& font, std::string_view text);
};

// Whether something drawn inside `bounds` shows the same pixels whether the draw list clips it to
// `clip` or to its current clip rectangle: `bounds` lies inside both, 3 pixels clear of every
// fractional right, top and bottom edge (a renderer's scissor is a whole-pixel box and may lose up
// to 2 pixels of a fractional one) and from the whole pixel at or left of each left edge on (where
// the scissor starts), and both are on screen. Then the clip needs no push and pop of its own.
bool clip_is_redundant(const ImDrawList& list, const Rect& clip, const Rect& bounds);

} // namespace tk
