/*
 * Draws the toolbar's play/pause and skip buttons for one frame and returns the action that was
 * clicked, if any. show places the buttons, picks the skip role and paints the substitute ring
 * first, then each button's disc with its symbol on top. The response from button carries the held
 * state into paint_button_symbol, so disc and symbol shrink together. A key press reaches the play
 * button through a deadline that trigger_keyboard_play_press leaves in the context's memory and
 * show reads.
 */
#include "widgets/floating_toolbar.h"

#include "tk/animation.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "widgets/system_symbol.h"
#include "widgets/tooltip.h"

#include <algorithm>
#include <cmath>

namespace widgets::floating_toolbar {
namespace {

    ImGuiID keyboard_press_key()
    {
        static const ImGuiID key = tk::id("floating-toolbar-keyboard-play-press-until");
        return key;
    }

    ImU32 green(float alpha) { return IM_COL32(0, 255, 0, static_cast<int>(std::clamp(alpha, 0.0f, 255.0f))); }

    bool keyboard_pressed_now(tk::Context& ctx)
    {
        // Nothing here removes the entry: once its time has passed the comparison fails and the
        // press is over. A missing entry counts as not pressed.
        const double* until = ctx.memory().get<double>(keyboard_press_key());
        return until && ImGui::GetTime() < *until;
    }

} // namespace

SkipKind skip_kind(const TransportInput& input, bool previous_modifier_down)
{
    // The role is returned even when it is not allowed: with the modifier held and no previous
    // track, the button turns into a disabled "previous" instead of falling back to "next".
    if (input.window_focused && previous_modifier_down)
        return { "previous", input.can_previous, ACTION_PREVIOUS, "backward.end.fill", "Previous Track" };
    return { "next", input.can_next, ACTION_NEXT, "forward.end.fill", "Next Track" };
}

std::optional<SubstituteRing> substitute_ring(const TransportInput& input, float pixels_per_point)
{
    const float s = std::max(input.ring_scale, 0.0f);
    // Written as !(s > 0) so that a NaN scale, which std::max lets through, gives no ring either.
    if (input.native_ring || !(s > 0))
        return std::nullopt;
    if (!input.playing) {
        // The paused ring fades in as it grows: scale 0.5 gives alpha trunc(140 + 57.5) = 197,
        // radius 11 and width 1.5.
        const float alpha = std::min(std::trunc(140 + 115 * std::clamp(input.ring_scale, 0.0f, 1.0f)), 255.0f);
        return SubstituteRing { 22 * s, 3 * s, green(alpha) };
    }
    if (!input.has_track)
        return std::nullopt;
    const float p = std::max(pixels_per_point, 1.0f);
    const float g = input.ring_suspended ? input.ring_suspended_green : 1.0f;
    const auto level = static_cast<int>(std::round(255 * std::clamp(g, 0.0f, 1.0f)));
    // One physical pixel is added to both radius and width: at 2 pixels per point and scale 1 that
    // is radius 22.5 and width 3.5. Suspension dims the green level, not the alpha, so the ring
    // stays opaque.
    return SubstituteRing { s * (22 + 1 / p), s * (3 + 1 / p), IM_COL32(0, level, 0, 255) };
}

std::pair<float, float> button_centres_x(const tk::Rect& rect, float artwork_slot_width)
{
    const float t = std::clamp(artwork_slot_width / 42, 0.0f, 1.0f);
    // The 8-point gap grows with the artwork slot. With rect.min.x = 0, a closed slot gives base
    // 324 and centres 348 and 404; a 42-wide slot gives base 374 and centres 398 and 454.
    const float base = rect.min.x + artwork_slot_width + 10 + 8 * t + 2 + 300 + 12;
    return { base + 24, base + 80 };
}

void trigger_keyboard_play_press(tk::Context& ctx)
{
    // Must use the same clock and the same type (double) as keyboard_pressed_now reads. Pressing
    // again simply moves the deadline on.
    ctx.memory().insert(keyboard_press_key(), ImGui::GetTime() + 0.08);
    ctx.request_repaint();
}

tk::Response button(
    tk::Context& ctx, std::string_view key, ImVec2 centre, float glow, bool allow_press, bool keyboard_pressed)
{
    const tk::Rect rect { ImVec2(centre.x - 20, centre.y - 20), ImVec2(centre.x + 20, centre.y + 20) };
    const tk::Response response
        = tk::interact(ctx, rect, tk::id_pair("floating-toolbar", key), tk::Sense::click_only());
    // allow_press only governs the pressed look. The response is returned unfiltered, so the
    // caller has to check for itself whether a click may act.
    const bool pressed = allow_press && (keyboard_pressed || response.held);
    const float p = tk::animate_bool(ctx, tk::id_pair("floating-toolbar-press", key), pressed, 0.08f, 0.3f);
    const bool play = key == "play-pause";
    // A full press shrinks the disc by 12%: play goes from radius 20.25 to 17.82, skip from 20 to
    // 17.6. The hit rectangle keeps its 40 × 40 size.
    const float r = (1 - 0.12f * p) * (play ? 40.5f : 40.0f) / 2;
    const tk::Painter painter = tk::Painter::current();
    const std::uint8_t fill_alpha = pressed ? 44 : response.hovered ? 24 : 12;
    painter.circle_filled(centre, r, IM_COL32(255, 255, 255, fill_alpha), 48);
    if (play && glow > 0)
        painter.circle_filled(centre, r, green(std::min(std::round(20 * glow), 255.0f)), 48);
    // A glowing play button has no black outline. The stroke's centre sits half its width inside,
    // so its outer edge lands exactly on r.
    if (!play || glow <= 0)
        painter.circle_stroke(centre, r - 0.25f, 0.5f, IM_COL32(0, 0, 0, 255), 48);
    return response;
}

void paint_button_symbol(tk::Context& ctx, const tk::Response& response, std::string_view symbol,
    tk::Premultiplied tint, bool allow_press, bool keyboard_pressed, float centre_x, float centre_y, float point_size)
{
    const bool pressed = allow_press && (keyboard_pressed || response.held);
    // Keyed by symbol, so "play.fill" and "pause.fill" each keep their own animation state. It
    // uses the same timing arguments as the disc in button, which keeps the two in step.
    const float p = tk::animate_bool(ctx, tk::id_pair("floating-toolbar-symbol-press", symbol), pressed, 0.08f, 0.3f);
    const tk::Texture texture = system_symbol::texture(
        ctx, symbol, system_symbol::SymbolWeight::Semibold, system_symbol::Rgba {}, false, point_size, 40);
    if (!texture)
        return;
    const auto alpha = static_cast<int>(std::trunc((1 - 0.25f * p) * tint.a));
    const float half = (1 - 0.12f * p) * 40 / 2;
    tk::Painter::current().image(texture->id,
        tk::Rect { ImVec2(centre_x - half, centre_y - half), ImVec2(centre_x + half, centre_y + half) }, ImVec2(0, 0),
        ImVec2(1, 1), IM_COL32(tint.r, tint.g, tint.b, alpha));
}

std::uint8_t show(tk::Context& ctx, const tk::Rect& rect, const TransportInput& input)
{
    const auto [play_x, skip_x] = button_centres_x(rect, input.artwork_slot_width);
    const float cy = (rect.min.y + rect.max.y) / 2;
    // Read once, so the disc and its symbol agree even if the deadline is about to pass.
    const bool keyboard_pressed = keyboard_pressed_now(ctx);
    // Alt as on the design's platform; Shift too, as window managers here take Alt+click for
    // moving windows.
    const ImGuiIO& io = ImGui::GetIO();
    const SkipKind skip = skip_kind(input, io.KeyAlt || io.KeyShift);

    if (const auto ring = substitute_ring(input, ctx.pixels_per_point()))
        tk::Painter::current().circle_stroke(ImVec2(play_x, cy), ring->radius, ring->width, ring->colour, 64);

    const tk::Response play = button(
        ctx, "play-pause", ImVec2(play_x, cy), std::clamp(input.ring_scale, 0.0f, 1.0f), true, keyboard_pressed);
    const bool showing_play = !input.playing;
    paint_button_symbol(ctx, play, showing_play ? "play.fill" : "pause.fill", tk::opaque(255, 255, 255), true,
        keyboard_pressed, play.rect.center().x + (showing_play ? 1.0f : 0.0f), play.rect.center().y, 15);

    // skip.key changes with the modifier, so "next" and "previous" are separate interaction and
    // animation entries.
    const tk::Response skip_response = button(ctx, skip.key, ImVec2(skip_x, cy), 0, skip.allowed, false);
    paint_button_symbol(ctx, skip_response, skip.symbol,
        skip.allowed ? tk::opaque(255, 255, 255) : tk::Premultiplied { 89, 89, 89, 89 }, skip.allowed, false, skip_x,
        cy, 13);
    if (skip_response.hovered)
        tooltip::show_anchored(ctx, tk::id_pair("floating-toolbar", "skip-tooltip"), skip_response.rect,
            skip.action == ACTION_NEXT ? SKIP_TOOLTIP : skip.label);

    tk::accessibility::describe_button(ctx, play.id, showing_play ? "Play" : "Pause", play.rect);
    tk::accessibility::describe_button(ctx, skip_response.id, skip.label, skip_response.rect, skip.allowed);

    // A click: the primary button, or an assistive tool's activation.
    if (play.clicked)
        return ACTION_PLAY_PAUSE;
    // A disabled skip button still reports clicks; this check is what turns them into ACTION_NONE.
    if (skip_response.clicked && skip.allowed)
        return skip.action;
    return ACTION_NONE;
}

} // namespace widgets::floating_toolbar
