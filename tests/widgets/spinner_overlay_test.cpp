/*
 * Draws a small spinner on a page and checks who ends up showing it: the overlay, which turns it
 * without whole-frame repaints, or the frame itself. spinner_frame runs the order the overlay
 * needs: set the window, paint the spinner, draw whatever comes later, then end_frame, which can
 * judge only once everything above the spinner is known. A spinner that is taken over keeps its
 * vertices in the frame's list but without alpha, so the tests compare the vertices added with
 * those still visible. The overlay is reached without a context and is shared by the tests, so
 * each one clears its window at the end.
 */
#include "tk/headless.h"
#include "tk/painter.h"
#include "widgets/loading_spinner.h"

#include <functional>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <string>

namespace {

namespace ls = widgets::loading_spinner;

// Counts for the spinner alone, taken from the page's draw list after end_frame.
struct Drawn {
    int spinner_vertices = 0;
    int visible_vertices = 0; // of the spinner's, with a colour (the edges' fringe has none)
};

// One frame of a page with a small spinner at (100, 100) in the main window's overlay; `after` draws
// what follows it in the frame.
Drawn spinner_frame(tk::Headless& h, bool allowed, const std::function<void(ImDrawList&)>& after = {})
{
    Drawn drawn;
    h.frame([&](tk::Context& ctx) {
        ls::overlay().set_window(ImVec2(1100, 720));
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1100, 720));
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
        const tk::Painter p = tk::Painter::current();
        // The buffer's size before and after paint bounds the spinner's vertices, so shapes that
        // `after` adds to the same list are not counted.
        const int first = p.list->VtxBuffer.Size;
        ls::paint(ctx, p, ImVec2(100, 100), false);
        const int end = p.list->VtxBuffer.Size;
        // `after` runs twice: here with the page's list while the page is open, and again after
        // End with the foreground list. A callback compares the list it gets to act in only one of
        // the two.
        if (after)
            after(*p.list);
        ImGui::End();
        if (after)
            after(*ImGui::GetForegroundDrawList()); // a no-op list: only what `after` opens counts
        ls::overlay().end_frame(ctx, allowed);
        drawn.spinner_vertices = end - first;
        // Read after end_frame, since whether the vertices keep their alpha depends on what was
        // drawn after them.
        for (int i = first; i < end; ++i)
            drawn.visible_vertices += (p.list->VtxBuffer[i].col & IM_COL32_A_MASK) != 0;
    });
    return drawn;
}

TEST(SpinnerOverlay, ASpinnerNothingCoversTurnsInTheOverlayAndLeavesTheFrame)
{
    tk::Headless h;
    const Drawn drawn = spinner_frame(h, true);
    EXPECT_GT(drawn.spinner_vertices, 100);
    EXPECT_EQ(drawn.visible_vertices, 0) << "the frame shows none of it";
    EXPECT_EQ(ls::overlay().shown(), 1u);
    EXPECT_FALSE(h.repaint().deadline()) << "its turning costs no whole frame";
    EXPECT_EQ(ls::overlay().next_change(), std::chrono::milliseconds(16)) << "a frame's rate";
    const auto regions = ls::overlay().regions();
    ASSERT_EQ(regions.size(), 1u);
    // The region must hold an 11-point square around (100, 100), yet stay under 20 points wide, so
    // an overlay repaint touches little more than the spinner.
    EXPECT_TRUE(regions[0].contains(ImVec2(94.5f, 94.5f)) && regions[0].contains(ImVec2(105.5f, 105.5f)));
    EXPECT_LT(regions[0].width(), 20.0f);
    ImDrawList list(ImGui::GetDrawListSharedData());
    // A list made by hand has no draw command or clip until these two calls; shapes need both
    // before they are added.
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    ls::overlay().paint(list);
    EXPECT_EQ(list.VtxBuffer.Size, drawn.spinner_vertices) << "the overlay draws the spinner the frame drew";

    // The next frame without a spinner shows none.
    h.frame([&](tk::Context& ctx) {
        // No paint between the two calls: a spinner not painted again in a frame is forgotten at
        // that frame's end, with its region and its timer.
        ls::overlay().set_window(ImVec2(1100, 720));
        ls::overlay().end_frame(ctx, true);
    });
    EXPECT_EQ(ls::overlay().shown(), 0u);
    EXPECT_TRUE(ls::overlay().regions().empty());
    EXPECT_FALSE(ls::overlay().next_change());
    ls::overlay().set_window(std::nullopt);
}

TEST(SpinnerOverlay, ACoveredSpinnerStaysInTheFrameWithItsRepaint)
{
    const auto popup_over = [](ImVec2 at) {
        return [at](ImDrawList& list) {
            // Acts only on the second call, after the page has ended, so the menu is a window of
            // its own in front of the page and not begun inside it.
            if (&list != ImGui::GetForegroundDrawList())
                return;
            ImGui::SetNextWindowPos(at);
            ImGui::SetNextWindowSize(ImVec2(120, 60));
            ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::End();
        };
    };
    struct Case {
        std::string what;
        bool allowed;
        std::function<void(ImDrawList&)> after;
        bool kept;
    };
    // One case for each way to be covered, with a near miss for shapes and windows. The red shape
    // from y 103 down only clips the spinner's lower edge, and that is enough. The one beside it
    // starts at x 120, beyond the region, which holds x 94.5 and is under 20 wide, so it ends
    // before 114.5. The menu at (60, 90) spans 60 to 180 by 90 to 150, over the spinner.
    const Case cases[] = {
        { "not allowed (a dialog)", false, {}, false },
        { "a later shape over it", true,
            [](ImDrawList& l) {
                if (&l != ImGui::GetForegroundDrawList())
                    l.AddRectFilled(ImVec2(90, 103), ImVec2(300, 130), IM_COL32(255, 0, 0, 255));
            },
            false },
        { "a later shape beside it", true,
            [](ImDrawList& l) {
                if (&l != ImGui::GetForegroundDrawList())
                    l.AddRectFilled(ImVec2(120, 80), ImVec2(300, 130), IM_COL32(255, 0, 0, 255));
            },
            true },
        { "a window above it", true, popup_over(ImVec2(60, 90)), false },
        { "a window elsewhere", true, popup_over(ImVec2(400, 300)), true },
        { "the foreground list over it", true,
            [](ImDrawList& l) {
                if (&l == ImGui::GetForegroundDrawList())
                    l.AddCircleFilled(ImVec2(100, 100), 3, IM_COL32(255, 0, 0, 255));
            },
            false },
    };
    for (const Case& c : cases) {
        // A new context for each case, so that no menu window of an earlier case is left over this
        // spinner.
        tk::Headless h;
        // ImGui's implicit window lies over the spinner, in front of the page, but nothing draws in
        // it: the frame's end hides it, so it covers nothing.
        h.frame([](tk::Context&) {
            // The page has to exist before the implicit window is raised: a window first created
            // in the next frame would come up in front of it.
            ImGui::Begin("page");
            ImGui::End();
            ImGui::SetWindowPos("Debug##Default", ImVec2(50, 50));
            ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName("Debug##Default"));
        });
        const Drawn drawn = spinner_frame(h, c.allowed, c.after);
        EXPECT_EQ(ls::overlay().shown(), c.kept ? 1u : 0u) << c.what;
        if (c.kept)
            EXPECT_EQ(drawn.visible_vertices, 0) << c.what;
        else
            EXPECT_GT(drawn.visible_vertices, drawn.spinner_vertices / 3) << c.what << ": the frame shows it";
        // A spinner left in the frame turns only if whole frames are repainted, so it must ask for
        // a deadline; one in the overlay must not.
        EXPECT_EQ(h.repaint().deadline().has_value(), !c.kept) << c.what;
    }
    ls::overlay().set_window(std::nullopt);
}

} // namespace
