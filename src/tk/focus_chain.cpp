/*
 * Moves one focus index over a list of fields and buttons. The index comes from memory, yields to
 * the field ImGui has active, is dropped if stale, and moves on Tab before Enter is tested. It
 * then goes back to memory, where the next frame's chain finds it.
 */
#include "tk/focus_chain.h"

#include "tk/memory.h"

#include <imgui_internal.h>

namespace tk {

FocusChain::FocusChain(Context& ctx, ImGuiID key, std::span<const Item> items)
    : m_ctx(ctx)
    , m_key(key)
    , m_items(items)
{
    const int count = static_cast<int>(items.size());
    m_focus = ctx.memory().get_or(key, -1);
    const ImGuiID active = GImGui->ActiveId;
    bool field_active = false;
    for (int i = 0; i < count; ++i)
        if (items[static_cast<std::size_t>(i)].field && active != 0
            && items[static_cast<std::size_t>(i)].id == active) {
            m_focus = i; // a field took the keyboard (a click, a focus request)
            field_active = true;
        }
    // A remembered field that is not active has lost the keyboard, so it gives up the focus too.
    if (m_focus >= 0
        && (m_focus >= count || !items[static_cast<std::size_t>(m_focus)].enabled
            || (items[static_cast<std::size_t>(m_focus)].field && !field_active)))
        m_focus = -1;

    FrameInput& input = ctx.input();
    const bool tab = input.consume_key(SDLK_TAB, MOD_NONE, MOD_CTRL | MOD_ALT | MOD_SHIFT);
    const bool back_tab = !tab && input.consume_key(SDLK_TAB, MOD_SHIFT, MOD_CTRL | MOD_ALT);
    if ((tab || back_tab) && count > 0) {
        int next = m_focus;
        // With 3 items, Tab from 2 gives (2 + 1) % 3 = 0 and Shift+Tab from 0 gives (0 + 2) % 3 =
        // 2. If all are disabled, the search stops after one round and the focus stays.
        for (int step = 0; step < count; ++step) {
            if (next < 0)
                next = tab ? 0 : count - 1;
            else
                next = (next + (tab ? 1 : count - 1)) % count;
            if (items[static_cast<std::size_t>(next)].enabled)
                break;
        }
        if (next >= 0 && items[static_cast<std::size_t>(next)].enabled) {
            m_focus = next;
            // A field takes the keyboard only when drawn, through take_field. Moving from a field
            // to a button must clear ImGui's active id, or the loop above would pull the focus
            // back next frame.
            if (items[static_cast<std::size_t>(next)].field)
                m_take_field = next;
            else if (field_active)
                ImGui::ClearActiveID();
        }
        ctx.request_repaint();
    }
    // Enter acts on a focused button only: in a field it is the field's.
    if (m_focus >= 0 && !items[static_cast<std::size_t>(m_focus)].field && m_take_field < 0
        && (input.consume_key(SDLK_RETURN, MOD_NONE, MOD_CTRL | MOD_ALT)
            || input.consume_key(SDLK_KP_ENTER, MOD_NONE, MOD_CTRL | MOD_ALT)))
        m_activated = m_focus;
    ctx.memory().insert(key, m_focus);
}

void FocusChain::set_focus(int index)
{
    m_focus = index;
    m_ctx.memory().insert(m_key, index);
}

} // namespace tk
