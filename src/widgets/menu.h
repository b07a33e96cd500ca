#pragma once

#include "tk/context.h"
#include "tk/function_ref.h"
#include "tk/interact.h"
#include "tk/popup.h"
#include "tk/region.h"
#include "tk/text.h"

#include <imgui.h>
#include <optional>
#include <span>
#include <string_view>

// The program's own dark menus on ImGui popups. UI thread, inside the frame.
namespace widgets::menu {

struct MenuFrame {
    ImU32 fill = 0;
    ImU32 stroke = 0;
    float stroke_width = 0;
    float inner_margin = 0;
    float outer_margin = 0;
    float radius = 0;
    tk::popup::Shadow shadow;
};

// The frame of context menus and submenus: fill, 1-pt outline, margins, radius and shadow.
MenuFrame menu_frame();
// The same frame for tk popups (`outline` false: the plain popup frame of button menus).
tk::popup::Frame popup_frame(bool outline = true);

// The menus' look applied to ImGui's style (spacing, padding, the item colours, no animation), and
// the menu text: Inter SemiBold 13, rgb(243,243,245).
void popup_style(ImGuiStyle& style);
tk::TextStyle menu_text();

// The width to give a menu whose items carry `labels`: the widest + 38 (+14 with a check column),
// at most the window's width − 16 and never below 1.
float content_width(tk::Context& ctx, std::span<const std::string_view> labels, bool with_check_column);
// The pure rule under it: `widest` measured, `window_width` the window's content width.
float content_width_for(float widest, bool with_check_column, float window_width);

// ImGui 1.86 has no menu animation to turn off (the modal's fade is handled by tk/modal); kept as
// the window's one call at creation.
void disable_menu_animations(tk::Context& ctx);

// Where a context menu opened at `p` goes in `content`: the position and the pivot (the corner at
// the position), keeping a 2-pt gap to `p` and 4 pt inside `content`.
struct MenuPlacement {
    ImVec2 pos { 0, 0 };
    ImVec2 pivot { 0, 0 };
};
MenuPlacement place_menu(ImVec2 p, ImVec2 size, const tk::Rect& content);

// Where a button menu of `size` goes for the button at `button` in `content`: below the button's
// left edge; its right edge at the button's right edge when it would run out on the right (then
// kept inside `content`); above the button when it fits only there. Returns the top-left corner.
ImVec2 place_button_menu(const tk::Rect& button, ImVec2 size, const tk::Rect& content);

// The popup id of the context menu that belongs to the widget `owner`.
ImGuiID context_popup_id(ImGuiID owner);
// Opens that menu at `at` (the actions button of a row opens its row's menu this way).
void open_context(tk::Context& ctx, ImGuiID owner, std::optional<ImVec2> at);

// A context menu of `response`: opens at the pointer on a secondary click; closes on Escape, a press
// outside it, a primary click on `response`, or an item's activation. In an open menu Down/Up (Tab,
// Shift+Tab) move a highlight over the items, Enter or Space activates it, and on a submenu's parent
// Right (or Enter) opens the submenu, where Left or Escape closes it again. `body` draws the items into a
// region `width` points wide (text wider than that is cut) and returns true when an item was
// activated. Returns true while the menu is open.
bool context(tk::Context& ctx, const tk::Response& response, float width, tk::FunctionRef<bool(tk::Region&)> body);
// The same with the width measured only while the menu is open (a table asks every row for its menu).
bool context(tk::Context& ctx, const tk::Response& response, tk::FunctionRef<float()> width,
    tk::FunctionRef<bool(tk::Region&)> body);

// A menu dropping down from a button the caller drew (`button`): a click toggles it (the click that
// closes it does not open it again); it sits where `place_button_menu` puts it, in the plain popup
// frame, as wide as its widest item or label (at most the window's width − 16). Keys as in a context
// menu. Returns true while open.
bool button(tk::Context& ctx, const tk::Response& button, tk::FunctionRef<bool(tk::Region&)> body);

// A menu item, the full width of `ui`, at least 22 pt high; a disabled item is dimmed and senses
// nothing.
tk::Response menu_item(tk::Context& ctx, tk::Region& ui, std::string_view label, bool enabled = true);
// A line of menu text that is not an item (a heading such as the account's name), at least 22 pt
// high and cut to the width; it counts toward a button menu's width and the keys pass over it.
void label(tk::Context& ctx, tk::Region& ui, std::string_view text);
// 3 pt, a 1-pt line of white at alpha 35 across `ui`, 3 pt.
void separator(tk::Context& ctx, tk::Region& ui);
// A menu item with a check-mark column, the full width of `ui` and at least 22 pt high; senses clicks.
tk::Response check_item(tk::Context& ctx, tk::Region& ui, std::string_view label, bool checked);

// The shield over the whole window that takes the press which closed a menu: in front and sensing
// clicks while `active`, otherwise behind everything and inert. ImGui 1.86 already keeps that press
// from the widget below; the shield is kept as the window's one place for that rule.
void show_click_dismiss_shield(tk::Context& ctx, bool active);

// The state of one submenu, in temporary memory under the parent menu's id extended with
// ("sorvane-safe-submenu", its id text).
struct SafeSubmenuState {
    std::optional<tk::Rect> parent_rect;
    std::optional<ImVec2> anchor;
    std::optional<tk::Rect> submenu_rect;
    bool open = false;
    bool by_keyboard = false; // opened by the keys: the pointer's rules wait until it moves
};

// The pointer `p` keeps the submenu open: inside the submenu grown by 2, or inside the triangle
// from `anchor` to the submenu's near edge (top − 4, bottom + 4), with a tolerance of 0.5.
bool in_safe_zone(ImVec2 p, const std::optional<ImVec2>& anchor, const std::optional<tk::Rect>& submenu,
    const std::optional<tk::Rect>& parent);

// The parent item "label ▸" inside an open menu and, while open, the submenu beside it, `width`
// wide, whose items `body` draws (returning true when one was activated). Returns true when an item
// of the submenu was activated.
bool submenu(tk::Context& ctx, tk::Region& ui, std::string_view id_text, std::string_view label, float width,
    tk::FunctionRef<bool(tk::Region&)> body);

} // namespace widgets::menu
