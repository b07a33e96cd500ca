/*
 * Holds the window context's out-of-line parts: command lookup, the list of shown overlays and
 * focus requests.
 */
#include "tk/context.h"

#include <algorithm>
#include <imgui.h>

namespace tk {

bool Viewport::sent(ViewportCommand command) const
{
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

bool Context::wants_keyboard_input() const { return ImGui::GetIO().WantTextInput; }

void Context::show_overlay(const Overlay& overlay) const
{
    auto& shown = m_window->overlays;
    // Compared by address, so the first call in a frame fixes the overlay's place in the painting
    // order.
    if (std::find(shown.begin(), shown.end(), &overlay) == shown.end())
        shown.push_back(&overlay);
}

void Context::focus_next_item() const
{
    ImGui::SetKeyboardFocusHere();
    m_window->input.note_input();
    m_window->input.note_focus_request();
    request_repaint();
}

} // namespace tk
