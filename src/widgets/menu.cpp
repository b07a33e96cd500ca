/*
 * Draws nested popup menus as immediate-mode windows and keeps what must survive between frames in
 * the context's memory, under ids derived from the popup or window. An entry point (a context
 * menu, a button menu or a submenu) decides whether its popup is open, places it and runs the
 * caller's body through menu_body, which handles keys first and then lets the items draw. Items
 * find their menu through a stack of passes and claim consecutive indices, so the list one frame
 * builds is what the next frame's arrow keys walk. A body's true result means something was
 * activated, and it travels outwards until the root menu closes itself. Submenus also remember
 * rectangles and a pointer position from the last frame, to stay open while the pointer crosses
 * towards them.
 */
#include "widgets/menu.h"

#include "platform/native_fonts.h"
#include "platform/native_playback_effects.h"
#include "tk/colors.h"
#include "tk/memory.h"
#include "tk/painter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace widgets::menu {
namespace {

    namespace effects = platform::native_playback_effects;

    constexpr ImU32 TEXT_COLOUR = tk::rgb(243, 243, 245);
    constexpr ImU32 HIGHLIGHT = tk::rgb(143, 102, 32);
    constexpr ImU32 OPEN_PARENT = tk::rgb(61, 61, 66);
    // Offset on both axes between the requested point and the nearest corner of a context menu.
    constexpr float GAP = 2;
    // Strip along the sides of the content area that place_menu does not count as room.
    constexpr float SCREEN_MARGIN = 4;
    constexpr float ITEM_INSET = 8;

    float item_height() { return std::max(ImGui::GetFrameHeight(), 22.0f); }

    // Menus are placed and capped against the main viewport's work area, which is in the same
    // coordinates as the mouse position.
    tk::Rect content_rect()
    {
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        return tk::Rect::from_size(viewport->WorkPos, viewport->WorkSize);
    }

    // Empty when ImGui has no valid mouse position. Callers then skip their pointer rules:
    // settle_submenus, for instance, closes nothing.
    std::optional<ImVec2> pointer()
    {
        const ImVec2 p = ImGui::GetIO().MousePos;
        if (!ImGui::IsMousePosValid(&p))
            return std::nullopt;
        return p;
    }

    // Items report hover by rectangle: an open submenu holds ImGui's focus, under which the
    // parent's items would report none.
    bool pointer_in(const tk::Rect& rect)
    {
        const auto p = pointer();
        return p && rect.contains(*p) && tk::popup::pointer_over_current_window();
    }

    // Tells a moving pointer from a resting one by this frame's delta, so a mouse lying still over
    // a menu does not cancel a keyboard highlight or a submenu opened by key.
    bool pointer_moved()
    {
        const ImVec2 d = ImGui::GetIO().MouseDelta;
        return d.x != 0 || d.y != 0;
    }

    // The keyboard in an open menu: Down/Up (and Tab/Shift+Tab) move a highlight over the enabled
    // items, Enter or Space activates the highlighted one, Right opens a highlighted submenu, and
    // Left or Escape closes a submenu. Only the innermost open menu takes the keys; moving the
    // pointer hands the highlight back to it.
    struct KeyHighlight {
        // Position among the entries that called next_item, in drawing order; -1 means no
        // highlight.
        int index = -1;
        std::vector<bool> enabled; // the items of the last frame
    };

    // One open menu's keys and items while its body is drawn.
    struct MenuPass {
        KeyHighlight highlight;
        // Filled by next_item while the body runs, then moved into the highlight as the list for
        // the next frame's keys.
        std::vector<bool> enabled;
        bool activate = false;
        bool open_submenu = false;
        float natural_width = 0; // the widest item at its natural width
    };

    // The menus being drawn, outermost first. The pointers refer to locals of menu_body and are
    // valid only between its push and pop; a submenu drawn inside a body pushes its own pass, so
    // its items do not count in the parent's indices.
    std::vector<MenuPass*>& passes()
    {
        static std::vector<MenuPass*> stack;
        return stack;
    }

    ImGuiID highlight_key(ImGuiID popup_id) { return tk::id_with(popup_id, "sorvane-menu-keys"); }

    // Finds the next enabled entry in the direction, wrapping at the ends. With {on, off, on}, a
    // step of 1 from 0 passes 1 and returns 2, and from 2 it wraps to 0. An empty list gives -1;
    // if nothing is enabled, `from` comes back unchanged.
    int step(const std::vector<bool>& enabled, int from, int direction)
    {
        const int n = static_cast<int>(enabled.size());
        if (n == 0)
            return -1;
        // With no highlight the walk starts just outside the list, so the first candidate is entry
        // 0 going down and entry n - 1 going up.
        int at = from < 0 ? (direction > 0 ? -1 : n) : from;
        for (int k = 0; k < n; ++k) {
            // The second modulo keeps the index non-negative: from 0 with direction -1 and n = 3,
            // -1 % 3 is -1 in C++, and (-1 + 3) % 3 gives 2. It also brings back an index beyond
            // the end when the menu has shrunk since the last frame.
            at = ((at + direction) % n + n) % n;
            if (enabled[static_cast<std::size_t>(at)])
                return at;
        }
        return from;
    }

    // What the keyboard does to the next item of the innermost menu being drawn.
    struct ItemKeys {
        bool highlighted = false;
        bool activated = false;
        bool open_submenu = false;
    };

    // Must be called once per entry, in drawing order and also for disabled ones, because the
    // number of calls so far is the entry's index. Skipping a disabled entry would shift those
    // after it against the highlight. Outside a menu body the stack is empty and the entry gets no
    // keys.
    ItemKeys next_item(bool enabled, float natural_width)
    {
        if (passes().empty())
            return {};
        MenuPass& pass = *passes().back();
        const int index = static_cast<int>(pass.enabled.size());
        pass.enabled.push_back(enabled);
        pass.natural_width = std::max(pass.natural_width, natural_width);
        const bool lit = enabled && pass.highlight.index == index;
        return { lit, lit && pass.activate, lit && pass.open_submenu };
    }

    tk::Rect next_row(tk::Region& ui, float height)
    {
        const tk::Rect rect = tk::Rect::from_size(ImVec2(ui.rect.min.x, ui.cursor.y), ImVec2(ui.rect.width(), height));
        ui.cursor.y += height;
        return rect;
    }

    // Two levels of keys: one list per menu window naming its submenus, and one state per submenu,
    // derived from window and id text. Two submenus of the same menu therefore need different id
    // texts, while different menus may reuse one.
    ImGuiID submenus_key(ImGuiID window) { return tk::id_with(window, "sorvane-submenus"); }
    ImGuiID submenu_key(ImGuiID window, std::string_view id_text)
    {
        return tk::id_with(tk::id_with(window, "sorvane-safe-submenu"), id_text);
    }

    // Before a menu's items are drawn: a submenu the pointer left (parent item, safe zone and
    // submenu, by last frame's rectangles) closes now and the menu takes ImGui's focus back, so the
    // item under the pointer gets its hover and click in this frame.
    void settle_submenus(tk::Context& ctx)
    {
        const auto* keys = ctx.memory().get<std::vector<ImGuiID>>(submenus_key(tk::popup::current_window_id()));
        const auto p = pointer();
        if (!keys || !p)
            return;
        for (const ImGuiID key : *keys) {
            auto* state = ctx.memory().get<SafeSubmenuState>(key);
            if (!state || !state->open)
                continue;
            // A submenu opened by key may lie far from a resting pointer, so the pointer gets a
            // say only once it moves.
            if (state->by_keyboard && !pointer_moved())
                continue;
            if (state->parent_rect && state->parent_rect->contains(*p))
                continue;
            if (in_safe_zone(*p, state->anchor, state->submenu_rect, state->parent_rect))
                continue;
            // The same state is read again by submenu() later in this frame, so the closing has to
            // be written into memory before the body runs. Dropping the anchor and rectangle keeps
            // an old safe zone from holding the submenu open later.
            state->open = false;
            state->by_keyboard = false;
            state->anchor.reset();
            state->submenu_rect.reset();
            tk::popup::close_children(true);
        }
    }

    // Lists the submenu for settle_submenus, which runs before the body and so learns of it from
    // an earlier frame. submenu() calls this whenever it is drawn, hence the search before adding.
    void register_submenu(tk::Context& ctx, ImGuiID window, ImGuiID key)
    {
        auto* keys = ctx.memory().get<std::vector<ImGuiID>>(submenus_key(window));
        if (!keys) {
            ctx.memory().insert(submenus_key(window), std::vector<ImGuiID> {});
            keys = ctx.memory().get<std::vector<ImGuiID>>(submenus_key(window));
        }
        if (std::find(keys->begin(), keys->end(), key) == keys->end())
            keys->push_back(key);
    }

    struct BodyResult {
        bool activated = false;
        bool dismissed = false; // Left or Escape in a submenu
        // Includes the frame's padding on both sides, unlike the pass's width, so it compares
        // directly with a window width.
        float natural_width = 0;
    };

    // The body of an open menu window: its keys, a region of `width` with the items, then the
    // content's extent for ImGui's measurement. Reports the menu to the overlays.
    BodyResult menu_body(tk::Context& ctx, ImGuiID popup_id, bool is_submenu, float width,
        const tk::popup::Frame& frame, tk::FunctionRef<bool(tk::Region&)> body)
    {
        // The order here matters: submenus are settled before the test for an open child, so a
        // menu whose submenu has just been left can take the keys in this frame; keys come before
        // the body, because items read the highlight and the activation while they draw.
        settle_submenus(ctx);
        MenuPass pass;
        pass.highlight = ctx.memory().get_or(highlight_key(popup_id), KeyHighlight {});
        if (pointer_moved())
            pass.highlight.index = -1;
        BodyResult result;
        // With a child open the keys are left for it. The child is drawn inside this menu's body
        // and reads them there.
        if (!tk::popup::child_open()) {
            tk::FrameInput& input = ctx.input();
            constexpr std::uint8_t ANY = tk::MOD_CTRL | tk::MOD_ALT;
            // This list comes from the last drawn frame, since this frame's items do not exist
            // yet. In a menu's first frame it is empty, and an arrow key leaves nothing
            // highlighted.
            const auto& enabled = pass.highlight.enabled;
            if (input.consume_key(SDLK_DOWN, tk::MOD_NONE, ANY | tk::MOD_SHIFT)
                || input.consume_key(SDLK_TAB, tk::MOD_NONE, ANY | tk::MOD_SHIFT))
                pass.highlight.index = step(enabled, pass.highlight.index, 1);
            if (input.consume_key(SDLK_UP, tk::MOD_NONE, ANY | tk::MOD_SHIFT)
                || input.consume_key(SDLK_TAB, tk::MOD_SHIFT, ANY))
                pass.highlight.index = step(enabled, pass.highlight.index, -1);
            // The index test comes first, so without a highlight Enter and Space are not consumed
            // and stay available to other code.
            if (pass.highlight.index >= 0
                && (input.consume_key(SDLK_RETURN, tk::MOD_NONE, ANY)
                    || input.consume_key(SDLK_KP_ENTER, tk::MOD_NONE, ANY)
                    || input.consume_key(SDLK_SPACE, tk::MOD_NONE, ANY)))
                pass.activate = true;
            if (pass.highlight.index >= 0 && input.consume_key(SDLK_RIGHT, tk::MOD_NONE, ANY))
                pass.open_submenu = true;
            // A root menu leaves Escape alone here; context() and button() ask for it after the
            // body. An open submenu has had its turn by then, so one Escape closes one level.
            if (is_submenu
                && (input.consume_key(SDLK_LEFT, tk::MOD_NONE, ANY)
                    || input.consume_key(SDLK_ESCAPE, tk::MOD_NONE, tk::MOD_CTRL)))
                result.dismissed = true;
            if (pass.highlight.index >= 0 || pass.activate)
                ctx.request_repaint();
        }
        const ImVec2 start = ImGui::GetCursorScreenPos();
        const float inner = std::max(width - 2 * frame.padding.x, 1.0f);
        const ImVec2 window_pos = ImGui::GetWindowPos();
        // The items get a practically endless height, as the real one is known only after they
        // have advanced the cursor.
        tk::Region ui = tk::Region::make(tk::Rect::from_size(start, ImVec2(inner, 100000)),
            tk::Rect { window_pos, ImVec2(window_pos.x + width, 1e9f) });
        passes().push_back(&pass);
        result.activated = body(ui);
        passes().pop_back();
        pass.highlight.enabled = std::move(pass.enabled);
        ctx.memory().insert(highlight_key(popup_id), std::move(pass.highlight));
        result.natural_width = pass.natural_width + 2 * frame.padding.x;
        ImGui::SetCursorScreenPos(start);
        // A single dummy item as large as the drawn rows gives ImGui the content size, since the
        // rows advance the region's cursor and not ImGui's. The height is at least 1 even for an
        // empty body.
        ImGui::Dummy(ImVec2(inner, std::max(ui.cursor.y - start.y, 1.0f)));
        if (tk::popup::current_is_appearing())
            ctx.request_repaint();
        effects::mark_menu_open(ctx, tk::popup::current_rect());
        effects::sync_ring_mask(ctx);
        return result;
    }

    void close_at_current_level() { tk::popup::close_children(false); }

    // Its sign tells on which side of the line from a to b the point p lies; it is 0 on the line.
    float cross(ImVec2 a, ImVec2 b, ImVec2 p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

} // namespace

MenuFrame menu_frame()
{
    return { tk::rgb(48, 48, 51), tk::rgb(71, 71, 73), 1, 7, 0, 7, tk::popup::Shadow { ImVec2(0, 4), 24, 77 } };
}

// The flag only switches the stroke width between the menu's own and 0. Context menus and submenus
// pass true, button menus false.
tk::popup::Frame popup_frame(bool outline)
{
    const MenuFrame m = menu_frame();
    return tk::popup::Frame { m.fill, m.stroke, outline ? m.stroke_width : 0, m.radius,
        ImVec2(m.inner_margin, m.inner_margin), m.shadow };
}

// Changes the style it is given, not the current ImGui style. The fill rgb(48, 48, 51) is written
// out here and in menu_frame, so a change to one needs the same change in the other.
void popup_style(ImGuiStyle& style)
{
    style.ItemSpacing = ImVec2(2, 0);
    style.FramePadding = ImVec2(8, 4);
    style.WindowPadding = ImVec2(7, 7);
    style.PopupRounding = 7;
    style.WindowRounding = 7;
    style.FrameBorderSize = 0;
    style.PopupBorderSize = 0;
    style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(TEXT_COLOUR);
    style.Colors[ImGuiCol_PopupBg] = ImGui::ColorConvertU32ToFloat4(tk::rgb(48, 48, 51));
    style.Colors[ImGuiCol_WindowBg] = style.Colors[ImGuiCol_PopupBg];
    style.Colors[ImGuiCol_Button] = ImVec4(0, 0, 0, 0);
    style.Colors[ImGuiCol_FrameBg] = ImVec4(0, 0, 0, 0);
    for (const ImGuiCol c : { ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive, ImGuiCol_Header, ImGuiCol_HeaderHovered,
             ImGuiCol_HeaderActive, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive })
        style.Colors[c] = ImGui::ColorConvertU32ToFloat4(HIGHLIGHT);
}

tk::TextStyle menu_text() { return { platform::native_fonts::SEMIBOLD, 13, TEXT_COLOUR, 0 }; }

// Adds the fixed space around the widest label and caps the result 16 below the window width, but
// never under 1. A label of 100 with a check column gives 100 + 16 + 14 + 8 + 14 = 152; in a
// window 140 wide it becomes 124.
float content_width_for(float widest, bool with_check_column, float window_width)
{
    const float width = widest + 16 + 14 + 8 + (with_check_column ? 14 : 0);
    return std::min(width, std::max(window_width - 16, 1.0f));
}

float content_width(tk::Context& ctx, std::span<const std::string_view> labels, bool with_check_column)
{
    float widest = 0;
    for (const std::string_view label : labels)
        widest = std::max(widest, tk::Text::measure(ctx, menu_text(), label).x);
    return content_width_for(widest, with_check_column, content_rect().width());
}

void disable_menu_animations(tk::Context&) { }

// Picks the side per axis: right and below if the menu fits, else the other side if it fits there,
// else the roomier one. In an area of 800 × 600, a 200 × 150 menu at (700, 100) has 94 to the
// right and 694 to the left, so it goes left and below: position (698, 102), pivot (1, 0),
// covering x from 498 to 698.
MenuPlacement place_menu(ImVec2 p, ImVec2 size, const tk::Rect& c)
{
    const float right = c.max.x - SCREEN_MARGIN - p.x - GAP;
    const float left = p.x - (c.min.x + SCREEN_MARGIN) - GAP;
    const float below = c.max.y - SCREEN_MARGIN - p.y - GAP;
    const float above = p.y - (c.min.y + SCREEN_MARGIN) - GAP;
    const bool to_right = size.x <= right ? true : size.x <= left ? false : right >= left;
    const bool to_below = size.y <= below ? true : size.y <= above ? false : below >= above;
    MenuPlacement placed;
    placed.pos = ImVec2(p.x + (to_right ? GAP : -GAP), p.y + (to_below ? GAP : -GAP));
    placed.pivot = ImVec2(to_right ? 0.0f : 1.0f, to_below ? 0.0f : 1.0f);
    return placed;
}

// Aligns with the button's left edge and hangs below it, else aligns right edges and moves above.
// For a button from (700, 560) to (780, 590) and a 200 × 150 menu in 800 × 600, x becomes 780 -
// 200 = 580 and y becomes 560 - 150 = 410. If there is no room above either, it stays below.
ImVec2 place_button_menu(const tk::Rect& button, ImVec2 size, const tk::Rect& c)
{
    float x = button.min.x;
    if (x + size.x > c.max.x)
        x = std::max(button.max.x - size.x, c.min.x);
    float y = button.max.y;
    if (y + size.y > c.max.y && button.min.y - size.y >= c.min.y)
        y = button.min.y - size.y;
    return ImVec2(x, y);
}

ImGuiID context_popup_id(ImGuiID owner) { return tk::id_with(owner, "popup"); }

// Without a given point the menu opens at the pointer. Removing the stored highlight makes a
// reopened menu start with none.
void open_context(tk::Context& ctx, ImGuiID owner, std::optional<ImVec2> at)
{
    tk::popup::open(ctx, context_popup_id(owner), at ? at : pointer());
    ctx.memory().remove(highlight_key(context_popup_id(owner)));
}

bool context(tk::Context& ctx, const tk::Response& response, float width, tk::FunctionRef<bool(tk::Region&)> body)
{
    return context(ctx, response, [width] { return width; }, body);
}

// The result is true while the menu stays open after this frame, and false already in the frame an
// item or Escape closes it. `measure` runs only once the popup is known to be open, so rows
// without a menu do not pay for it.
bool context(tk::Context& ctx, const tk::Response& response, tk::FunctionRef<float()> measure,
    tk::FunctionRef<bool(tk::Region&)> body)
{
    // Every table row asks each frame: with no menu open and none asked for there is nothing to do.
    if (!response.secondary_clicked && !tk::popup::any_open())
        return false;
    const ImGuiID id = context_popup_id(response.id);
    if (response.secondary_clicked)
        open_context(ctx, response.id, response.pointer);
    else if (response.pointer_clicked && tk::popup::is_open(id)) {
        // A primary click on the owner while its menu is open closes the menu.
        close_at_current_level();
        ctx.request_repaint();
    }
    if (!tk::popup::is_open(id))
        return false;
    const float width = measure();
    const auto p = tk::popup::anchor(ctx, id);
    tk::popup::Placement placement;
    placement.width = width;
    placement.frame = popup_frame(true);
    if (p) {
        // The hidden first frame places the menu with height 0; the frames after use its height.
        const float height = tk::popup::measured_height(ctx, id).value_or(0);
        const MenuPlacement placed = place_menu(*p, ImVec2(width, height), content_rect());
        placement.pos = placed.pos;
        placement.pivot = placed.pivot;
    }
    if (!tk::popup::begin(ctx, id, placement))
        return false;
    const bool activated = menu_body(ctx, id, false, width, placement.frame, body).activated;
    const bool escape = ctx.input().consume_key(SDLK_ESCAPE, tk::MOD_NONE, tk::MOD_CTRL);
    if (activated || escape) {
        tk::popup::close_current();
        ctx.request_repaint();
    }
    tk::popup::end(ctx, id);
    return !(activated || escape);
}

bool button(tk::Context& ctx, const tk::Response& button, tk::FunctionRef<bool(tk::Region&)> body)
{
    const ImGuiID id = tk::id_with(button.id, "popup");
    // A press on the button while its menu is open closes it (ImGui, or the window's press-outside
    // rule, already did by the release): that click must not open it again.
    const ImGuiID was_open_key = tk::id_with(id, "sorvane-menu-was-open");
    const ImGuiID closing_key = tk::id_with(id, "sorvane-menu-closing-press");
    // Recorded at the press and used at the release. If the press has already closed the popup,
    // is_open is false but the last frame's flag is still true, so this must run before finish()
    // overwrites that flag. The next press finds both false, and its click opens the menu again.
    if (button.pressed)
        ctx.memory().insert(closing_key, ctx.memory().get_or(was_open_key, false) || tk::popup::is_open(id));
    if (button.clicked) {
        const bool closing = ctx.memory().get_or(closing_key, false);
        if (tk::popup::is_open(id))
            close_at_current_level();
        else if (!closing) {
            tk::popup::open(ctx, id, button.rect.min);
            ctx.memory().remove(highlight_key(id));
        }
        ctx.memory().remove(closing_key);
        ctx.request_repaint();
    }
    const auto finish = [&](bool open) {
        ctx.memory().insert(was_open_key, open);
        return open;
    };
    if (!tk::popup::is_open(id))
        return finish(false);
    tk::popup::Placement placement;
    placement.frame = popup_frame(false);
    // As wide as its widest item, measured in the hidden first frame (and again in every frame).
    const ImGuiID width_key = tk::id_with(id, "sorvane-menu-width");
    const float cap = std::max(content_rect().width() - 16, 1.0f);
    // The stored width is the uncapped one, so the menu can grow back when the window does. Before
    // any measurement it is 1.
    placement.width = std::min(ctx.memory().get_or(width_key, 1.0f), cap);
    const float height = tk::popup::measured_height(ctx, id).value_or(0);
    placement.pos = place_button_menu(button.rect, ImVec2(placement.width, height), content_rect());
    if (!tk::popup::begin(ctx, id, placement))
        return finish(false);
    const BodyResult shown = menu_body(ctx, id, false, placement.width, placement.frame, body);
    const bool activated = shown.activated;
    if (shown.natural_width != placement.width) {
        ctx.memory().insert(width_key, shown.natural_width);
        // Compares the capped width, or a menu wider than the window would ask for a repaint in
        // every frame: with a natural width of 500 and a cap of 400, the widths differ for good,
        // yet the next frame would look the same.
        if (std::min(shown.natural_width, cap) != placement.width)
            ctx.request_repaint();
    }
    const bool escape = ctx.input().consume_key(SDLK_ESCAPE, tk::MOD_NONE, tk::MOD_CTRL);
    if (activated || escape) {
        tk::popup::close_current();
        ctx.request_repaint();
    }
    tk::popup::end(ctx, id);
    return finish(!(activated || escape));
}

// The id comes from the label within the current ImGui id scope, so two items with the same label
// in one menu would share it. A disabled item still takes a row and an index, but its clicks and
// hover are cleared.
tk::Response menu_item(tk::Context& ctx, tk::Region& ui, std::string_view label, bool enabled)
{
    const tk::Rect rect = next_row(ui, item_height());
    const ImGuiID id = tk::id_with(ImGui::GetID("menu-item"), label);
    tk::Response response = tk::interact(ctx, rect, id, enabled ? tk::Sense::click_only() : tk::Sense::hover());
    if (!enabled) {
        response.clicked = response.pointer_clicked = response.secondary_clicked = false;
        response.hovered = false;
    }
    const ItemKeys keys = next_item(enabled, tk::Text::measure(ctx, menu_text(), label).x + 2 * ITEM_INSET);
    // Keyboard activation is reported as a click, so callers test `clicked` alone.
    response.clicked = response.clicked || keys.activated;
    const tk::Painter painter = tk::Painter::current();
    const bool lit = enabled && (pointer_in(rect) || response.held || keys.highlighted);
    if (lit)
        painter.rect_filled(rect, HIGHLIGHT, 4);
    tk::TextStyle style = menu_text();
    if (!enabled)
        style.colour = tk::rgb(120, 120, 124);
    else if (lit)
        style.colour = IM_COL32_WHITE;
    const tk::Rect text_rect { ImVec2(rect.min.x + ITEM_INSET, rect.min.y),
        ImVec2(rect.max.x - ITEM_INSET, rect.max.y) };
    tk::Text::draw_fitted(ctx, painter, style, text_rect, label);
    return response;
}

// Counts as a disabled entry: the arrow keys pass over it, while its text still widens a menu
// sized by its items.
void label(tk::Context& ctx, tk::Region& ui, std::string_view text)
{
    const tk::Rect rect = next_row(ui, item_height());
    next_item(false, tk::Text::measure(ctx, menu_text(), text).x + 2 * ITEM_INSET);
    const tk::Rect text_rect { ImVec2(rect.min.x + ITEM_INSET, rect.min.y),
        ImVec2(rect.max.x - ITEM_INSET, rect.max.y) };
    tk::Text::draw_fitted(ctx, tk::Painter::current(), menu_text(), text_rect, text);
}

// Takes 3 + 1 + 3 = 7 points of height and no index, as the keyboard counts entries and not rows.
void separator(tk::Context&, tk::Region& ui)
{
    ui.cursor.y += 3;
    const tk::Rect line = tk::Rect::from_size(ImVec2(ui.rect.min.x, ui.cursor.y), ImVec2(ui.rect.width(), 1));
    tk::Painter::current().rect_filled(line, IM_COL32(255, 255, 255, 35));
    ui.cursor.y += 1 + 3;
}

// Shows the given state and does not change it; the caller toggles its value when `clicked` is
// set. The text starts at 29 whether or not the mark is drawn, so labels line up. A text 60 wide
// asks for 29 + 60 + 8 = 97.
tk::Response check_item(tk::Context& ctx, tk::Region& ui, std::string_view label, bool checked)
{
    const tk::Rect rect = next_row(ui, item_height());
    tk::Response response
        = tk::interact(ctx, rect, tk::id_with(ImGui::GetID("check-item"), label), tk::Sense::click_only());
    const ItemKeys keys = next_item(true, 29 + tk::Text::measure(ctx, menu_text(), label).x + ITEM_INSET);
    response.clicked = response.clicked || keys.activated;
    const tk::Painter painter = tk::Painter::current();
    const bool lit = pointer_in(rect) || response.held || keys.highlighted;
    if (lit)
        painter.rect_filled(rect, HIGHLIGHT, 4);
    const float cy = rect.center().y;
    const ImU32 colour = lit ? IM_COL32_WHITE : TEXT_COLOUR;
    if (checked) {
        constexpr std::string_view MARK = "\xE2\x9C\x93"; // U+2713
        const ImVec2 size = tk::Text::measure(ctx, menu_text(), MARK);
        tk::TextStyle mark_style = menu_text();
        mark_style.colour = colour;
        tk::Text::draw(ctx, painter, mark_style,
            ImVec2(std::round(rect.min.x + 15 - size.x / 2), std::round(cy - size.y / 2)), MARK);
    }
    tk::TextStyle style = menu_text();
    style.colour = colour;
    const tk::Rect text_rect { ImVec2(rect.min.x + 29, rect.min.y), rect.max };
    tk::Text::draw_fitted(ctx, painter, style, text_rect, label);
    return response;
}

// A transparent window over the whole content area. When active it comes to the front and its one
// item takes the clicks, whose response is dropped; otherwise it ignores input and goes to the
// back, so the pointer reaches what lies under it.
void show_click_dismiss_shield(tk::Context& ctx, bool active)
{
    const tk::Rect c = content_rect();
    ImGui::SetNextWindowPos(c.min);
    ImGui::SetNextWindowSize(c.size());
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground
        | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoFocusOnAppearing
        | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;
    if (!active)
        flags |= ImGuiWindowFlags_NoInputs;
    // ImGui reads the padding in Begin, so the override can be popped right after it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("context-menu-click-dismiss-shield", nullptr, flags);
    ImGui::PopStyleVar();
    if (active) {
        tk::popup::bring_current_to_front();
        tk::interact(ctx, c, tk::id_with(tk::popup::current_window_id(), "shield"), tk::Sense::click_only());
    } else {
        tk::popup::send_current_to_back();
    }
    ImGui::Dummy(c.size());
    ImGui::End();
}

// True inside the submenu grown by 2, or inside the triangle from the anchor to the submenu's near
// edge, which is lengthened by 4 at both ends. This lets the pointer cross other items diagonally.
// Without a submenu rectangle there is no zone; without an anchor only the rectangle counts.
bool in_safe_zone(ImVec2 p, const std::optional<ImVec2>& anchor, const std::optional<tk::Rect>& submenu,
    const std::optional<tk::Rect>& parent)
{
    if (!submenu)
        return false;
    const tk::Rect grown { ImVec2(submenu->min.x - 2, submenu->min.y - 2),
        ImVec2(submenu->max.x + 2, submenu->max.y + 2) };
    if (p.x >= grown.min.x && p.x <= grown.max.x && p.y >= grown.min.y && p.y <= grown.max.y)
        return true;
    if (!anchor)
        return false;
    const float parent_centre = parent ? parent->center().x : anchor->x;
    // The near edge is the left one when the submenu lies to the right of its parent, else the
    // right one.
    const float near_x = submenu->center().x >= parent_centre ? submenu->min.x : submenu->max.x;
    const ImVec2 a = *anchor;
    const ImVec2 b(near_x, submenu->min.y - 4);
    const ImVec2 c(near_x, submenu->max.y + 4);
    const float d1 = cross(a, b, p);
    const float d2 = cross(b, c, p);
    const float d3 = cross(c, a, p);
    // The point is outside when the signs are mixed. Either uniform sign is accepted because the
    // winding flips with the submenu's side, and half a unit of tolerance keeps edge points
    // inside. With anchor (100, 50) and a submenu from (200, 40) to (350, 200), the point (150,
    // 60) gives 1700, 8400 and 6700, so it is inside; (150, 20) gives -2300 and 8400, so it is
    // outside.
    const bool negative = d1 < -0.5f || d2 < -0.5f || d3 < -0.5f;
    const bool positive = d1 > 0.5f || d2 > 0.5f || d3 > 0.5f;
    return !(negative && positive);
}

bool submenu(tk::Context& ctx, tk::Region& ui, std::string_view id_text, std::string_view label, float width,
    tk::FunctionRef<bool(tk::Region&)> body)
{
    const ImGuiID parent_window = tk::popup::current_window_id();
    const ImGuiID key = submenu_key(parent_window, id_text);
    register_submenu(ctx, parent_window, key);
    // Works on a copy that is written back at the end, so a return added in between would lose the
    // changes. The copy already reflects what settle_submenus closed before the body.
    SafeSubmenuState state = ctx.memory().get_or(key, SafeSubmenuState {});
    const auto p = pointer();
    const bool over_parent = state.parent_rect && p && state.parent_rect->contains(*p);

    // The parent item with its marker; it stays marked while its submenu is open.
    const tk::Rect rect = next_row(ui, item_height());
    const tk::Response response = tk::interact(ctx, rect, tk::id_with(key, "parent"), tk::Sense::click_only());
    const ItemKeys keys = next_item(true, ITEM_INSET + tk::Text::measure(ctx, menu_text(), label).x + 22);
    const bool hovered = pointer_in(rect) || keys.highlighted;
    const tk::Painter painter = tk::Painter::current();
    if (hovered || response.held)
        painter.rect_filled(rect, HIGHLIGHT, 4);
    else if (state.open && !over_parent)
        painter.rect_filled(rect, OPEN_PARENT, 4);
    tk::TextStyle style = menu_text();
    if (hovered)
        style.colour = IM_COL32_WHITE;
    const tk::Rect text_rect { ImVec2(rect.min.x + ITEM_INSET, rect.min.y), ImVec2(rect.max.x - 22, rect.max.y) };
    tk::Text::draw_fitted(ctx, painter, style, text_rect, label);
    const ImVec2 tip(rect.max.x - ITEM_INSET, rect.center().y);
    const std::array<ImVec2, 3> marker { ImVec2(tip.x - 5, tip.y - 4), tip, ImVec2(tip.x - 5, tip.y + 4) };
    painter.convex_filled(marker, style.colour);
    state.parent_rect = rect;

    // The parent rectangle is this frame's, while the submenu's is from the last time it was
    // drawn.
    const bool safe = p && in_safe_zone(*p, state.anchor, state.submenu_rect, state.parent_rect);
    const ImGuiID popup_id = tk::id_with(key, "popup");
    if (pointer_moved())
        state.by_keyboard = false;
    // The order of the cases decides: keys win over the pointer, being on the parent item opens,
    // and an open submenu survives elsewhere only through the safe zone or the keyboard.
    if (keys.activated || keys.open_submenu) {
        // Opened from the keyboard: it stays open until the keys close it or the pointer moves,
        // with its first item highlighted.
        state.open = true;
        state.by_keyboard = true;
        // Stored before the popup body runs, because menu_body reads it there. If the first item
        // is disabled nothing lights up, but the next Down still moves on from it.
        KeyHighlight first;
        first.index = 0;
        ctx.memory().insert(highlight_key(popup_id), std::move(first));
        ctx.request_repaint();
    } else if (pointer_in(rect) || response.held) {
        if (!state.open)
            ctx.memory().remove(highlight_key(popup_id));
        // Follows the pointer while it is on the parent item, so the last position before leaving
        // becomes the tip of the safe triangle.
        state.anchor = p;
        state.open = true;
    } else if (response.clicked) {
        state.open = true;
    } else if (!(state.open && (safe || state.by_keyboard))) {
        state.open = false;
        state.by_keyboard = false;
        state.anchor.reset();
        state.submenu_rect.reset();
    }
    // Brings the popup in line with the state while the parent menu is still the current window.
    if (!state.open && tk::popup::is_open(popup_id))
        close_at_current_level();

    bool activated = false;
    if (state.open) {
        if (!tk::popup::is_open(popup_id))
            tk::popup::open(ctx, popup_id);
        const tk::Rect c = content_rect();
        const tk::Rect parent_rect = tk::popup::current_rect();
        const float cap = std::max(c.height() - 8, 1.0f);
        const float height = std::min(tk::popup::measured_height(ctx, popup_id).value_or(0), cap);
        tk::popup::Placement placement;
        // Sits beside the whole menu, not the item. With a menu from 500 to 700, a width of 180
        // and an area ending at 800, 880 does not fit, so x becomes 500 - 180 = 320.
        const bool fits_right = parent_rect.max.x + width <= c.max.x;
        placement.pos.x = fits_right ? parent_rect.max.x : parent_rect.min.x - width;
        // Starts 7 above the parent item and moves up when it would run past the bottom: an item
        // at 500 with a height of 200 in an area ending at 600 gives min(493, 400) = 400. The
        // outer max keeps the top inside the area.
        placement.pos.y = std::max(std::min(rect.min.y - 7, c.max.y - height), c.min.y);
        placement.width = width;
        placement.max_height = cap;
        placement.frame = popup_frame(true);
        if (tk::popup::begin(ctx, popup_id, placement)) {
            const BodyResult shown = menu_body(ctx, popup_id, true, width, placement.frame, body);
            activated = shown.activated;
            // Kept for the next frame's safe zone, which both settle_submenus and the test above
            // rely on.
            state.submenu_rect = tk::popup::current_rect();
            if (shown.dismissed) {
                tk::popup::close_current();
                ctx.request_repaint();
            }
            tk::popup::end(ctx, popup_id);
            // The remaining children are closed after end(), when the parent menu is current
            // again, and the state is cleared so that the next frame does not reopen the popup.
            if (shown.dismissed) {
                state.open = false;
                state.by_keyboard = false;
                state.anchor.reset();
                state.submenu_rect.reset();
                tk::popup::close_children(true);
            }
        }
    }
    // Resets just this submenu's state; the menus around it close because the parent's body passes
    // the returned true on to its own caller.
    if (activated) {
        state.open = false;
        state.by_keyboard = false;
        state.anchor.reset();
        state.submenu_rect.reset();
    }
    ctx.memory().insert(key, state);
    return activated;
}

} // namespace widgets::menu
