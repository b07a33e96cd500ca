/*
 * Shows ImGui popups under ids given by the caller and paints their frames itself. ImGui's stacks
 * know which popups are open; the context's memory keeps an anchor and a content height per id.
 * After `open`, each frame calls `begin` and, if it returned true, `end`, whose recorded height
 * can guide the next placement. Functions about the current window or its children belong between
 * those two calls.
 */
#include "tk/popup.h"

#include "tk/memory.h"
#include "tk/mesh.h"

#include <imgui_internal.h>

namespace tk::popup {
namespace {

    ImGuiID anchor_key(ImGuiID id) { return id_with(id, "sorvane-popup-anchor"); }
    ImGuiID height_key(ImGuiID id) { return id_with(id, "sorvane-popup-height"); }

    // Adding 0.5 rounds to the nearest step, so 63.6 gives 64. The alpha must lie within 0 to 255,
    // as IM_COL32 does not clamp it.
    ImU32 black(float alpha) { return IM_COL32(0, 0, 0, static_cast<int>(alpha + 0.5f)); }

} // namespace

void open(Context& ctx, ImGuiID id, std::optional<ImVec2> anchor)
{
    ImGui::OpenPopupEx(id, ImGuiPopupFlags_None);
    if (anchor)
        ctx.memory().insert(anchor_key(id), *anchor);
    else
        ctx.memory().remove(anchor_key(id));
    // The content may differ this time, so the old height is unknown again until `end` measures
    // it.
    ctx.memory().remove(height_key(id));
    ctx.request_repaint();
}

std::optional<ImVec2> anchor(Context& ctx, ImGuiID id)
{
    if (const auto* p = ctx.memory().get<ImVec2>(anchor_key(id)))
        return *p;
    return std::nullopt;
}

bool is_open(ImGuiID id) { return ImGui::IsPopupOpen(id, ImGuiPopupFlags_None); }

bool any_open() { return GImGui->OpenPopupStack.Size > 0; }

bool begin(Context& ctx, ImGuiID id, const Placement& placement)
{
    if (!is_open(id))
        return false;
    ImGui::SetNextWindowPos(placement.pos, ImGuiCond_Always, placement.pivot);
    ImGui::SetNextWindowSize(ImVec2(placement.width, 0));
    // Equal minimum and maximum widths fix the width; only the height may vary, up to the cap.
    if (placement.max_height > 0)
        ImGui::SetNextWindowSizeConstraints(ImVec2(placement.width, 0), ImVec2(placement.width, placement.max_height));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, placement.frame.radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, placement.frame.padding);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    const bool shown = ImGui::BeginPopupEx(id,
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove
            | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar);
    // Begin has already read these values, so the content is laid out with the caller's style, and
    // the pops also cover the case where nothing is shown.
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor();
    if (!shown)
        return false;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Done on every frame, so a submenu begun after its parent ends up above it.
    ImGui::BringWindowToDisplayFront(window);
    // The shadow and the outline lie outside the window's rectangle.
    window->DrawList->PushClipRectFullScreen();
    paint_frame(*window->DrawList, current_rect(), placement.frame);
    window->DrawList->PopClipRect();
    (void)ctx;
    return true;
}

void end(Context& ctx, ImGuiID id)
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Lowest point the content reached, plus the bottom padding: a window at y 100 with content
    // down to 180 and a padding of 8 gives 88. It must be read before EndPopup changes the current
    // window, and it can exceed `max_height`.
    const float height = window->DC.CursorMaxPos.y - window->Pos.y + window->WindowPadding.y;
    ctx.memory().insert(height_key(id), height);
    ImGui::EndPopup();
}

std::optional<float> measured_height(Context& ctx, ImGuiID id)
{
    if (const auto* h = ctx.memory().get<float>(height_key(id)))
        return *h;
    return std::nullopt;
}

bool current_is_appearing() { return ImGui::GetCurrentWindow()->Appearing || ImGui::GetCurrentWindow()->Hidden; }

Rect current_rect()
{
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    return Rect::from_size(window->Pos, window->Size);
}

void close_current() { ImGui::CloseCurrentPopup(); }

void close_all_except_modals() { ImGui::ClosePopupsExceptModals(); }

void close_all()
{
    // ClosePopupToLevel asserts that the level lies within the open stack, so an empty stack must
    // not reach it.
    if (GImGui->OpenPopupStack.Size > 0)
        ImGui::ClosePopupToLevel(0, true);
}

ImGuiID current_window_id() { return ImGui::GetCurrentWindow()->ID; }

bool pointer_over_current_window()
{
    const ImGuiContext& g = *GImGui;
    // Only the exact window counts: over a child window inside it, this is false.
    return g.HoveredWindow && g.HoveredWindow == g.CurrentWindow;
}

bool child_open() { return GImGui->OpenPopupStack.Size > GImGui->BeginPopupStack.Size; }

void close_children(bool focus_current)
{
    // Number of popups begun around this point, which are the ones to keep: at level 1 with three
    // open, the upper two close.
    const int level = GImGui->BeginPopupStack.Size;
    if (GImGui->OpenPopupStack.Size <= level)
        return;
    ImGui::ClosePopupToLevel(level, !focus_current);
    if (focus_current)
        ImGui::FocusWindow(ImGui::GetCurrentWindow());
}

void bring_current_to_front() { ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow()); }

void send_current_to_back() { ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow()); }

void paint_frame(ImDrawList& list, const Rect& rect, const Frame& frame)
{
    if (frame.shadow.alpha > 0 && frame.shadow.blur > 0) {
        // One mesh: the moved rectangle at full shadow alpha, and a ring fading out over the blur.
        const Rect inner = rect.translate(frame.shadow.offset);
        const float b = frame.shadow.blur / 2;
        const Rect outer { ImVec2(inner.min.x - b, inner.min.y - b), ImVec2(inner.max.x + b, inner.max.y + b) };
        Mesh mesh;
        // Four inner and four outer corners; two triangles for the middle and eight for the ring
        // make 30 indices.
        mesh.reserve(8, 30);
        const ImU32 c = black(frame.shadow.alpha);
        const ImU32 z = black(0);
        const unsigned i0 = mesh.vertex(inner.min, c);
        const unsigned i1 = mesh.vertex(ImVec2(inner.max.x, inner.min.y), c);
        const unsigned i2 = mesh.vertex(inner.max, c);
        const unsigned i3 = mesh.vertex(ImVec2(inner.min.x, inner.max.y), c);
        const unsigned o0 = mesh.vertex(outer.min, z);
        const unsigned o1 = mesh.vertex(ImVec2(outer.max.x, outer.min.y), z);
        const unsigned o2 = mesh.vertex(outer.max, z);
        const unsigned o3 = mesh.vertex(ImVec2(outer.min.x, outer.max.y), z);
        mesh.triangle(i0, i1, i2);
        mesh.triangle(i0, i2, i3);
        const unsigned in[4] { i0, i1, i2, i3 };
        const unsigned out[4] { o0, o1, o2, o3 };
        for (int k = 0; k < 4; ++k) {
            // Wraps round, so the last side joins corner 3 to corner 0.
            const int n = (k + 1) % 4;
            mesh.triangle(out[k], out[n], in[n]);
            mesh.triangle(out[k], in[n], in[k]);
        }
        // The huge clip replaces the list's current one, so the shadow is not cut at a clip the
        // caller pushed.
        mesh.paint(Painter { &list, Rect { ImVec2(-1e6f, -1e6f), ImVec2(1e6f, 1e6f) } });
    }
    // Drawn after the shadow, to cover the part lying under the popup.
    list.AddRectFilled(rect.min, rect.max, frame.fill, frame.radius);
    const Painter painter { &list, Rect { ImVec2(-1e6f, -1e6f), ImVec2(1e6f, 1e6f) } };
    painter.rect_stroke(rect, frame.radius, frame.stroke_width, frame.stroke, StrokeKind::Outside);
}

} // namespace tk::popup
