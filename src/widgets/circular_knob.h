#pragma once

#include <array>
#include <imgui.h>

// The rotary knob; for now the geometry of its arcs' round ends.
namespace widgets::circular_knob {

// A half circle of radius r around c: from c − v·r through c + u·r to c + v·r, 9 points at 22.5°
// steps (u is the direction the cap bulges, v perpendicular to it; both unit vectors).
std::array<ImVec2, 9> round_cap_points(ImVec2 c, ImVec2 u, ImVec2 v, float r);

} // namespace widgets::circular_knob
