#include "support/drawn_frame.h"
#include "tk/headless.h"
#include "tk/painter.h"
#include "tk/shape_cache.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <imgui.h>
#include <string>
#include <vector>

namespace {

// A rounded fill with a thin outline and a circle, like a placeholder.
void shape(const tk::Painter& p, const tk::Rect& r)
{
    p.rect_filled(r, IM_COL32(37, 37, 39, 255), 5);
    p.rect_stroke(r, 5, 0.5f, IM_COL32(37, 37, 37, 150), tk::StrokeKind::Inside);
    p.circle_filled(r.center(), 6, IM_COL32(200, 10, 10, 255));
}

// A window drawing the shape at each place, through the cache or directly.
struct Page {
    tk::Headless h;
    tk::ShapeCache cache;
    std::vector<ImVec2> places;
    tk::Rect clip { ImVec2(0, 40), ImVec2(1000, 700) };
    int replayed = 0;

    void frame(bool cached)
    {
        replayed = 0;
        h.frame([&](tk::Context&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            const tk::Painter painter = tk::Painter::current().with_clip(clip);
            for (const ImVec2 at : places) {
                const tk::Rect r = tk::Rect::from_size(at, ImVec2(48, 48));
                if (cached) {
                    cache.paint(painter, r, 7, [&](const tk::Painter& p) { shape(p, r); });
                    replayed += cache.last_replayed();
                } else {
                    shape(painter, r);
                }
            }
            ImGui::End();
        });
    }
};

// Whatever the places, a frame through the cache draws exactly what drawing every shape draws:
// whole-point moves are replayed, anything else (fractional moves, a range over a power of two,
// shapes the clip cuts into) is drawn afresh.
TEST(ShapeCache, ReplaysDrawWhatDrawingDraws)
{
    struct Step {
        const char* what;
        std::vector<ImVec2> places;
        bool replays;
    };
    const Step steps[] = {
        { "rows 66 apart", { { 300, 300 }, { 300, 366 }, { 300, 432 } }, true },
        { "scrolled 12 points", { { 300, 288 }, { 300, 354 }, { 300, 420 } }, true },
        { "a fractional move", { { 300.25f, 288.5f }, { 300, 354 }, { 300.25f, 420.5f } }, true },
        { "across 256 and 512", { { 300, 230 }, { 300, 490 }, { 300, 296 }, { 300, 362 } }, true },
        { "cut by the clip", { { 300, 20 }, { 300, 680 }, { 300, 100 } }, false },
        { "other columns", { { 600, 300 }, { 610, 366 }, { 70.5f, 300 }, { 71.5f, 366 } }, true },
        { "off the window", { { 300, -60 }, { -30, 200 } }, false },
    };
    Page page;
    page.clip = tk::Rect { ImVec2(-200, 40), ImVec2(1000, 700) };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        page.places = step.places;
        page.frame(false);
        const auto fresh = test_support::drawn_frame(page.h);
        page.frame(true);
        EXPECT_EQ(fresh, test_support::drawn_frame(page.h));
        EXPECT_EQ(page.replayed > 0, step.replays);
    }
    // A clip at the shapes' left edge cuts their fringe only: still replayed.
    page.clip.min.x = 300;
    page.places = { { 300, 300 }, { 300, 366 }, { 300, 432 } };
    page.frame(false);
    const auto fresh = test_support::drawn_frame(page.h);
    page.frame(true);
    EXPECT_EQ(fresh, test_support::drawn_frame(page.h));
    EXPECT_EQ(page.replayed, 3);

    page.places = { { 300, 300 }, { 300, 366 } };
    page.cache.clear();
    page.frame(true);
    EXPECT_EQ(page.replayed, 1); // the first is drawn and kept
}

} // namespace
