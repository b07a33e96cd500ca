/*
 * Turns wheel input into scroll offsets and shows vertical scroll areas with a floating bar.
 * Scrolling::apply rewrites the frame's scroll delta first; ScrollArea::show then takes it when
 * the pointer is over the area, runs the body in an ImGui child window and paints the bar on top.
 * Offset, content height and drag state persist in the context's memory under the area's id. The
 * height is measured after the body has run, so clamping and bar input work with the previous
 * frame's value.
 */
#include "tk/scroll.h"

#include "tk/interact.h"
#include "tk/memory.h"

#include <algorithm>
#include <cmath>
#include <imgui_internal.h>

namespace tk {
namespace {

    // The content height is 0 until the area has been shown once, so the first show clamps any
    // offset to 0.
    struct ScrollState {
        double offset = 0;
        float content_height = 0;
        float grab = 0; // pointer distance below the handle's top while dragging
        bool dragging = false;
    };

    ScrollState& state_for(Context& ctx, ImGuiID id)
    {
        return ctx.memory().get_or_insert<ScrollState>(id);
    }

    ImU32 with_opacity(ImU32 colour, float opacity)
    {
        // Scales the colour's own alpha instead of replacing it: 200 at opacity 0.5 becomes 100.
        const auto a = static_cast<float>((colour >> IM_COL32_A_SHIFT) & 0xFF) * std::clamp(opacity, 0.0f, 1.0f);
        return (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(std::lround(a)) << IM_COL32_A_SHIFT);
    }

} // namespace

double clamp_scroll_offset(double offset, double content_height, double viewport_height, float pixels_per_point)
{
    const double max = std::max(0.0, content_height - viewport_height);
    const double ppp = pixels_per_point > 0 ? pixels_per_point : 1.0;
    const double clamped = std::clamp(offset, 0.0, max);
    // Rounding alone could pass the end. With a maximum of 10.6 at one pixel per point, an offset
    // of 10.6 rounds to 11, and the floored maximum brings it back to 10.
    return std::min(std::round(clamped * ppp) / ppp, std::floor(max * ppp) / ppp);
}

ScrollBarGeometry scroll_bar_geometry(
    const Rect& viewport, float content_height, double offset, float width, const ScrollBarStyle& style)
{
    const float view_height = viewport.height();
    // Also keeps the divisions below valid: past this point content_height and range are both
    // above zero.
    if (content_height <= view_height || view_height <= 0)
        return {};
    const float right = viewport.max.x - style.outer_margin;
    const Rect track { ImVec2(right - width, viewport.min.y + style.outer_margin),
        ImVec2(right, viewport.max.y - style.outer_margin) };
    const float track_height = track.height();
    // The handle is to the track as the viewport is to the content: a track of 196 for 200 points
    // out of 800 gives 49. For 4000 points the share is 9.8 and the minimum length applies, but
    // never more than the track.
    const float length
        = std::min(track_height, std::max(style.handle_min_length, track_height * view_height / content_height));
    const double range = static_cast<double>(content_height) - view_height;
    const double fraction = std::clamp(offset / range, 0.0, 1.0);
    // The handle travels only the track left over by its own length, so at fraction 1 its bottom
    // meets the track's bottom.
    const float top = track.min.y + static_cast<float>((track_height - length) * fraction);
    return ScrollBarGeometry { track, Rect { ImVec2(track.min.x, top), ImVec2(track.max.x, top + length) } };
}

void Scrolling::apply(Context& ctx) { apply(ctx.input(), ImGui::GetTime()); }

void Scrolling::apply(FrameInput& input, double now)
{
    // Only an untouched default is replaced; a speed set to another value stays.
    if (input.line_scroll_speed == DEFAULT_LINE_SCROLL_SPEED)
        input.line_scroll_speed = 120;

    enum class Mode { Free, Horizontal, Vertical };
    ImVec2 d(0, 0);
    Mode mode = Mode::Free;
    bool precise = false;
    // Motion adds up over the frame's events, while the mode is that of the last one. Shift and
    // Alt together count as neither.
    for (const WheelEvent& event : input.wheel_events()) {
        const bool horizontal = (event.mods & MOD_SHIFT) != 0;
        const bool vertical = (event.mods & MOD_ALT) != 0;
        if (horizontal && !vertical) {
            // Both components are summed, so a plain vertical notch with Shift held still moves
            // sideways.
            d.x += event.dx + event.dy;
            mode = Mode::Horizontal;
        } else if (vertical && !horizontal) {
            d.y += event.dx + event.dy;
            mode = Mode::Vertical;
        } else {
            d.x += event.dx;
            d.y += event.dy;
            mode = Mode::Free;
        }
        precise |= event.precise;
    }
    const bool moved = d.x != 0 || d.y != 0;
    ImVec2 delta(d.x * input.line_scroll_speed, d.y * input.line_scroll_speed);

    const auto keep = [&](Axis axis) {
        if (axis == Axis::Horizontal)
            delta.y = 0;
        else if (axis == Axis::Vertical)
            delta.x = 0;
    };
    const auto decide = [&] {
        // Horizontal must win by more than a fifth: (13, 10) is horizontal since 13 > 12, while
        // (11, 10) is vertical.
        axis_lock = std::fabs(d.x) > 1.2f * std::fabs(d.y) ? Axis::Horizontal : Axis::Vertical;
        axis_lock_time = now;
        keep(axis_lock);
    };

    if (mode != Mode::Free) {
        const Axis axis = mode == Mode::Horizontal ? Axis::Horizontal : Axis::Vertical;
        // Without motion the held modifier still filters the delta but does not renew the lock.
        if (moved) {
            axis_lock = axis;
            axis_lock_time = now;
        }
        keep(axis);
    } else if (axis_lock != Axis::None && now - axis_lock_time < LOCK_SECONDS) {
        if (!moved) {
            keep(axis_lock);
        } else if (precise) {
            // Each precise movement renews the lock, so a gesture can outlast LOCK_SECONDS: locked
            // at 1.00 and renewed at 1.10, it still holds at 1.20. Other wheels choose the axis
            // afresh on each movement.
            axis_lock_time = now;
            keep(axis_lock);
        } else {
            decide();
        }
    } else if (!moved) {
        axis_lock = Axis::None;
        axis_lock_time = 0;
    } else {
        decide();
    }
    input.set_scroll_delta(delta);
}

void ScrollArea::scroll_to(Context& ctx, ImGuiID id, double offset)
{
    // Only the lower bound is applied here; show() clamps to the end, where the viewport height is
    // known.
    state_for(ctx, id).offset = std::max(0.0, offset);
    ctx.request_repaint();
}

ScrollOutput ScrollArea::show(Context& ctx, FunctionRef<void(const ScrollView&)> body)
{
    ScrollState& state = state_for(ctx, m_id);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    ImVec2 size(std::max(avail.x, m_min_height), std::max(avail.y, m_min_height));
    // Applied after the minimum, so the maximum wins if the two conflict.
    if (m_max_height > 0)
        size.y = std::min(size.y, m_max_height);
    const Rect outer = Rect::from_size(origin, size);
    const float ppp = ctx.pixels_per_point();

    // Applies wherever the pointer is. Positive deltas scroll up, hence the subtraction: offset
    // 100 and delta 30 give 70.
    state.offset -= m_scroll_by;
    const bool over = pointer_over(outer);
    if (over) {
        const ImVec2 delta = ctx.input().scroll_delta();
        // A purely horizontal delta is left untaken in the input.
        if (delta.y != 0) {
            ctx.input().take_scroll_delta();
            state.offset -= delta.y;
        }
    }
    state.offset = clamp_scroll_offset(state.offset, state.content_height, size.y, ppp);

    ScrollOutput out;
    // Must come before BeginChild. The negative x leaves the horizontal scroll as it is.
    ImGui::SetNextWindowScroll(ImVec2(-1.0f, static_cast<float>(state.offset)));
    char name[24];
    id_name(name, "##scroll-", m_id);
    ImGui::BeginChild(name, size, false,
        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNavInputs);
    ImGuiWindow* child = ImGui::GetCurrentWindow();
    // ImGui clamps to the previous frame's content and rounds to whole points: take what it applied.
    state.offset = child->Scroll.y;
    const Rect viewport { child->InnerClipRect.Min, child->InnerClipRect.Max };

    // The bar takes the pointer before the content does (it floats above it).
    const bool pointer_inside = pointer_over(outer);
    // Hit testing uses the full bar width even while the thin handle is painted.
    const ScrollBarGeometry full
        = scroll_bar_geometry(viewport, state.content_height, state.offset, m_style.bar_width, m_style);
    Response bar;
    if (full.track.is_positive()) {
        bar = interact(ctx, full.track, id_with(m_id, "bar"), Sense::drag_only());
        if (bar.pressed && bar.press_origin) {
            const float y = bar.press_origin->y;
            if (y < full.handle.min.y || y >= full.handle.max.y)
                state.grab = full.handle.height() / 2; // a press on the track centres the handle there
            else
                state.grab = y - full.handle.min.y;
            state.dragging = true;
        }
        if (state.dragging && bar.held && bar.pointer) {
            const float track_span = full.track.height() - full.handle.height();
            const double range = static_cast<double>(state.content_height) - viewport.height();
            if (track_span > 0) {
                // The inverse of scroll_bar_geometry. With the track's top at 2, a span of 147, a
                // grab of 10 and the pointer at 85.5, the fraction is 0.5, which over a range of
                // 600 gives 300.
                const double fraction = (bar.pointer->y - state.grab - full.track.min.y) / track_span;
                const double target
                    = clamp_scroll_offset(fraction * range, state.content_height, viewport.height(), ppp);
                if (target != state.offset) {
                    // The child window has already begun with the old scroll, so the new offset
                    // shows in the next frame; hence the repaint.
                    state.offset = target;
                    ctx.request_repaint();
                }
            }
        }
        if (!bar.held)
            state.dragging = false;
    }

    // The body gets the scroll ImGui applied, not state.offset, which a drag may just have
    // changed.
    const ScrollView view { viewport, child->Scroll.y, Painter { child->DrawList, viewport } };
    if (m_has_visuals) {
        const VisualsScope scope(ctx, m_visuals);
        body(view);
    } else {
        body(view);
    }
    // Both positions move with the scroll, so their difference is the height ImGui's cursor
    // covered, whatever the offset.
    state.content_height = child->DC.CursorMaxPos.y - child->DC.CursorStartPos.y;

    out.viewport = viewport;
    out.offset = child->Scroll.y;
    out.content_height = state.content_height;
    // Uses the height just measured, so the bar appears in the same frame that the content
    // outgrows the viewport. The width of 1 serves only to test whether there is a bar.
    const ScrollBarGeometry now = scroll_bar_geometry(viewport, state.content_height, out.offset, 1, m_style);
    if (now.track.is_positive()) {
        // A drag keeps the bar at full width even when the pointer strays off it.
        const bool interacting = state.dragging || bar.hovered;
        out.bar = interacting ? ScrollBarState::Interacting
            : pointer_inside  ? ScrollBarState::Active
                              : ScrollBarState::Dormant;
        const float width = interacting ? m_style.bar_width : m_style.floating_width;
        const float track_opacity = interacting ? m_style.track_opacity_interacting
            : pointer_inside                    ? m_style.track_opacity_active
                                                : m_style.track_opacity_dormant;
        const float handle_opacity = interacting ? m_style.handle_opacity_interacting
            : pointer_inside                     ? m_style.handle_opacity_active
                                                 : m_style.handle_opacity_dormant;
        const ScrollBarGeometry g = scroll_bar_geometry(viewport, state.content_height, out.offset, width, m_style);
        const Painter painter { child->DrawList, viewport };
        // Limits the radius to half the bar: with the default style, 3 for the thin handle and 6
        // at full width.
        const float rounding = std::min(m_style.rounding, width / 2);
        if (track_opacity > 0)
            painter.rect_filled(g.track, with_opacity(m_style.track_colour, track_opacity), rounding);
        if (handle_opacity > 0)
            painter.rect_filled(g.handle, with_opacity(m_style.handle_colour, handle_opacity), rounding);
    }
    ImGui::EndChild();
    return out;
}

// Call it just before the window begins; the horizontal scroll is left alone.
void set_next_window_scroll_y(float offset) { ImGui::SetNextWindowScroll(ImVec2(-1.0f, offset)); }

void scroll_into_view(const Rect& rect)
{
    // The rectangle is in screen coordinates, like those the layout code places.
    ImGui::ScrollToBringRectIntoView(ImGui::GetCurrentWindow(), ImRect(rect.min, rect.max));
}

} // namespace tk
