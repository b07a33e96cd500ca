/*
 * Moves a stored value between 0 and 1 towards a boolean target by the time passed since its last
 * call, and keeps frames coming until it arrives.
 */
#include "tk/animation.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tk {
namespace {

    struct BoolAnimation {
        float value = 0;
        double time = 0;
    };

} // namespace

float step_bool_animation(float value, bool target, float elapsed, float rise_seconds, float fall_seconds)
{
    const float goal = target ? 1.0f : 0.0f;
    const float span = target ? rise_seconds : fall_seconds;
    // The negated test also catches a NaN span, so the division below has a positive divisor.
    if (!(span > 0) || !std::isfinite(elapsed))
        return goal;
    // With a rise of 0.2 s and 0.05 s elapsed the step is 0.25, so 0.5 becomes 0.75.
    const float step = std::max(elapsed, 0.0f) / span;
    return target ? std::min(value + step, 1.0f) : std::max(value - step, 0.0f);
}

float animate_bool(Context& ctx, ImGuiID key, bool target, float rise_seconds, float fall_seconds)
{
    const double now = ImGui::GetTime();
    Memory& memory = ctx.memory();
    BoolAnimation* stored = memory.get<BoolAnimation>(key);
    if (!stored) {
        memory.insert(key, BoolAnimation { target ? 1.0f : 0.0f, now });
        return target ? 1.0f : 0.0f;
    }
    const auto elapsed = static_cast<float>(now - stored->time);
    stored->value = step_bool_animation(stored->value, target, elapsed, rise_seconds, fall_seconds);
    stored->time = now;
    // The step's clamp lands exactly on 0 or 1, so this exact comparison ends the repaints.
    if (stored->value != (target ? 1.0f : 0.0f))
        ctx.request_repaint_after(std::chrono::milliseconds(16));
    return stored->value;
}

} // namespace tk
