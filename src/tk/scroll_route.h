#pragma once

#include "tk/rect.h"

#include <cstdint>
#include <imgui.h>
#include <optional>
#include <utility>
#include <vector>

namespace tk {

// The window's two scroll regions side by side.
enum class ScrollRegion : std::uint8_t { Sidebar = 0, Content = 1 };

// What lies under the pointer: nothing, one of the window's panels, or a floating layer (a popup,
// tooltip, modal or foreground area).
enum class PointerLayer { None, Background, Floating };

// One frame's wheel input as the route reads it.
struct ScrollRouteInput {
    double time = 0; // the frame's input time in seconds
    std::optional<ImVec2> pointer;
    bool wheel_moved = false; // some wheel event of the frame moved
    bool wheel_ended = false; // some wheel event had the phase End or Cancel (never on SDL2)
    float smooth_y = 0; // the vertical scroll delta the toolkit is about to apply
    PointerLayer layer = PointerLayer::None;
};

// Latches each wheel gesture to the region in which it began: while the pointer is over another
// region, the frame's vertical delta is taken from the toolkit and kept for the latched region,
// which applies it itself. Registrations of one frame are used in the next. Pure; the window owns
// one for its life. UI thread.
class SidebarScrollRoute {
public:
    static constexpr double GESTURE_GAP_SECONDS = 0.15;

    // Starts a frame. Returns true when the caller must take the frame's vertical delta away from
    // the toolkit (it is kept as `pending()`).
    bool begin_frame(const ScrollRouteInput& input, bool momentum_active);

    // Adds a region drawn this frame (used from the next frame on).
    void register_region(ScrollRegion region, const Rect& rect) { m_new_regions.emplace_back(region, rect); }

    // The delta kept for `region` this frame, once; 0 otherwise.
    float take_pending(ScrollRegion region);

    std::optional<ScrollRegion> latched() const { return m_latched; }
    const std::optional<std::pair<ScrollRegion, float>>& pending() const { return m_pending; }
    const std::vector<std::pair<ScrollRegion, Rect>>& regions() const { return m_regions; }

private:
    std::optional<double> m_last_wheel_time;
    std::vector<std::pair<ScrollRegion, Rect>> m_regions;
    std::vector<std::pair<ScrollRegion, Rect>> m_new_regions;
    std::optional<std::pair<ScrollRegion, float>> m_pending;
    bool m_ended = false;
    std::optional<ScrollRegion> m_latched;
};

} // namespace tk
