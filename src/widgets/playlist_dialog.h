#pragma once

#include "tk/context.h"
#include "tk/interact.h"
#include "tk/text.h"

#include <imgui.h>
#include <string>
#include <string_view>

// The pieces of the playlist dialogs: title, body text, a name field and fixed-size buttons. They
// lay out at ImGui's cursor inside the dialog's window, top to bottom. UI thread, inside a frame.
namespace widgets::playlist_dialog {

enum class ButtonKind { Primary, Secondary };

tk::TextStyle title_style(); // SemiBold 17, rgb(245,245,247)
tk::TextStyle body_style(); // Medium 13, rgb(184,184,189)

// The title on one line; the body wrapped to `width`.
void title(tk::Context& ctx, std::string_view text);
void body(tk::Context& ctx, std::string_view text, float width);

struct FieldResponse {
    ImGuiID id = 0;
    bool focused = false; // the field has the keyboard
    bool changed = false;
};
// The id of the name field's text edit inside the current window.
ImGuiID text_field_id();
// A single-line field 28 pt high over the available width, editing `text` in place; the hint is
// painted while the text is empty. `take_focus` gives it the keyboard (ImGui applies it next frame).
FieldResponse text_field(tk::Context& ctx, std::string& text, std::string_view hint, bool take_focus = false);

// 78 for "Remove", else 72.
float button_width(std::string_view label);
// A button of `button_width` × 28 at the cursor; a disabled one is dimmed and ignores clicks.
// `focus_ring` draws the keyboard focus ring 2 pt outside the button grown by 2.
tk::Response button(tk::Context& ctx, std::string_view label, bool enabled, ButtonKind kind, bool focus_ring = false);
// The same at `pos` (top-left), not moving the cursor.
tk::Response button_at(
    tk::Context& ctx, ImVec2 pos, std::string_view label, bool enabled, ButtonKind kind, bool focus_ring = false);

} // namespace widgets::playlist_dialog
