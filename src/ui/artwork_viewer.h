#pragma once

// The artwork viewer: the shown item's cover large in a rounded square over a dark backdrop that
// covers the window. Escape (without modifiers) or a click anywhere closes it. Drawn last in the
// frame, above the toolbar; while it is open the native playback effects are off and the play ring
// is frozen. Main thread, inside a frame.

#include "tk/context.h"
#include "tk/rect.h"

#include <imgui.h>

namespace app {
class App;
}

namespace ui::artwork_viewer {

inline constexpr float SQUARE_SHARE = 0.78f; // of the window's shorter side
inline constexpr float CORNER_RADIUS = 22;
inline constexpr ImU32 BACKDROP = IM_COL32(0, 0, 0, 218);
inline constexpr ImU32 PLACEHOLDER = IM_COL32(24, 24, 25, 255);
inline constexpr ImU32 BORDER = IM_COL32(255, 255, 255, 38);

// The square the cover fills, centred in the area.
tk::Rect square(const tk::Rect& area);

// The texture coordinates of a texture's centre square: a wide texture is cropped left and right,
// a tall one top and bottom, a square one shown whole.
struct UvRange {
    ImVec2 uv0;
    ImVec2 uv1;
};
UvRange centre_square_uv(float width, float height);

} // namespace ui::artwork_viewer

namespace ui {

// Does nothing while `App::artwork_viewer_item` is absent.
void show_artwork_viewer(app::App& app, tk::Context& ctx);

} // namespace ui
