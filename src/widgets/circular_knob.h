#pragma once

#include "tk/context.h"
#include "tk/mesh.h"
#include "tk/painter.h"

#include <array>
#include <imgui.h>
#include <optional>
#include <string>
#include <string_view>

// The toolbar's small rotary knobs ("vl" volume, "fx" echo mix, "sp" speed): vertical drag,
// double-click reset, arrow keys once clicked, a percentage tooltip. The knob holds no value; only
// a running drag lives in temporary memory. UI thread, inside a frame (the helpers are pure).
namespace widgets::circular_knob {

struct DragState {
    float start_value = 0;
    float value = 0;
    bool moved = false;
};

struct KnobOutput {
    std::optional<float> new_value;
    bool finished_change = false;
    bool hovered = false;
    bool secondary_clicked = false;
};

// The colour the knob is drawn over (the toolbar's body); its translucent colours are composed on it.
inline constexpr ImU32 BACKGROUND = IM_COL32(42, 41, 42, 255);

KnobOutput show(tk::Context& ctx, std::string_view id_text, bool centred, float centre_x, float centre_y, float value,
    float reset_value, bool enabled, float tooltip_top_y);

// The knob's interaction id.
ImGuiID knob_id(std::string_view id_text);
// The temporary-memory entry keeping a knob's meshes between frames (removing it rebuilds them).
ImGuiID mesh_cache_id(std::string_view id_text);

// The tooltip text of a knob at shown value v.
std::string tooltip_text(std::string_view id_text, bool centred, float v);

// The 9 rim points of a half disc at `centre` pointing along `direction`: centre + radius ×
// (cos a · direction + sin a · normal) for a = −90° + 22.5° · i.
std::array<ImVec2, 9> round_cap_points(ImVec2 centre, ImVec2 direction, ImVec2 normal, float radius);

// A half disc in `colour` with a feathered rim fading to transparent.
void add_round_cap(
    tk::Mesh& mesh, ImU32 colour, ImVec2 centre, ImVec2 direction, ImVec2 normal, float radius, float feather);
// Four corners in order, one colour each.
void add_mesh_quad(tk::Mesh& mesh, ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, ImU32 ca, ImU32 cb, ImU32 cc, ImU32 cd);
// Appends the ring from value `from` to `to` (0 lower left, 0.5 up, 1 lower right).
void add_arc(tk::Mesh& mesh, ImVec2 centre, float from, float to, ImU32 colour, float pixels_per_point);
// The ring from `from` to `to` as one mesh.
void paint_arc(const tk::Painter& painter, ImVec2 centre, float from, float to, ImU32 colour, float pixels_per_point);
// Appends the pointer from `a` to `b`: a 1.5-wide line with round caps and a feathered edge.
void add_line(tk::Mesh& mesh, ImVec2 a, ImVec2 b, ImU32 colour, float feather);

} // namespace widgets::circular_knob
