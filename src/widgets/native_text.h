#pragma once

#include "tk/context.h"
#include "tk/rect.h"
#include "widgets/system_symbol.h"

#include <string_view>

// Sidebar labels rendered with the platform's text renderer, cached per appearance.
namespace widgets::sidebar::native_text {

// Draws `text` from x = `left`, vertically centred in `rect`, at most up to rect's right edge.
// The width and the texture are cached for the run, failures too: a text that measures 0 is not
// measured again, and one whose render failed is not rendered again. Returns false when nothing was
// drawn (the caller then draws the text itself).
bool paint(tk::Context& ui, std::string_view text, const tk::Rect& rect, bool semibold, system_symbol::Rgba colour,
    float left, float font_size);

} // namespace widgets::sidebar::native_text
