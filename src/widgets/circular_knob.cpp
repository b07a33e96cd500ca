#include "widgets/circular_knob.h"

#include <cmath>
#include <numbers>

namespace widgets::circular_knob {

std::array<ImVec2, 9> round_cap_points(ImVec2 c, ImVec2 u, ImVec2 v, float r)
{
    std::array<ImVec2, 9> points;
    for (int i = 0; i < 9; ++i) {
        const double theta = i * std::numbers::pi / 8 - std::numbers::pi / 2;
        const auto cs = static_cast<float>(std::cos(theta));
        const auto sn = static_cast<float>(std::sin(theta));
        points[static_cast<std::size_t>(i)] = ImVec2(c.x + (u.x * cs + v.x * sn) * r, c.y + (u.y * cs + v.y * sn) * r);
    }
    return points;
}

} // namespace widgets::circular_knob
