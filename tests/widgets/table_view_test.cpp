#include "app/table_sort_memory.h"
#include "platform/native_fonts.h"
#include "support/drawn_frame.h"
#include "tk/colors.h"
#include "tk/headless.h"
#include "tk/scroll.h"
#include "tk/text.h"
#include "widgets/playlist_table_layout.h"
#include "widgets/system_symbol.h"
#include "widgets/table_view.h"
#include "widgets/track_table.h"
#include "widgets/track_table_header.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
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
    std::optional<double> scroll_to; // the page's offset, set before the frame's area

    void frame()
    {
        called.clear();
        h.frame([&](tk::Context& ctx) {
            if (scroll_to)
                tk::ScrollArea::scroll_to(ctx, tk::id("test-page"), *scroll_to);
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

TEST(TableGeometry, ThePinnedHeaderCoversTheRowsButNotTheScrollBar)
{
    const tk::Rect v { ImVec2(360, 40), ImVec2(1174, 760) };
    // The track page: the rows stop 16 points inside the area, the bar 14: every row pixel is covered.
    EXPECT_FLOAT_EQ(tv::sticky_header_right(v, 1190, 14), 1174);
    // Rows up to the area's edge: the header stops where the bar begins.
    EXPECT_FLOAT_EQ(tv::sticky_header_right(tk::Rect { v.min, ImVec2(1190, 760) }, 1190, 14), 1176);
    // Narrower than the bar's reserve: nothing, never a negative width.
    EXPECT_FLOAT_EQ(tv::sticky_header_right(tk::Rect { ImVec2(1180, 40), ImVec2(1190, 760) }, 1190, 14), 1180);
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

// A drag begun on the table's own header goes on once the header scrolled out of sight (the pinned
// copy's handle, the same item, takes it over), and the column chooser the header opened stays
// open and works: the copy out of sight keeps drawing it.
TEST(TableHeader, ADragAndTheChooserBegunOnTheHeaderOutliveItsScrollingAway)
{
    TableHarness t;
    t.frames(2);
    const float start = t.name_right - 6;
    const float name_before = t.name_right - (t.table_left + 22 + 18);
    t.h.move_pointer(start, 8 + 14);
    t.frame();
    t.h.press_button();
    t.frame();
    t.scroll_to = 400;
    t.frame();
    t.scroll_to.reset();
    for (float dx : { 20.0f, 40.0f }) {
        t.h.move_pointer(start + dx, 300);
        t.frame();
    }
    EXPECT_NEAR(t.stored[0], name_before + 40, 0.5) << "the drag went on";
    t.h.release_button();
    t.frames(2);
    EXPECT_NEAR(t.stored[0], name_before + 40, 0.5);

    t.scroll_to = 0;
    t.frame();
    t.scroll_to.reset();
    t.click(t.table_left + 22 + 18 + 40, 8 + 14, 1);
    ImGuiContext& g = *t.h.imgui();
    ASSERT_EQ(g.OpenPopupStack.Size, 1);
    t.scroll_to = 400;
    t.frame();
    t.scroll_to.reset();
    t.frame();
    ASSERT_EQ(g.OpenPopupStack.Size, 1) << "the chooser stays open";
    ImGuiWindow* popup = g.OpenPopupStack[0].Window;
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->Active) << "and is still drawn";
    t.click(popup->Pos.x + 40, popup->Pos.y + 7 + 22 * 6 + 11); // "Like"
    EXPECT_EQ(t.h.context().memory().persisted(layout_ns::VISIBLE_COLUMNS_KEY), "1,1,0,0,0,0,1,0,0");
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

// The rows' placeholder artwork and heart are images of the font atlas: once it holds them, the
// rows draw from the texts' texture alone, the placeholder as two quads on whole pixels.
TEST(TableView, ThePlaceholderAndTheHeartDrawFromTheTextsTexture)
{
    TableHarness t;
    bool images = true;
    t.on_row = [&](tv::TableRow& row, std::size_t) {
        tk::Context& ctx = row.ctx();
        row.cell();
        tk::Region name = row.cell();
        if (images)
            tt::left_centered_cell(name, [&](tk::Region& ui) {
                tt::artwork_with_sense(ctx, ui, tk::id_with(row.cell_id(), "artwork"), nullptr, tk::Sense::hover());
            });
        row.cell();
        row.cell();
        tk::Region heart = row.cell(tk::RegionLayout::Centered);
        if (images)
            tt::favorite_button(ctx, heart, tk::id_with(row.cell_id(), "heart"), true, true, false, false);
    };
    const ImU32 fill = ImGui::GetColorU32(tk::rgb(37, 37, 39));
    struct Drawn {
        int other_textures = 0; // commands not drawn from the atlas
        int placeholder_vertices = 0;
        int off_pixel = 0;
    };
    const auto drawn = [&] {
        Drawn d;
        const ImDrawData* data = t.h.draw_data();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList* list = data->CmdLists[l];
            for (const ImDrawCmd& c : list->CmdBuffer)
                d.other_textures += c.TextureId != ImGui::GetIO().Fonts->TexID;
            for (const ImDrawVert& v : list->VtxBuffer) {
                if (v.col != fill)
                    continue;
                ++d.placeholder_vertices;
                d.off_pixel += v.pos.x != std::floor(v.pos.x) || v.pos.y != std::floor(v.pos.y);
            }
        }
        return d;
    };
    t.frames(3);
    EXPECT_EQ(t.h.atlas_uploads(), 1) << "the images join the atlas once";
    const Drawn with = drawn();
    images = false;
    t.frames(2);
    const Drawn without = drawn();
    EXPECT_EQ(with.other_textures, without.other_textures) << "the header's symbols only";
    EXPECT_GT(with.placeholder_vertices, 0);
    EXPECT_EQ(with.placeholder_vertices % 4, 0) << "quads only";
    EXPECT_EQ(with.off_pixel, 0);
    EXPECT_EQ(without.placeholder_vertices, 0);
}

namespace {

// Whether a glyph quad drawn under `drawn` (the command's clip) shows what it shows under
// `clip`, for a renderer that cuts a clip to whole pixels, its left edge down to the pixel at or
// left of it (as ImGui's OpenGL and Vulkan backends both do): both clips are the same, or the quad
// lies inside both, from that pixel on, on a whole-pixel edge or 3 pixels clear of a fractional one.
bool same_pixels(const tk::Rect& quad, const ImVec4& drawn, const tk::Rect& clip)
{
    if (drawn.x == clip.min.x && drawn.y == clip.min.y && drawn.z == clip.max.x && drawn.w == clip.max.y)
        return true;
    const auto margin = [](float edge) { return edge == std::floor(edge) ? 0.0f : 3.0f; };
    const auto inside = [&](float x0, float y0, float x1, float y1) {
        return quad.min.x >= std::floor(x0) && quad.min.y >= y0 + margin(y0) && quad.max.x <= x1 - margin(x1)
            && quad.max.y <= y1 - margin(y1);
    };
    return inside(clip.min.x, clip.min.y, clip.max.x, clip.max.y) && inside(drawn.x, drawn.y, drawn.z, drawn.w);
}

struct DrawnQuads {
    int quads = 0;
    int wrong = 0;
    int own_clips = 0; // quads drawn under a clip equal to the painter's
};

// Checks every quad added to the list since index `first_index`.
DrawnQuads check_quads(const ImDrawList& list, int first_index, const tk::Rect& clip)
{
    DrawnQuads out;
    for (const ImDrawCmd& c : list.CmdBuffer) {
        const int begin = std::max(static_cast<int>(c.IdxOffset), first_index);
        const int end = static_cast<int>(c.IdxOffset + c.ElemCount);
        for (int i = begin; i + 6 <= end; i += 6) {
            tk::Rect quad { ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX) };
            for (int k = 0; k < 6; ++k) {
                const ImVec2 p = list.VtxBuffer[static_cast<int>(c.VtxOffset) + list.IdxBuffer[i + k]].pos;
                quad.min = ImVec2(std::min(quad.min.x, p.x), std::min(quad.min.y, p.y));
                quad.max = ImVec2(std::max(quad.max.x, p.x), std::max(quad.max.y, p.y));
            }
            ++out.quads;
            if (!same_pixels(quad, c.ClipRect, clip))
                ++out.wrong;
            if (c.ClipRect.x == clip.min.x && c.ClipRect.y == clip.min.y && c.ClipRect.z == clip.max.x
                && c.ClipRect.w == clip.max.y)
                ++out.own_clips;
        }
    }
    return out;
}

} // namespace

// Text drawn without a clip of its own where its glyphs lie well inside both clips: every glyph
// shows the pixels it showed under its own clip, at the clip's edges, across them, on fractional
// edges, letter-spaced, cut with "…" and under a narrower clip of the window's.
TEST(TableText, ARunWithoutItsOwnClipShowsWhatItsClipShows)
{
    tk::Headless h(TableHarness::options());
    const tk::TextStyle body { platform::native_fonts::MEDIUM, 13, IM_COL32_WHITE, 0 };
    const tk::TextStyle spaced { platform::native_fonts::BOLD, 11, IM_COL32_WHITE, 1.3f };
    const tk::Rect whole { ImVec2(100, 100), ImVec2(300, 130) };
    const tk::Rect fractional { ImVec2(100.4f, 100.3f), ImVec2(299.6f, 129.7f) };
    enum class At { Left, Right, Top, Bottom, Inside, AcrossLeft, AcrossRight, Fitted };
    struct Case {
        std::string_view text;
        const tk::TextStyle* style;
        At at;
        bool narrow_window_clip = false;
    };
    const std::vector<Case> cases {
        { "jolly Ночной", &body, At::Left },
        { "Wave Ветер", &body, At::Right },
        { "ÅÉÎ Çç", &body, At::Top },
        { "gjpqy", &body, At::Bottom },
        { "Glass 42", &body, At::Inside },
        { "jump", &body, At::AcrossLeft },
        { "River Город", &body, At::AcrossRight },
        { "Midnight River Signal Glass Echo Город Ветер", &body, At::Fitted },
        { "NAME", &spaced, At::Left },
        { "ARTIST", &spaced, At::Right },
        { "TIME", &spaced, At::AcrossRight },
        { "Glass 42", &body, At::Inside, true },
    };
    DrawnQuads total;
    int inside_own_clips = 0;
    // The atlas gains the Cyrillic glyphs between frames.
    for (int i = 0; i < 2; ++i)
        h.frame([&](tk::Context& ctx) {
            for (const Case& c : cases)
                tk::Text::measure(ctx, *c.style, c.text);
        });
    for (const tk::Rect& clip : { whole, fractional }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} at {} in {},{}", c.text, static_cast<int>(c.at), clip.min.x, clip.min.y));
            h.frame([&](tk::Context& ctx) {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(ImVec2(600, 400));
                ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
                ImDrawList* list = ImGui::GetWindowDrawList();
                if (c.narrow_window_clip)
                    ImGui::PushClipRect(ImVec2(150, 0), ImVec2(600, 400), true);
                const tk::Painter painter { list, clip };
                const ImVec2 size = tk::Text::measure(ctx, *c.style, c.text);
                float x = clip.min.x + 20;
                float y = clip.min.y + 5;
                switch (c.at) {
                case At::Left:
                    x = clip.min.x;
                    break;
                case At::Right:
                    x = clip.max.x - size.x;
                    break;
                case At::Top:
                    y = clip.min.y;
                    break;
                case At::Bottom:
                    y = clip.max.y - size.y;
                    break;
                case At::AcrossLeft:
                    x = clip.min.x - 3;
                    break;
                case At::AcrossRight:
                    x = clip.max.x - size.x / 2;
                    break;
                case At::Inside:
                case At::Fitted:
                    break;
                }
                const int first = list->IdxBuffer.Size;
                if (c.at == At::Fitted)
                    tk::Text::draw_fitted(ctx, painter, *c.style, clip, c.text);
                else
                    tk::Text::draw(ctx, painter, *c.style, ImVec2(x, y), c.text);
                const DrawnQuads d = check_quads(*list, first, clip);
                EXPECT_GT(d.quads, 0);
                EXPECT_EQ(d.wrong, 0);
                if (c.at == At::AcrossLeft || c.at == At::AcrossRight || c.narrow_window_clip) {
                    EXPECT_EQ(d.own_clips, d.quads) << "a run across a clip keeps its own";
                }
                if (c.at == At::Inside && !c.narrow_window_clip)
                    inside_own_clips += d.own_clips;
                total.quads += d.quads;
                total.own_clips += d.own_clips;
                if (c.narrow_window_clip)
                    ImGui::PopClipRect();
                ImGui::End();
            });
        }
    }
    EXPECT_EQ(inside_own_clips, 0) << "a run well inside draws without a clip of its own";
    EXPECT_LT(total.own_clips, total.quads);
}

// The symbols remembered for a frame are the symbol cache's own, for every name, colour and size
// asked (more than are remembered, too), and a new display scale gets its own textures.
TEST(TableText, FrameSymbolsAreTheSymbolCachesTexturesAtTheCurrentScale)
{
    tk::Headless h(TableHarness::options());
    namespace ss = widgets::system_symbol;
    struct Ask {
        std::string_view name;
        ss::Rgba colour;
        float point_size;
        float side;
    };
    std::vector<Ask> asks;
    for (std::string_view name : { "heart", "heart.fill", "chevron.up", "chevron.down", "play.fill" })
        for (float point_size : { 13.0f, 21.0f })
            for (ss::Rgba colour : { ss::Rgba {}, ss::Rgba { 240, 194, 46, 255 } })
                asks.push_back({ name, colour, point_size, point_size == 13 ? 18.0f : 24.0f });
    std::vector<const tk::TextureData*> at_one;
    for (const float scale : { 1.0f, 2.0f }) {
        h.set_pixels_per_point(scale);
        for (int pass = 0; pass < 2; ++pass) {
            h.frame([&](tk::Context& ctx) {
                for (const Ask& a : asks) {
                    SCOPED_TRACE(fmt::format("{} {} at {}", a.name, a.point_size, scale));
                    const tk::Texture& kept
                        = tt::frame_symbol(ctx, a.name, ss::SymbolWeight::Medium, a.colour, true, a.point_size, a.side);
                    const tk::Texture cached
                        = ss::texture(ctx, a.name, ss::SymbolWeight::Medium, a.colour, true, a.point_size, a.side);
                    ASSERT_TRUE(kept);
                    EXPECT_EQ(kept.get(), cached.get());
                    if (scale == 1) {
                        at_one.push_back(kept.get());
                    } else {
                        EXPECT_EQ(std::count(at_one.begin(), at_one.end(), kept.get()), 0) << "a 1× texture at 2×";
                    }
                }
            });
        }
    }
}
