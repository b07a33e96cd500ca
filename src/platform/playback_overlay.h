#pragma once

#include "tk/context.h"
#include "tk/rect.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <imgui.h>
#include <optional>
#include <span>
#include <vector>

// The play ring around the toolbar's play button and the seek-bar overlay, with C signatures.
// There is no compositor layer here: the ring keeps its state (shown, pulsing, frozen, occlusions)
// on a monotonic clock and is painted last in the frame, over everything the frame drew, popups
// included. The seek-bar overlay never takes over (the seek bar paints its own fill). Geometry is in
// window points, origin top left. Main thread.
extern "C" {

// True when the ring exists after the call (false with no window, or for a first call that does
// not show it).
bool sv_play_ring_update(bool visible, bool pulse_requested, double cx, double cy, double radius, double line_width);
// Freezes and hides the ring; the green (0..1) it showed, -1.0 without a window or ring.
double sv_play_ring_suspend();
// `count` rectangles (x, y, width, height) where the ring must not show; 0 removes them.
void sv_play_ring_set_occlusions(const double* rects, std::size_t count);

// Always false: the caller draws the fill and the hover marker.
bool sv_playback_overlay_seekbar(const double* bar_x, const std::uint8_t* bar_marked, std::size_t count,
    std::uint64_t track_key, bool enabled, bool playing, double origin_x, double origin_y, double width, double height,
    double bar_y, double bar_height, double bar_width, double progress, double duration_s, double rate, double opacity,
    double hover_x, double scale);
// Nothing to hide: true.
bool sv_playback_overlay_hide();
// Popups already cover the seek bar: nothing to do.
void sv_playback_overlay_set_occlusions(const double* rects, std::size_t count);
}

namespace platform::playback_overlay {

// Seconds on CLOCK_MONOTONIC.
double monotonic_seconds();
using Clock = std::function<double()>;

// Green of the pulse (0.65 → 1 → 0.65 over one second, smoothstep easing) at phase u in [0, 1).
double pulse_green(double u);

// The ring's state. One per window; the C functions use the process's instance.
class PlayRing {
public:
    explicit PlayRing(Clock clock = monotonic_seconds);

    // The window the ring lives in, with its size in window points; none detaches it.
    void set_window(std::optional<ImVec2> size);

    bool update(bool visible, bool pulse_requested, double cx, double cy, double radius, double line_width);
    double suspend();
    void set_occlusions(std::span<const double> rects);

    bool exists() const { return m_exists; }
    bool shown() const { return m_exists && !m_hidden && !m_suspended; }
    bool pulsing() const { return m_pulsing; }
    bool suspended() const { return m_suspended; }
    double line_width() const { return m_line_width; }
    // The green on screen now (base green for a ring that does not pulse).
    double green() const;
    // The pulse's phase in [0, 1) now (0 without a pulse).
    double phase() const;
    // How often the occlusions were taken over (an identical call with an unchanged window is not).
    int occlusion_rebuilds() const { return m_occlusion_rebuilds; }
    // The ring's bounds minus the occlusions, in window points: one clip rectangle each.
    std::vector<tk::Rect> visible_pieces() const;

    // Paints the ring on `list` (the foreground list, after everything else), window points divided
    // by `zoom`; asks for a repaint after 33 ms while it pulses and the window is not minimised.
    void paint(tk::Context& ctx, ImDrawList& list, float zoom = 1) const;

private:
    double layer_time() const;
    void trace(const char* format, ...) const;

    Clock m_clock;
    std::optional<ImVec2> m_window;
    bool m_exists = false;
    bool m_hidden = true;
    bool m_pulsing = false;
    bool m_suspended = false;
    double m_suspended_green = 1;
    double m_model_green = 1; // the stroke colour without the animation (never set: base)
    // The layer's own clock, as a compositor keeps it: local = (now − begin) × speed + offset.
    double m_speed = 1, m_offset = 0, m_begin = 0;
    double m_pulse_start = 0; // local time the pulse was attached
    std::optional<tk::Rect> m_ellipse;
    double m_line_width = 3;
    std::vector<double> m_occlusions;
    ImVec2 m_occlusion_bounds { 0, 0 };
    int m_occlusion_rebuilds = 0;
};

// The process's ring (main thread).
PlayRing& ring();

// Flattens interface rectangles into (x, y, width, height) window points at `scale` (at least 0.01)
// and hands them to both overlays; an empty list clears the masks.
std::vector<double> flatten(std::span<const tk::Rect> rects, float scale);
void set_occlusion(std::span<const tk::Rect> rects, float scale);

} // namespace platform::playback_overlay
