#pragma once

#include "tk/context.h"
#include "tk/function_ref.h"
#include "tk/painter.h"
#include "tk/rect.h"
#include "tk/visuals.h"

#include <imgui.h>

namespace tk {

// The look of a scroll area's floating bar. The bar is dormant while the pointer is outside the
// area (invisible by default), active while it is inside (a thin handle), and interacting while the
// pointer is over the bar or drags its handle (full width, with its track).
struct ScrollBarStyle {
    float bar_width = 12; // interacting
    float floating_width = 6; // active
    float handle_min_length = 28;
    float inner_margin = 3; // between the content and the bar
    float outer_margin = 2; // between the bar and the area's edge
    float rounding = 6;
    ImU32 track_colour = IM_COL32(44, 44, 46, 255);
    ImU32 handle_colour = IM_COL32(233, 237, 239, 255);
    float track_opacity_dormant = 0, track_opacity_active = 0, track_opacity_interacting = 0.7f;
    float handle_opacity_dormant = 0, handle_opacity_active = 0.55f, handle_opacity_interacting = 0.85f;
};

enum class ScrollBarState { Hidden, Dormant, Active, Interacting };

// What the body of a scroll area sees.
struct ScrollView {
    Rect viewport; // the visible part, in screen points (the child window's clip rectangle)
    double offset = 0; // scrolled distance in points, whole pixels
    Painter painter; // the area's draw list clipped to the viewport
    // The top-left corner of the content: viewport.min.y − offset (as a double, for tall content).
    double content_top() const { return static_cast<double>(viewport.min.y) - offset; }
};

struct ScrollOutput {
    Rect viewport;
    double offset = 0;
    float content_height = 0;
    ScrollBarState bar = ScrollBarState::Hidden;
};

// A vertical scroll area filling the space left in the current window. Its offset applies in the
// frame it changes: the wheel's scroll delta is taken while the pointer is over the area, and the
// offset moves by it (y away from the user scrolls up), in whole pixels, clamped to the content.
// ImGui's own wheel handling and scroll bar are off; the area paints its floating bar itself. The
// body lays out its content from the child window's cursor (ImGui's cursor already includes the
// offset). State lives in the context's memory under the id. Main thread, inside a frame.
class ScrollArea {
public:
    explicit ScrollArea(ImGuiID id)
        : m_id(id)
    {
    }

    ScrollArea& style(const ScrollBarStyle& style)
    {
        m_style = style;
        return *this;
    }
    // Content shorter than this keeps the area at least this high.
    ScrollArea& min_height(float height)
    {
        m_min_height = height;
        return *this;
    }

    // The area is at most this high (the space available otherwise).
    ScrollArea& max_height(float height)
    {
        m_max_height = height;
        return *this;
    }
    // Applies a wheel delta routed here (points, positive y scrolls up) in this frame, at once.
    ScrollArea& scroll_by(float delta)
    {
        m_scroll_by = delta;
        return *this;
    }
    // The visuals the body draws with (and everything it calls reads through `visuals(ctx)`).
    ScrollArea& visuals(const Visuals& visuals)
    {
        m_visuals = visuals;
        m_has_visuals = true;
        return *this;
    }

    ScrollOutput show(Context& ctx, FunctionRef<void(const ScrollView&)> body);

    // Sets the offset that the next frame starts with (scroll to a row, back to the top).
    static void scroll_to(Context& ctx, ImGuiID id, double offset);

    const ScrollBarStyle& bar_style() const { return m_style; }

private:
    ImGuiID m_id;
    ScrollBarStyle m_style;
    float m_min_height = 64;
    float m_max_height = 0; // 0: no limit
    float m_scroll_by = 0;
    Visuals m_visuals;
    bool m_has_visuals = false;
};

// The floating bar's geometry for a viewport, content height and offset; empty rects when the
// content fits. Pure, for the area and its tests.
struct ScrollBarGeometry {
    Rect track;
    Rect handle;
};
ScrollBarGeometry scroll_bar_geometry(
    const Rect& viewport, float content_height, double offset, float width, const ScrollBarStyle& style);

// Wheel tuning, once per frame before any scroll area: a notch scrolls 120 points instead of the
// default 40, and a gesture keeps to one axis. Shift makes the wheel horizontal and Alt vertical;
// otherwise the axis is decided by the motion and kept for 0.15 s of further touchpad (precise)
// input. Deltas apply in their frame: there is no glide of its own, so `momentum_active` stays
// false. The application owns one for its life.
struct Scrolling {
    enum class Axis { None, Horizontal, Vertical };
    Axis axis_lock = Axis::None;
    double axis_lock_time = 0; // input time in seconds of the last lock or refresh
    bool momentum_active = false;

    static constexpr double LOCK_SECONDS = 0.15;

    // Rewrites the frame's scroll delta in `input`; `now` is the frame's input time.
    void apply(FrameInput& input, double now);
    void apply(Context& ctx);
};

// For a plain ImGui child window (not a ScrollArea): the vertical offset the next window begun
// starts with, and scrolling the current window so that `rect` comes into view in the next frame.
void set_next_window_scroll_y(float offset);
void scroll_into_view(const Rect& rect);

// Clamps to [0, content − viewport] and rounds to whole pixels.
double clamp_scroll_offset(double offset, double content_height, double viewport_height, float pixels_per_point);

} // namespace tk
