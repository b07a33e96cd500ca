#pragma once

#include "tk/context.h"
#include "tk/rect.h"

#include <imgui.h>
#include <optional>
#include <utility>
#include <vector>

// The rectangles of the menus open in this frame, kept in temporary memory, and the holes they cut
// into the play ring and the seek-bar overlay. The driver reads the previous frame's values, resets,
// and each open menu marks itself while drawn. UI thread.
namespace platform::native_playback_effects {

void reset_frame(tk::Context& ctx);
void mark_menu_open(tk::Context& ctx, const tk::Rect& rect);
// Appends unless an identical rectangle is listed already.
void insert_menu_rect(tk::Memory& memory, const tk::Rect& rect);
bool menu_was_open(tk::Context& ctx);
std::vector<tk::Rect> previous_menu_rects(tk::Context& ctx);
// Whether a pointer button was pressed, held or released this frame, and where the pointer is.
std::pair<bool, std::optional<ImVec2>> pointer_activity_outside_menu(tk::Context& ctx);

// Each rectangle grown by 24 points, then merged until none intersect (touching edges count):
// the overlays cut holes with the even-odd rule, where an overlap would show the ring again.
std::vector<tk::Rect> merged_occlusions(std::vector<tk::Rect> rects);

// Hands the merged list to both overlays at the zoom factor (1 here: the toolkit has no zoom).
void sync_ring_mask(tk::Context& ctx, float zoom = 1);

} // namespace platform::native_playback_effects
