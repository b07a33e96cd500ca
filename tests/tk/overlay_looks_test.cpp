/*
 * Checks that overlays painted on their own deadlines give the same pixels as a full redraw. The
 * fixture paints through OverlayLooks into one draw list, draws a reference with paint_overlays
 * into another, and rasterizes both in software to compare them. Time is the fixture's m_now,
 * which the test overlays read by reference, so moving it forward changes their colour without any
 * call to them. Counts of paints then tell a held look from a new one.
 */
#include "tk/overlay.h"
#include "tk/soft_raster.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <memory>

namespace {

using namespace std::chrono_literals;

constexpr float WIDTH = 200;
constexpr float HEIGHT = 100;

// A square whose grey follows the test's clock (one step per millisecond), with a ring and a
// clipped half disc over it, changing every `period`.
class Ticking final : public tk::Overlay {
public:
    // The clock is kept as a reference, so it must outlive the overlay; the tests pass the
    // fixture's m_now.
    Ticking(tk::Rect region, const tk::FrameClock::time_point& clock, std::optional<tk::FrameClock::duration> period)
        : m_region(region)
        , m_clock(clock)
        , m_period(period)
    {
    }

    std::vector<tk::Rect> regions() const override { return { m_region }; }
    void paint(ImDrawList& list) const override
    {
        ++paints;
        list.AddRectFilled(m_region.min, m_region.max, IM_COL32(grey(), grey(), grey(), 255));
        list.AddCircle(m_region.center(), m_region.width() / 3, IM_COL32(0, 200, 0, 255), 48, 3);
        // Intersected with the current clip and ending at the centre's x, so only the left half of
        // the disc shows. It gives each overlay a clip change that a held look must keep.
        list.PushClipRect(m_region.min, ImVec2(m_region.center().x, m_region.max.y), true);
        list.AddCircleFilled(m_region.center(), m_region.width() / 5, IM_COL32(200, 0, 0, 160), 32);
        list.PopClipRect();
    }
    std::optional<tk::FrameClock::duration> next_change() const override { return m_period; }

    // Runs from 20 to 219, which fits a byte. At the starting time of 1000 s it is 20, and 16 ms
    // later it is 36, so a look's age can be read from its colour.
    std::uint8_t grey() const
    {
        return static_cast<std::uint8_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.time_since_epoch()).count() % 200 + 20);
    }

    // Mutable because paint is const.
    mutable int paints = 0;

private:
    tk::Rect m_region;
    const tk::FrameClock::time_point& m_clock;
    std::optional<tk::FrameClock::duration> m_period;
};

class OverlayLooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_context = ImGui::CreateContext();
        // No renderer backend is attached here to build the font atlas, so the test builds it
        // before drawing.
        ImGui::GetIO().Fonts->Build();
        m_list = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
        m_reference = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
    }
    void TearDown() override
    {
        // The lists use the context's shared drawing data, so they go before the context does.
        m_list.reset();
        m_reference.reset();
        ImGui::DestroyContext(m_context);
    }

    // Rasterizes onto a cleared 200 by 100 box, four bytes a pixel. Take the pixels before
    // painting into the same list again.
    static tk::PixelBox pixels(const tk::OverlayPaint& paint)
    {
        tk::PixelBox box { 0, 0, static_cast<int>(WIDTH), static_cast<int>(HEIGHT),
            std::vector<std::uint8_t>(static_cast<std::size_t>(WIDTH * HEIGHT * 4), 0) };
        tk::rasterize(*paint.list, ImVec2(1, 1), box);
        return box;
    }

    // Passing whole as true stands for a frame, which paints every overlay; false stands for a
    // tick, which paints those that are due.
    tk::OverlayPaint paint(std::span<const tk::Overlay* const> overlays, bool whole)
    {
        return m_looks.paint(overlays, *m_list, ImVec2(WIDTH, HEIGHT), ImVec2(1, 1), m_now, whole);
    }

    ImGuiContext* m_context = nullptr;
    std::unique_ptr<ImDrawList> m_list, m_reference;
    tk::OverlayLooks m_looks;
    tk::FrameClock::time_point m_now { 1000s };
};

TEST_F(OverlayLooks, AFrameShowsThePixelsOfAFullRedraw)
{
    // Two overlays, the second's vertices after the first's, each with a clip of its own.
    Ticking a({ ImVec2(10, 10), ImVec2(50, 50) }, m_now, 16ms);
    Ticking b({ ImVec2(120, 20), ImVec2(180, 80) }, m_now, 33ms);
    const tk::Overlay* overlays[] = { &a, &b };
    const tk::OverlayPaint looks = paint(overlays, true);
    // The reference goes into its own list, so both results are there to compare.
    const tk::OverlayPaint full = tk::paint_overlays(overlays, *m_reference, ImVec2(WIDTH, HEIGHT), ImVec2(1, 1));
    EXPECT_EQ(looks.pixel_regions, full.pixel_regions);
    EXPECT_EQ(pixels(looks).rgba, pixels(full).rgba);
    EXPECT_EQ(m_looks.repainted(), 2u);
}

TEST_F(OverlayLooks, EachOverlayRepaintsOnItsOwnDeadline)
{
    Ticking fast({ ImVec2(10, 10), ImVec2(50, 50) }, m_now, 16ms);
    Ticking slow({ ImVec2(120, 20), ImVec2(180, 80) }, m_now, 33ms);
    Ticking still({ ImVec2(60, 60), ImVec2(90, 90) }, m_now, std::nullopt);
    const tk::Overlay* overlays[] = { &fast, &slow, &still };
    const auto start = m_now;
    paint(overlays, true);
    EXPECT_EQ(m_looks.next_change(), start + 16ms) << "the soonest; the still one has none";
    // Taken now, while they match what was painted; grey() moves on with the clock.
    const std::uint8_t slow_grey = slow.grey(), still_grey = still.grey();

    // A tick of the fast one leaves the others' looks as they were painted.
    m_now = start + 16ms;
    tk::PixelBox shown = pixels(paint(overlays, false));
    EXPECT_EQ(m_looks.repainted(), 1u);
    EXPECT_EQ(fast.paints, 2);
    // (12, 12) is near the square's corner, clear of the ring and the disc, so it shows the plain
    // grey. The other sampled points are chosen the same way.
    EXPECT_EQ(shown.at(12, 12)[0], fast.grey());
    // Makes sure the clock has really changed the colour; otherwise the next check could not tell
    // a held look from a new one.
    EXPECT_NE(slow.grey(), slow_grey);
    EXPECT_EQ(shown.at(122, 22)[0], slow_grey) << "not due: no new look";
    EXPECT_EQ(shown.at(62, 62)[0], still_grey);
    // The fast one is due again at 16 + 16 = 32 ms, before the slow one at 33 ms.
    EXPECT_EQ(m_looks.next_change(), start + 32ms);

    // A change due within a few milliseconds goes with this tick rather than a tick of its own.
    m_now = start + 32ms;
    shown = pixels(paint(overlays, false));
    // The slow one is due at 33 ms, 1 ms from now, so it is painted along with the fast one. Its
    // next deadline is then 65 ms, which leaves the fast one's 48 ms as the soonest.
    EXPECT_EQ(m_looks.repainted(), 2u);
    EXPECT_EQ(shown.at(122, 22)[0], slow.grey());
    EXPECT_EQ(m_looks.next_change(), start + 48ms);
    m_now = start + 48ms;
    paint(overlays, false);
    // Once in the first frame and once at 32 ms; the tick at 48 ms left it alone.
    EXPECT_EQ(slow.paints, 2);
    EXPECT_EQ(still.paints, 1) << "it stands still: painted only by the frame";

    // A frame paints all of them: what a frame changed never stays behind a held look.
    m_now = start + 50ms;
    shown = pixels(paint(overlays, true));
    EXPECT_EQ(m_looks.repainted(), 3u);
    EXPECT_EQ(shown.at(62, 62)[0], still.grey());
    const tk::OverlayPaint full = tk::paint_overlays(overlays, *m_reference, ImVec2(WIDTH, HEIGHT), ImVec2(1, 1));
    EXPECT_EQ(shown.rgba, pixels(full).rgba);
}

TEST_F(OverlayLooks, OtherOverlaysAtATickArePaintedAnew)
{
    Ticking a({ ImVec2(10, 10), ImVec2(50, 50) }, m_now, 16ms);
    Ticking b({ ImVec2(120, 20), ImVec2(180, 80) }, m_now, 33ms);
    const tk::Overlay* both[] = { &a, &b };
    const tk::Overlay* one[] = { &b };
    paint(both, true);
    // Overlay b is not due until 33 ms, so a repaint now can come only from the changed set of
    // overlays, in which b has moved to the first place.
    m_now += 16ms;
    // Not a look held from the overlay that stood in its place.
    const tk::OverlayPaint shown = paint(one, false);
    EXPECT_EQ(m_looks.repainted(), 1u);
    // Checked before the reference below, which paints b once more.
    EXPECT_EQ(b.paints, 2);
    const tk::OverlayPaint full = tk::paint_overlays(one, *m_reference, ImVec2(WIDTH, HEIGHT), ImVec2(1, 1));
    EXPECT_EQ(shown.pixel_regions, full.pixel_regions);
    EXPECT_EQ(pixels(shown).rgba, pixels(full).rgba);
}

} // namespace
