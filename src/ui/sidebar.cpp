/*
 * Draws the sidebar's rows inside a vertical scroll area and turns clicks into changes of the
 * shown view. Library and Radio clicks act on the app while the list is being drawn; a playlist
 * click is only noted, and applied once the scroll area has finished. Which row looks selected
 * depends on radio_page_shown first, then on selected_view, and for library rows on local_section
 * last. Playlist rows outside the clip are replaced by empty blocks, which relies on each row
 * having the same height.
 */
#include "ui/sidebar.h"

#include "jellyfin/library_ids.h"
#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/painter.h"
#include "tk/scroll.h"
#include "tk/text.h"
#include "widgets/menu.h"
#include "widgets/scroll_area.h"
#include "widgets/sidebar_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <imgui.h>
#include <string_view>

namespace ui {
namespace {

    namespace sidebar = widgets::sidebar;
    namespace library = jellyfin::library;
    using Section = app::offline_library::Section;

    constexpr float TOP_SPACE = 28;
    constexpr float MENU_ITEM_HEIGHT = 22;
    constexpr float MENU_ITEM_PADDING = 8;
    constexpr std::string_view RENAME = "Rename";
    constexpr std::string_view REMOVE = "Remove Playlist";

    // One view under two names: view_id is compared when the app has a selected view, section when
    // it has none.
    struct LibraryRow {
        std::string_view label;
        std::string_view view_id;
        Section section;
        std::uint8_t icon;
    };

    constexpr std::array<LibraryRow, 4> LIBRARY_ROWS { {
        { "All Songs", library::ALL_SONGS_ID, Section::AllSongs, 0 },
        { "Favorites", library::FAVORITES_ID, Section::Favorites, 1 },
        { "Recently Added", library::RECENTLY_ADDED_ID, Section::RecentlyAdded, 2 },
        { "Recently Played", library::RECENTLY_PLAYED_ID, Section::RecentlyPlayed, 3 },
    } };

    tk::TextStyle menu_text() { return { platform::native_fonts::SEMIBOLD, 13, tk::rgb(243, 243, 245), 0 }; }

    // The row menu's width: its widest label with the item padding, inside the frame's margins.
    float menu_width(tk::Context& ctx)
    {
        // Both labels are measured in the style menu_item draws them with; another style there
        // would make this width wrong.
        const float text
            = std::max(tk::Text::measure(ctx, menu_text(), RENAME).x, tk::Text::measure(ctx, menu_text(), REMOVE).x);
        // Rounded up to a whole width: a text of 100.4 with an inner margin of 6 gives 128.4, so
        // 129.
        return std::ceil(text + 2 * MENU_ITEM_PADDING + 2 * widgets::menu::menu_frame().inner_margin);
    }

    // Takes the next 22 of height at the cursor and moves the cursor on, so items stack in call
    // order: one at y 100 puts the next at 122. The id comes from the label, so labels within one
    // menu must differ.
    bool menu_item(tk::Context& ctx, tk::Region& ui, std::string_view label)
    {
        const tk::Rect rect
            = tk::Rect::from_size(ImVec2(ui.rect.min.x, ui.cursor.y), ImVec2(ui.rect.width(), MENU_ITEM_HEIGHT));
        ui.cursor.y += MENU_ITEM_HEIGHT;
        const tk::Response response
            = tk::interact(ctx, rect, tk::id_with(ImGui::GetID("sidebar-menu-item"), label), tk::Sense::click_only());
        const tk::Painter painter = tk::Painter::current();
        // Held counts too, so a pressed item stays lit when the pointer slides off it.
        if (response.hovered || response.held)
            painter.rect_filled(rect, tk::rgb(143, 102, 32), 4);
        tk::Text::draw_fitted(ctx, painter, menu_text(),
            tk::Rect { ImVec2(rect.min.x + MENU_ITEM_PADDING, rect.min.y), rect.max }, label);
        return response.clicked;
    }

    // The row menu: the shared context menu, which opens towards the room around the pointer.
    void row_menu(tk::Context& ctx, const tk::Response& response, const jellyfin::model::Playlist& playlist,
        float width, PlaylistRequests& requests)
    {
        // Returns true only in the frame an item is clicked. The request holds its own copies of
        // id and name, so it does not depend on the playlist staying in the app's list.
        widgets::menu::context(ctx, response, width, [&](tk::Region& ui) {
            if (menu_item(ctx, ui, RENAME)) {
                requests.rename = PlaylistRequest { playlist.id, playlist.name };
                return true;
            }
            if (menu_item(ctx, ui, REMOVE)) {
                requests.remove = PlaylistRequest { playlist.id, playlist.name };
                return true;
            }
            return false;
        });
    }

    // The order of the tests is the rule: the Radio page deselects all library rows, a selected
    // view decides next, and local_section counts only when there is no such view.
    bool library_row_selected(const app::App& app, const LibraryRow& row)
    {
        if (app.radio_page_shown)
            return false;
        if (app.selected_view)
            return *app.selected_view == row.view_id;
        return app.local_section == row.section;
    }

    struct Click {
        std::string id;
        std::string name;
    };

    void show_list(
        app::App& app, tk::Context& ctx, bool dimmed, PlaylistRequests& requests, std::optional<Click>& click)
    {
        // Without spacing, rows lie exactly ROW_HEIGHT apart, which the row arithmetic below
        // needs. The matching pop is at the end of the function.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        sidebar::SidebarSectionHeading { "Library", dimmed }.show(ctx);

        for (const LibraryRow& row : LIBRARY_ROWS) {
            const bool selected = library_row_selected(app, row);
            const bool playing = app.now_playing_source && *app.now_playing_source == row.view_id;
            const tk::Response response = sidebar::SidebarRow { row.label, row.icon, selected, playing, dimmed }.show(
                ctx, tk::id_pair("sidebar-row", row.view_id));
            if (!response.clicked)
                continue;
            // Tested before the flag is cleared below. A row is never selected while Radio is
            // shown, so coming back from Radio needs its own condition to scroll to the top.
            if (selected || app.radio_page_shown)
                app.scroll_to_top_pending = true;
            app.radio_page_shown = false;
            app.local_section = row.section;
            app.view_title.reset();
            app.open_playlist(std::string(row.view_id));
        }

        // Radio is marked only while something is playing; the other rows compare just
        // now_playing_source.
        const bool radio_playing = app.now_playing_station.has_value() && app.playing;
        if (sidebar::SidebarRow { "Radio", 4, app.radio_page_shown, radio_playing, dimmed }
                .show(ctx, tk::id("sidebar-row-radio"))
                .clicked) {
            // selected_view is left as it was, since the radio flag takes precedence wherever the
            // selection is tested. The artist view's task is aborted and its stamp cleared on the
            // way.
            app.scroll_to_top_pending = true;
            app.artist_view_stamp.reset();
            app.artist_view_task.abort();
            app.radio_page_shown = true;
        }

        sidebar::SidebarSectionHeading { "Playlists", dimmed }.show(ctx);
        const std::size_t count = app.playlists.size();
        if (count > 0) {
            // Only the rows that meet the clip rectangle are drawn; each run beyond it is one block.
            const float top = ImGui::GetCursorScreenPos().y;
            const ImVec4 clip = ImGui::GetWindowDrawList()->_ClipRectStack.back();
            // Clamped while still a float, because converting a negative value to an unsigned type
            // is undefined.
            const auto row_at = [&](float y) {
                return static_cast<std::size_t>(
                    std::clamp(std::floor((y - top) / sidebar::ROW_HEIGHT), 0.0f, static_cast<float>(count)));
            };
            const std::size_t first = row_at(clip.y);
            // With rows 30 high, the list's top at -90, a clip from 0 to 200 and 20 playlists,
            // first is 3 and last is 9 + 1 = 10, so rows 3 to 9 are drawn. The outer max keeps
            // last from falling below first when the list lies outside the clip.
            const std::size_t last = std::max(first, std::min(count, row_at(clip.w) + 1));
            // This block and the one after the loop keep the list at its full height, so scrolling
            // behaves as if each row were drawn: 3 skipped, 7 drawn and 10 skipped make 20.
            sidebar::skip(static_cast<float>(first) * sidebar::ROW_HEIGHT);
            const float width = menu_width(ctx);
            static const ImGuiID row_base = tk::id("sidebar-playlist");
            for (std::size_t i = first; i < last; ++i) {
                const jellyfin::model::Playlist& playlist = app.playlists[i];
                // An empty optional equals no id, so without a selected view no playlist is
                // marked.
                const bool selected = !app.radio_page_shown && app.selected_view == playlist.id;
                const bool playing = app.now_playing_source == playlist.id;
                const tk::Response response = sidebar::SidebarRow { playlist.name, 0, selected, playing, dimmed }.show(
                    ctx, tk::id_with(row_base, playlist.id));
                if (response.clicked) {
                    if (app.radio_page_shown || selected)
                        app.scroll_to_top_pending = true;
                    click = Click { playlist.id, playlist.name };
                }
                // Called for each drawn row, clicked or not, because the open menu's items are
                // drawn through this call as well.
                row_menu(ctx, response, playlist, width, requests);
            }
            sidebar::skip(static_cast<float>(count - last) * sidebar::ROW_HEIGHT);
        }
        ImGui::PopStyleVar();
    }

} // namespace

void show_sidebar(app::App& app, tk::Context& ctx, bool window_unfocused, PlaylistRequests& requests)
{
    ImGui::Dummy(ImVec2(0, TOP_SPACE));
    // The space above is already used up here, so subtracting TOP_SPACE again leaves the same
    // amount below the list. A window too low for both gives 0 rather than a negative height.
    const float height = std::max(ImGui::GetContentRegionAvail().y - TOP_SPACE, 0.0f);
    const float delta = app.scroll_route.take_pending(tk::ScrollRegion::Sidebar);

    std::optional<Click> click;
    const tk::ScrollOutput output
        = widgets::scroll_area::vertical(ctx, tk::id("sidebar-items"))
              .max_height(height)
              .scroll_by(delta)
              .show(ctx, [&](const tk::ScrollView&) { show_list(app, ctx, window_unfocused, requests, click); });
    // The viewport is known only after the area has been shown, so registering comes last, while
    // the pending scroll is taken before it.
    app.scroll_route.register_region(tk::ScrollRegion::Sidebar, output.viewport);

    if (click) {
        if (!app.radio_page_shown && app.selected_view == click->id)
            app.scroll_to_top_pending = true;
        app.radio_page_shown = false;
        app.open_playlist(click->id);
        app.view_title = click->name;
    }
}

} // namespace ui
