/*
 * Each piece paints itself through tk at ImGui's cursor and then submits a Dummy of the space it
 * took, which is how ImGui's layout moves past drawing it knows nothing about. The name field is a
 * real text input with a transparent frame, laid over a box painted by hand. Buttons are
 * hit-tested with tk::interact, and button only adds the cursor movement to button_at. No state is
 * kept between frames here: the text belongs to the caller, the keyboard focus is read from ImGui,
 * and focus rings are drawn when the caller asks.
 */
#include "widgets/playlist_dialog.h"

#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/text.h"
#include "tk/text_field.h"

#include <algorithm>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

namespace widgets::playlist_dialog {
namespace {

    constexpr ImU32 TEXT = tk::rgb(245, 245, 247);
    constexpr ImU32 BODY = tk::rgb(184, 184, 189);
    constexpr ImU32 AMBER = tk::rgb(245, 192, 66);
    constexpr float FIELD_HEIGHT = 28;
    constexpr float FIELD_INSET = 9;
    constexpr float BUTTON_HEIGHT = 28;

} // namespace

tk::TextStyle title_style() { return { platform::native_fonts::SEMIBOLD, 17, TEXT, 0 }; }
tk::TextStyle body_style() { return { platform::native_fonts::MEDIUM, 13, BODY, 0 }; }

void title(tk::Context& ctx, std::string_view text)
{
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size = tk::Text::measure(ctx, title_style(), text);
    tk::Text::draw(ctx, tk::Painter::current(), title_style(), pos, text);
    ImGui::Dummy(size);
}

void body(tk::Context& ctx, std::string_view text, float width)
{
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Style and width must be the same as in the draw call below, or the height reserved would not
    // match the lines painted.
    const ImVec2 size = tk::Text::measure_wrapped(ctx, body_style(), text, width);
    tk::Text::draw_wrapped(ctx, tk::Painter::current(), body_style(), pos, text, width);
    ImGui::Dummy(ImVec2(width, size.y));
}

// The id is hashed from the label and the current ID stack, so it names the field only when asked
// for in the same window and ID scope as text_field. The label must stay identical to the one
// given to the input there.
ImGuiID text_field_id() { return ImGui::GetID("##playlist-management-name"); }

FieldResponse text_field(tk::Context& ctx, std::string& text, std::string_view hint, bool take_focus)
{
    FieldResponse response;
    response.id = text_field_id();
    response.focused = ImGui::GetActiveID() == response.id;
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // At least 1, so that the box keeps a positive width when the window has no room left.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 max(min.x + width, min.y + FIELD_HEIGHT);
    const tk::Painter painter = tk::Painter::current();
    const tk::Rect box { min, max };
    painter.rect_filled(box, tk::rgb(26, 26, 26), 6);
    if (response.focused)
        painter.rect_stroke(box, 6, 1.5f, AMBER, tk::StrokeKind::Outside);
    else
        painter.rect_stroke(box, 6, 1, tk::rgb(66, 66, 69), tk::StrokeKind::Outside);

    const tk::FontHandle handle = ctx.fonts().font(platform::native_fonts::MEDIUM, 13);
    // Without the wanted font the current ImGui font stays in use, and its size then drives the
    // vertical centring.
    const float font_size = handle.font ? handle.size : ImGui::GetFontSize();
    if (handle.font)
        ImGui::PushFont(handle.font);
    // An ImGui frame is as high as its font plus twice this padding: at size 13 the padding is
    // 7.5, and 13 + 15 gives the box's 28.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max((FIELD_HEIGHT - font_size) / 2, 0.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, TEXT);
    // The inset comes from moving and narrowing the input, not from frame padding: a box 300 wide
    // holds an input 282 wide starting 9 in.
    ImGui::SetCursorScreenPos(ImVec2(min.x + FIELD_INSET, min.y));
    ImGui::SetNextItemWidth(std::max(width - 2 * FIELD_INSET, 1.0f));
    if (take_focus)
        ctx.focus_next_item();
    // Tab belongs to the dialog's focus chain, not to ImGui's own tab stops.
    ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
    response.changed = tk::input_text(ctx.memory(), "##playlist-management-name", text);
    // Done while the field's font is still pushed, so that GetFont returns the font the text was
    // drawn with.
    tk::Text::note_missing(ctx, *ImGui::GetFont(), text);
    ImGui::PopItemFlag();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    if (handle.font)
        ImGui::PopFont();
    // The box was drawn for the state before the field took or lost the keyboard: draw it again.
    if ((ImGui::GetActiveID() == response.id) != response.focused)
        ctx.request_repaint();
    // Tested after the input ran, so the first typed character removes the hint in the same frame.
    if (text.empty())
        tk::Text::draw(
            ctx, painter, body_style(), ImVec2(min.x + FIELD_INSET, min.y + (FIELD_HEIGHT - font_size) / 2), hint);
    // Back to the box's corner, so that the layout advances by the whole box and not by the inset
    // input.
    ImGui::SetCursorScreenPos(min);
    ImGui::Dummy(ImVec2(width, FIELD_HEIGHT));
    return response;
}

float button_width(std::string_view label) { return label == "Remove" ? 78.0f : 72.0f; }

tk::Response button_at(
    tk::Context& ctx, ImVec2 pos, std::string_view label, bool enabled, ButtonKind kind, bool focus_ring)
{
    const tk::Rect rect = tk::Rect::from_size(pos, ImVec2(button_width(label), BUTTON_HEIGHT));
    const bool primary = kind == ButtonKind::Primary;
    // The look of a secondary button, enabled or not. A disabled primary one keeps this stroke and
    // changes only its fill and text.
    tk::Premultiplied fill_colour = tk::opaque(49, 49, 52);
    tk::Premultiplied stroke_colour { 50, 50, 50, 50 };
    ImU32 text_colour = BODY;
    if (primary && enabled) {
        fill_colour = tk::opaque(53, 49, 36);
        stroke_colour = tk::opaque(245, 192, 66);
        text_colour = TEXT;
    } else if (primary) {
        fill_colour = tk::opaque(42, 42, 45);
        text_colour = TEXT;
    }
    ImGui::BeginDisabled(!enabled);
    // The label is part of the id, so two buttons with the same label in one ID scope would share
    // it.
    const tk::Response response
        = tk::interact(ctx, rect, tk::id_with(ImGui::GetID("dialog-button"), label), tk::Sense::click_only());
    // Through GetColorU32, so the disabled scope dims the fills too.
    const tk::Painter painter = tk::Painter::current();
    // GetColorU32 scales the alpha channel alone, so a premultiplied colour has to be made
    // straight first: the stroke's 50, 50, 50, 50 becomes white at alpha 50.
    painter.rect_filled(rect, ImGui::GetColorU32(tk::straight(fill_colour)), 6);
    painter.rect_stroke(rect, 6, 1, ImGui::GetColorU32(tk::straight(stroke_colour)), tk::StrokeKind::Inside);
    const tk::TextStyle style { platform::native_fonts::MEDIUM, 13, ImGui::GetColorU32(text_colour), 0 };
    const ImVec2 size = tk::Text::measure(ctx, style, label);
    tk::Text::draw(ctx, painter, style,
        ImVec2(std::round(rect.center().x - size.x / 2), std::round(rect.center().y - size.y / 2)), label);
    ImGui::EndDisabled();
    if (focus_ring) {
        // A 72 × 28 button gets a 76 × 32 ring rectangle, stroked on its outside. It is drawn
        // after the disabled scope has ended, in undimmed amber.
        const tk::Rect grown { ImVec2(rect.min.x - 2, rect.min.y - 2), ImVec2(rect.max.x + 2, rect.max.y + 2) };
        painter.rect_stroke(grown, 8, 2, AMBER, tk::StrokeKind::Outside);
    }
    tk::Response result = response;
    // Only the click flags are cleared; the rest of the response stays as interact reported it.
    if (!enabled)
        result.clicked = result.pointer_clicked = result.secondary_clicked = result.pressed = false;
    return result;
}

tk::Response button(tk::Context& ctx, std::string_view label, bool enabled, ButtonKind kind, bool focus_ring)
{
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const tk::Response response = button_at(ctx, pos, label, enabled, kind, focus_ring);
    ImGui::Dummy(ImVec2(button_width(label), BUTTON_HEIGHT));
    return response;
}

} // namespace widgets::playlist_dialog
