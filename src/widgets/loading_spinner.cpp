#include "widgets/loading_spinner.h"

#include "tk/colors.h"

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

namespace widgets::loading_spinner {

double arc_start(double time, double period)
{
    double r = std::fmod(time, period);
    if (r < 0)
        r += period;
    return 2 * std::numbers::pi * r / period;
}

double ease_in_out(double q)
{
    const auto x = [](double s) { return 3 * (1 - s) * (1 - s) * s * 0.42 + 3 * (1 - s) * s * s * 0.58 + s * s * s; };
    double lo = q < 0.5 ? 0.0 : 0.5;
    double hi = q < 0.5 ? 0.5 : 1.0;
    for (int i = 0; i < 16; ++i) {
        const double mid = (lo + hi) / 2;
        if (x(mid) < q)
            lo = mid;
        else
            hi = mid;
    }
    const double s = (lo + hi) / 2;
    return s * s * (3 - 2 * s);
}

double pulse(double time)
{
    double p = std::fmod(time / 1.2, 1.0);
    if (p < 0)
        p += 1;
    const double q = p <= 0.5 ? 2 * p : 2 * (1 - p);
    return ease_in_out(q);
}

double dot_radius(double time, float size)
{
    const double u = size / 24.0;
    return 4.5 * u * (0.44 + 0.56 * pulse(time));
}

void paint_arc(
    const tk::Painter& painter, ImU32 colour, ImVec2 centre, float radius, float width, double time, double period)
{
    const double a0 = arc_start(time, period);
    std::array<ImVec2, ARC_POINTS> points;
    for (int i = 0; i < ARC_POINTS; ++i) {
        const double a = a0 + ARC_SPAN * i / (ARC_POINTS - 1);
        points[static_cast<std::size_t>(i)] = ImVec2(
            centre.x + radius * static_cast<float>(std::cos(a)), centre.y + radius * static_cast<float>(std::sin(a)));
    }
    if (width <= 0)
        return;
    painter.polyline(points, false, width, colour);
    painter.circle_filled(points.front(), width / 2, colour);
    painter.circle_filled(points.back(), width / 2, colour);
}

void paint(tk::Context& ui, const tk::Painter& painter, ImVec2 centre, bool large)
{
    const float size = large ? LARGE : SMALL;
    const tk::Rect square { ImVec2(centre.x - size / 2, centre.y - size / 2),
        ImVec2(centre.x + size / 2, centre.y + size / 2) };
    if (!painter.is_visible(square))
        return;
    const double t = ImGui::GetTime();
    const float u = size / 24;
    const float radius = 9 * u;
    const float width = 3 * u;
    std::array<ImVec2, 128> ring;
    for (int i = 0; i < 128; ++i) {
        const double a = 2 * std::numbers::pi * i / 128;
        ring[static_cast<std::size_t>(i)] = ImVec2(
            centre.x + radius * static_cast<float>(std::cos(a)), centre.y + radius * static_cast<float>(std::sin(a)));
    }
    painter.polyline(ring, true, width, tk::rgb(37, 37, 37));
    paint_arc(painter, tk::rgb(90, 90, 90), centre, radius, width, t, 0.45);
    paint_arc(painter, IM_COL32_WHITE, centre, radius, width, t, 0.8);
    if (large)
        painter.circle_filled(centre, static_cast<float>(dot_radius(t, size)), tk::rgb(64, 64, 64));
    ui.request_repaint_after(std::chrono::milliseconds(8));
}

} // namespace widgets::loading_spinner
