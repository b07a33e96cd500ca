#pragma once

#include "tk/rect.h"
#include "tk/repaint.h"

#include <imgui.h>
#include <optional>
#include <span>
#include <vector>

namespace tk {

// A layer over the whole frame that moves on its own, as a compositor's layer would (the play ring,
// the seek bar's fill): a frame shows it with `Context::show_overlay`, and until the next frame the
// loop repaints only the overlays' regions over the kept frame while they move. Main thread.
class Overlay {
public:
    virtual ~Overlay() = default;

    // Where it paints now, in window points; it changes nothing outside them.
    virtual std::vector<Rect> regions() const = 0;
    // Paints its present look on `list` (window points), inside `regions()`.
    virtual void paint(ImDrawList& list) const = 0;
    // How long its present look holds; none while it stands still.
    virtual std::optional<FrameClock::duration> next_change() const = 0;
};

// The overlays of a frame painted into one draw list, with the union of their regions in
// framebuffer pixels (origin top left, rounded outwards, inside the framebuffer).
struct OverlayPaint {
    const ImDrawList* list = nullptr;
    std::vector<Rect> pixel_regions;

    bool empty() const { return !list || list->CmdBuffer.empty() || pixel_regions.empty(); }
};

// Paints `overlays` into `list` for a `display` of the given size and scale (ImGui's shared draw
// data must exist: after the first frame). Regions are clipped to the framebuffer; each overlay's
// commands are clipped to its own regions.
OverlayPaint paint_overlays(std::span<const Overlay* const> overlays, ImDrawList& list, ImVec2 display, ImVec2 scale);

// The soonest change among `overlays`; none when they all stand still.
std::optional<FrameClock::duration> next_overlay_change(std::span<const Overlay* const> overlays);

} // namespace tk
