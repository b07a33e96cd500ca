#pragma once

#include "tk/context.h"
#include "tk/overlay.h"
#include "tk/painter.h"

#include <functional>
#include <imgui.h>
#include <optional>
#include <vector>

// The ring that shows a pending load: every spinner derives its motion from the input time, so all
// of them move in step. No state.
namespace widgets::loading_spinner {

inline constexpr float LARGE = 27;
inline constexpr float SMALL = 12;
inline constexpr int ARC_POINTS = 33;
inline constexpr double ARC_SPAN = 1.5555556; // radians

// Start angle of an arc rotating once per `period` seconds: 2π·(t mod period)/period.
double arc_start(double time, double period);
// The centre dot's pulse: a triangle wave over 1.2 s eased by cubic-bezier(0.42, 0, 0.58, 1).
double pulse(double time);
// The dot's radius for a spinner of side `size`: 4.5u·(0.44 + 0.56·pulse), u = size / 24.
double dot_radius(double time, float size);
// The cubic-bezier(0.42, 0, 0.58, 1) easing of q in [0, 1], by 16 bisection steps.
double ease_in_out(double q);

// Draws the spinner centred on `centre`: 27 points when large (with the pulsing dot), else 12.
// Off the painter's clip it draws nothing and asks no repaint; otherwise it asks one in 8 ms, or,
// while the window's spinner overlay takes the frame's spinners, leaves its turning to the overlay.
void paint(tk::Context& ui, const tk::Painter& painter, ImVec2 centre, bool large);
void paint_arc(
    const tk::Painter& painter, ImU32 colour, ImVec2 centre, float radius, float width, double time, double period);
// The spinner's look at `time` (no visibility test, no repaint).
void draw(const tk::Painter& painter, ImVec2 centre, bool large, double time);

// The frame's spinners as a layer over the whole frame (tk/overlay), so that their turning repaints
// only their squares: a spinner nothing is drawn over (no later shape of its draw list, no window
// above it) leaves the frame and turns in the overlay; one that something covers, or every one when
// the overlay is not allowed, stays in the frame with its 8-ms repaint. It shows only what the
// latest frame drew. Main thread.
class SpinnerOverlay final : public tk::Overlay {
public:
    using Clock = std::function<double()>;
    // `clock` gives seconds (a steady clock by default).
    explicit SpinnerOverlay(Clock clock = {});

    // Opens this frame to spinners, in a window of the given size; none: every spinner stays in
    // the frame.
    void set_window(std::optional<ImVec2> size);
    // Whether a spinner drawn now is handed over (the window was set this frame).
    bool open() const;
    // A spinner the frame drew at `time` into `painter`'s list: its vertices [first_vertex, end) and
    // the list's indices up to `end_index`.
    void add(const tk::Painter& painter, ImVec2 centre, bool large, double time, int first_vertex, int end_index);
    // After everything the frame draws (before ImGui renders it): keeps the spinners nothing covers
    // (when `allowed`) and removes their shapes from the frame; the others ask for the frame's
    // repaint.
    void end_frame(tk::Context& ctx, bool allowed);

    // The spinners it shows now.
    std::size_t shown() const;

    std::vector<tk::Rect> regions() const override;
    void paint(ImDrawList& list) const override;
    std::optional<tk::FrameClock::duration> next_change() const override;

private:
    struct Spinner {
        ImVec2 centre;
        bool large = false;
        tk::Rect region; // the square grown by the stroke's fringe, inside the painter's clip
        ImDrawList* list = nullptr;
        int first_vertex = 0, end_vertex = 0, end_index = 0;
    };

    // The UI frame: its context and number.
    struct Frame {
        const void* context = nullptr;
        int number = -1;
        bool operator==(const Frame&) const = default;
    };
    static Frame frame();
    double now() const;

    Clock m_clock;
    std::optional<ImVec2> m_window;
    Frame m_open_frame;
    Frame m_shown_frame;
    std::optional<double> m_time_offset; // input time − clock
    std::vector<Spinner> m_drawn; // this frame's
    std::vector<Spinner> m_kept;
};

// The main window's spinner overlay.
SpinnerOverlay& overlay();

} // namespace widgets::loading_spinner
