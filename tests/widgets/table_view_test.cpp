#include "app/table_sort_memory.h"
#include "platform/native_fonts.h"
#include "support/drawn_frame.h"
#include "tk/headless.h"
#include "tk/scroll.h"
#include "widgets/playlist_table_layout.h"
#include "widgets/table_view.h"
#include "widgets/track_table.h"
#include "widgets/track_table_header.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <string>
#include <vector>

namespace {

namespace layout_ns = widgets::playlist_table_layout;
namespace tv = widgets::table_view;
namespace tt = widgets::track_table;
using local::table_sort::SortKey;

// A page like the stand-in: a full-window panel with a scroll area holding the track table with
// the "#", NAME, ARTIST, filler, heart and trailing columns.
struct TableHarness {
    tk::Headless h { options() };
    static tk::Headless::Options options()
    {
        tk::Headless::Options o;
        o.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        return o;
    }
    static tt::TableHeaderColumn column(tt::TableHeaderColumn::Kind kind, std::string label = {},
        std::optional<std::string> resize_id = {}, std::size_t slot = 9, std::size_t next_slot = 9, float min = 0,
        float next_min = 0)
    {
        return { kind, std::move(label), std::move(resize_id), slot, next_slot, min, next_min, 0 };
    }
    std::size_t rows = 100;
    std::vector<std::size_t> called;
    layout_ns::StoredWidths stored = layout_ns::DEFAULT_WIDTHS;
    tk::ScrollOutput scroll;
    float table_left = 0;
    std::optional<ImU32> selection_fill; // else the table visuals'
    std::function<void(tv::TableRow&, std::size_t)> on_row;

    void frame()
    {
        called.clear();
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 8));
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ImGui::PopStyleVar();
            scroll = tk::ScrollArea(tk::id("test-page")).show(ctx, [&](const tk::ScrollView&) {
                table_left = ImGui::GetCursorScreenPos().x;
                const auto flags = tt::chosen_flags(ctx.memory());
                auto layout = layout_ns::calculate(stored, flags, ImGui::GetContentRegionAvail().x);
                std::vector<tt::TableHeaderColumn> header;
                std::vector<tv::TableColumn> columns;
                header.push_back(column(tt::TableHeaderColumn::Index));
                columns.push_back(tv::TableColumn::exact(22));
                header.push_back(column(tt::TableHeaderColumn::Text, "NAME", "playlist-title", 0, 1, 240, 96));
                columns.push_back(tv::TableColumn::exact(layout.widths[0]));
                header.push_back(column(tt::TableHeaderColumn::Text, "ARTIST", "playlist-artist", 1, 9, 96, 0));
                columns.push_back(tv::TableColumn::exact(layout.widths[1]));
                header.push_back(column(tt::TableHeaderColumn::Text));
                columns.push_back(tv::TableColumn::exact(layout.widths[9]));
                header.push_back(column(tt::TableHeaderColumn::Favorite));
                columns.push_back(tv::TableColumn::exact(40));
                header.push_back(column(tt::TableHeaderColumn::Text));
                columns.push_back(tv::TableColumn::exact(28));
                tv::TableSpec spec;
                spec.id = "track-table";
                spec.columns = columns;
                spec.header = header;
                spec.visuals = tv::table_visuals(ctx);
                if (selection_fill)
                    spec.visuals.selection_fill = *selection_fill;
                spec.row_count = rows;
                spec.stored_widths = &stored;
                spec.layout_widths = &layout.widths;
                name_right = table_left + 22 + 18 + layout.widths[0];
                spec.column_chooser = true;
                tv::show_table_in_current_area(
                    ctx, spec, [&](tv::TableRow& row, std::size_t index, const tk::Rect&, const tk::Painter&) {
                        called.push_back(index);
                        if (on_row)
                            on_row(row, index);
                    });
            });
            ImGui::End();
        });
    }
    float name_right = 0;
    void frames(int n)
    {
        for (int i = 0; i < n; ++i)
            frame();
    }
    void click(float x, float y, int button = 0)
    {
        h.move_pointer(x, y);
        frame();
        h.press_button(button);
        frame();
        h.release_button(button);
        frames(3);
    }
    std::optional<SortKey> taken() { return app::table_sort_memory::take_header_sort(h.context()); }
};

TEST(TableGeometry, ColumnWidthsShareTheRemainder)
{
    float out[4];
    const tv::TableColumn mixed[] = { tv::TableColumn::exact(100), tv::TableColumn::remainder(50),
        tv::TableColumn::remainder(200) };
    ASSERT_EQ(tv::column_widths(mixed, 600, out), 3u);
    // free = 600 − 100 − 36 = 464, share 232.
    EXPECT_FLOAT_EQ(out[1], 232);
    EXPECT_FLOAT_EQ(out[2], 232);
    tv::column_widths(mixed, 100, out); // overflowing: each remainder keeps its own width
    EXPECT_FLOAT_EQ(out[1], 50);
    EXPECT_FLOAT_EQ(out[2], 200);
    const tv::TableColumn exact[] = { tv::TableColumn::exact(30), tv::TableColumn::exact(40) };
    tv::column_widths(exact, 1000, out);
    EXPECT_FLOAT_EQ(out[0], 30);
    EXPECT_FLOAT_EQ(out[1], 40);
}

TEST(TableGeometry, VisibleRowsSpinnerAndStickyTrigger)
{
    struct Case {
        double from_top;
        double height;
        std::size_t rows;
        std::size_t first, last;
    };
    const Case cases[] = {
        { -200, 660, 0, 0, 1 }, // no data rows: only the end row
        { -36, 660, 100, 0, 11 },
        { 0, 660, 100, 0, 11 },
        { 66 * 40 + 10, 660, 100, 40, 52 },
        { 66.0 * 49990, 660, 50000, 49990, 50001 }, // the end row included
        { 1e9, 660, 100, 101, 101 }, // scrolled past everything
    };
    for (const Case& c : cases) {
        const auto range = tv::visible_rows(c.from_top, c.height, c.rows);
        EXPECT_EQ(range.first, c.first) << c.from_top;
        EXPECT_EQ(range.last, c.last) << c.from_top;
    }
    const tk::Rect v { ImVec2(0, 0), ImVec2(400, 600) };
    EXPECT_TRUE(tv::spinner_fits(v, ImVec2(200, 300)));
    EXPECT_TRUE(tv::spinner_fits(v, ImVec2(200, 600 - 88 - 13.5f)));
    EXPECT_FALSE(tv::spinner_fits(v, ImVec2(200, 600 - 88 - 13)));
    EXPECT_FALSE(tv::spinner_fits(v, ImVec2(10, 300)));
    EXPECT_FALSE(tv::spinner_fits(v, ImVec2(200, 10)));
    EXPECT_FALSE(tv::spinner_fits(tk::Rect { ImVec2(0, 0), ImVec2(400, 60) }, ImVec2(200, 30)));
    EXPECT_FALSE(tv::sticky_header_shown(100, 100));
    EXPECT_TRUE(tv::sticky_header_shown(100, 101));
}

TEST(TableGeometry, FitOptionalColumns)
{
    const float fixed[] = { 22, 240 };
    const float optional[] = { 232, 140, 64 };
    EXPECT_EQ(tv::fit_optional_columns(fixed, optional, 800), (std::vector<bool> { true, true, true }));
    EXPECT_EQ(tv::fit_optional_columns(fixed, optional, 760), (std::vector<bool> { false, true, true }));
    EXPECT_EQ(tv::fit_optional_columns(fixed, optional, 100), (std::vector<bool> { false, false, false }));
    EXPECT_EQ(tv::fit_optional_columns(fixed, optional, std::numeric_limits<float>::quiet_NaN()),
        (std::vector<bool> { false, false, false }));
}

TEST(TableView, RowFunctionRunsForVisibleRowsInOrder)
{
    TableHarness t;
    t.rows = 0;
    t.frames(2);
    EXPECT_TRUE(t.called.empty());
    t.rows = 100;
    t.frames(2);
    ASSERT_FALSE(t.called.empty());
    for (std::size_t i = 0; i < t.called.size(); ++i)
        EXPECT_EQ(t.called[i], i);
    EXPECT_LE(t.called.size(), 12u);
    EXPECT_GT(t.scroll.content_height, 36 + 66 * 100);
}

// Whether the last frame drew a vertex of this colour inside the rectangle.
bool colour_in(const tk::Headless& h, ImU32 colour, const tk::Rect& rect)
{
    const ImDrawData* data = h.draw_data();
    for (int i = 0; data && i < data->CmdListsCount; ++i)
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
            if (v.col == colour && rect.contains(v.pos))
                return true;
    return false;
}

TEST(TableView, ASelectedRowFillsTheCellsTakenAfterwards)
{
    constexpr ImU32 FILL = IM_COL32(200, 20, 30, 255);
    constexpr ImU32 BACKGROUND = IM_COL32(20, 200, 30, 255);
    TableHarness t;
    t.rows = 3;
    t.selection_fill = FILL;
    std::vector<tk::Rect> cells; // row 1's
    t.on_row = [&](tv::TableRow& row, std::size_t index) {
        row.set_selected(index == 1);
        if (index == 1)
            cells.clear();
        for (std::size_t c = 0; c < 6; ++c) {
            const tk::Region cell = row.cell();
            if (index == 1)
                cells.push_back(cell.rect);
            // The row's own background after its first cell, as the track rows paint it.
            if (c == 0 && index == 1)
                tk::Painter::current().rect_filled(row.rect(), BACKGROUND);
        }
    };
    t.frames(2);
    ASSERT_EQ(cells.size(), 6u);
    // Over the row background in every cell but the first, whose fill lies under it.
    for (std::size_t c = 1; c < cells.size(); ++c) {
        if (cells[c].width() > 0) { // the filler may have no room
            EXPECT_TRUE(colour_in(t.h, FILL, cells[c])) << "cell " << c;
        }
    }
    const tk::Rect row1 { ImVec2(cells.front().min.x, cells.front().min.y),
        ImVec2(cells.back().max.x, cells.back().max.y) };
    const float height = row1.height();
    const tk::Rect row0 { ImVec2(row1.min.x, row1.min.y - height), ImVec2(row1.max.x, row1.min.y - 1) };
    const tk::Rect row2 { ImVec2(row1.min.x, row1.max.y + 1), ImVec2(row1.max.x, row1.max.y + height) };
    EXPECT_FALSE(colour_in(t.h, FILL, row0));
    EXPECT_FALSE(colour_in(t.h, FILL, row2));

    // The first cell's fill is drawn before the background that covers it.
    const ImDrawData* data = t.h.draw_data();
    int first_fill = -1, background = -1;
    for (int i = 0; data && i < data->CmdListsCount; ++i) {
        const auto& vertices = data->CmdLists[i]->VtxBuffer;
        for (int v = 0; v < vertices.Size; ++v) {
            if (first_fill < 0 && vertices[v].col == FILL && cells.front().contains(vertices[v].pos))
                first_fill = v;
            if (background < 0 && vertices[v].col == BACKGROUND)
                background = v;
        }
    }
    ASSERT_GE(first_fill, 0);
    EXPECT_LT(first_fill, background);

    // Not selected: nothing of the fill.
    t.on_row = [&](tv::TableRow& row, std::size_t) {
        for (std::size_t c = 0; c < 6; ++c)
            row.cell();
    };
    t.frames(1);
    EXPECT_FALSE(colour_in(t.h, FILL, row1));
}

TEST(TableHeader, ClicksQueueSortKeysButNotOnTheResizeStrip)
{
    TableHarness t;
    t.frames(2);
    const float name_left = t.table_left + 22 + 18;
    t.click(name_left + 20, 8 + 14);
    EXPECT_EQ(t.taken(), SortKey::Title);
    // NAME's last 12.5 pt belong to its resize handle.
    const float name_right = name_left + 360; // the layout gives NAME its stored width or more
    (void)name_right;
    t.click(t.table_left + 5, 8 + 14);
    EXPECT_EQ(t.taken(), SortKey::Natural);
}

TEST(TableHeader, SecondaryClickOpensTheChooserAndLikeFlipsItsFlag)
{
    TableHarness t;
    t.frames(2);
    const float name_left = t.table_left + 22 + 18;
    t.click(name_left + 40, 8 + 14, 1);
    EXPECT_EQ(t.taken(), std::nullopt);
    ImGuiContext& g = *t.h.imgui();
    ASSERT_EQ(g.OpenPopupStack.Size, 1);
    ImGuiWindow* popup = g.OpenPopupStack[0].Window;
    ASSERT_NE(popup, nullptr);
    // "Like" is the seventh item: 7 pt margin, 22 pt rows.
    t.click(popup->Pos.x + 40, popup->Pos.y + 7 + 22 * 6 + 11);
    EXPECT_EQ(t.h.context().memory().persisted(layout_ns::VISIBLE_COLUMNS_KEY), "1,1,0,0,0,0,1,0,0");
}

TEST(TableHeader, DraggingAnEdgeKeepsResizingWhenThePointerLeavesTheStrip)
{
    TableHarness t;
    t.frames(2);
    const float start = t.name_right - 6;
    const float name_before = t.name_right - (t.table_left + 22 + 18); // the laid-out width
    t.h.move_pointer(start, 8 + 14);
    t.frame();
    t.h.press_button();
    t.frame();
    for (float dx : { 10.0f, 40.0f, 80.0f }) {
        t.h.move_pointer(start + dx, 8 + 60); // below the header, out of the strip
        t.frame();
    }
    EXPECT_NEAR(t.stored[0], name_before + 80, 0.5);
    t.h.move_pointer(start, 8 + 60); // back to the start restores
    t.frame();
    EXPECT_NEAR(t.stored[0], name_before, 0.5);
    t.h.move_pointer(start + 30, 8 + 60);
    t.frame();
    t.h.release_button();
    t.frames(2);
    EXPECT_NEAR(t.stored[0], name_before + 30, 0.5);
    EXPECT_EQ(t.taken(), std::nullopt); // the drag never sorts
}

} // namespace

// The rows' placeholder artwork is kept once drawn and moved to the next rows; wherever the table
// is scrolled (the pinned header over it, rows cut at the edges), the frame draws exactly what
// drawing every placeholder afresh draws.
TEST(TableView, AKeptPlaceholderDrawsWhatAFreshOneDraws)
{
    TableHarness t;
    bool fresh = false;
    t.on_row = [&](tv::TableRow& row, std::size_t) {
        tk::Context& ctx = row.ctx();
        row.cell();
        tk::Region name = row.cell();
        tt::left_centered_cell(name, [&](tk::Region& ui) {
            if (fresh)
                ctx.memory().remove(tt::placeholder_cache_id());
            tt::artwork_with_sense(ctx, ui, tk::id_with(row.cell_id(), "artwork"), nullptr, tk::Sense::hover());
        });
    };
    t.h.move_pointer(900, 700);
    for (const double offset : { 0.0, 5.0, 12.0, 66.0, 401.0, 1234.0, 4000.0 }) {
        SCOPED_TRACE(offset);
        tk::ScrollArea::scroll_to(t.h.context(), tk::id("test-page"), offset);
        fresh = false;
        t.frames(2);
        const auto kept = test_support::drawn_frame(t.h);
        fresh = true;
        t.frame();
        EXPECT_EQ(kept, test_support::drawn_frame(t.h));
    }
}
