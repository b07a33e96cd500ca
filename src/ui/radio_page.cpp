/*
 * Turns the search text into a filtered and sorted station list, then draws that list as a table.
 * The preparation fills a page struct without drawing; the table takes the stations as a span and
 * returns a clicked one, leaving playback to its caller. Three flags from the column rule decide
 * which optional columns exist, and they steer the headers, the column widths and the cells of
 * each row, so those three sequences must keep the same order. Favourites are changed directly in
 * the app's set while a row is drawn.
 */
#include "ui/radio_page.h"

#include "platform/native_fonts.h"
#include "tk/colors.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/scroll.h"
#include "tk/text.h"
#include "util/text.h"
#include "widgets/scroll_area.h"
#include "widgets/table_view.h"
#include "widgets/tooltip.h"
#include "widgets/track_table.h"
#include "widgets/track_table_header.h"
#include "widgets/track_table_style.h"

#include <algorithm>
#include <fmt/format.h>
#include <imgui.h>

namespace ui {
namespace {

    namespace tt = widgets::track_table;
    namespace style = widgets::track_table_style;
    using local::radio::Station;
    using widgets::table_view::TableColumn;
    using Header = tt::TableHeaderColumn;

    constexpr ImU32 PLAYING = tk::rgb(240, 194, 46);
    constexpr ImU32 EVEN_ROW = tk::rgb(18, 18, 20);
    constexpr ImU32 ODD_ROW = tk::rgb(21, 21, 24); // the table's faint background
    constexpr float BOTTOM_SPACE = 88;

    // Playing wins over hovered, so the playing row keeps its colour under the pointer; in any
    // other state the style's own colour stays.
    tk::TextStyle row_text(tk::TextStyle text, bool playing, bool hovered)
    {
        if (playing)
            text.colour = PLAYING;
        else if (hovered)
            text.colour = IM_COL32_WHITE;
        return text;
    }

    // The rest of the cell's line: the text cut at its end, shown whole in a tooltip when hovered.
    void fitted_label(tk::Context& ctx, tk::Region& cell, ImGuiID id, const tk::TextStyle& text, std::string_view label)
    {
        // Starts at the cursor, so content already placed in the cell, such as the artwork, is
        // left out, and takes the cell's full height.
        const tk::Rect rect { ImVec2(cell.cursor.x, cell.rect.min.y), cell.rect.max };
        // A label wholly outside the clip stops here, before its tooltip is handled.
        if (!rect.intersect(cell.clip).is_positive())
            return;
        // The last argument intersects this clip with the one already in force, so the text cannot
        // spill outside the surrounding area either.
        ImGui::PushClipRect(cell.clip.min, cell.clip.max, true);
        widgets::tooltip::truncated_label(ctx, rect, id, text, label, label);
        ImGui::PopClipRect();
    }

    // Draws the text at its measured width, without a cut or a tooltip, so it suits short values.
    // With the cell's centre at y 100 and a text 16 high, the top is 92. The cursor ends behind
    // the text.
    void plain_label(tk::Context& ctx, tk::Region& cell, const tk::TextStyle& text, std::string_view label)
    {
        const ImVec2 size = tk::Text::measure(ctx, text, label);
        const float top = cell.rect.center().y - size.y / 2;
        tk::Text::draw(ctx, cell.painter(tk::Painter::current()), text, ImVec2(cell.cursor.x, top), label);
        cell.cursor.x += size.x;
    }

    Header text_header(std::string label, float lead_in)
    {
        Header header;
        header.kind = Header::Text;
        header.label = std::move(label);
        header.lead_in = lead_in;
        return header;
    }

    Header plain_header(Header::Kind kind)
    {
        Header header;
        header.kind = kind;
        return header;
    }

} // namespace

RadioPage prepare_radio_page(const app::App& app)
{
    RadioPage page;
    // Trimming comes before the empty test below, so a search of spaces alone shows the plain
    // page.
    const std::string query = util::text::lower(util::text::trim(app.search_text));
    page.stations = local::radio::matching_stations(query);
    local::table_sort::sort_radio_stations(page.stations, app.active_table_sort_preference(), app.radio_favorites);
    page.subtitle = fmt::format("{} stations", page.stations.size());
    if (query.empty()) {
        page.title = "Radio";
    } else {
        page.title = "Search results in Radio";
        // Set only while searching: an empty list without a search leaves the flag false.
        page.no_results = page.stations.empty();
    }
    return page;
}

ImGuiID radio_label_id(std::string_view station, std::string_view word)
{
    // The id is chained from a fixed root through the station's name, not its row index, so it
    // follows the station when filtering or sorting moves the row.
    return tk::id_with(tk::id_with(tk::id("radio-row-label"), station), word);
}

std::array<bool, 3> radio_columns(float area_width)
{
    // These widths repeat those in render_radio_table and must change with them: 22, 240 and 40
    // for the columns that are always there, 302 together, then 64, 140 and 232 for bitrate, style
    // and details. The result follows the order of OPTIONAL.
    constexpr std::array<float, 3> FIXED { 22, 240, 40 };
    constexpr std::array<float, 3> OPTIONAL { 64, 140, 232 };
    const std::vector<bool> fit = widgets::table_view::fit_optional_columns(FIXED, OPTIONAL, area_width - 8);
    return { fit.at(0), fit.at(1), fit.at(2) };
}

std::optional<Station> render_radio_table(app::App& app, tk::Context& ctx, std::span<const Station> stations)
{
    // The names bind by position in the order of radio_columns, which is the reverse of the order
    // on screen. All three are bools, so a swapped pair would compile and show the wrong column.
    const auto [bitrate, genre, details] = radio_columns(ImGui::GetContentRegionAvail().x);
    std::vector<Header> headers { plain_header(Header::Index), text_header("STATION", 62) };
    // Each header pushed needs its column pushed too; with all the optional ones there are six of
    // each. The row callback takes its cells in this same order.
    std::vector<TableColumn> columns { TableColumn::exact(22), TableColumn::remainder(240) };
    if (details) {
        headers.push_back(text_header("DETAILS", 0));
        columns.push_back(TableColumn::exact(232));
    }
    if (genre) {
        headers.push_back(text_header("STYLE", 0));
        columns.push_back(TableColumn::exact(140));
    }
    if (bitrate) {
        // The bitrate cells move their cursor by the same 7; change both together.
        headers.push_back(text_header("KBPS", 7));
        columns.push_back(TableColumn::exact(64));
    }
    headers.push_back(plain_header(Header::Favorite));
    columns.push_back(TableColumn::exact(40));

    widgets::table_view::TableSpec spec;
    spec.id = "radio-table";
    spec.columns = columns;
    spec.header = headers;
    spec.visuals = widgets::table_view::table_visuals(ctx);
    spec.row_count = stations.size();
    // The row itself senses only hovering; clicks are collected cell by cell in the callback.
    spec.row_sense = widgets::table_view::RowSense::Hover;

    std::optional<Station> chosen;
    widgets::table_view::show_table(ctx, spec,
        [&](widgets::table_view::TableRow& row, std::size_t index, const tk::Rect& visible,
            const tk::Painter& painter) {
            if (index >= stations.size())
                return;
            const Station& station = stations[index];
            // A station counts as playing by its url, whereas favourites are looked up by name.
            // app.playing is not consulted here.
            const bool playing = app.now_playing_station && app.now_playing_station->url == station.url;
            const bool favorite = app.radio_favorites.contains(std::string(station.name));
            // The row's height over the whole visible width, so the hover test and the
            // accessibility node also cover the gaps between cells.
            const tk::Rect span { ImVec2(visible.min.x, row.rect().min.y), ImVec2(visible.max.x, row.rect().max.y) };
            const std::string name(station.name);
            bool play = false;
            bool hovered = false;
            bool row_hovered = false;

            const auto label_id = [&](std::string_view word) { return radio_label_id(station.name, word); };
            // Senses clicks over the whole cell, after its content.
            const auto cell_interaction = [&](const tk::Region& cell, std::string_view word) {
                // The station's name is part of the id, so a press belongs to the station and not
                // merely to the cell's position. The two flags gather the results of the cells:
                // one hovered or clicked cell is enough for the row.
                const tk::Response response = tk::interact(
                    ctx, cell.rect, tk::id_with(tk::id_with(row.cell_id(), name), word), tk::Sense::click_only());
                row_hovered |= response.hovered;
                play |= response.clicked;
                return response.id;
            };

            // "#": the stripe, the hover test and the playing mark.
            tk::Region number = row.cell(tk::RegionLayout::Centered);
            // Painted before any content of the row, or the stripe would cover it. Row 0 gets
            // EVEN_ROW, row 1 ODD_ROW.
            tt::paint_row_background(painter,
                tk::Rect { ImVec2(span.min.x, number.rect.min.y), ImVec2(span.max.x, number.rect.max.y) },
                index % 2 == 0 ? EVEN_ROW : ODD_ROW, span.min.x, span.max.x);
            // Found before the labels are drawn, so they share one hover state. row_hovered is
            // separate: it comes from the cells' interactions and only sets the mouse cursor.
            hovered = style::row_is_hovered(ctx, number.rect, span);
            tt::number_or_playing(ctx, number, playing, false, span);
            cell_interaction(number, "number");

            tk::Region station_cell = row.cell();
            tt::left_centered_cell(station_cell, [&](tk::Region& ui) {
                ui.spacing = 14;
                // The artwork senses its own click; it sets the same flag as the cell, so the two
                // together still choose the station once.
                if (tt::radio_artwork(ctx, ui, station.name, station.name, station.style()).clicked)
                    play = true;
                fitted_label(
                    ctx, ui, label_id("station"), row_text(style::title_text(), playing, hovered), station.name);
            });
            const ImGuiID station_id = cell_interaction(station_cell, "station");
            // The row for assistive tools: activating it plays the station, as a click on it does.
            if (ctx.accessibility().describing()) {
                tk::accessibility::Node node;
                node.id = station_id;
                node.role = tk::accessibility::Role::ListItem;
                node.label = name;
                node.focusable = node.selectable = true;
                node.selected = playing;
                node.rect = span;
                tk::accessibility::describe(ctx, std::move(node));
            }

            if (details) {
                tk::Region cell = row.cell();
                tt::left_centered_cell(cell, [&](tk::Region& ui) {
                    fitted_label(ctx, ui, label_id("details"), row_text(style::body_text(), playing, hovered),
                        station.description);
                });
                cell_interaction(cell, "details");
            }
            if (genre) {
                tk::Region cell = row.cell();
                tt::left_centered_cell(cell, [&](tk::Region& ui) {
                    fitted_label(
                        ctx, ui, label_id("style"), row_text(style::body_text(), playing, hovered), station.style());
                });
                cell_interaction(cell, "style");
            }
            if (bitrate) {
                tk::Region cell = row.cell();
                tt::left_centered_cell(cell, [&](tk::Region& ui) {
                    ui.cursor.x += 7;
                    plain_label(ctx, ui, row_text(style::technical_text(), playing, hovered),
                        fmt::format("{}", station.nominal_kbps()));
                });
                cell_interaction(cell, "bitrate");
            }

            // This cell has no cell_interaction, so a click on the heart is not also a click on
            // the row.
            tk::Region heart = row.cell(tk::RegionLayout::Centered);
            const bool favorite_clicked
                = tt::favorite_button(ctx, heart, tk::id_with(row.cell_id(), name), favorite, true, hovered, playing)
                      .clicked;
            if (favorite_clicked) {
                if (favorite)
                    app.radio_favorites.erase(name);
                else
                    app.radio_favorites.insert(name);
                // The heart was drawn with the old state, so another frame is needed to show the
                // change. The return leaves only this row's callback and skips the choice below.
                ctx.request_repaint();
                return;
            }
            if (row_hovered)
                ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (play)
                chosen = station;
        });
    return chosen;
}

} // namespace ui
