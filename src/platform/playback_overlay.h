#pragma once

#include "tk/colors.h"
#include "tk/context.h"
#include "tk/overlay.h"
#include "tk/rect.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <imgui.h>
#include <optional>
#include <span>
#include <vector>

// The play ring around the toolbar's play button and the seek-bar overlay, with C signatures.
// There is no compositor layer here: both keep their state (the ring: shown, pulsing, frozen; the
// fill: the playback timing of the latest frame) on a monotonic clock and are the window's
// overlays (tk/overlay), painted over everything the frame drew, popups included, with the menus'
// occlusions cut out; between frames the window repaints only them while they move. Geometry is
// in window points, origin top left. Main thread.
extern "C" {

// True when the ring exists after the call (false with no window, or for a first call that does
// not show it).
bool sv_play_ring_update(bool visible, bool pulse_requested, double cx, double cy, double radius, double line_width);
// Freezes and hides the ring; the green (0..1) it showed, -1.0 without a window or ring.
double sv_play_ring_suspend();
// `count` rectangles (x, y, width, height) where the ring must not show; 0 removes them.
void sv_play_ring_set_occlusions(const double* rects, std::size_t count);

// True when the overlay draws the fill and the hover marker (the caller draws neither): a window
// exists, the geometry is valid and 1 ≤ count ≤ 256.
bool sv_playback_overlay_seekbar(const double* bar_x, const std::uint8_t* bar_marked, std::size_t count,
    std::uint64_t track_key, bool enabled, bool playing, double origin_x, double origin_y, double width, double height,
    double bar_y, double bar_height, double bar_width, double progress, double duration_s, double rate, double opacity,
    double hover_x, double scale);
// As above, with the analysis pending: the overlay also draws the unlit bars with their pending wave
// at `time` (the frame's input time, seconds), over black.
bool sv_playback_overlay_seekbar_pending(const double* bar_x, const std::uint8_t* bar_marked, std::size_t count,
    std::uint64_t track_key, bool enabled, bool playing, double origin_x, double origin_y, double width, double height,
    double bar_y, double bar_height, double bar_width, double progress, double duration_s, double rate, double opacity,
    double hover_x, double scale, bool pending, double time);
// Hides the fill until the next call above; false only without a window.
bool sv_playback_overlay_hide();
// As sv_play_ring_set_occlusions, for the fill and the hover marker.
void sv_playback_overlay_set_occlusions(const double* rects, std::size_t count);
}

namespace platform::playback_overlay {

// Seconds on CLOCK_MONOTONIC.
double monotonic_seconds();
using Clock = std::function<double()>;

// Green of the pulse (0.65 → 1 → 0.65 over one second, smoothstep easing) at phase u in [0, 1).
double pulse_green(double u);

// The seek bar's pending wave at `time` seconds (a pulse every 5 s, in (0, 1]) and the factor it
// gives the unlit bars' white (1 without a wave).
float pending_wave(double time);
float pending_factor(float wave);
// An unlit bar before the analysis is ready: white × 0.18 × opacity × the wave's factor, over black.
ImU32 unlit_bar(float opacity, float wave);

// How long the analysis takes to fade in over the unlit bars, and its fade `since` seconds after
// it became ready (0..1).
inline constexpr double ANALYSIS_FADE_SECONDS = 0.14;
float analysis_fade(double since);
// A colour multiplied by a fade: channels × A / 255, alpha A (the fade's nearest byte).
tk::Premultiplied faded(tk::Premultiplied c, float a);
// A bar's colour while the analysis fades in: its shade faded by fade × opacity over `base`.
ImU32 fading_bar(tk::Premultiplied shade, float fade, float opacity, ImU32 base);
// A marked bar's dot while the analysis fades in: grey 173 faded by `fade`, over black.
ImU32 fading_dot(float fade);

// The ring's state. One per window; the C functions use the process's instance.
class PlayRing final : public tk::Overlay {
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

    // The overlay: the ring's bounds; its stroke in its present green, clipped to the visible
    // pieces; a change every 33 ms while it pulses.
    std::vector<tk::Rect> regions() const override;
    void paint(ImDrawList& list) const override;
    std::optional<tk::FrameClock::duration> next_change() const override;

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

// The seek bar's fill and hover marker, as a layer over the bars the seek bar paints unlit (while the
// analysis is pending, the unlit bars with their wave too, drawn over black): each
// bar lights in the accent colour at opacity × smoothstep of the playhead's way from the previous
// bar's centre to its own (a boundary bar fully once reached), the playhead predicted from the
// latest frame's position, rate and the clock. It shows only what the latest frame's seek bar asked
// for: a frame whose seek bar did not call it shows nothing of it.
class SeekOverlay final : public tk::Overlay {
public:
    // `frame` names the UI frame (ImGui's frame count by default).
    explicit SeekOverlay(Clock clock = monotonic_seconds, std::function<int()> frame = {});

    void set_window(std::optional<ImVec2> size) { m_window = size; }

    bool update(std::span<const double> bar_x, std::span<const std::uint8_t> bar_marked, std::uint64_t track_key,
        bool enabled, bool playing, tk::Rect rect, double bar_y, double bar_height, double bar_width, double progress,
        double duration_s, double rate, double opacity, double hover_x, double scale, bool pending = false,
        double time = 0);
    bool hide();
    void set_occlusions(std::span<const double> rects);
    // While the analysis fades in (after an `update` that shows the fill, in the same frame): the
    // overlay draws the bars over black too, bar i as fading_bar(shades[i], fade, opacity, base),
    // and the marked bars' dots (at `dot_y` from the top, the bars' width across) as
    // fading_dot(fade), the fade on the clock from `started` (input time, seconds; `time` is the
    // frame's). False when it does not show the fill or the shades are not one per bar.
    bool fade_in(std::span<const tk::Premultiplied> shades, ImU32 base, float opacity, double dot_y, double started,
        double time);

    // The playhead (0..1 of the track) now.
    double progress() const;
    // The opacity of bar i now (0 when unlit or hidden).
    double bar_opacity(std::size_t i) const;
    // Whether the latest frame asked for it and it shows something.
    bool shown() const;
    // Whether it draws the unlit bars with the pending wave now, and the wave's value.
    bool waving() const;
    float wave() const;
    // Whether it draws the analysis fading in now, and the fade (0..1).
    bool fading() const;
    float fade() const;

    std::vector<tk::Rect> regions() const override;
    void paint(ImDrawList& list) const override;
    std::optional<tk::FrameClock::duration> next_change() const override;

private:
    int frame() const;
    void follow(double time); // keeps the clock in step with the frame's input time

    Clock m_clock;
    std::function<int()> m_frame;
    std::optional<ImVec2> m_window;
    int m_updated_frame = -1;
    bool m_visible = false; // enabled with a duration, and not hidden
    bool m_playing = false;
    std::vector<double> m_bar_x;
    std::vector<std::uint8_t> m_marked;
    tk::Rect m_rect;
    double m_bar_y = 0, m_bar_height = 0, m_bar_width = 0, m_scale = 1;
    double m_progress = 0, m_duration = 0, m_rate = 1, m_opacity = 0, m_wall = 0;
    double m_hover_x = -1;
    bool m_pending = false;
    float m_unlit_opacity = 1;
    std::optional<double> m_time_offset; // the frame's input time − clock
    bool m_has_timing = false;
    std::uint64_t m_track = 0;
    double m_position = 0; // seconds at m_wall
    std::vector<double> m_occlusions;
    int m_fade_frame = -1;
    std::vector<tk::Premultiplied> m_shades;
    ImU32 m_base = 0;
    float m_fade_opacity = 1;
    double m_dot_y = 0;
    double m_fade_start = 0;
};

SeekOverlay& seek_overlay();

// `bounds` minus each (x, y, width, height) rectangle of `occlusions`: one clip rectangle each.
std::vector<tk::Rect> cut_out(const tk::Rect& bounds, std::span<const double> occlusions);

// Flattens interface rectangles into (x, y, width, height) window points at `scale` (at least 0.01)
// and hands them to both overlays; an empty list clears the masks.
std::vector<double> flatten(std::span<const tk::Rect> rects, float scale);
void set_occlusion(std::span<const tk::Rect> rects, float scale);

} // namespace platform::playback_overlay
