#pragma once

#include "tk/context.h"
#include "tk/function_ref.h"
#include "tk/rect.h"
#include "tk/textures.h"

#include <cstddef>
#include <imgui.h>
#include <optional>
#include <string>
#include <string_view>

// The page frame of the central panel (a scroll area with the page heading over the page's table)
// and the floating pieces around it: the sticky title, the search field with its clear button and
// the account button with its menu. UI thread, inside the frame.
namespace widgets::playlist_view {

// Geometry of a page, in points.
inline constexpr float HEADING_INSET = 10;
inline constexpr float TITLE_POINTS = 22;
inline constexpr float TITLE_GAP = 9;
inline constexpr float NOTE_GAP = 4;
inline constexpr float AFTER_HEADING = 18;
inline constexpr float TABLE_HEADER = 28;
inline constexpr float TABLE_SPACER = 8;
inline constexpr float ROW_HEIGHT = 66;
inline constexpr float PAGE_END_SPACE = 88;

struct PageArgs {
    ImGuiID scroll_id = 0; // salts the scroll area: every page keeps its own offset
    std::string_view title;
    std::string_view subtitle;
    std::optional<std::string_view> note;
    bool show_note = false;
    float scroll_delta = 0; // points to scroll this frame; positive moves the content down
    bool scroll_to_top = false;
    std::optional<std::size_t> scroll_to_row; // centre this table row in the view
};

struct PageScroll {
    tk::Rect viewport;
    float offset = 0;
    bool near_end = false; // content height ≤ offset + 2 viewport heights
};

// The page: a vertical scroll area filling the space left, with the heading, then `content`, then
// 88 points of room. The delta and the jump to the top apply in this frame; the row is centred
// from the next frame on.
PageScroll show_page(tk::Context& ctx, const PageArgs& args, tk::FunctionRef<void()> content);

// The heading into the current window's layout: the title (bold, 22 points) over the summary line,
// the note under it when given and shown, 18 points of space below.
void render_heading(tk::Context& ctx, std::string_view title, std::string_view subtitle,
    std::optional<std::string_view> note, bool show_note);

// The title repeated left of the search field while the page is scrolled; nothing when it is empty,
// not visible or when less than 24 points are left for it. A cut title shows whole in the program's
// tooltip, kept under `sticky_title_label_id`.
ImGuiID sticky_title_label_id();
void show_sticky_title(
    tk::Context& ctx, const tk::Rect& toolbar, float page_left, std::string_view title, bool visible);

// The width the sticky title may take (at least 0).
inline float sticky_title_width(const tk::Rect& toolbar, float page_left)
{
    const float width = toolbar.min.x - 34 - page_left;
    return width > 0 ? width : 0;
}

struct ToolbarResult {
    bool query_changed = false;
    bool log_out = false;
};

// The search field over `toolbar` and, when the user name is not empty, the account button to its
// right with the menu holding "Log out". The query changed when its text differs from the frame's
// start or the clear button emptied it. Escape keeps the text and drops the focus.
ToolbarResult show_search_toolbar(tk::Context& ctx, const tk::Rect& toolbar, std::string& query,
    std::string_view user_name, const tk::Texture& avatar);

// The clear button at the right end of `field`; true when clicked.
bool clear_button(tk::Context& ctx, const tk::Rect& field);

// The account button's letter: the name's first character upper-cased ("" for an empty name).
std::string account_initial(std::string_view user_name);

} // namespace widgets::playlist_view
