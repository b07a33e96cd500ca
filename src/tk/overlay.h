#pragma once

#include "tk/rect.h"
#include "tk/repaint.h"

#include <imgui.h>
#include <memory>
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

// The overlays' looks between frames, each in a draw list of its own, so that each moves on its own
// deadline: a frame paints them all; a tick paints anew only those whose change is due, and the
// others show what they last painted (a spinner's tick does not repaint the ring's region with a
// look it was not due to show). Main thread.
class OverlayLooks {
public:
    // A change due this soon after a tick is painted with it (not seen apart on a 60-Hz display).
    static constexpr FrameClock::duration SLACK = std::chrono::milliseconds(6);

    // Paints `overlays` into `list` as paint_overlays does: all of them anew when `whole` (a frame),
    // or when they are not the ones last painted; else those due by `now` + SLACK.
    OverlayPaint paint(std::span<const Overlay* const> overlays, ImDrawList& list, ImVec2 display, ImVec2 scale,
        FrameClock::time_point now, bool whole);
    // When the soonest of the last painted overlays changes next; none while they all stand still.
    std::optional<FrameClock::time_point> next_change() const;
    // How many overlays the last `paint` painted anew.
    std::size_t repainted() const { return m_repainted; }

private:
    struct Look {
        const Overlay* overlay = nullptr;
        std::unique_ptr<ImDrawList> list;
        std::vector<Rect> pixel_regions;
        std::optional<FrameClock::time_point> due;
    };
    std::vector<Look> m_looks;
    std::size_t m_repainted = 0;
};

} // namespace tk
