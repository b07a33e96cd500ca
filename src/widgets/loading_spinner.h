#pragma once

#include "tk/context.h"
#include "tk/painter.h"

#include <imgui.h>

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
// Off the painter's clip it draws nothing and asks no repaint; otherwise it asks one in 8 ms.
void paint(tk::Context& ui, const tk::Painter& painter, ImVec2 centre, bool large);
void paint_arc(
    const tk::Painter& painter, ImU32 colour, ImVec2 centre, float radius, float width, double time, double period);

} // namespace widgets::loading_spinner
