/*
 * Drives the toolkit's pointer handling, scrolling, stroking and text fitting through a headless
 * host and checks what comes back. A pointer test changes the input with move_pointer,
 * press_button, release_button or wheel and then calls its run lambda, which draws one frame; the
 * expectations read the response that frame stored through a captured reference. Input changed
 * after a run is seen by the next run, so the order of these calls is the scenario under test. The
 * bar geometry test needs no frame, and the painter and text tests need just one.
 */
#include "tk/area.h"
#include "tk/headless.h"
#include "tk/interact.h"
#include "tk/memory.h"
#include "tk/painter.h"
#include "tk/scroll.h"
#include "tk/text.h"

#include <array>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

namespace {

// Gives the body a window whose corner is the screen's origin, so a rectangle in a test means the
// same in window and in screen coordinates. Position and size are set before Begin because they
// apply to the next window begun. Without decoration no title bar or scrollbar takes room from the
// 600 by 400 points.
void page(const std::function<void()>& body)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
}

// The shared target, 100 by 20 points. The tests aim at its centre, (150, 110), to be over it.
const tk::Rect ITEM { ImVec2(100, 100), ImVec2(200, 120) };

TEST(Interact, ClicksAreReportedOnReleaseByButton)
{
    struct Case {
        int button;
        bool primary, secondary;
    };
    for (const Case c : { Case { 0, true, false }, Case { 1, false, true } }) {
        SCOPED_TRACE(c.button);
        // A new host for each button, so no press or click time from the first case can reach the
        // second.
        tk::Headless h;
        tk::Response r;
        const auto run = [&] {
            h.frame([&](tk::Context& ctx) {
                page([&] { r = tk::interact(ctx, ITEM, tk::id("item"), tk::Sense::click_only()); });
            });
        };
        h.move_pointer(150, 110);
        run();
        run(); // ImGui finds the hovered window at the start of a frame
        EXPECT_TRUE(r.hovered);
        h.press_button(c.button);
        run();
        EXPECT_TRUE(r.pressed);
        EXPECT_FALSE(r.clicked || r.secondary_clicked) << "a click counts on release";
        h.release_button(c.button);
        run();
        EXPECT_EQ(r.clicked, c.primary);
        // Button 0 must set both clicked and pointer_clicked and leave secondary_clicked unset;
        // button 1 must do the reverse.
        EXPECT_EQ(r.pointer_clicked, c.primary);
        EXPECT_EQ(r.secondary_clicked, c.secondary);
        EXPECT_FALSE(r.double_clicked);
    }
}

TEST(Interact, ASecondClickReportsADoubleClickOnItsRelease)
{
    tk::Headless h;
    tk::Response r;
    const auto run = [&] {
        h.frame([&](tk::Context& ctx) {
            page([&] { r = tk::interact(ctx, ITEM, tk::id("item"), tk::Sense::click_only()); });
        });
    };
    // One frame before the press is enough here: it creates the window, and the press's own frame
    // then finds that window under the pointer when it starts.
    h.move_pointer(150, 110);
    run();
    h.press_button();
    run();
    h.release_button();
    run();
    EXPECT_TRUE(r.clicked);
    EXPECT_FALSE(r.double_clicked);
    // The second press follows at the same point with no idle frame between, since ImGui pairs two
    // clicks only when they are close in time and place.
    h.press_button();
    run();
    // ImGui itself counts a double click on the second press; the response holds it back until the
    // release, as it does a single click.
    EXPECT_FALSE(r.double_clicked);
    h.release_button();
    run();
    EXPECT_TRUE(r.double_clicked);
}

// A press may stay down for many frames (a person's click lasts about a tenth of a second); the
// click counts on a release over the item, wherever the pointer went meanwhile.
TEST(ButtonItem, AClickCountsOnAReleaseOverTheItemHoweverLongThePressWasHeld)
{
    struct Case {
        int held_frames;
        ImVec2 wander; // where the pointer is while held
        ImVec2 release;
        bool clicked;
    };
    // The second point is still inside the page but outside the item, so leaving the item is
    // tested without leaving the window.
    const ImVec2 on(150, 110), off(300, 300);
    const Case cases[] = {
        { 0, on, on, true },
        { 1, on, on, true },
        { 8, on, on, true },
        { 8, off, on, true },
        { 8, on, off, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format(
            "held {} frames, away {}, released on it {}", c.held_frames, c.wander.x != on.x, c.release.x == on.x));
        tk::Headless h;
        // Summed over all frames rather than overwritten, so a click reported twice would show as
        // 2.
        int clicks = 0;
        const auto run = [&] {
            h.frame([&](tk::Context&) { page([&] { clicks += tk::button_item(ITEM, tk::id("row")) ? 1 : 0; }); });
        };
        h.move_pointer(on.x, on.y);
        run();
        run();
        h.press_button();
        // The press has a frame of its own, so even with 0 held frames the press and the release
        // come in different frames.
        run();
        h.move_pointer(c.wander.x, c.wander.y);
        for (int i = 0; i < c.held_frames; ++i)
            run();
        EXPECT_EQ(clicks, 0) << "nothing before the release";
        h.move_pointer(c.release.x, c.release.y);
        h.release_button();
        run();
        // One more frame after the release shows that the click isn't reported again.
        run();
        EXPECT_EQ(clicks, c.clicked ? 1 : 0);
    }
}

TEST(Interact, ADragOnATextIdHoldsAfterThePointerLeavesUntilRelease)
{
    tk::Headless h;
    tk::Response r;
    const auto run = [&] {
        h.frame([&](tk::Context& ctx) {
            page([&] { r = tk::interact(ctx, ITEM, tk::id("handle"), tk::Sense::click_and_drag()); });
        });
    };
    h.move_pointer(150, 110);
    run();
    h.press_button();
    run();
    bool started = false;
    float moved = 0;
    for (int i = 1; i <= 6; ++i) {
        // The first step already goes from (150, 110) to (180, 200), about 95 points, far past
        // ImGui's default drag threshold, and y = 200 is below the item, which ends at 120. From
        // then on the drag is kept up by the held press and not by hover.
        h.move_pointer(150 + 30.0f * static_cast<float>(i), 200);
        run();
        // Gathered over the loop because drag_started needs to be true in just one of the frames.
        started |= r.drag_started;
        EXPECT_TRUE(r.dragged) << "frame " << i;
        moved += r.drag_delta.x;
        // Stops the test when there is no origin, since the next line dereferences it.
        ASSERT_TRUE(r.press_origin);
        EXPECT_EQ(r.press_origin->x, 150);
    }
    EXPECT_TRUE(started);
    // Six steps of 30 points. The sum must be whole, so the movement of the first step, which
    // starts the drag, may not be lost from the deltas.
    EXPECT_EQ(moved, 180);
    h.release_button();
    run();
    EXPECT_TRUE(r.drag_stopped);
    EXPECT_FALSE(r.clicked) << "a drag is not a click";
    run();
    EXPECT_FALSE(r.dragged || r.drag_stopped);
}

// Rows of a table, most of them away from the pointer (which skip ImGui's item work): the hover
// follows the pointer in the frame it moves, a click, a secondary click and a double click land on
// the row reached from another, and a press held across other rows stays with its row, drags from
// it and clicks none.
TEST(Interact, RowsAwayFromThePointerTakeItWhenItComes)
{
    tk::Headless h;
    constexpr int ROWS = 8;
    std::array<tk::Response, ROWS> r;
    const auto run = [&] {
        h.frame([&](tk::Context& ctx) {
            page([&] {
                // Row i is ITEM moved by 30i - 80 points: row 0 covers y from 20 to 40 and row 7
                // from 230 to 250. Rows are 20 points tall with gaps of 10 between them.
                for (int i = 0; i < ROWS; ++i)
                    r[i] = tk::interact(ctx, ITEM.translate(ImVec2(0, 30.0f * static_cast<float>(i) - 80)),
                        tk::id_with_index(tk::id("row"), static_cast<std::size_t>(i)), tk::Sense::click_and_drag());
            });
        });
    };
    // The middle of row i: 30 for row 0, 240 for row 7.
    const auto row_y = [](int i) { return 30.0f * static_cast<float>(i) + 30; };
    // Checks that the flag is set on the given row and unset on the others. With row -1 no index
    // matches, so it then demands that no row has the flag.
    const auto only = [&](auto flag, int row) {
        for (int i = 0; i < ROWS; ++i)
            EXPECT_EQ(flag(r[i]), i == row) << "row " << i;
    };
    const auto hovered = [](const tk::Response& x) { return x.hovered; };
    h.move_pointer(150, row_y(0));
    run();
    run();
    only(hovered, 0);
    h.move_pointer(150, row_y(5));
    // A single frame, unlike the two above: the window is known by now, so the new row must take
    // the hover at once.
    run();
    only(hovered, 5);

    h.press_button();
    run();
    only([](const tk::Response& x) { return x.pressed; }, 5);
    h.release_button();
    run();
    only([](const tk::Response& x) { return x.clicked && x.pointer_clicked; }, 5);

    h.move_pointer(150, row_y(2));
    run();
    h.press_button(1);
    run();
    h.release_button(1);
    run();
    only([](const tk::Response& x) { return x.secondary_clicked; }, 2);

    h.move_pointer(150, row_y(6));
    run();
    // The earlier left click was on row 5, 30 points higher, too far for ImGui to pair with the
    // first click here. Both clicks of the pair are therefore made on row 6.
    for (int click = 0; click < 2; ++click) {
        h.press_button();
        run();
        h.release_button();
        run();
    }
    only([](const tk::Response& x) { return x.double_clicked; }, 6);

    // A press on row 1 carried down over the others: held by row 1 only, dragged from it.
    h.move_pointer(150, row_y(1));
    run();
    h.press_button();
    run();
    bool started = false;
    for (int i = 2; i < ROWS; ++i) {
        h.move_pointer(150, row_y(i));
        run();
        started |= r[1].drag_started;
        only([](const tk::Response& x) { return x.dragged && x.held; }, 1);
        // While row 1 holds the press, the rows under the pointer may not light up, and row 1 has
        // no hover either because the pointer has left it.
        only(hovered, -1);
    }
    EXPECT_TRUE(started);
    h.release_button();
    run();
    only([](const tk::Response& x) { return x.drag_stopped; }, 1);
    only([](const tk::Response& x) { return x.clicked; }, -1);
    // The release frame still belongs to row 1. In the next frame the hover is free and goes to
    // the last row, where the loop left the pointer.
    run();
    only(hovered, ROWS - 1);
}

TEST(Interact, APopupOrAForegroundAreaOverTheItemHidesItsHover)
{
    tk::Headless h;
    tk::Response r;
    // Written from inside the area's body, so it stays false unless the area really ran and found
    // the pointer over itself.
    bool over_area = false;
    const auto run = [&](bool with_area) {
        h.frame([&](tk::Context& ctx) {
            page([&] { r = tk::interact(ctx, ITEM, tk::id("item"), tk::Sense::click_only()); });
            if (with_area)
                tk::show_area(
                    ctx, tk::id("cover"), tk::Rect { ImVec2(90, 90), ImVec2(300, 130) }, [&](const tk::Painter&) {
                        over_area = tk::pointer_over(tk::Rect { ImVec2(90, 90), ImVec2(300, 130) });
                    });
        });
    };
    h.move_pointer(150, 110);
    run(false);
    run(false);
    EXPECT_TRUE(r.hovered);
    // Twice, because the area's window must exist before a frame can start with the pointer over
    // it. Its rectangle, (90, 90) to (300, 130), covers the item completely.
    run(true);
    run(true);
    EXPECT_FALSE(r.hovered);
    EXPECT_TRUE(over_area);
    h.press_button();
    run(true);
    EXPECT_FALSE(r.pressed) << "the press belongs to the area";
}

TEST(ScrollArea, TheWheelMovesTheOffsetInTheSameFrameWholeAndClamped)
{
    tk::Headless h;
    tk::ScrollOutput out;
    // Holds the offset the content was drawn with. It starts at -1, which a clamped offset can't
    // be, so a body that was not run is noticed.
    double seen = -1;
    const auto run = [&] {
        h.frame([&](tk::Context& ctx) {
            page([&] {
                out = tk::ScrollArea(tk::id("list")).show(ctx, [&](const tk::ScrollView& view) {
                    seen = view.offset;
                    ImGui::Dummy(ImVec2(100, 1000));
                });
            });
        });
    };
    h.move_pointer(100, 100);
    run();
    run();
    EXPECT_EQ(out.offset, 0);
    EXPECT_EQ(out.content_height, 1000);
    h.wheel(0, -2.5f); // 100 points down at 40 a notch
    run();
    // Reads the offset given to the content, not the returned one: a wheel step applied after
    // drawing would still show 0 here.
    EXPECT_EQ(seen, 100);
    // Asks for 4000 points more, far beyond the end, to reach the clamp at 1000 - 384 = 616.
    h.wheel(0, -100);
    run();
    EXPECT_EQ(out.offset, 616) << "content 1000 in the 384 points inside the page's padding";
    EXPECT_EQ(out.viewport.height(), 384);
    h.wheel(0, 100);
    // The page ends at x = 600, so x = 700 is over no window and the upward wheel may not move the
    // list.
    h.move_pointer(700, 100); // outside: the delta stays for someone else
    run();
    EXPECT_EQ(out.offset, 616);
}

TEST(ScrollArea, TheBarGeometryFollowsTheOffset)
{
    const tk::ScrollBarStyle style;
    const tk::Rect view { ImVec2(0, 0), ImVec2(300, 404) };
    EXPECT_FALSE(tk::scroll_bar_geometry(view, 404, 0, 12, style).track.is_positive()) << "content that fits";
    // With a bar 12 wide and a margin of 2, the track runs from x = 286 to 298 in the 300 wide
    // view. Its height is 404 - 2 × 2 = 400, and the handle takes the visible share of that.
    const auto top = tk::scroll_bar_geometry(view, 4000, 0, 12, style);
    EXPECT_EQ(top.track.min.x, 300 - 2 - 12);
    EXPECT_EQ(top.track.max.x, 298);
    EXPECT_EQ(top.handle.min.y, 2);
    EXPECT_FLOAT_EQ(top.handle.height(), 40.4f); // 400 × 404/4000 ≥ 28
    // 3596 is 4000 - 404, the largest offset, so the handle must end exactly at the track's end,
    // 404 - 2 = 402.
    const auto bottom = tk::scroll_bar_geometry(view, 4000, 3596, 12, style);
    EXPECT_FLOAT_EQ(bottom.handle.max.y, 402);
    // The visible share would be 400 × 404 / 3,300,000, about 0.05 points, so the minimum length
    // decides.
    const auto tall = tk::scroll_bar_geometry(view, 3.3e6f, 0, 12, style);
    EXPECT_EQ(tall.handle.height(), 28) << "minimum handle length";
    // The last argument is pixels per point, and offsets snap to whole pixels: 10.3 × 2 = 20.6
    // rounds to 21, and 21 / 2 = 10.5.
    EXPECT_EQ(tk::clamp_scroll_offset(10.3, 1000, 400, 2), 10.5);
    EXPECT_EQ(tk::clamp_scroll_offset(-5, 1000, 400, 1), 0);
    // The end itself is rounded down: 1000.7 - 400 = 600.7 gives 600. Rounding to the nearest
    // pixel would give 601, past the content's end.
    EXPECT_EQ(tk::clamp_scroll_offset(900, 1000.7, 400, 1), 600);
}

// Hover-only items are not ImGui items, yet hover as the others do: inside the rectangle clipped
// to the window, not under a foreground area, not while another item holds the pointer.
TEST(Interact, AHoverOnlyItemHoversAsAClickItemDoes)
{
    // Reaches 100 points beyond the window's right edge at 600. Both x = 580 and x = 650 are
    // inside this rectangle, but the second is outside the window.
    const tk::Rect cut_by_window { ImVec2(550, 100), ImVec2(700, 120) };
    const tk::Rect other { ImVec2(100, 300), ImVec2(200, 320) };
    struct Case {
        const char* what;
        tk::Rect item;
        ImVec2 pointer;
        bool area = false;
        bool other_held = false;
        bool hovered = false;
    };
    const Case cases[] = {
        { "inside", ITEM, ImVec2(150, 110), false, false, true },
        { "outside", ITEM, ImVec2(250, 110), false, false, false },
        { "inside the window's part", cut_by_window, ImVec2(580, 110), false, false, true },
        { "outside the window", cut_by_window, ImVec2(650, 110), false, false, false },
        { "under an area", ITEM, ImVec2(150, 110), true, false, false },
        { "another item held", ITEM, ImVec2(150, 110), false, true, false },
    };
    // The same table is run with both senses, so the two kinds of item are held to identical
    // answers.
    for (const tk::Sense sense : { tk::Sense::hover(), tk::Sense::click_only() }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} ({})", c.what, sense.click ? "click" : "hover"));
            tk::Headless h;
            tk::Response r;
            const auto run = [&] {
                h.frame([&](tk::Context& ctx) {
                    page([&] {
                        r = tk::interact(ctx, c.item, tk::id("item"), sense);
                        tk::interact(ctx, other, tk::id("other"), tk::Sense::click_and_drag());
                    });
                    if (c.area)
                        tk::show_area(ctx, tk::id("cover"), tk::Rect { ImVec2(90, 90), ImVec2(300, 130) },
                            [](const tk::Painter&) {});
                });
            };
            // The press is made on the other item and not released, so the pointer arrives at the
            // tested item with the button still down.
            if (c.other_held) {
                h.move_pointer(150, 310);
                run();
                h.press_button();
                run();
            }
            h.move_pointer(c.pointer.x, c.pointer.y);
            run();
            run();
            EXPECT_EQ(r.hovered, c.hovered);
        }
    }
}

TEST(Painter, AnInsideStrokeCoversExactlyTheEdgePixels)
{
    tk::Headless h;
    // Starts inside out, so the first solid vertex replaces both corners.
    ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
    h.frame([&](tk::Context&) {
        page([&] {
            tk::Painter p = tk::Painter::current();
            ImDrawList* dl = p.list;
            // Vertices already in the list, such as the window's background, are not part of the
            // stroke; the loop starts after them.
            const int first = dl->VtxBuffer.Size;
            p.rect_stroke(tk::Rect { ImVec2(10, 10), ImVec2(58, 58) }, 0, 2, IM_COL32_WHITE, tk::StrokeKind::Inside);
            for (int i = first; i < dl->VtxBuffer.Size; ++i) {
                // the solid (non-fringe) vertices
                if ((dl->VtxBuffer[i].col >> IM_COL32_A_SHIFT) == 0)
                    continue;
                lo.x = std::min(lo.x, dl->VtxBuffer[i].pos.x);
                lo.y = std::min(lo.y, dl->VtxBuffer[i].pos.y);
                hi.x = std::max(hi.x, dl->VtxBuffer[i].pos.x);
                hi.y = std::max(hi.y, dl->VtxBuffer[i].pos.y);
            }
        });
    });
    // Textured thick lines put their vertices half the width plus one pixel from the path: a path at
    // 11 and 57 is the centre of the 10–12 and 56–58 bands, inside the 10–58 rectangle.
    EXPECT_NEAR(lo.x, 9, 0.01);
    EXPECT_NEAR(lo.y, 9, 0.01);
    EXPECT_NEAR(hi.x, 59, 0.01);
    EXPECT_NEAR(hi.y, 59, 0.01);
}

TEST(Text, AFittedTextIsCutAtWholeCodePointsWithAnEllipsis)
{
    tk::Headless h;
    h.frame([&](tk::Context& ctx) {
        page([&] {
            const tk::TextStyle style;
            // The width of the whole text, the exact limit between fitting and being cut: at this
            // width nothing may be cut, one point less must cut.
            const float full = tk::Text::measure(ctx, style, "Ночная музыка").x;
            // A failed ASSERT returns from this lambda alone, so page() still reaches ImGui::End.
            ASSERT_GT(full, 0);
            const auto fits = tk::Text::fit(ctx, style, "Ночная музыка", full);
            EXPECT_FALSE(fits.cut);
            EXPECT_EQ(fits.bytes, std::string_view("Ночная музыка").size());
            const auto cut = tk::Text::fit(ctx, style, "Ночная музыка", full - 1);
            EXPECT_TRUE(cut.cut);
            EXPECT_LE(cut.width, full - 1);
            // In UTF-8 a byte of the form 10xxxxxx continues a letter. Each Cyrillic letter here
            // takes two bytes, so a cut at an odd count inside the first word would land on such a
            // byte.
            EXPECT_NE(static_cast<unsigned char>("Ночная музыка"[cut.bytes]) & 0xC0, 0x80) << "never split a letter";
            const auto none = tk::Text::fit(ctx, style, "abc", 0);
            EXPECT_TRUE(none.cut);
            EXPECT_EQ(none.bytes, 0u);
            tk::TextStyle spaced = style;
            spaced.letter_spacing = 1;
            // Three letters add 3 points, not 2: the spacing also follows the last letter.
            EXPECT_FLOAT_EQ(tk::Text::measure(ctx, spaced, "abc").x, tk::Text::measure(ctx, style, "abc").x + 3);
        });
    });
}

} // namespace
