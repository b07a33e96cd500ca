/*
 * Checks the rules for placement, width and truncation against tables of numbers, then drives the
 * menus, modal and tooltips through headless ImGui frames with the native fonts. A headless test
 * queues pointer or key input, runs a frame, and reads what that frame recorded or looks into
 * ImGui's own popup stack. The harness's lists describe the last frame alone, so an assertion has
 * to follow the frame it is about. A context menu opens on the button's release and is hidden for
 * one frame while it is measured, which is why tests run a further frame before they look at it.
 */
#include "platform/native_fonts.h"
#include "support/drawn_frame.h"
#include "tk/headless.h"
#include "tk/memory.h"
#include "tk/modal.h"
#include "widgets/menu.h"
#include "widgets/playlist_dialog.h"
#include "widgets/tooltip.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <string>
#include <vector>

namespace {

namespace menu = widgets::menu;
namespace tooltip = widgets::tooltip;

// --- Pure rules.

TEST(MenuPlacement, OpensTowardsTheRoomAndFacesThePointer)
{
    // With a 1000 × 700 window each case can be worked out by hand: the menu stands 2 pt off the
    // pointer and keeps 4 pt from the window's edge. From x = 100 there are 1000 − 4 − 100 − 2 =
    // 894 pt to the right; from x = 900 only 94, too few for a width of 200, so the menu goes
    // left.
    const tk::Rect content { ImVec2(0, 0), ImVec2(1000, 700) };
    struct Case {
        const char* what;
        ImVec2 p;
        ImVec2 size;
        ImVec2 pos;
        // The corner of the menu that lands on pos, as a fraction of its size. With pivot.x = 1,
        // pos.x is the right edge: 898 and a width of 200 cover 698..898. The caller can thus
        // anchor a menu that opens upwards without subtracting a height.
        ImVec2 pivot;
    };
    // For a height of 800 the room decides: at y = 400 there are 394 pt above and 294 below, so it
    // opens upwards; at y = 350 both are 344 and the tie goes below. In the last row 4 pt remain
    // under the pointer, enough for height 0, so an unmeasured menu is placed below even where its
    // real height will not fit.
    const Case cases[] = {
        { "room right and below", { 100, 100 }, { 200, 300 }, { 102, 102 }, { 0, 0 } },
        { "near the right edge", { 900, 100 }, { 200, 300 }, { 898, 102 }, { 1, 0 } },
        { "near the bottom", { 100, 600 }, { 200, 300 }, { 102, 598 }, { 0, 1 } },
        { "bottom-right corner", { 900, 600 }, { 200, 300 }, { 898, 598 }, { 1, 1 } },
        // Exactly the room: 1000 − 4 − 794 − 2 = 200.
        { "fits to the right exactly", { 794, 100 }, { 200, 300 }, { 796, 102 }, { 0, 0 } },
        // Too big both ways: the side with more room; ties go right and below.
        { "too tall, more room above", { 100, 400 }, { 200, 800 }, { 102, 398 }, { 0, 1 } },
        { "too tall, more room below", { 100, 300 }, { 200, 800 }, { 102, 302 }, { 0, 0 } },
        { "too tall, equal room", { 100, 350 }, { 200, 800 }, { 102, 352 }, { 0, 0 } },
        { "too wide, equal room", { 500, 100 }, { 1200, 300 }, { 502, 102 }, { 0, 0 } },
        { "too wide, more room left", { 600, 100 }, { 1200, 300 }, { 598, 102 }, { 1, 0 } },
        { "height 0 (hidden first frame)", { 100, 690 }, { 200, 0 }, { 102, 692 }, { 0, 0 } },
    };
    for (const Case& c : cases) {
        const auto placed = menu::place_menu(c.p, c.size, content);
        // Exact comparison is fine here: the inputs are whole numbers that a float holds exactly,
        // and so are the results. The row's name in the message tells which case failed.
        EXPECT_EQ(placed.pos.x, c.pos.x) << c.what;
        EXPECT_EQ(placed.pos.y, c.pos.y) << c.what;
        EXPECT_EQ(placed.pivot.x, c.pivot.x) << c.what;
        EXPECT_EQ(placed.pivot.y, c.pivot.y) << c.what;
    }
}

// A button menu's position is its top-left corner, with no pivot. There is no gap at the button
// and no margin at the window: 880 + 120 = 1000 still counts as fitting.
TEST(MenuPlacement, AButtonMenuDropsBelowTheButtonAndStaysInTheWindow)
{
    const tk::Rect content { ImVec2(0, 0), ImVec2(1000, 700) };
    struct Case {
        const char* what;
        tk::Rect button;
        ImVec2 size;
        ImVec2 pos;
    };
    // At the right edge the menu ends where the button ends: 978 − 120 = 858. With a width of 1200
    // that would be −222, so x stops at 0. A menu of height 60 under a button ending at 678 would
    // reach 738, past 700, so it goes above at 650 − 60 = 590. At height 680 above would start at
    // −30, so it falls back to below.
    const Case cases[] = {
        { "room below the left edge", { { 100, 40 }, { 128, 68 } }, { 120, 60 }, { 100, 68 } },
        { "at the right edge: right edges meet", { { 950, 40 }, { 978, 68 } }, { 120, 60 }, { 858, 68 } },
        { "exactly fits on the right", { { 880, 40 }, { 908, 68 } }, { 120, 60 }, { 880, 68 } },
        { "wider than the window", { { 950, 40 }, { 978, 68 } }, { 1200, 60 }, { 0, 68 } },
        { "no room below: above", { { 100, 650 }, { 128, 678 } }, { 120, 60 }, { 100, 590 } },
        { "room neither way: below", { { 100, 650 }, { 128, 678 } }, { 120, 680 }, { 100, 678 } },
        { "height 0 (hidden first frame)", { { 100, 690 }, { 128, 700 } }, { 1, 0 }, { 100, 700 } },
    };
    for (const Case& c : cases) {
        const ImVec2 pos = menu::place_button_menu(c.button, c.size, content);
        EXPECT_EQ(pos.x, c.pos.x) << c.what;
        EXPECT_EQ(pos.y, c.pos.y) << c.what;
    }
}

// The safe zone is what lets the pointer cross a sibling item on its way to an open submenu
// without closing it: a triangle from the anchor to the submenu's near edge, together with the
// submenu itself.
TEST(MenuSafeZone, KeepsTheDiagonalTowardsTheSubmenu)
{
    // Parent item 0..200 × 100..122, its submenu to the right at 207..407 × 93..293.
    const tk::Rect parent { ImVec2(0, 100), ImVec2(200, 122) };
    const tk::Rect sub { ImVec2(207, 93), ImVec2(407, 293) };
    // The triangle's tip, 57 pt left of the submenu's near edge at x = 207.
    const ImVec2 anchor(150, 110);
    struct Case {
        const char* what;
        ImVec2 p;
        bool safe;
    };
    // The first point is 30 of those 57 pt along, where the triangle covers at least y 101 to 206,
    // so 130 lies inside. The second has the anchor's own x, where the triangle has no height yet,
    // so going straight down leaves the zone at once.
    const Case cases[] = {
        { "diagonally down-right across the next item", { 180, 130 }, true },
        { "straight down to the next item", { 150, 134 }, false },
        { "inside the submenu", { 300, 200 }, true },
        { "2 pt left of the submenu", { 205, 250 }, true },
        { "3 pt left of the submenu, below the triangle", { 150, 290 }, false },
        { "on the triangle's upper edge, within 0.5", { 207, 89 }, true },
        { "0.5 past it, at the top corner", { 207, 88.0f }, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(menu::in_safe_zone(c.p, anchor, sub, parent), c.safe) << c.what;
    // Both calls repeat points that were safe above, so it is the missing anchor or the missing
    // submenu alone that turns the answer to false.
    EXPECT_FALSE(menu::in_safe_zone(ImVec2(180, 130), std::nullopt, sub, parent)) << "no anchor, no triangle";
    EXPECT_FALSE(menu::in_safe_zone(ImVec2(300, 200), anchor, std::nullopt, parent)) << "no submenu yet";
    // A submenu on the left: the near edge is its right edge.
    const tk::Rect left { ImVec2(-207, 93), ImVec2(-7, 293) };
    // The mirror image of the first case: the near edge at x = −7 is again 57 pt from the anchor,
    // and the point is 30 pt towards it and 20 pt down.
    EXPECT_TRUE(menu::in_safe_zone(ImVec2(20, 130), ImVec2(50, 110), left, parent));
}

TEST(MenuWidth, IsTheWidestLabelPlusMarginsCappedByTheWindow)
{
    // The margins take 38, and the flag adds another 14: 100 + 38 + 14 = 152. The cap applies to
    // the finished sum, so in a window of 150 the result is 150 − 16 = 134. In a window of 10 the
    // cap would be −6, and the lower bound of 1 wins over it.
    EXPECT_EQ(menu::content_width_for(100, false, 1000), 138);
    EXPECT_EQ(menu::content_width_for(100, true, 1000), 152);
    EXPECT_EQ(menu::content_width_for(100, true, 150), 134) << "window width − 16";
    EXPECT_EQ(menu::content_width_for(100, true, 10), 1) << "never below 1";
}

TEST(MiddleTruncate, KeepsTheHeadOneClusterLongerAndWholeClusters)
{
    // One unit a code point ("…" included).
    const auto code_points = [](std::string_view s) {
        // Counts the bytes that start a UTF-8 sequence by skipping continuation bytes, whose top
        // two bits are 10. The three bytes of "…" therefore measure 1, and the limits below can be
        // read as numbers of code points, independent of any font.
        float n = 0;
        for (const char c : s)
            n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1.0f : 0.0f;
        return n;
    };
    struct Case {
        float limit;
        const char* expected;
    };
    // The ellipsis takes one unit and the rest is shared, the odd one going to the head: limit 4
    // keeps 3, two in front and one behind. Limit 9 is one short of the whole text, yet two
    // letters go, because the ellipsis needs a place as well: 4 + 1 + 4. At limit 0 the ellipsis
    // is returned although it does not fit.
    const Case cases[] = {
        { 10, "abcdefghij" }, // fits: unchanged
        { 0, "\u2026" }, // nothing fits
        { 1, "\u2026" }, // kept 0
        { 2, "a\u2026" }, // kept 1: 1 + 0
        { 3, "a\u2026j" }, // kept 2: 1 + 1
        { 4, "ab\u2026j" }, // kept 3: 2 + 1
        { 9, "abcd\u2026ghij" }, // kept 8: 4 + 4
    };
    for (const Case& c : cases)
        EXPECT_EQ(tooltip::middle_truncate("abcdefghij", code_points, c.limit), c.expected) << c.limit;

    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"; // 7 code points
    // Two regional indicators that make a single flag: 2 units to the measure, but one cluster
    // that must not be split.
    const std::string flag = "\U0001F1EB\U0001F1F7";
    // One letter with two combining marks: 3 units, one cluster.
    const std::string marked = "e\u0301\u0302";
    // Keeping only the first cluster costs 7 + 1 = 8 units, exactly the limit. Keeping the flag
    // too would cost 7 + 1 + 2 = 10, which is the limit of the next check.
    EXPECT_EQ(tooltip::middle_truncate(family + "abcdef" + flag, code_points, 8), family + "\u2026")
        << "the family is one cluster";
    EXPECT_EQ(tooltip::middle_truncate(family + "abcdef" + flag, code_points, 10), family + "\u2026" + flag);
    // x, the ellipsis and the marked e cost 1 + 1 + 3 = 5. One more letter in the head would make
    // 6, so the cut stops there.
    EXPECT_EQ(tooltip::middle_truncate("xyzuvw" + marked, code_points, 5), "x\u2026" + marked)
        << "e with two marks is one cluster";
    // An empty text comes back empty even under a negative limit; it does not turn into an
    // ellipsis.
    EXPECT_EQ(tooltip::middle_truncate("", code_points, -1), "");
}

TEST(TooltipLayout, SetsDigitsInTheMonospaceFace)
{
    const auto runs = tooltip::tooltip_layout("3:07 / 4:12", platform::native_fonts::MEDIUM);
    // Each run is reduced to its text and whether it is monospace, so the check covers both where
    // the text is split and which face each part gets.
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& run : runs)
        seen.emplace_back(std::string(run.text), run.style.family == platform::native_fonts::MONOSPACE);
    // A new run starts wherever digits and other characters meet. Joined together the runs give
    // the input again, with the spaces around the slash kept in its run.
    const std::vector<std::pair<std::string, bool>> expected { { "3", true }, { ":", false }, { "07", true },
        { " / ", false }, { "4", true }, { ":", false }, { "12", true } };
    EXPECT_EQ(seen, expected);
    for (const auto& run : runs)
        EXPECT_EQ(run.style.points, 12);
}

TEST(TooltipCut, AppliesHalfAPointOfSlack)
{
    // The difference has to exceed 0.5, not just reach it. 100.5 is exact in a float, so the
    // second check sits precisely on the boundary.
    EXPECT_FALSE(tooltip::is_cut(100, 100));
    EXPECT_FALSE(tooltip::is_cut(100.5f, 100));
    EXPECT_TRUE(tooltip::is_cut(100.6f, 100));
}

TEST(DialogButton, WidthsAreFixedByLabel)
{
    // The width comes from a lookup, not from measuring: a label the function does not know gets
    // 72 however long it is.
    EXPECT_EQ(widgets::playlist_dialog::button_width("Remove"), 78);
    for (const char* label : { "Cancel", "Save", "Create", "A much longer label" })
        EXPECT_EQ(widgets::playlist_dialog::button_width(label), 72) << label;
}

// --- Headless, with the real fonts: a list of rows, each with a context menu.

struct MenuHarness {
    // Static so that a test which builds its own page can start a headless context with the same
    // fonts. Text widths and item heights depend on them.
    static tk::Headless::Options options()
    {
        tk::Headless::Options o;
        o.configure_fonts = [](tk::Context& ctx) { platform::native_fonts::configure(ctx); };
        return o;
    }
    tk::Headless h { options() };
    static constexpr float ROW_HEIGHT = 24;
    static constexpr int ROWS = 30;
    float menu_width = 160;
    bool measure_width = false; // the width as a measure that counts its calls
    int width_measures = 0;
    std::vector<std::string> items { "Play", "Favorite Track", "Copy Track Name" };
    bool with_submenu = false;
    bool show_modal = false;
    // Per frame:
    std::vector<int> row_clicks;
    std::vector<int> row_hovers;
    std::vector<std::string> activated;
    std::vector<tk::Rect> item_rects;
    std::vector<bool> item_hovered;
    // Not cleared between frames: it keeps the last rectangle seen while the menu's body ran, so a
    // test can still aim at the parent item later.
    tk::Rect parent_rect;
    bool menu_open = false;
    tk::modal::Result modal;

    // Rows are stacked from y = 0 without gaps, so row i covers i × 24 up to (i + 1) × 24 and y =
    // 490 falls in row 20.
    tk::Rect row_rect(int i) const { return tk::Rect::from_size(ImVec2(0, i * ROW_HEIGHT), ImVec2(600, ROW_HEIGHT)); }

    void frame()
    {
        // Without this, clicks and rectangles of earlier frames would pile up and a check such as
        // "no row was clicked" would speak about the past. With the menu closed, item_rects stays
        // empty after this.
        row_clicks.clear();
        row_hovers.clear();
        activated.clear();
        item_rects.clear();
        item_hovered.clear();
        h.frame([&](tk::Context& ctx) {
            // The page covers the whole display from the origin, so the row rectangles and the
            // pointer share one set of coordinates.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr,
                ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings
                    | ImGuiWindowFlags_NoBringToFrontOnFocus);
            menu_open = false;
            for (int i = 0; i < ROWS; ++i) {
                // The index goes into the id, which gives each row its own hover and click state
                // and its menu a row to belong to.
                const tk::Response row = tk::interact(
                    ctx, row_rect(i), tk::id_with(tk::id("rows"), std::to_string(i)), tk::Sense::click_only());
                if (row.clicked)
                    row_clicks.push_back(i);
                if (row.hovered)
                    row_hovers.push_back(i);
                const auto draw_body = [&](tk::Region& ui) { return body(ctx, ui); };
                // Passing the width as a callable lets the menu decide whether to ask for it; the
                // counter shows how often it did.
                const auto measure = [&] {
                    ++width_measures;
                    return menu_width;
                };
                // The call to menu::context stands left of the ||, so it runs for each row. The
                // other way round, an open menu on one row would skip the calls for the rows after
                // it.
                menu_open = (measure_width ? menu::context(ctx, row, measure, draw_body)
                                           : menu::context(ctx, row, menu_width, draw_body))
                    || menu_open;
            }
            if (show_modal) {
                modal = tk::modal::begin(ctx, tk::id("test-modal"), { menu::popup_frame(), 100, 300 });
                // end() belongs only to a begin() that reports shown; in the hidden first frame
                // neither the content nor end() is run.
                if (modal.shown) {
                    ImGui::Dummy(ImVec2(260, 100));
                    tk::modal::end();
                }
            }
            ImGui::End();
        });
    }

    // Builds the menu's items and returns true as soon as one is activated, which tells the menu
    // to close. The items after it are not built in that frame, so item_rects and item_hovered can
    // be shorter than items.
    bool body(tk::Context& ctx, tk::Region& ui)
    {
        for (std::size_t k = 0; k < items.size(); ++k) {
            // The submenu's parent goes in before items[1] but is not recorded in item_rects.
            // item_rects[1] is therefore the sibling right under the parent, which the hover test
            // relies on.
            if (with_submenu && k == 1) {
                // The parent's rectangle is taken from how far the cursor moves across the call. A
                // click in the submenu returns before that, and parent_rect then keeps its value
                // from an earlier frame.
                const float top = ui.cursor.y;
                if (menu::submenu(ctx, ui, "test-submenu", "Add to Playlist", 180, [&](tk::Region& sub) {
                        if (menu::check_item(ctx, sub, "Empty Playlist", false).clicked) {
                            activated.push_back("Empty Playlist");
                            return true;
                        }
                        return false;
                    }))
                    return true;
                parent_rect = tk::Rect { ImVec2(ui.rect.min.x, top), ImVec2(ui.rect.max.x, ui.cursor.y) };
            }
            const tk::Response r = menu::menu_item(ctx, ui, items[k]);
            item_rects.push_back(r.rect);
            item_hovered.push_back(r.hovered);
            if (r.clicked) {
                activated.push_back(items[k]);
                return true;
            }
        }
        return false;
    }

    // Level 0 is the menu and level 1 its submenu. The result is null when fewer popups are open,
    // and also when ImGui has opened the popup but not yet begun its window.
    ImGuiWindow* popup(int level = 0) const
    {
        const ImGuiContext& g = *GImGui;
        return level < g.OpenPopupStack.Size ? g.OpenPopupStack[level].Window : nullptr;
    }
    int open_popups() const { return GImGui->OpenPopupStack.Size; }

    // Move, press and release each get a frame of their own, as with a real pointer. On return the
    // per-frame lists describe the release, the frame in which a row reports its click. A menu
    // opened this way is still hidden then and needs one more frame().
    void click(ImVec2 p, int button = 0)
    {
        h.move_pointer(p.x, p.y);
        frame();
        h.press_button(button);
        frame();
        h.release_button(button);
        frame();
    }
};

TEST(MenuHeadless, NearTheBottomTheFirstVisibleFrameOpensUpwardsAtTheMeasuredHeight)
{
    MenuHarness m;
    // y = 700 lies in the last row, which covers 696..720. There is too little room below it for
    // three items, so the menu has to flip once its height is known.
    const ImVec2 p(100, 700);
    m.h.move_pointer(p.x, p.y);
    m.frame();
    m.h.press_button(1);
    m.frame();
    m.h.release_button(1);
    m.frame(); // opened on the release: hidden, measured, placed with height 0
    ASSERT_EQ(m.open_popups(), 1);
    ImGuiWindow* w = m.popup();
    ASSERT_NE(w, nullptr);
    // Which of the two ImGui uses depends on the point in the frame at which it is asked, so
    // either one counts as hidden.
    EXPECT_TRUE(w->Hidden || w->HiddenFramesCannotSkipItems > 0);
    EXPECT_EQ(w->Pos.y, p.y + 2) << "below the pointer with height 0";
    EXPECT_TRUE(m.h.repaint().deadline().has_value()) << "the hidden frame asks for the frame that shows the menu";
    m.frame();
    // Fetched again rather than reused, since the popup stack is what says which window is open
    // now.
    w = m.popup();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->Hidden);
    EXPECT_EQ(w->Size.x, 160);
    // Three items of 22 pt make 66, and the padding around them has to come on top.
    EXPECT_GT(w->Size.y, 3 * 22);
    EXPECT_FLOAT_EQ(w->Pos.y + w->Size.y, p.y - 2) << "its bottom-left corner at the pointer";
    EXPECT_FLOAT_EQ(w->Pos.x, p.x + 2);
}

TEST(MenuHeadless, AClickOutsideClosesItAndTheRowBelowGetsNoClick)
{
    MenuHarness m;
    m.click(ImVec2(100, 50), 1);
    m.frame();
    ASSERT_EQ(m.open_popups(), 1);
    // A press far from the menu, on row 20.
    const ImVec2 outside(300, 20 * MenuHarness::ROW_HEIGHT + 10);
    m.h.move_pointer(outside.x, outside.y);
    m.frame();
    m.h.press_button(0);
    m.frame();
    EXPECT_TRUE(m.row_clicks.empty());
    m.h.release_button(0);
    m.frame();
    EXPECT_EQ(m.open_popups(), 0);
    EXPECT_TRUE(m.row_clicks.empty()) << "the press that closed the menu does not click the row";
    m.click(outside);
    EXPECT_EQ(m.row_clicks, std::vector<int> { 20 }) << "the next click reaches it";
}

TEST(MenuHeadless, EscapeClosesItAndAnItemClickActsOnce)
{
    MenuHarness m;
    m.click(ImVec2(100, 50), 1);
    m.frame();
    ASSERT_EQ(m.open_popups(), 1);
    m.h.tap_key(SDLK_ESCAPE);
    m.frame();
    m.frame();
    EXPECT_EQ(m.open_popups(), 0);

    m.click(ImVec2(100, 50), 1);
    m.frame();
    // No submenu here, so the indices in item_rects match those in items, and 2 is "Copy Track
    // Name".
    ASSERT_EQ(m.item_rects.size(), 3u);
    const ImVec2 copy = m.item_rects[2].center();
    m.click(copy);
    m.frame();
    EXPECT_EQ(m.open_popups(), 0);
    EXPECT_TRUE(m.row_clicks.empty());
}

TEST(MenuHeadless, AMeasuredWidthIsAskedForOnlyWhileTheMenuIsOpen)
{
    MenuHarness m;
    m.measure_width = true;
    m.menu_width = 150;
    m.frame();
    m.frame();
    EXPECT_EQ(m.width_measures, 0) << "thirty rows with their menus closed measure nothing";
    m.click(ImVec2(100, 50), 1);
    m.frame();
    ASSERT_NE(m.popup(), nullptr);
    EXPECT_EQ(m.popup()->Size.x, 150);
    // Opening the menu has measured the width as well; the reset leaves just the one frame that
    // follows.
    m.width_measures = 0;
    m.frame();
    EXPECT_EQ(m.width_measures, 1) << "the open menu's row, once a frame";
    m.h.tap_key(SDLK_ESCAPE);
    m.frame();
    m.frame();
    ASSERT_EQ(m.open_popups(), 0);
    m.width_measures = 0;
    m.frame();
    EXPECT_EQ(m.width_measures, 0);
}

TEST(MenuHeadless, ItemTextIsCutToTheMenuWidth)
{
    MenuHarness m;
    m.menu_width = 90;
    m.items = { "A very long menu item label that cannot fit", "B" };
    m.click(ImVec2(100, 50), 1);
    m.frame();
    ASSERT_NE(m.popup(), nullptr);
    EXPECT_EQ(m.popup()->Size.x, 90) << "the menu keeps its width";
    // The long label would need several lines at 90 pt, so equal heights show that it was cut and
    // not wrapped.
    EXPECT_FLOAT_EQ(m.item_rects[0].height(), m.item_rects[1].height()) << "one line, not wrapped";
}

TEST(MenuHeadless, TheSubmenuOpensOnHoverAndClosesWhenThePointerLeavesStraightDown)
{
    MenuHarness m;
    m.with_submenu = true;
    m.click(ImVec2(100, 50), 1);
    m.frame();
    ASSERT_EQ(m.open_popups(), 1);
    const tk::Rect parent = m.parent_rect;
    ASSERT_TRUE(parent.is_positive());
    m.h.move_pointer(parent.center().x, parent.center().y);
    m.frame();
    m.frame();
    m.frame();
    ASSERT_EQ(m.open_popups(), 2) << "hovering the parent opens the submenu";
    ImGuiWindow* sub = m.popup(1);
    EXPECT_GE(sub->Pos.x, m.popup(0)->Pos.x + m.popup(0)->Size.x - 0.5f) << "right of the menu";
    // The submenu has 7 pt of padding at its top. Starting that much higher puts its first item
    // level with the parent.
    EXPECT_FLOAT_EQ(sub->Pos.y, parent.min.y - 7);

    // Diagonally towards the submenu, across the next item: it stays open.
    const tk::Rect next = m.item_rects[1];
    // This point is on the sibling item, so it would close the submenu if the triangle towards the
    // submenu did not cover it.
    m.h.move_pointer(parent.max.x - 4, next.min.y + 3);
    m.frame();
    EXPECT_EQ(m.open_popups(), 2);

    // Straight down from the anchor onto the next item: it closes, and that item is hovered in the
    // same frame.
    m.h.move_pointer(parent.center().x, parent.center().y);
    m.frame();
    // Left of that anchor, away from the submenu, and so outside the triangle.
    m.h.move_pointer(parent.min.x + 20, next.center().y);
    m.frame();
    EXPECT_EQ(m.open_popups(), 1);
    ASSERT_EQ(m.item_hovered.size(), 3u);
    EXPECT_TRUE(m.item_hovered[1]) << "the sibling is hovered in the frame the submenu closed";
}

TEST(MenuHeadless, AClickInTheSubmenuActsAndClosesTheWholeMenu)
{
    MenuHarness m;
    m.with_submenu = true;
    m.click(ImVec2(100, 50), 1);
    m.frame();
    const tk::Rect parent = m.parent_rect;
    m.h.move_pointer(parent.center().x, parent.center().y);
    m.frame();
    m.frame();
    m.frame();
    ASSERT_EQ(m.open_popups(), 2);
    ImGuiWindow* sub = m.popup(1);
    // The middle of the submenu's first item: 7 pt of padding, then half of a 22 pt item.
    const ImVec2 inside(sub->Pos.x + 40, sub->Pos.y + 7 + 11);
    // Along the parent row first, then into the submenu (inside the safe zone all the way).
    m.h.move_pointer(sub->Pos.x + 10, parent.center().y);
    m.frame();
    m.click(inside);
    m.frame();
    EXPECT_EQ(m.open_popups(), 0);
}

TEST(MenuHeadless, TheKeysMoveOverTheItemsAndOpenAndCloseTheSubmenu)
{
    MenuHarness m;
    m.with_submenu = true;
    // Items in order: Play, Add to Playlist ▸, Favorite Track, Copy Track Name. The pointer stays
    // where the menu opened, off its items.
    m.click(ImVec2(100, 50), 1);
    m.frame();
    ASSERT_EQ(m.open_popups(), 1);
    // A tap takes two frames, one for the press and one for the release. The second frame clears
    // activated, so the checks of what Enter did call tap_key and run a single frame instead.
    const auto tap = [&](SDL_Keycode key, std::uint16_t mods = KMOD_NONE) {
        m.h.tap_key(key, mods);
        m.frame();
        m.frame();
    };

    tap(SDLK_DOWN);
    tap(SDLK_DOWN); // onto the submenu's parent
    EXPECT_EQ(m.open_popups(), 1) << "a highlight alone opens nothing";
    tap(SDLK_RIGHT);
    ASSERT_EQ(m.open_popups(), 2) << "Right opens the submenu without the pointer over it";
    m.frame();
    m.frame();
    EXPECT_EQ(m.open_popups(), 2) << "and it stays open while the pointer rests";
    tap(SDLK_LEFT);
    EXPECT_EQ(m.open_popups(), 1) << "Left closes only the submenu";
    tap(SDLK_RETURN); // the parent is still highlighted: Enter opens it too
    ASSERT_EQ(m.open_popups(), 2);
    tap(SDLK_ESCAPE);
    EXPECT_EQ(m.open_popups(), 1) << "Escape in the submenu closes the submenu";
    tap(SDLK_RIGHT);
    ASSERT_EQ(m.open_popups(), 2);
    m.h.tap_key(SDLK_RETURN); // its first item is highlighted
    m.frame();
    EXPECT_EQ(m.activated, std::vector<std::string> { "Empty Playlist" });
    m.frame();
    EXPECT_EQ(m.open_popups(), 0) << "an activation closes the whole menu";

    // Up from nothing wraps to the last item; Shift+Tab and Tab move too.
    m.click(ImVec2(100, 50), 1);
    m.frame();
    // Up lands on "Copy Track Name", Shift+Tab goes back to "Favorite Track", and Tab returns to
    // "Copy Track Name", which Enter then activates.
    tap(SDLK_UP);
    tap(SDLK_TAB, KMOD_LSHIFT);
    tap(SDLK_TAB);
    m.h.tap_key(SDLK_RETURN);
    m.frame();
    EXPECT_EQ(m.activated, std::vector<std::string> { "Copy Track Name" });
    EXPECT_TRUE(m.row_clicks.empty());
}

TEST(MenuHeadless, AButtonMenuIsAsWideAsItsWidestItemBelowTheButton)
{
    tk::Headless h { MenuHarness::options() };
    std::vector<std::string> labels { "Log out" };
    const tk::Rect button_rect = tk::Rect::from_size(ImVec2(700, 40), ImVec2(28, 28));
    const auto frame = [&] {
        h.frame([&](tk::Context& ctx) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            const tk::Response button = tk::interact(ctx, button_rect, tk::id("account"), tk::Sense::click_only());
            menu::button(ctx, button, [&](tk::Region& ui) {
                for (const auto& label : labels)
                    (void)menu::menu_item(ctx, ui, label);
                return false;
            });
            ImGui::End();
        });
    };
    // A click, then the frames the menu takes to open or close.
    const auto click = [&] {
        h.press_button(0);
        frame();
        h.release_button(0);
        frame();
        frame();
        frame();
    };
    // Opens the menu, checks that it hangs from the button's bottom-left corner, closes it and
    // returns its width. ASSERT macros cannot be used in a lambda that returns a value, so −1
    // stands for "not open" and fails the comparisons made by the caller.
    const auto width_when_open = [&]() -> float {
        h.move_pointer(button_rect.center().x, button_rect.center().y);
        frame();
        click();
        const ImGuiContext& g = *GImGui;
        if (g.OpenPopupStack.Size != 1)
            return -1;
        const ImGuiWindow* w = g.OpenPopupStack[0].Window;
        EXPECT_FLOAT_EQ(w->Pos.x, button_rect.min.x);
        EXPECT_FLOAT_EQ(w->Pos.y, button_rect.max.y);
        h.tap_key(SDLK_ESCAPE);
        frame();
        frame();
        // ImGui keeps a window's record after its popup has closed, so the size can still be read
        // here.
        return w->Size.x;
    };
    const float short_width = width_when_open();
    // The frame lambda holds labels by reference, so the next opening builds two items and has to
    // measure anew.
    labels.push_back("A considerably longer account item");
    const float long_width = width_when_open();
    ASSERT_GT(short_width, 0);
    EXPECT_LT(short_width, 100) << "no fixed width";
    EXPECT_GT(long_width, short_width + 100);

    // A second click on the button closes the menu, and that click does not open it again.
    h.move_pointer(button_rect.center().x, button_rect.center().y);
    for (int n = 0; n < 2; ++n) {
        click();
        EXPECT_EQ(GImGui->OpenPopupStack.Size, n == 0 ? 1 : 0) << "click " << n;
    }
    // One more frame, in case the release that followed the closing press opens the menu late.
    frame();
    EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
}

TEST(ModalHeadless, BlocksTheRowsAndReportsBackdropClicksAndEscape)
{
    MenuHarness m;
    m.show_modal = true;
    m.frame(); // hidden first frame
    m.frame();
    ASSERT_TRUE(m.modal.shown);
    // ImGui would fade this ratio in over several frames, and the backdrop would then start too
    // light.
    EXPECT_EQ(GImGui->DimBgRatio, 1.0f) << "the backdrop at full alpha on the first visible frame";
    // The backdrop is painted at alpha 100 in this frame's draw data.
    bool backdrop = false;
    // The ratio alone does not show that something was painted, so the vertices are searched for
    // black at the alpha that was passed to modal::begin.
    const ImDrawData* data = m.h.draw_data();
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            backdrop = backdrop || v.col == IM_COL32(0, 0, 0, 100);
    EXPECT_TRUE(backdrop);

    // Row 2 lies outside the centred dialog.
    const ImVec2 row = m.row_rect(2).center();
    m.h.move_pointer(row.x, row.y);
    m.frame();
    EXPECT_TRUE(m.row_hovers.empty());
    m.h.press_button(0);
    m.frame();
    // Reported in the frame of the press; the release that follows must not reach the row either.
    EXPECT_TRUE(m.modal.backdrop_clicked);
    m.h.release_button(0);
    m.frame();
    EXPECT_TRUE(m.row_clicks.empty());
    EXPECT_TRUE(m.modal.shown) << "the caller decides; the modal stays";

    m.h.tap_key(SDLK_ESCAPE, KMOD_LCTRL);
    m.frame();
    EXPECT_FALSE(m.modal.escape) << "not with Ctrl";
    m.frame(); // its release
    m.h.tap_key(SDLK_ESCAPE);
    m.frame();
    EXPECT_TRUE(m.modal.escape);
}

TEST(TooltipHeadless, ACutLabelShowsItsTextAboveAndInsideTheWindow)
{
    MenuHarness m;
    const tk::TextStyle style { platform::native_fonts::MEDIUM, 13, IM_COL32_WHITE, 0 };
    const std::string title = "An Exceedingly Long Track Title";
    const std::string longer = "An Exceedingly Long Track Title That Will Not Fit In Any Tooltip Either";
    // shown is renewed in each frame and says whether the last one had a tooltip. copy holds the
    // contents by value, for reading after the frames are over; it can be older than shown, so
    // shown is checked first.
    struct Placed {
        const tooltip::AnchoredTooltip* shown = nullptr;
        tooltip::AnchoredTooltip copy;
    };
    // Runs its own page for three frames with the pointer 5 pt inside the cell, because a tooltip
    // does not have to be there in the first frame of hovering.
    const auto hover = [&](const tk::Rect& cell, const std::string& text) {
        m.h.move_pointer(cell.min.x + 5, cell.center().y);
        Placed placed;
        for (int i = 0; i < 3; ++i)
            m.h.frame([&](tk::Context& ctx) {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
                ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
                tooltip::truncated_label(ctx, cell, tk::id("label"), style, text, text);
                placed.shown = tooltip::shown_anchored(ctx, tk::id("label"));
                if (placed.shown)
                    placed.copy = *placed.shown;
                ImGui::End();
            });
        return placed;
    };
    const tk::Rect cell { ImVec2(200, 300), ImVec2(300, 320) };
    const Placed cut = hover(cell, title);
    ASSERT_NE(cut.shown, nullptr);
    EXPECT_EQ(cut.copy.text, title) << "short enough for a tooltip: unchanged";
    EXPECT_LE(cut.copy.rect.width(), 250);
    // The cell's middle is at 310, the text reaches about 8 pt up from there, and the gap is 5:
    // the tooltip should end near 297.
    EXPECT_NEAR(cut.copy.rect.max.y, 310 - 8 - 5, 1.0) << "5 pt above the label's top";

    const Placed shortened = hover(cell, longer);
    ASSERT_NE(shortened.shown, nullptr);
    // rfind from position 0 can only match at the start, so this asks whether the text begins with
    // these words.
    EXPECT_EQ(shortened.copy.text.rfind("An Exceedingly", 0), 0u);
    EXPECT_NE(shortened.copy.text.find("\u2026"), std::string::npos) << "cut in the middle";
    EXPECT_EQ(shortened.copy.text.substr(shortened.copy.text.size() - 6), "Either");
    EXPECT_LE(shortened.copy.rect.width(), 250);

    // The cell ends 2 pt short of the window's right edge at 1100, which leaves a tooltip wider
    // than the cell hardly any room on that side.
    const tk::Rect near_right { ImVec2(1040, 300), ImVec2(1098, 320) };
    const Placed clamped = hover(near_right, title);
    ASSERT_NE(clamped.shown, nullptr);
    EXPECT_LE(clamped.copy.rect.max.x, 1100.0f) << "moved into the window";

    const tk::Rect wide { ImVec2(200, 300), ImVec2(1000, 320) };
    EXPECT_EQ(hover(wide, title).shown, nullptr) << "a label that fits shows no tooltip";
}

// A label clipped to a cell by its painter, the cell's clip not pushed: it hovers, shows its tooltip
// and draws its glyphs exactly as under the cell's pushed clip, wherever the pointer is: inside the
// cell, over the label's part the cell cuts off, or beside it; cut or whole.
TEST(TooltipHeadless, ALabelClippedByItsPainterActsAsUnderItsPushedClip)
{
    MenuHarness m;
    const tk::TextStyle style { platform::native_fonts::MEDIUM, 13, IM_COL32_WHITE, 0 };
    const tk::Rect label { ImVec2(200, 300), ImVec2(330, 320) };
    // Narrower than the label but taller: it cuts the label off at x = 287.4 and leaves 10 pt free
    // above and below it. Both ways of clipping also have to agree on an edge that is not a whole
    // number.
    const tk::Rect cell { ImVec2(200, 290), ImVec2(287.4f, 330) };
    struct Seen {
        bool hovered = false;
        std::string tooltip;
        std::vector<std::string> drawn;
    };
    const auto frame = [&](const std::string& text, bool pushed) {
        Seen seen;
        // A tooltip window that has just opened is drawn a frame or two later.
        for (int i = 0; i < 3; ++i)
            m.h.frame([&](tk::Context& ctx) {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
                ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
                if (pushed) {
                    ImGui::PushClipRect(cell.min, cell.max, true);
                    seen.hovered = tooltip::truncated_label(ctx, label, tk::id("label"), style, text, text).hovered;
                    ImGui::PopClipRect();
                } else {
                    // Nothing is pushed to ImGui here, so the label has to take the painter's clip
                    // into account for hovering as well as for drawing.
                    const tk::Painter painter = tk::Painter::current().with_clip(cell);
                    seen.hovered
                        = tooltip::truncated_label(ctx, painter, label, tk::id("label"), style, text, text).hovered;
                }
                const auto* shown = tooltip::shown_anchored(ctx, tk::id("label"));
                seen.tooltip = shown ? shown->text : "(none)";
                ImGui::End();
            });
        seen.drawn = test_support::drawn_frame(m.h, false);
        return seen;
    };
    for (const std::string text : { "A title far too long for its cell", "Short" }) {
        // In order: on the visible label; on the part beyond 287.4; in the cell but above the
        // label, which starts at 300; and beside both.
        for (const ImVec2 pointer : { ImVec2(210, 310), ImVec2(300, 310), ImVec2(210, 295), ImVec2(400, 310) }) {
            SCOPED_TRACE(fmt::format("{} at {},{}", text, pointer.x, pointer.y));
            m.h.move_pointer(pointer.x, pointer.y);
            const Seen pushed = frame(text, true);
            const Seen unpushed = frame(text, false);
            EXPECT_EQ(pushed.hovered, unpushed.hovered);
            EXPECT_EQ(pushed.tooltip, unpushed.tooltip);
            EXPECT_EQ(pushed.drawn, unpushed.drawn);
            // Agreement alone would also hold if neither label ever hovered, so the expected
            // answer is stated too: only the first point hovers.
            EXPECT_EQ(unpushed.hovered, pointer.x == 210 && pointer.y == 310);
        }
    }
}

} // namespace
