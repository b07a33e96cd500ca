#include "widgets/circular_knob.h"

#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/text.h"
#include "widgets/tooltip.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numbers>

namespace widgets::circular_knob {
namespace {

    constexpr float RING_RADIUS = 14;
    constexpr float HALF_WIDTH = 1.05f;
    constexpr tk::Premultiplied ACCENT = tk::opaque(240, 194, 46);

    float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

    ImU32 transparent(ImU32 c) { return c & ~IM_COL32_A_MASK; }

    ImVec2 add(ImVec2 a, ImVec2 b, float s = 1) { return ImVec2(a.x + b.x * s, a.y + b.y * s); }

    // A dimmed colour as the opaque colour it shows over the toolbar.
    ImU32 dimmed(tk::Premultiplied c, float f) { return tk::over(tk::linear_multiply(c, f), BACKGROUND); }

    ImGuiID focus_key()
    {
        static const ImGuiID key = tk::id("sorvane-circular-knob-keyboard-focus");
        return key;
    }

    // The meshes of a knob's last frame, rebuilt only when what they show changes (building the
    // arcs was most of a knob's frame).
    struct PaintCache {
        ImVec2 centre;
        float p = 0;
        float from = 0;
        float to = 0;
        ImU32 track = 0;
        ImU32 fill = 0;
        ImVec2 tip;
        ImU32 pointer = 0;
        tk::Mesh arcs;
        tk::Mesh line;
        bool arcs_built = false;
        bool line_built = false;
    };

    bool same(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }

} // namespace

ImGuiID knob_id(std::string_view id_text) { return tk::id_with(tk::id("circular-knob"), id_text); }

ImGuiID mesh_cache_id(std::string_view id_text) { return tk::id_with(knob_id(id_text), "paint-cache"); }

std::string tooltip_text(std::string_view id_text, bool centred, float v)
{
    if (id_text == "vl") {
        const float x = std::isfinite(v) ? clamp01(v) : 1.0f;
        return fmt::format("{:.0f}%", 100.0 * x * x * (3 - 2 * x));
    }
    if (centred) {
        const float q = (v - 0.5f) * 16;
        if (std::abs(q) < 1.1920929e-7f)
            return "0%";
        return fmt::format("{:+.1f}%", q);
    }
    return fmt::format("{}%", static_cast<long long>(std::round(v * 100)));
}

std::array<ImVec2, 9> round_cap_points(ImVec2 centre, ImVec2 direction, ImVec2 normal, float radius)
{
    std::array<ImVec2, 9> points;
    for (int i = 0; i < 9; ++i) {
        const float a = (-90.0f + 22.5f * static_cast<float>(i)) * std::numbers::pi_v<float> / 180;
        points[static_cast<std::size_t>(i)]
            = ImVec2(centre.x + radius * (std::cos(a) * direction.x + std::sin(a) * normal.x),
                centre.y + radius * (std::cos(a) * direction.y + std::sin(a) * normal.y));
    }
    return points;
}

void add_mesh_quad(tk::Mesh& mesh, ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, ImU32 ca, ImU32 cb, ImU32 cc, ImU32 cd)
{
    mesh.quad(a, b, c, d, ca, cb, cc, cd);
}

void add_round_cap(
    tk::Mesh& mesh, ImU32 colour, ImVec2 centre, ImVec2 direction, ImVec2 normal, float radius, float feather)
{
    const auto rim = round_cap_points(centre, direction, normal, radius);
    const auto outer = round_cap_points(centre, direction, normal, radius + feather);
    const unsigned c = mesh.vertex(centre, colour);
    const unsigned first = mesh.vertex(rim[0], colour);
    for (std::size_t i = 1; i < rim.size(); ++i)
        mesh.vertex(rim[i], colour);
    for (unsigned i = 0; i < 8; ++i)
        mesh.triangle(c, first + i, first + i + 1);
    const ImU32 clear = transparent(colour);
    for (std::size_t i = 0; i < 8; ++i)
        mesh.quad(rim[i], outer[i], outer[i + 1], rim[i + 1], colour, clear, clear, colour);
}

void add_arc(tk::Mesh& mesh, ImVec2 centre, float from, float to, ImU32 colour, float pixels_per_point)
{
    const float p = std::max(pixels_per_point, 1.0f);
    const float feather = 1 / p;
    const int n = std::max(static_cast<int>(std::ceil(std::abs(to - from) * 270 / 5)), 1);
    const auto angle = [](float t) { return (t * 270 + 135) * std::numbers::pi_v<float> / 180; };
    const auto point = [&](float t, float radius) {
        const float phi = angle(t);
        return ImVec2(centre.x + radius * std::cos(phi), centre.y + radius * std::sin(phi));
    };
    const float r_in = RING_RADIUS - HALF_WIDTH, r_out = RING_RADIUS + HALF_WIDTH;
    const ImU32 clear = transparent(colour);
    mesh.reserve(mesh.vertex_count() + static_cast<std::size_t>(n) * 12 + 2 * 26,
        mesh.index_count() + static_cast<std::size_t>(n) * 18 + 2 * 72);
    // One cosine and sine per segment edge; each edge is shared by its two segments.
    float cos_a = std::cos(angle(from)), sin_a = std::sin(angle(from));
    const auto at
        = [&](float c, float s, float radius) { return ImVec2(centre.x + radius * c, centre.y + radius * s); };
    for (int i = 0; i < n; ++i) {
        const float b = from + (to - from) * static_cast<float>(i + 1) / static_cast<float>(n);
        const float phi = angle(b);
        const float cos_b = std::cos(phi), sin_b = std::sin(phi);
        add_mesh_quad(mesh, at(cos_a, sin_a, r_in), at(cos_a, sin_a, r_out), at(cos_b, sin_b, r_out),
            at(cos_b, sin_b, r_in), colour, colour, colour, colour);
        add_mesh_quad(mesh, at(cos_a, sin_a, r_out), at(cos_a, sin_a, r_out + feather),
            at(cos_b, sin_b, r_out + feather), at(cos_b, sin_b, r_out), colour, clear, clear, colour);
        add_mesh_quad(mesh, at(cos_a, sin_a, r_in), at(cos_a, sin_a, r_in - feather), at(cos_b, sin_b, r_in - feather),
            at(cos_b, sin_b, r_in), colour, clear, clear, colour);
        cos_a = cos_b;
        sin_a = sin_b;
    }
    // Caps point away from the arc along the chord to the neighbouring segment point.
    const auto cap = [&](float end, float neighbour) {
        const ImVec2 e = point(end, RING_RADIUS), q = point(neighbour, RING_RADIUS);
        float dx = e.x - q.x, dy = e.y - q.y;
        const float len = std::sqrt(dx * dx + dy * dy);
        if (!(len > 0))
            return;
        dx /= len;
        dy /= len;
        add_round_cap(mesh, colour, e, ImVec2(dx, dy), ImVec2(-dy, dx), HALF_WIDTH, feather);
    };
    cap(from, from + (to - from) / static_cast<float>(n));
    cap(to, to - (to - from) / static_cast<float>(n));
}

void paint_arc(const tk::Painter& painter, ImVec2 centre, float from, float to, ImU32 colour, float pixels_per_point)
{
    tk::Mesh mesh;
    add_arc(mesh, centre, from, to, colour, pixels_per_point);
    mesh.paint(painter);
}

void add_line(tk::Mesh& mesh, ImVec2 a, ImVec2 b, ImU32 colour, float feather)
{
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    if (!(length > 0) || !std::isfinite(length))
        return;
    const ImVec2 dir(dx / length, dy / length);
    const ImVec2 normal(-dir.y, dir.x);
    const float hw = 0.75f;
    const ImU32 clear = transparent(colour);
    add_mesh_quad(mesh, add(a, normal, hw), add(b, normal, hw), add(b, normal, -hw), add(a, normal, -hw), colour,
        colour, colour, colour);
    add_mesh_quad(mesh, add(a, normal, hw), add(b, normal, hw), add(b, normal, hw + feather),
        add(a, normal, hw + feather), colour, colour, clear, clear);
    add_mesh_quad(mesh, add(a, normal, -hw), add(b, normal, -hw), add(b, normal, -hw - feather),
        add(a, normal, -hw - feather), colour, colour, clear, clear);
    add_round_cap(mesh, colour, b, dir, normal, hw, feather);
    add_round_cap(mesh, colour, a, ImVec2(-dir.x, -dir.y), ImVec2(-normal.x, -normal.y), hw, feather);
}

KnobOutput show(tk::Context& ctx, std::string_view id_text, bool centred, float centre_x, float centre_y, float value,
    float reset_value, bool enabled, float tooltip_top_y)
{
    const auto snap = [&](float x) { return centred && std::abs(x - 0.5f) <= 0.01875f ? 0.5f : x; };
    const auto cs = [&](float x) { return snap(clamp01(std::isfinite(x) ? x : 1.0f)); };

    // 1–2.
    const ImGuiID id = knob_id(id_text);
    const ImGuiID drag_key = tk::id_with(id, "drag-state");
    const tk::Rect square { ImVec2(centre_x - 18, centre_y - 18), ImVec2(centre_x + 18, centre_y + 18) };
    const tk::Response response
        = tk::interact(ctx, square, id, enabled ? tk::Sense::click_and_drag() : tk::Sense::hover());
    const bool focused = ctx.window_focused();
    tk::Memory& memory = ctx.memory();
    std::optional<DragState> drag;
    if (const auto* stored = memory.get<DragState>(drag_key))
        drag = *stored;
    KnobOutput out;
    out.hovered = response.hovered;
    out.secondary_clicked = response.secondary_clicked;

    if (!enabled) {
        drag.reset();
    } else {
        // 4–5.
        const bool primary_down = ImGui::IsMouseDown(0);
        if (response.drag_started && primary_down)
            drag = DragState { cs(value), cs(value), false };
        if (drag && focused && ((response.dragged && primary_down) || response.drag_stopped)) {
            if (response.pointer && response.press_origin) {
                const float dy = response.pointer->y - response.press_origin->y;
                drag->value = cs(drag->start_value + dy / -120.0f);
            }
            if (drag->value != drag->start_value)
                drag->moved = true;
            out.new_value = drag->value;
        }
        // 6.
        if (response.clicked && response.double_clicked) {
            out.new_value = cs(reset_value);
            out.finished_change = cs(reset_value) != cs(value);
            drag.reset();
        } else if (response.drag_stopped || (drag && (!focused || !primary_down))) {
            out.new_value = drag ? drag->value : cs(value);
            out.finished_change = drag && drag->moved;
            drag.reset();
        } else if (drag) {
            out.new_value = drag->value;
        }
        // A value set by an assistive tool, in the knob's reported range, lands as a drag's end.
        if (const auto asked = ctx.accessibility().take_value(id); asked && std::isfinite(*asked)) {
            const double raw = centred ? 0.5 + *asked / 16.0 : *asked / 100.0;
            out.new_value = cs(static_cast<float>(raw));
            out.finished_change = *out.new_value != cs(value);
            drag.reset();
        }
    }

    // 7–8. Painting.
    const float v = out.new_value ? *out.new_value : cs(value);
    const float dim = enabled ? 1.0f : 0.38f;
    const float p = std::max(ctx.pixels_per_point(), 1.0f);
    const ImVec2 centre(centre_x, centre_y);
    const tk::Painter painter = tk::Painter::current();
    const ImGuiID cache_key = tk::id_with(id, "paint-cache"); // mesh_cache_id
    PaintCache* cache = memory.get<PaintCache>(cache_key);
    if (!cache) {
        memory.insert(cache_key, PaintCache {});
        cache = memory.get<PaintCache>(cache_key);
    }
    const ImU32 track = dimmed(tk::opaque(255, 255, 255), 0.16f * dim);
    const ImU32 fill = dimmed(ACCENT, dim);
    const float from = centred ? std::min(v, 0.5f) : 0.0f;
    const float to = centred ? std::max(v, 0.5f) : v;
    // The track and the value arc, drawn one after the other, as one mesh.
    if (!cache->arcs_built || !same(cache->centre, centre) || cache->p != p || cache->from != from || cache->to != to
        || cache->track != track || cache->fill != fill) {
        cache->arcs = {};
        add_arc(cache->arcs, centre, 0, 1, track, p);
        if (to > from)
            add_arc(cache->arcs, centre, from, to, fill, p);
        cache->centre = centre;
        cache->p = p;
        cache->from = from;
        cache->to = to;
        cache->track = track;
        cache->fill = fill;
        cache->arcs_built = true;
        cache->line_built = false;
    }
    cache->arcs.paint(painter);
    const bool active = centred ? std::abs(v - 0.5f) > 0.0001f : v > 0;
    const std::string_view label = id_text == "vl" ? "volume" : id_text == "fx" ? "echo" : "speed";
    const tk::TextStyle style { tk::PROPORTIONAL, 8, dimmed(active ? ACCENT : tk::opaque(150, 150, 150), dim), 0 };
    const ImVec2 size = tk::Text::measure(ctx, style, label);
    tk::Text::draw(ctx, painter, style, ImVec2(centre_x - size.x / 2, centre_y + 18 - size.y / 2), label);
    painter.circle_filled(centre, 12.95f - 4 / p - 0.5f / p, BACKGROUND, 48);
    const float theta = (v * 270 - 135) * std::numbers::pi_v<float> / 180;
    const ImVec2 tip(centre_x + 7 * std::sin(theta), centre_y - 7 * std::cos(theta));
    if (!cache->line_built || !same(cache->tip, tip) || cache->pointer != fill) {
        cache->line = {};
        add_line(cache->line, centre, tip, fill, 1 / p);
        cache->tip = tip;
        cache->pointer = fill;
        cache->line_built = true;
    }
    cache->line.paint(painter);

    // 9.
    if (drag && focused) {
        static const ImGuiID drag_active_key = tk::id("knob-drag-active");
        memory.insert(drag_active_key, true);
        ImGui::SetMouseCursor(ImGuiMouseCursor_None);
    }
    // 10.
    if (enabled && (response.hovered || drag))
        tooltip::show_at_fixed_top_y(ctx, response, tooltip_text(id_text, centred, v), true, centre_x, tooltip_top_y);

    // 12. Keyboard focus: a click on the knob takes it; a click elsewhere or focus loss drops it.
    if (memory.get_or(focus_key(), ImGuiID(0)) == id
        && (!focused || (ImGui::IsMouseClicked(0) && !response.hovered) || !enabled))
        memory.remove(focus_key());
    if (enabled && response.clicked)
        memory.insert(focus_key(), id);
    if (enabled && memory.get_or(focus_key(), ImGuiID(0)) == id) {
        float step = 0;
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow)))
            step = 0.05f;
        else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow)))
            step = -0.05f;
        if (step != 0) {
            out.new_value = cs(v + step);
            out.finished_change = *out.new_value != cs(value);
        }
    }

    // 11. For assistive tools: the shown value, in percent (a centred knob: its signed tooltip value).
    if (ctx.accessibility().describing()) {
        const std::string_view name = id_text == "vl" ? "Volume"
            : id_text == "fx"                         ? "Echo Wet Dry Mix"
                                                      : "Playback Speed and Pitch";
        const tk::accessibility::Range range = centred
            ? tk::accessibility::Range { (static_cast<double>(v) - 0.5) * 16, -8, 8, 0.8 }
            : tk::accessibility::Range { static_cast<double>(v) * 100, 0, 100, 5 };
        const bool has_focus = focused && enabled && memory.get_or(focus_key(), ImGuiID(0)) == id;
        tk::accessibility::describe_slider(ctx, id, name, square, enabled, range, has_focus);
    }

    // 13.
    if (drag)
        memory.insert(drag_key, *drag);
    else
        memory.remove(drag_key);
    return out;
}

} // namespace widgets::circular_knob
