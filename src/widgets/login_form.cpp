#include "widgets/login_form.h"

#include "platform/native_icon.h"
#include "platform/password_autofill.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/scroll.h"
#include "tk/text.h"
#include "util/text.h"

#include <algorithm>
#include <imgui_stdlib.h>

namespace widgets::login {
namespace {

    constexpr std::string_view MEDIUM_FAMILY = "macOS-System-Medium";

    constexpr ImU32 BACKGROUND = tk::rgb(18, 18, 20);
    constexpr ImU32 WHITE = tk::rgb(255, 255, 255);
    constexpr ImU32 FIELD_FILL = tk::rgb(26, 26, 26);
    constexpr ImU32 BORDER = tk::rgb(38, 38, 38);
    constexpr ImU32 BORDER_FOCUSED = tk::rgb(95, 95, 95);
    constexpr ImU32 HINT = tk::rgb(146, 146, 146);
    constexpr ImU32 CHECK_MARK = tk::rgb(245, 192, 66);
    constexpr ImU32 BUTTON_FILL = tk::rgb(53, 49, 36);
    constexpr ImU32 BUTTON_FILL_FOCUSED = tk::rgb(87, 77, 46);
    constexpr ImU32 BUTTON_BORDER = tk::rgb(245, 192, 66);
    constexpr ImU32 WARNING = tk::rgb(255, 255, 0);
    constexpr ImU32 ERROR_RED = tk::rgb(255, 69, 58);

    constexpr float FIELD_HEIGHT = 44;
    constexpr float FIELD_INSET = 16;
    constexpr float FIELD_TEXT = 17;
    constexpr float BOTTOM_MARGIN = 24; // below the message band when the area scrolls
    constexpr float WHEEL_STEP = 48; // points per wheel notch

    constexpr const char* FIELD_NAMES[] = { "login-server-url", "login-username", "login-password" };

    // Keyboard focus of the form's own items: ImGui moves focus only between text fields, so the
    // remember row and the button keep theirs here, and Tab runs through all five.
    enum Focus : int { FOCUS_NONE = -1, FOCUS_ROW = 3, FOCUS_BUTTON = 4, FOCUS_COUNT = 5 };

    ImGuiID own_focus_key() { return tk::id("sorvane-login-focus"); }

    ImU32 col(ImU32 c) { return ImGui::GetColorU32(c); } // dims inside a disabled scope

    // Text in a family at a point size; fonts draw at their own size (the em is the point size).
    tk::TextStyle text_style(std::string_view family, float points, ImU32 colour, float spacing = 0)
    {
        return tk::TextStyle { family, points, colour, spacing };
    }

    // A text centred in a rectangle, wrapped at its width.
    // Centred in the rectangle; a text taller than it starts at its top and grows downwards, so a
    // long message never runs up over the band above. Returns the text's bottom.
    float placed_text(tk::Context& ui, const tk::TextStyle& style, ImVec2 min, ImVec2 max, std::string_view text)
    {
        const float width = max.x - min.x;
        const ImVec2 extent = tk::Text::measure_wrapped(ui, style, text, width);
        const ImVec2 pos(
            min.x + std::max((width - extent.x) / 2, 0.0f), min.y + std::max((max.y - min.y - extent.y) / 2, 0.0f));
        tk::Text::draw_wrapped(ui, tk::Painter::current(), style, pos, text, width);
        return pos.y + extent.y;
    }

    // A border of thickness t lying wholly outside the box (ImGui strokes half a pixel in).
    void outside_border(ImDrawList* draw, ImVec2 min, ImVec2 max, float radius, float t, ImU32 colour)
    {
        const float d = t / 2 + 0.5f;
        draw->AddRect(ImVec2(min.x - d, min.y - d), ImVec2(max.x + d, max.y + d), colour, radius + t / 2, 0, t);
    }

    int active_field()
    {
        const ImGuiID active = tk::active_item_id();
        for (int i = 0; i < 3; ++i)
            if (active != 0 && active == field_id(FIELD_NAMES[i]))
                return i;
        return FOCUS_NONE;
    }

    constexpr std::uint8_t KEY_FORBIDDEN = tk::MOD_CTRL | tk::MOD_ALT;

} // namespace

bool control_focused(tk::Context& ui)
{
    const int focus = ui.memory().get_or(own_focus_key(), static_cast<int>(FOCUS_NONE));
    return focus == FOCUS_ROW || focus == FOCUS_BUTTON;
}

ImGuiID area_id() { return tk::id("login-form"); }

ImGuiID field_id(std::string_view name)
{
    const std::string label = "##" + std::string(name);
    return tk::id_with(area_id(), label);
}

bool shows_http_warning(std::string_view server_url)
{
    // The trailing side does not matter: the prefix holds no white space.
    return util::text::trim(server_url).starts_with("http://");
}

Layout layout(ImVec2 origin, ImVec2 size)
{
    Layout l;
    l.cx = origin.x + size.x / 2;
    l.top = origin.y + std::max(0.105f * size.y, 0.0f);
    l.column = std::clamp(size.x - 48, 220.0f, 320.0f);
    l.left = l.cx - l.column / 2;
    l.right = l.left + l.column;
    return l;
}

bool login_field(tk::Context& ui, std::string_view name, ImVec2 min, ImVec2 max, std::string& text,
    std::string_view hint, bool password, bool autofill, bool take_focus)
{
    const ImGuiID id = field_id(name);
    const bool focused = id != 0 && tk::active_item_id() == id;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, col(FIELD_FILL), 10);
    if (focused)
        outside_border(draw, min, max, 10, 2, col(BORDER_FOCUSED));
    else
        outside_border(draw, min, max, 10, 1, col(BORDER));

    const tk::FontHandle handle = ui.fonts().font(tk::PROPORTIONAL, FIELD_TEXT);
    ImFont* font = handle.font;
    const float font_size = font ? handle.size : ImGui::GetFontSize();
    const float height = max.y - min.y;
    if (font)
        ImGui::PushFont(font);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max((height - font_size) / 2, 0.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, WHITE);
    ImGui::SetCursorScreenPos(ImVec2(min.x + FIELD_INSET, min.y));
    ImGui::SetNextItemWidth(std::max(max.x - min.x - 2 * FIELD_INSET, 1.0f));
    if (take_focus)
        ui.focus_next_item();
    const std::string label = "##" + std::string(name);
    {
        const tk::IdSeedScope seed(area_id());
        ImGui::InputText(label.c_str(), &text, password ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None);
    }
    // A focus that came or went inside the field (a focus request, a click) changes the border drawn
    // before it: the next frame shows it, even when nothing else asks for one.
    if ((tk::active_item_id() == id) != focused)
        ui.request_repaint();
    if (!password)
        tk::Text::note_missing(ui, *ImGui::GetFont(), text);
    if (ui.accessibility().describing()) {
        tk::accessibility::Node node;
        node.id = id;
        node.role = password ? tk::accessibility::Role::PasswordField : tk::accessibility::Role::TextField;
        node.label = std::string(hint);
        node.focusable = true;
        node.focused = tk::active_item_id() == id;
        node.rect = tk::Rect { min, max };
        tk::accessibility::describe(ui, std::move(node));
    }
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    if (font)
        ImGui::PopFont();

    if (text.empty() && font)
        tk::Text::draw(ui, tk::Painter::current(), text_style(tk::PROPORTIONAL, FIELD_TEXT, col(HINT), -0.43f),
            ImVec2(min.x + FIELD_INSET, min.y + (height - font_size) / 2), hint);

    if (!autofill)
        return false;
    const bool focused_now = tk::active_item_id() == id;
    const ImGuiID memory_key = tk::id_pair(name, "was-focused");
    const bool was_focused = ui.memory().get_or(memory_key, false);
    ui.memory().insert(memory_key, focused_now);
    if (focused_now && !was_focused)
        return sv_password_autofill_begin();
    return false;
}

Actions show(tk::Context& ui, Form& form)
{
    Actions actions;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::GetContentRegionAvail();

    // 1. The background over the whole area.
    ImGui::GetWindowDrawList()->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + size.y), BACKGROUND);

    // 2. The form's own area: ImGui's tabbing is off inside it, the form runs its own. An area
    // shorter than the form (the window's minimum height is) scrolls, so that every control stays
    // reachable; the scroll bar shows only then.
    constexpr ImGuiWindowFlags area_flags
        = ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoSavedSettings;
    // ImGui centres a field that takes the focus; the server field's first focus must not scroll
    // a short area away from the icon, so the area stays at its top until that focus landed.
    const ImGuiID keep_top_key = tk::id("login-keep-top-frames");
    int keep_top = form.focus_done ? ui.memory().get_or(keep_top_key, 0) : 2;
    if (keep_top > 0) {
        tk::set_next_window_scroll_y(0.0f);
        --keep_top;
    }
    ui.memory().insert(keep_top_key, keep_top);
    ImGui::BeginChild(area_id(), size, false, area_flags);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // ImGui decides on the scroll bar from the previous frame's size: after a resize that changed
    // the scroll range, one more frame shows or hides it.
    const ImGuiID scroll_max_key = tk::id("login-scroll-max");
    if (const float scroll_max = ImGui::GetScrollMaxY(); ui.memory().get_or(scroll_max_key, 0.0f) != scroll_max) {
        ui.memory().insert(scroll_max_key, scroll_max);
        ui.request_repaint();
    }

    // The wheel scrolls a short area (the toolkit keeps it away from ImGui); the scroll applies in
    // the next frame.
    if (ImGui::GetScrollMaxY() > 0 && ImGui::IsWindowHovered() && ui.input().wheel().any) {
        ImGui::SetScrollY(ImGui::GetScrollY() - ui.input().take_wheel().y * WHEEL_STEP);
        ui.request_repaint();
    }

    // 3. From the area's scrolled origin.
    const Layout l = layout(ImGui::GetCursorScreenPos(), size);
    const float top = l.top;

    // Keys of the form's focus, handled before the fields see them.
    tk::FrameInput& input = ui.input();
    tk::Memory& memory = ui.memory();
    // A form that starts over (a start, a sign-out) gives the server field the focus: the row's or
    // the button's focus of the last sign-in is not kept.
    const bool starting = !form.focus_done;
    int own_focus = starting ? FOCUS_NONE : memory.get_or(own_focus_key(), static_cast<int>(FOCUS_NONE));
    const int field = active_field();
    if (field != FOCUS_NONE)
        own_focus = FOCUS_NONE; // a field took the focus (a click, a focus request)
    int take_field = FOCUS_NONE;
    const bool tab = input.consume_key(SDLK_TAB, tk::MOD_NONE, KEY_FORBIDDEN | tk::MOD_SHIFT);
    const bool back_tab = !tab && input.consume_key(SDLK_TAB, tk::MOD_SHIFT, KEY_FORBIDDEN);
    if (tab || back_tab) {
        const int current = field != FOCUS_NONE ? field : own_focus;
        int next = 0;
        if (current == FOCUS_NONE)
            next = tab ? 0 : FOCUS_BUTTON;
        else
            next = (current + (tab ? 1 : FOCUS_COUNT - 1)) % FOCUS_COUNT;
        if (next < 3) {
            take_field = next;
            own_focus = FOCUS_NONE;
        } else {
            tk::clear_active_item();
            own_focus = next;
        }
    }
    // Escape leaves a field and keeps its text (ImGui would revert it to the text it had when
    // the field was entered).
    if (field != FOCUS_NONE && input.consume_key(SDLK_ESCAPE, tk::MOD_NONE, KEY_FORBIDDEN))
        tk::clear_active_item();
    // Enter inside a field submits nothing, and the field keeps the focus (ImGui would let it go, and
    // the next Tab would start again at the server field).
    if (field != FOCUS_NONE
        && (input.consume_key(SDLK_RETURN, tk::MOD_NONE, KEY_FORBIDDEN)
            || input.consume_key(SDLK_KP_ENTER, tk::MOD_NONE, KEY_FORBIDDEN))
        && take_field == FOCUS_NONE)
        take_field = field;
    // Enter or Space presses the focused row or button (the window leaves Space to the form then).
    const bool enter = own_focus != FOCUS_NONE
        && (input.consume_key(SDLK_RETURN, tk::MOD_NONE, KEY_FORBIDDEN)
            || input.consume_key(SDLK_KP_ENTER, tk::MOD_NONE, KEY_FORBIDDEN)
            || input.consume_key(SDLK_SPACE, tk::MOD_NONE, KEY_FORBIDDEN));

    // 4. The icon.
    const float y = top + 440; // the remember row; the button and the bands below follow it
    const tk::Rect focus_rects[FOCUS_COUNT] = {
        tk::Rect { ImVec2(l.left, top + 244), ImVec2(l.right, top + 244 + FIELD_HEIGHT) },
        tk::Rect { ImVec2(l.left, top + 308), ImVec2(l.right, top + 308 + FIELD_HEIGHT) },
        tk::Rect { ImVec2(l.left, top + 372), ImVec2(l.right, top + 372 + FIELD_HEIGHT) },
        tk::Rect { ImVec2(l.cx - 80, y - 2), ImVec2(l.cx + 80, y + 22) },
        tk::Rect { ImVec2(l.left, y + 54), ImVec2(l.right, y + 103) },
    };
    // Tab scrolls the control it reaches into view (the scroll applies in the next frame).
    if (const int reached = take_field != FOCUS_NONE ? take_field : own_focus; (tab || back_tab) && reached >= 0) {
        tk::scroll_into_view(focus_rects[reached]);
        ui.request_repaint();
    }

    ImGui::SetCursorScreenPos(ImVec2(l.cx - 75, top));
    platform::native_icon::paint(ui, 150);

    // 5. The welcome line (medium, 28 points, +0.38 spacing, line height 34).
    {
        constexpr std::string_view welcome = "Welcome to Sorvane";
        const tk::TextStyle style = text_style(MEDIUM_FAMILY, 28, WHITE, 0.38f);
        const ImVec2 extent = tk::Text::measure(ui, style, welcome);
        tk::Text::draw(
            ui, tk::Painter::current(), style, ImVec2(l.cx - extent.x / 2, top + 170 + (34 - extent.y) / 2), welcome);
    }

    // 6. The server field's first focus.
    if (!form.focus_done) {
        take_field = 0;
        form.focus_done = true;
    }

    // 7. The fields.
    login_field(ui, FIELD_NAMES[0], focus_rects[0].min, focus_rects[0].max, form.server_url, "Jellyfin server URL",
        false, false, take_field == 0);
    login_field(ui, FIELD_NAMES[1], focus_rects[1].min, focus_rects[1].max, form.username, "Username", false, false,
        take_field == 1);
    if (login_field(ui, FIELD_NAMES[2], focus_rects[2].min, focus_rects[2].max, form.password, "Password", true, true,
            take_field == 2)) {
        actions.autofill_started = true;
        form.autofill_pending = true;
    }

    // 8. The remember-me row.
    {
        const ImGuiID row_id = tk::id("login-remember-me");
        const bool clicked
            = tk::button_item(focus_rects[FOCUS_ROW], row_id) || ui.accessibility().take_activation(row_id);
        if (clicked)
            own_focus = FOCUS_ROW;
        if (clicked || (enter && own_focus == FOCUS_ROW))
            form.remember = !form.remember;
        const ImVec2 box_min(l.cx - 80, y), box_max(l.cx - 60, y + 20);
        draw->AddRectFilled(box_min, box_max, col(FIELD_FILL), 3);
        if (own_focus == FOCUS_ROW)
            outside_border(draw, box_min, box_max, 3, 2, col(BORDER_FOCUSED));
        else
            outside_border(draw, box_min, box_max, 3, 1, col(BORDER));
        if (form.remember) {
            const auto line = [&](ImVec2 p, ImVec2 q) {
                draw->AddLine(ImVec2(p.x - 0.5f, p.y - 0.5f), ImVec2(q.x - 0.5f, q.y - 0.5f), col(CHECK_MARK), 2);
            };
            line(ImVec2(l.cx - 80, y + 10), ImVec2(l.cx - 70, y + 20));
            line(ImVec2(l.cx - 70, y + 20), ImVec2(l.cx - 60, y));
        }
        // The label is paint, not an item, so a click on its words reaches the row.
        tk::Text::draw(ui, tk::Painter::current(), text_style(tk::PROPORTIONAL, FIELD_TEXT, WHITE, -0.43f),
            ImVec2(l.cx - 46, y - 2), "Remember me");
    }

    // 9. The Sign In button.
    ImGuiID sign_in_id = 0;
    const char* sign_in_label = "";
    {
        const ImGuiID focused_key = tk::id("login-sign-in-focused");
        const bool had_focus = !starting && memory.get_or(focused_key, false);
        const char* label = form.pending ? "Signing In\u2026" : "Sign In";
        const ImVec2 min = focus_rects[FOCUS_BUTTON].min, max = focus_rects[FOCUS_BUTTON].max;
        ImGui::BeginDisabled(form.pending);
        ImGui::SetCursorScreenPos(min);
        sign_in_id = ImGui::GetID("##login-sign-in");
        sign_in_label = label;
        const bool clicked = ImGui::InvisibleButton("##login-sign-in", ImVec2(max.x - min.x, max.y - min.y))
            || (!form.pending && ui.accessibility().take_activation(sign_in_id));
        draw->AddRectFilled(min, max, col(had_focus ? BUTTON_FILL_FOCUSED : BUTTON_FILL), 10);
        outside_border(draw, min, max, 10, 2, col(BUTTON_BORDER));
        placed_text(ui, text_style(tk::PROPORTIONAL, FIELD_TEXT, col(WHITE)), min, max, label);
        ImGui::EndDisabled();
        if (clicked)
            own_focus = FOCUS_BUTTON;
        memory.insert(focused_key, own_focus == FOCUS_BUTTON);
        if (had_focus != (own_focus == FOCUS_BUTTON))
            ui.request_repaint(); // the fill follows in the next frame
        if (!form.pending && (clicked || (enter && own_focus == FOCUS_BUTTON)))
            actions.submit = true;
    }

    // A press anywhere else (a field, the background) ends the row's and the button's focus.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        const bool on_row = focus_rects[FOCUS_ROW].contains(mouse);
        const bool on_button = focus_rects[FOCUS_BUTTON].contains(mouse);
        if (!on_row && !on_button)
            own_focus = FOCUS_NONE;
    }
    memory.insert(own_focus_key(), own_focus);
    if (ui.accessibility().describing()) {
        tk::accessibility::Node row;
        row.id = tk::id("login-remember-me");
        row.role = tk::accessibility::Role::CheckBox;
        row.label = "Remember me";
        row.focusable = row.checkable = true;
        row.checked = form.remember;
        row.focused = own_focus == FOCUS_ROW;
        row.rect = focus_rects[FOCUS_ROW];
        tk::accessibility::describe(ui, std::move(row));
        tk::accessibility::describe_button(ui, sign_in_id, sign_in_label, focus_rects[FOCUS_BUTTON], !form.pending,
            std::nullopt, own_focus == FOCUS_BUTTON);
    }

    // 10.–11. The warning and the message, in bands that do not move.
    const float body_size = ui.fonts().style_size(tk::TextRole::Body);
    if (shows_http_warning(form.server_url))
        placed_text(ui, text_style(tk::PROPORTIONAL, body_size, WARNING), ImVec2(l.left, y + 112),
            ImVec2(l.right, y + 136), HTTP_WARNING);
    float bottom = y + 160;
    if (form.message)
        bottom = std::max(bottom,
            placed_text(ui,
                text_style(tk::PROPORTIONAL, body_size, *form.message == WRONG_CREDENTIALS ? ERROR_RED : WHITE),
                ImVec2(l.left, y + 136), ImVec2(l.right, y + 160), *form.message));

    // The form's extent, the message band (or a longer message) and a margin below it, is what the
    // area scrolls over.
    ImGui::SetCursorScreenPos(ImVec2(l.left, bottom + BOTTOM_MARGIN - 1));
    ImGui::Dummy(ImVec2(1, 1));

    ImGui::EndChild();
    return actions;
}

} // namespace widgets::login
