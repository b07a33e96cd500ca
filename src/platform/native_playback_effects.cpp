/*
 * Collects the rectangles of drawn menus in the context's memory and turns them into disjoint
 * areas for the playback overlay. The values last until reset_frame(), so a caller that wants the
 * previous frame's must read them before resetting. mark_menu_open() then refills them, and
 * sync_ring_mask() merges and passes on whatever is listed at that moment.
 */
#include "platform/native_playback_effects.h"

#include "platform/playback_overlay.h"
#include "tk/memory.h"

namespace platform::native_playback_effects {
namespace {

    ImGuiID open_key() { return tk::id("sorvane-native-playback-effects-menu-open"); }
    ImGuiID rects_key() { return tk::id("sorvane-native-playback-effects-menu-rects"); }

    // Inclusive comparisons: rectangles that share only an edge or a corner overlap too.
    bool closed_overlap(const tk::Rect& i, const tk::Rect& j)
    {
        return j.min.x <= i.max.x && j.max.x >= i.min.x && j.min.y <= i.max.y && j.max.y >= i.min.y;
    }

} // namespace

void reset_frame(tk::Context& ctx)
{
    ctx.memory().insert(open_key(), false);
    ctx.memory().insert(rects_key(), std::vector<tk::Rect> {});
}

void insert_menu_rect(tk::Memory& memory, const tk::Rect& rect)
{
    auto* list = memory.get<std::vector<tk::Rect>>(rects_key());
    if (!list) {
        memory.insert(rects_key(), std::vector<tk::Rect> {});
        list = memory.get<std::vector<tk::Rect>>(rects_key());
    }
    for (const tk::Rect& r : *list)
        if (r == rect)
            return;
    list->push_back(rect);
}

void mark_menu_open(tk::Context& ctx, const tk::Rect& rect)
{
    ctx.memory().insert(open_key(), true);
    insert_menu_rect(ctx.memory(), rect);
}

bool menu_was_open(tk::Context& ctx) { return ctx.memory().get_or(open_key(), false); }

// Returns a copy, so the result survives a later reset_frame().
std::vector<tk::Rect> previous_menu_rects(tk::Context& ctx)
{
    const auto* list = ctx.memory().get<std::vector<tk::Rect>>(rects_key());
    return list ? *list : std::vector<tk::Rect> {};
}

std::pair<bool, std::optional<ImVec2>> pointer_activity_outside_menu(tk::Context&)
{
    const ImGuiIO& io = ImGui::GetIO();
    bool active = false;
    for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b)
        active = active || io.MouseDown[b] || ImGui::IsMouseClicked(b) || ImGui::IsMouseReleased(b);
    // Stays empty when ImGui has no valid mouse position. The point is not tested against the
    // menus here.
    std::optional<ImVec2> pos;
    if (ImGui::IsMousePosValid(&io.MousePos))
        pos = io.MousePos;
    return { active, pos };
}

std::vector<tk::Rect> merged_occlusions(std::vector<tk::Rect> rects)
{
    for (tk::Rect& r : rects)
        r = tk::Rect { ImVec2(r.min.x - 24, r.min.y - 24), ImVec2(r.max.x + 24, r.max.y + 24) };
    bool merged = true;
    // Each pass merges one pair and starts over, because the larger union may reach a rectangle
    // already compared and erase() shifts the indices. Each merge removes one rectangle, so the
    // loop ends. Spans 0 to 10 and 58 to 70 grow to −24 to 34 and 34 to 94, touch, and become −24
    // to 94.
    while (merged) {
        merged = false;
        for (std::size_t i = 0; i < rects.size() && !merged; ++i)
            for (std::size_t j = i + 1; j < rects.size() && !merged; ++j)
                if (closed_overlap(rects[i], rects[j])) {
                    rects[i] = tk::Rect { ImVec2(std::min(rects[i].min.x, rects[j].min.x),
                                              std::min(rects[i].min.y, rects[j].min.y)),
                        ImVec2(std::max(rects[i].max.x, rects[j].max.x), std::max(rects[i].max.y, rects[j].max.y)) };
                    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
                    merged = true;
                }
    }
    return rects;
}

void sync_ring_mask(tk::Context& ctx, float zoom)
{
    const std::vector<tk::Rect> rects = merged_occlusions(previous_menu_rects(ctx));
    playback_overlay::set_occlusion(rects, zoom);
}

} // namespace platform::native_playback_effects
