#include "ui/artwork_viewer.h"

#include "app/app.h"
#include "platform/playback_overlay.h"
#include "tk/input.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/painter.h"

#include <algorithm>
#include <imgui_internal.h>

namespace ui::artwork_viewer {

tk::Rect square(const tk::Rect& area)
{
    const float side = std::min(area.width(), area.height()) * SQUARE_SHARE;
    const ImVec2 centre = area.center();
    return tk::Rect { ImVec2(centre.x - side / 2, centre.y - side / 2),
        ImVec2(centre.x + side / 2, centre.y + side / 2) };
}

UvRange centre_square_uv(float width, float height)
{
    if (width <= 0 || height <= 0)
        return { ImVec2(0, 0), ImVec2(1, 1) };
    if (width > height) {
        const float share = height / width;
        return { ImVec2((1 - share) / 2, 0), ImVec2((1 + share) / 2, 1) };
    }
    const float share = width / height;
    return { ImVec2(0, (1 - share) / 2), ImVec2(1, (1 + share) / 2) };
}

} // namespace ui::artwork_viewer

namespace ui {

namespace {

    void close(app::App& app)
    {
        app.artwork_viewer_item.reset();
        app.artwork_viewer_texture.reset();
    }

} // namespace

void show_artwork_viewer(app::App& app, tk::Context& ctx)
{
    namespace viewer = artwork_viewer;
    if (!app.artwork_viewer_item)
        return;

    // 1. A modal: no native effects, and the ring frozen once (a dialog may have frozen it already).
    app.modal_open = true;
    app.set_native_playback_effects_allowed(false);
    if (!app.ring_suspended) {
        const double green = sv_play_ring_suspend();
        app.ring_suspended = green >= 0;
        app.ring_suspended_green = static_cast<float>(std::clamp(green, 0.0, 1.0));
    }

    // 2. Escape alone closes it before anything is drawn.
    if (ctx.input().consume_key(SDLK_ESCAPE, tk::MOD_NONE, tk::MOD_CTRL | tk::MOD_ALT | tk::MOD_SHIFT)) {
        close(app);
        return;
    }

    // 3. Over the whole window, in the tooltip layer (above the toolbar's foreground area).
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const tk::Rect area = tk::Rect::from_size(viewport->Pos, viewport->Size);
    tk::Texture texture;
    if (app.artwork_viewer_texture && app.artwork_viewer_texture->first == *app.artwork_viewer_item)
        texture = app.artwork_viewer_texture->second;

    ImGui::SetNextWindowPos(area.min);
    ImGui::SetNextWindowSize(area.size());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove
        | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav
        | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_Tooltip;
    bool clicked = false;
    if (ImGui::Begin("artwork-viewer-modal", nullptr, flags)) {
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        const tk::Painter painter = tk::Painter::current();
        painter.rect_filled(area, viewer::BACKDROP);
        // The artwork has no interaction of its own: a click on it is a backdrop click too.
        const tk::Response backdrop
            = tk::interact(ctx, area, tk::id("artwork-viewer-backdrop"), tk::Sense::click_only());
        const tk::Rect square = viewer::square(area);
        painter.rect_filled(square, viewer::PLACEHOLDER, viewer::CORNER_RADIUS);
        if (texture) {
            const auto uv
                = viewer::centre_square_uv(static_cast<float>(texture->width), static_cast<float>(texture->height));
            painter.image(texture->id, square, uv.uv0, uv.uv1, IM_COL32_WHITE, viewer::CORNER_RADIUS);
        }
        painter.rect_stroke(square, viewer::CORNER_RADIUS, 1, viewer::BORDER, tk::StrokeKind::Inside);
        clicked = backdrop.clicked;
    }
    ImGui::End();
    ImGui::PopStyleVar(3);

    // 4.–5. This frame already drew the viewer: the next one shows the window without it.
    if (clicked) {
        close(app);
        ctx.request_repaint();
    }
}

} // namespace ui
