#pragma once

#include "tk/context.h"
#include "tk/painter.h"
#include "tk/rect.h"

#include <imgui.h>

// The artwork cell's cover: the image rounded by 5 pt under a 0.5-pt outline inside its edge, the
// same in every row, so both shapes are kept once drawn and moved to the next rows. UI thread,
// inside the frame.
namespace widgets::artwork_cell {

constexpr float ROUNDING = 5;
constexpr float OUTLINE_WIDTH = 0.5f;

// Draws `texture`'s `uv0`–`uv1` into `rect` with the outline in `outline` (straight alpha), as
// Painter::image and Painter::rect_stroke draw them.
void paint_cover(tk::Context& ctx, const tk::Painter& painter, const tk::Rect& rect, ImTextureID texture, ImVec2 uv0,
    ImVec2 uv1, ImU32 outline);

// The memory id under which the cover's drawn shapes are kept.
ImGuiID cover_cache_id();

} // namespace widgets::artwork_cell
