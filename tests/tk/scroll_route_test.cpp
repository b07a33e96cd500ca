// The wheel router between the sidebar and the page, as tables of frames.
#include "tk/scroll_route.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

using tk::PointerLayer;
using tk::ScrollRegion;

// A 20-point gap (x 250 to 270) separates the rectangles, so no point lies in both; OUTSIDE is
// left of and above each.
const tk::Rect SIDEBAR { ImVec2(10, 42), ImVec2(250, 678) };
const tk::Rect PAGE { ImVec2(270, 8), ImVec2(1100, 712) };
const ImVec2 OVER_SIDEBAR(100, 300);
const ImVec2 OVER_PAGE(600, 300);
const ImVec2 OUTSIDE(5, 5);

// One call of begin_frame: its input, then the state expected right after it. The rows of a table
// depend on each other, since the latch and the time of the last wheel event carry over.
struct Frame {
    double time;
    std::optional<ImVec2> pointer;
    float wheel; // this frame's vertical delta in points (0: no wheel event)
    PointerLayer layer = PointerLayer::Background;
    bool register_sidebar = true; // last frame drew the sidebar
    // Expected after begin_frame:
    std::optional<ScrollRegion> latched;
    // The region whose delta the router holds for take_pending; nullopt when nothing is held.
    std::optional<ScrollRegion> pending_region;
    bool taken = false; // the toolkit loses the delta
};

// Plays one table through a fresh router. Registrations come before begin_frame because the router
// works with the rectangles drawn in the previous frame, so the first row has none.
void run(const char* name, const std::vector<Frame>& frames)
{
    SCOPED_TRACE(name);
    tk::SidebarScrollRoute route;
    bool first = true;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        SCOPED_TRACE(i);
        // Last frame's registrations (the very first frame has none).
        if (!first && f.register_sidebar)
            route.register_region(ScrollRegion::Sidebar, SIDEBAR);
        if (!first)
            route.register_region(ScrollRegion::Content, PAGE);
        first = false;
        tk::ScrollRouteInput input;
        input.time = f.time;
        input.pointer = f.pointer;
        input.wheel_moved = f.wheel != 0;
        input.smooth_y = f.wheel;
        input.layer = f.pointer ? f.layer : PointerLayer::None;
        EXPECT_EQ(route.begin_frame(input, false), f.taken);
        EXPECT_EQ(route.latched(), f.latched);
        EXPECT_EQ(route.pending() ? std::optional(route.pending()->first) : std::nullopt, f.pending_region);
        if (f.pending_region) {
            // Asking for the wrong region yields 0 and must leave the delta in place: with Sidebar
            // pending, Content gets 0 first and Sidebar still gets the full 120.
            EXPECT_EQ(
                route.take_pending(ScrollRegion::Content), *f.pending_region == ScrollRegion::Content ? f.wheel : 0);
            EXPECT_EQ(
                route.take_pending(ScrollRegion::Sidebar), *f.pending_region == ScrollRegion::Sidebar ? f.wheel : 0);
            EXPECT_EQ(route.take_pending(ScrollRegion::Sidebar), 0) << "taken once";
        }
        // The regions drawn in this frame, registered after the areas.
    }
}

// While the pointer is over the latched region, nothing is held and the toolkit keeps the delta.
// Once it has moved to the page, as at 1.05, the router takes the 120 from the toolkit and holds
// it for the sidebar. At 1.10 there is no delta to hold, yet the latch is alive and begin_frame
// still returns true.
TEST(SidebarScrollRoute, AGestureStaysWithTheRegionItBeganIn)
{
    const auto S = ScrollRegion::Sidebar;
    const auto C = ScrollRegion::Content;
    // The first frame has no regions yet: the notch over the sidebar latches nothing.
    run("a gesture carried from the sidebar into the page",
        {
            { 0.00, OVER_SIDEBAR, 0, PointerLayer::Background, true, std::nullopt, std::nullopt, false },
            { 1.00, OVER_SIDEBAR, 120, PointerLayer::Background, true, S, std::nullopt, false },
            { 1.05, OVER_PAGE, 120, PointerLayer::Background, true, S, S, true },
            { 1.10, OVER_PAGE, 0, PointerLayer::Background, true, S, std::nullopt, true },
            // 0.3 s later a new notch belongs to the page under the pointer.
            { 1.40, OVER_PAGE, 0, PointerLayer::Background, true, std::nullopt, std::nullopt, false },
            { 1.40, OVER_PAGE, 120, PointerLayer::Background, true, C, std::nullopt, false },
        });
    // A gap of 0.1 s keeps the latch and one of 0.2 s ends it, so the limit lies between them. The
    // notch at 1.30 latches the page under the pointer and needs no diversion.
    run("a notch 0.2 s after the last re-latches",
        {
            { 0.00, OVER_SIDEBAR, 0, PointerLayer::Background, true, std::nullopt, std::nullopt, false },
            { 1.00, OVER_SIDEBAR, 120, PointerLayer::Background, true, S, std::nullopt, false },
            { 1.10, OVER_PAGE, 120, PointerLayer::Background, true, S, S, true },
            { 1.30, OVER_PAGE, 120, PointerLayer::Background, true, C, std::nullopt, false },
        });
    // The notch at 1.00 starts a gesture without a region. The one at 1.05 belongs to that
    // gesture, so it latches nothing even over the page, and the toolkit keeps the delta.
    run("a gesture begun outside both regions diverts nothing",
        {
            { 0.00, OUTSIDE, 0, PointerLayer::Background, true, std::nullopt, std::nullopt, false },
            { 1.00, OUTSIDE, 120, PointerLayer::Background, true, std::nullopt, std::nullopt, false },
            { 1.05, OVER_PAGE, 120, PointerLayer::Background, true, std::nullopt, std::nullopt, false },
        });
    run("a popup under the pointer drops the latch",
        {
            { 0.00, OVER_SIDEBAR, 0, PointerLayer::Background, true, std::nullopt, std::nullopt, false },
            { 1.00, OVER_SIDEBAR, 120, PointerLayer::Background, true, S, std::nullopt, false },
            { 1.05, OVER_PAGE, 120, PointerLayer::Floating, true, std::nullopt, std::nullopt, false },
            // The floating frame's event still counts as recent: the next notch keeps no latch.
            { 1.10, OVER_PAGE, 120, PointerLayer::Background, true, std::nullopt, std::nullopt, false },
        });
    // The latch survives, but without a registered rectangle nothing is held and the delta stays
    // with the toolkit.
    run("a latched region not drawn last frame receives nothing",
        {
            { 0.00, OVER_SIDEBAR, 0, PointerLayer::Background, true, std::nullopt, std::nullopt, false },
            { 1.00, OVER_SIDEBAR, 120, PointerLayer::Background, true, S, std::nullopt, false },
            { 1.05, OVER_PAGE, 120, PointerLayer::Background, false, S, std::nullopt, false },
        });
}

// SIDEBAR.max is the far corner (250, 678); a bounds check that left out the max edge would latch
// nothing here.
TEST(SidebarScrollRoute, RegionEdgesCountAsInside)
{
    tk::SidebarScrollRoute route;
    route.register_region(ScrollRegion::Sidebar, SIDEBAR);
    route.begin_frame({ 0, SIDEBAR.max, 0, false, 0, PointerLayer::Background }, false);
    // Registered anew because a registration counts for one begin_frame, not for later ones.
    route.register_region(ScrollRegion::Sidebar, SIDEBAR);
    route.begin_frame({ 1, SIDEBAR.max, true, false, 40, PointerLayer::Background }, false);
    EXPECT_EQ(route.latched(), ScrollRegion::Sidebar);
}

} // namespace
