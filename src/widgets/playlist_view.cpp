/*
 * Draws a playlist page and the controls floating over it. show_page applies scroll requests, runs
 * the heading and the caller's content inside one scroll area, and reports where the scrolling
 * ended up. show_search_toolbar edits the caller's query in place and hosts the clear button and
 * the account button, choosing between one shared area and two separate ones. What must outlive a
 * frame (the page's last offset, the cached toolbar shapes) lives in the context's memory under
 * fixed ids, so those ids must stay stable and distinct.
 */
#include "widgets/playlist_view.h"

#include "app/performance_probe.h"
#include "platform/native_fonts.h"
#include "tk/area.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/shape_cache.h"
#include "tk/text.h"
#include "widgets/menu.h"
#include "widgets/scroll_area.h"
#include "widgets/system_symbol.h"
#include "widgets/tooltip.h"
#include "widgets/track_table_style.h"

#include <algorithm>
#include <cmath>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace widgets::playlist_view {
namespace {

    namespace fonts = platform::native_fonts;

    constexpr ImU32 FOCUS_STROKE = tk::rgb(240, 194, 46);
    constexpr ImU32 HOVER_STROKE = IM_COL32(255, 255, 255, 90); // white at alpha 90
    constexpr ImU32 FIELD_FILL = tk::rgb(44, 44, 46);
    constexpr ImU32 FIELD_TEXT = tk::rgb(245, 245, 247);
    constexpr ImU32 WEAK_TEXT = tk::rgb(174, 174, 178);
    constexpr ImU32 AVATAR_FILL = tk::rgb(69, 69, 73);
    constexpr ImU32 AVATAR_TEXT = tk::rgb(243, 243, 245);
    constexpr float AVATAR_SIDE = 28;
    constexpr float FIELD_POINTS = 13;
    constexpr float FIELD_ROUNDING = 6;

    // The last offset of each page, for a delta applied before the area is shown.
    struct PageMemory {
        double offset = 0;
    };

    // Measured on a fixed sample, so the height depends on the style alone and an empty label
    // still takes a full line.
    float line_height(tk::Context& ctx, const tk::TextStyle& style) { return tk::Text::measure(ctx, style, "Ag").y; }

    // A one-line label at the cursor of the current window; advances the layout by whole points, so
    // that the rows under the heading lie at the same place whatever the scroll offset.
    void label(tk::Context& ctx, const tk::TextStyle& style, std::string_view text)
    {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        const float height = std::ceil(line_height(ctx, style));
        float width = 1;
        if (!text.empty())
            width = std::max(tk::Text::draw(ctx, tk::Painter::current(), style, pos, text), 1.0f);
        ImGui::Dummy(ImVec2(width, height));
    }

    // A label broken at spaces to the width left in the current window (a status text can be long).
    void wrapped_label(tk::Context& ctx, const tk::TextStyle& style, std::string_view text, float right_margin)
    {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        // Never narrower than 40, even if that runs past the window's edge; otherwise a small
        // window would leave the wrapping no usable width.
        const float wrap = std::max(ImGui::GetContentRegionAvail().x - right_margin, 40.0f);
        const ImVec2 size = tk::Text::measure_wrapped(ctx, style, text, wrap);
        tk::Text::draw_wrapped(ctx, tk::Painter::current(), style, pos, text, wrap);
        // At least one line high, so an empty text keeps its place in the layout.
        ImGui::Dummy(ImVec2(std::max(size.x, 1.0f), std::ceil(std::max(size.y, line_height(ctx, style)))));
    }

    // The account menu's body: the name, a separator and "Log out".
    bool account_menu(tk::Context& ctx, tk::Region& ui, std::string_view user_name, bool& log_out_chosen)
    {
        menu::label(ctx, ui, user_name);
        menu::separator(ctx, ui);
        // The choice goes out twice: the flag tells the toolbar's caller to log out, while the
        // return value goes to menu::button.
        if (menu::menu_item(ctx, ui, "Log out").clicked) {
            log_out_chosen = true;
            return true;
        }
        return false;
    }

    // The shapes drawn in the same place every frame, kept and written again: the field's rounded
    // fill and the avatar's circle (32 segments, a sine each).
    struct ToolbarShapes {
        tk::ShapeCache field;
        tk::ShapeCache avatar;
    };

    tk::Rect button_rect(const tk::Rect& toolbar)
    {
        // Placed 8 to the right of the field and aligned with its top. The side is fixed, so a
        // toolbar of another height does not line up with it at the bottom.
        return tk::Rect::from_size(ImVec2(toolbar.max.x + 8, toolbar.min.y), ImVec2(AVATAR_SIDE, AVATAR_SIDE));
    }

    // The 28 × 28 round account button; opens the account menu on a click.
    bool account_button(tk::Context& ctx, const tk::Rect& rect, std::string_view user_name, const tk::Texture& avatar,
        tk::ShapeCache& circle)
    {
        static const ImGuiID button_id = tk::id("account-avatar-button");
        const tk::Response response = tk::interact(ctx, rect, button_id, tk::Sense::click_only());
        const tk::Painter painter = tk::Painter::current();
        const ImVec2 centre = rect.center();
        // A texture may be present without an id yet; both cases fall through to the initial.
        // Rounding by half the side turns the square image into a circle.
        if (avatar && avatar->id) {
            painter.image(avatar->id, rect, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, AVATAR_SIDE / 2);
        } else {
            circle.paint(painter, rect, ImGui::GetColorU32(AVATAR_FILL),
                [&](const tk::Painter& p) { p.circle_filled(centre, AVATAR_SIDE / 2, AVATAR_FILL, 32); });
            const tk::TextStyle style { fonts::SEMIBOLD, 12, AVATAR_TEXT, 0 };
            const std::string initial = account_initial(user_name);
            const ImVec2 size = tk::Text::measure(ctx, style, initial);
            tk::Text::draw(ctx, painter, style, ImVec2(centre.x - size.x / 2, centre.y - size.y / 2), initial);
        }
        // Painted after the picture or letter, so that the ring lies on top.
        if (response.hovered)
            painter.circle_stroke(centre, AVATAR_SIDE / 2, 1, HOVER_STROKE, 32);

        // Starts false in every frame, so true is returned only for a frame in which the menu's
        // body saw the click.
        bool log_out = false;
        menu::button(ctx, response, [&](tk::Region& ui) { return account_menu(ctx, ui, user_name, log_out); });
        return log_out;
    }

} // namespace

std::string account_initial(std::string_view user_name)
{
    if (user_name.empty())
        return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(user_name.data());
    // ICU's macros index with 32-bit integers, hence the cap on the length.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(user_name.size(), INT32_MAX));
    std::int32_t at = 0;
    UChar32 c = 0;
    // Moves `at` past the bytes it consumed and makes c negative when they are not well-formed
    // UTF-8. Those bytes are then returned unchanged.
    U8_NEXT(bytes, at, length, c);
    if (c < 0)
        return std::string(user_name.substr(0, static_cast<std::size_t>(at)));
    // Maps one code point to one code point: "é" gives "É", while "ß" stays as it is because its
    // upper case is two letters.
    const UChar32 upper = u_toupper(c);
    char out[U8_MAX_LENGTH];
    std::int32_t written = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(out), written, U8_MAX_LENGTH, upper, error);
    if (error)
        return std::string(user_name.substr(0, static_cast<std::size_t>(at)));
    // The buffer has no terminating zero, so the length must be passed along.
    return std::string(out, static_cast<std::size_t>(written));
}

void render_heading(tk::Context& ctx, std::string_view title, std::string_view subtitle,
    std::optional<std::string_view> note, bool show_note)
{
    // With no item spacing, the heading's height is the sum of the labels and the gap constants
    // alone.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    const float left = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(left + HEADING_INSET);
    // The group makes the inset the start of each line inside it; without it the summary line
    // would begin back at the window's left edge.
    ImGui::BeginGroup();
    label(ctx, tk::TextStyle { fonts::BOLD, TITLE_POINTS, FIELD_TEXT, 0 }, title);
    ImGui::Dummy(ImVec2(0, TITLE_GAP));
    label(ctx, track_table_style::summary_text(), subtitle);
    ImGui::EndGroup();
    ImGui::SetCursorPosX(left);
    // Without a shown note its gap is left out too, so the table moves up.
    if (note && show_note) {
        ImGui::Dummy(ImVec2(0, NOTE_GAP));
        ImGui::SetCursorPosX(left + HEADING_INSET);
        wrapped_label(ctx, tk::TextStyle { tk::PROPORTIONAL, 11, WEAK_TEXT, 0 }, *note, HEADING_INSET);
        ImGui::SetCursorPosX(left);
    }
    ImGui::Dummy(ImVec2(0, AFTER_HEADING));
    ImGui::PopStyleVar();
}

PageScroll show_page(tk::Context& ctx, const PageArgs& args, tk::FunctionRef<void()> content)
{
    // Derived from the scroll id, so that each page remembers its own offset, and kept apart from
    // the id the scroll area itself uses.
    const ImGuiID memory_id = tk::id_with(args.scroll_id, "page");
    PageMemory& memory = [&]() -> PageMemory& {
        if (PageMemory* found = ctx.memory().get<PageMemory>(memory_id))
            return *found;
        ctx.memory().insert(memory_id, PageMemory {});
        return *ctx.memory().get<PageMemory>(memory_id);
    }();
    // Both apply in this frame: the area starts from the offset set here.
    if (args.scroll_to_top)
        tk::ScrollArea::scroll_to(ctx, args.scroll_id, 0);
    else if (args.scroll_delta != 0)
        tk::ScrollArea::scroll_to(ctx, args.scroll_id, memory.offset - args.scroll_delta);

    // Worked out inside the area, where the heading's position is known, and applied once the area
    // has been shown.
    std::optional<double> row_target;
    const tk::ScrollOutput output
        = scroll_area::vertical(ctx, args.scroll_id).show(ctx, [&](const tk::ScrollView& view) {
              // Vertical spacing must be zero for the row formula below to hold: it counts only
              // the header, the spacer and whole rows. Horizontal spacing is left alone.
              ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
              render_heading(ctx, args.title, args.subtitle, args.note, args.show_note);
              // A screen position, already shifted by the current scroll; that is why the target
              // below adds view.offset back.
              const double below_heading = ImGui::GetCursorScreenPos().y;
              content();
              if (args.scroll_to_row) {
                  // On screen: the offset that brings the row's centre to the viewport's centre.
                  const double centre = below_heading + TABLE_HEADER + TABLE_SPACER
                      + static_cast<double>(ROW_HEIGHT) * static_cast<double>(*args.scroll_to_row) + ROW_HEIGHT / 2;
                  // Row 10 has its centre 28 + 8 + 660 + 33 = 729 below the heading. With the
                  // heading ending at y 100, offset 0 and the viewport centred at 400, the target
                  // is 429.
                  row_target = view.offset + centre - static_cast<double>(view.viewport.center().y);
              }
              ImGui::Dummy(ImVec2(1, PAGE_END_SPACE));
              ImGui::PopStyleVar();
          });
    // The first rows cannot reach the middle of the view: their target comes out negative and
    // becomes 0.
    if (row_target)
        tk::ScrollArea::scroll_to(ctx, args.scroll_id, std::max(0.0, *row_target));
    // Stored after the area has been shown, as the base for the next frame's delta. A positive
    // delta is subtracted from it, which moves the content down.
    memory.offset = output.offset;
    app::performance_probe::scroll_position(static_cast<float>(output.offset));

    PageScroll result;
    result.viewport = output.viewport;
    result.offset = static_cast<float>(output.offset);
    // True once no more than one viewport height is left below the visible part: with a viewport
    // of 600 and content of 3000, from offset 1800 on. Content of up to two viewport heights
    // counts as near its end even at offset 0.
    result.near_end = output.offset + 2.0 * static_cast<double>(output.viewport.height())
        >= static_cast<double>(output.content_height);
    return result;
}

ImGuiID sticky_title_label_id()
{
    static const ImGuiID id = tk::id_with(tk::id("playlist-sticky-title"), "title");
    return id;
}

void show_sticky_title(tk::Context& ctx, const tk::Rect& toolbar, float page_left, std::string_view title, bool visible)
{
    if (title.empty() || !visible)
        return;
    // With the field starting at 400 and the page at 200 the width is 166. The title then runs
    // from 210 to 376 and keeps 24 clear before the field.
    const float width = sticky_title_width(toolbar, page_left);
    if (width < 24)
        return;
    const tk::TextStyle style { fonts::SEMIBOLD, 16, FIELD_TEXT, 0 };
    const float height = line_height(ctx, style);
    const float x = page_left + 10;
    const float y = toolbar.center().y - height / 2;
    const tk::Rect rect = tk::Rect::from_size(ImVec2(x, y), ImVec2(width, height));
    static const ImGuiID area_id = tk::id("playlist-sticky-title");
    tk::show_area(ctx, area_id, rect, [&](const tk::Painter& painter) {
        tooltip::truncated_label(ctx, painter, rect, sticky_title_label_id(), style, title, title);
    });
}

bool clear_button(tk::Context& ctx, const tk::Rect& field)
{
    // The hit area is 22 wide and as high as the field, reaching from 24 to 2 inside its right
    // edge, so it is easier to hit than the 14-point symbol.
    const ImVec2 centre(field.max.x - 13, field.center().y);
    const tk::Rect area { ImVec2(centre.x - 11, field.min.y), ImVec2(centre.x + 11, field.max.y) };
    // Hashed with the current ID stack, so the id depends on what the caller has pushed; the
    // toolbar pushes its own area id.
    const tk::Response response = tk::interact(ctx, area, ImGui::GetID("search-clear"), tk::Sense::click_only());
    if (response.hovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Arrow);
    // Held is tested first, since a pressed button is usually hovered as well.
    const ImU32 tint = response.held ? tk::rgb(200, 200, 200)
        : response.hovered           ? tk::rgb(165, 165, 165)
                                     : tk::rgb(130, 130, 130);
    const tk::Rect square { ImVec2(centre.x - 7, centre.y - 7), ImVec2(centre.x + 7, centre.y + 7) };
    const tk::Texture symbol = system_symbol::texture(
        ctx, "multiply.circle.fill", system_symbol::SymbolWeight::Medium, system_symbol::Rgba {}, true, 14, 14);
    const tk::Painter painter = tk::Painter::current();
    if (symbol && symbol->id) {
        painter.image(symbol->id, square, ImVec2(0, 0), ImVec2(1, 1), tint);
    } else {
        // Without the symbol: a filled circle with a cross cut out of it.
        painter.circle_filled(centre, 7, tint, 24);
        // The cross is painted in the field's fill colour to look like a hole, so it has to follow
        // any change of that colour.
        painter.line(ImVec2(centre.x - 3, centre.y - 3), ImVec2(centre.x + 3, centre.y + 3), 1.5f, FIELD_FILL);
        painter.line(ImVec2(centre.x - 3, centre.y + 3), ImVec2(centre.x + 3, centre.y - 3), 1.5f, FIELD_FILL);
    }
    return response.clicked;
}

ToolbarResult show_search_toolbar(tk::Context& ctx, const tk::Rect& toolbar, std::string& query,
    std::string_view user_name, const tk::Texture& avatar)
{
    ToolbarResult result;
    // A copy, because the input edits the caller's string directly and the change is found by
    // comparing at the end.
    const std::string at_start = query;
    bool cleared = false;
    static const ImGuiID area_id = tk::id("playlist-search-toolbar");
    static const ImGuiID shapes_id = tk::id("playlist-search-toolbar-shapes");
    // Kept in memory so that the cached shapes survive from one frame to the next.
    ToolbarShapes& shapes = ctx.memory().get_or_insert<ToolbarShapes>(shapes_id);
    const auto field = [&](const tk::Painter& painter) {
        // Replaces the ID seed, so "##search" hashes to the same id whichever window hosts the
        // field. The focus check here relies on it.
        ImGui::PushOverrideID(area_id);
        const ImGuiID field_id = ImGui::GetID("##search");
        const bool active = ImGui::GetActiveID() == field_id;

        // Escape leaves the field with its text (ImGui would put back the text of its activation).
        if (active && ctx.input().consume_key(SDLK_ESCAPE, tk::MOD_NONE, tk::MOD_CTRL | tk::MOD_ALT | tk::MOD_SHIFT))
            ImGui::ClearActiveID();

        // Painted before the input, whose own frame background is transparent and lets this show
        // through.
        shapes.field.paint(painter, toolbar, ImGui::GetColorU32(FIELD_FILL),
            [&](const tk::Painter& p) { p.rect_filled(toolbar, FIELD_FILL, FIELD_ROUNDING); });
        // Before the field, so that the button gets its press.
        if (!query.empty() && clear_button(ctx, toolbar)) {
            query.clear();
            cleared = true;
            // The field may still hold its own copy of the old text.
            ImGui::ClearActiveID();
            // The click should leave the user typing, so the keyboard is asked back for the input
            // submitted below.
            ctx.focus_next_item();
        }

        // Read after a possible clear, so the text gets its room back in the same frame. The 26
        // keeps the input clear of the button's hit area, which starts 24 from the right edge.
        const float right = query.empty() ? 8 : 26;
        const tk::FontHandle handle = ctx.fonts().font(fonts::MEDIUM, FIELD_POINTS);
        const float font_size = handle.font ? handle.size : ImGui::GetFontSize();
        if (handle.font)
            ImGui::PushFont(handle.font);
        // Centres the text: a toolbar 28 high with a font of size 13 gets 7.5 above and below.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max((toolbar.height() - font_size) / 2, 0.0f)));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_Text, FIELD_TEXT);
        ImGui::PushStyleColor(ImGuiCol_TextDisabled, WEAK_TEXT);
        ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, IM_COL32(10, 132, 255, 97));
        ImGui::SetCursorScreenPos(ImVec2(toolbar.min.x + 8, toolbar.min.y));
        ImGui::SetNextItemWidth(std::max(toolbar.width() - 8 - right, 1.0f));
        // The label must match the one hashed into field_id above, or the focus outline and Escape
        // would look at the wrong item.
        ImGui::InputTextWithHint("##search", "Search", &query);
        tk::Text::note_missing(ctx, *ImGui::GetFont(), query);
        // Asked before anything else is submitted, because it refers to the last item.
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopStyleColor(6);
        ImGui::PopStyleVar(2);
        if (handle.font)
            ImGui::PopFont();

        // Queried again instead of reusing `active`: Escape, a clear or the input itself may have
        // changed the focus since, and the outline should show the new state.
        if (ImGui::GetActiveID() == field_id)
            painter.rect_stroke(toolbar, FIELD_ROUNDING, 1, FOCUS_STROKE, tk::StrokeKind::Inside);
        else if (hovered)
            painter.rect_stroke(toolbar, FIELD_ROUNDING, 1, HOVER_STROKE, tk::StrokeKind::Inside);
        ImGui::PopID();
    };
    // Shared by both layouts below, so that the log-out result reaches the caller either way.
    const auto account
        = [&] { result.log_out = account_button(ctx, button_rect(toolbar), user_name, avatar, shapes.avatar); };

    // No user name means no account button, and the area covers the field alone.
    if (user_name.empty()) {
        tk::show_area(ctx, area_id, toolbar, field);
    } else if (toolbar.height() == AVATAR_SIDE) {
        // The field and the button beside it in one area (a window less to begin each frame); the
        // pointer passes through the gap between them as it did between two areas.
        const tk::Rect button = button_rect(toolbar);
        const tk::Rect both { toolbar.min, button.max };
        const tk::Rect gap { ImVec2(toolbar.max.x, toolbar.min.y), ImVec2(button.min.x, toolbar.max.y) };
        tk::show_area(ctx, area_id, both, both, gap, [&](const tk::Painter& painter) {
            // Each clipped to its own rectangle, as in an area of its own.
            ImGui::PushClipRect(toolbar.min, toolbar.max, false);
            // The clip is given twice: PushClipRect limits what ImGui draws for the input,
            // with_clip limits the painter handed in.
            field(painter.with_clip(toolbar));
            ImGui::PopClipRect();
            ImGui::PushClipRect(button.min, button.max, false);
            account();
            ImGui::PopClipRect();
        });
    } else {
        // With unequal heights the joint rectangle would cover space belonging to neither piece,
        // so each gets an area of its own.
        tk::show_area(ctx, area_id, toolbar, field);
        static const ImGuiID account_area_id = tk::id("account-avatar-toolbar");
        tk::show_area(ctx, account_area_id, button_rect(toolbar), [&](const tk::Painter&) { account(); });
    }
    // The flag reports a clear even if the text should end the frame equal to its start.
    result.query_changed = cleared || query != at_start;
    return result;
}

} // namespace widgets::playlist_view
