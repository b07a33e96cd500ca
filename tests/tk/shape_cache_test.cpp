#include "support/drawn_frame.h"
#include "tk/headless.h"
#include "tk/painter.h"
#include "tk/shape_cache.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <span>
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

    // Draws `at` directly, then through the cache: the same frame either way. Returns how many
    // shapes the cache replayed.
    int replays_drawing(const std::vector<ImVec2>& at)
    {
        places = at;
        frame(false);
        const auto fresh = test_support::drawn_frame(h);
        frame(true);
        EXPECT_EQ(fresh, test_support::drawn_frame(h));
        return replayed;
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
        EXPECT_EQ(page.replays_drawing(step.places) > 0, step.replays);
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

// A shape across a power of two drawn in the same place frame after frame (the account's avatar)
// is kept the second time and replayed from the third; one that moves, or two that take turns, are
// drawn each time. Neither pushes out the shapes whole-point moves replay.
TEST(ShapeCache, ReplaysAShapeAcrossAPowerOfTwoWhereItWasKept)
{
    struct Step {
        const char* what;
        std::vector<ImVec2> places;
        int replayed;
    };
    const Step steps[] = {
        { "kept in one binade", { { 300, 300 }, { 300, 366 } }, 1 },
        { "across 256", { { 300, 230 } }, 0 },
        { "across 256 again: kept", { { 300, 230 } }, 0 },
        { "across 256 a third time", { { 300, 230 } }, 1 },
        { "moved a point", { { 300, 231 } }, 0 },
        { "moved another", { { 300, 232 } }, 0 },
        { "two taking turns", { { 300, 231 }, { 300, 490 } }, 0 },
        { "and again", { { 300, 231 }, { 300, 490 } }, 0 },
        { "the kept one where it was", { { 300, 230 } }, 1 },
        { "the kept ones moved", { { 300, 312 }, { 300, 378 } }, 2 },
    };
    Page page;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(page.replays_drawing(step.places), step.replayed);
    }
}

// A cover: a rounded image in a texture of its own under a thin outline, then the next row's. Kept
// images are replayed in each row's texture, with the draw commands drawing makes (a switch to the
// texture and back, none when the texture is already current); a kept outline or fill is never
// replayed as an image.
TEST(ShapeCache, ReplaysImagesInTheirOwnTextures)
{
    tk::Headless h;
    tk::ShapeCache images, outlines;
    const auto texture = [](std::size_t i) { return reinterpret_cast<ImTextureID>(0x1000 + 16 * (i % 3)); };
    const auto image = [&](const tk::Painter& p, const tk::Rect& r, ImTextureID t) {
        p.image(t, r, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 5);
    };
    const auto outline = [](const tk::Painter& p, const tk::Rect& r) {
        p.rect_stroke(r, 5, 0.5f, IM_COL32(37, 37, 37, 38), tk::StrokeKind::Inside);
    };
    int replayed = 0;
    // Rows of covers, each in its own texture; `bare` rows draw the image alone, all in one texture
    // that is already current.
    const auto frame = [&](const std::vector<ImVec2>& places, bool bare, bool cached) {
        replayed = 0;
        h.frame([&](tk::Context&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            const tk::Painter painter = tk::Painter::current().with_clip(tk::Rect { ImVec2(0, 40), ImVec2(1000, 700) });
            if (bare)
                painter.list->PushTextureID(texture(0));
            for (std::size_t i = 0; i < places.size(); ++i) {
                const tk::Rect r = tk::Rect::from_size(places[i], ImVec2(48, 48));
                const ImTextureID t = bare ? texture(0) : texture(i);
                if (!cached) {
                    image(painter, r, t);
                    if (!bare)
                        outline(painter, r);
                    continue;
                }
                images.paint_textured(painter, r, IM_COL32_WHITE, t, [&](const tk::Painter& p) { image(p, r, t); });
                replayed += images.last_replayed();
                if (!bare) {
                    outlines.paint(painter, r, IM_COL32_WHITE, [&](const tk::Painter& p) { outline(p, r); });
                    replayed += outlines.last_replayed();
                }
            }
            if (bare)
                painter.list->PopTextureID();
            ImGui::End();
        });
    };
    struct Step {
        const char* what;
        std::vector<ImVec2> places;
        bool bare;
        int replays;
    };
    const Step steps[] = {
        { "rows 66 apart", { { 300, 300 }, { 300, 366 }, { 300, 432 } }, false, 4 },
        { "scrolled, across 512", { { 300, 290 }, { 300, 356 }, { 300, 488 }, { 300, 554 } }, false, 4 },
        { "one texture, already current", { { 300, 300 }, { 300, 366 }, { 300, 432 }, { 300, 498 } }, true, 3 },
        { "a fractional move", { { 300.5f, 300 }, { 300, 366.25f } }, false, 0 },
        { "cut by the clip", { { 300, 20 }, { 300, 680 } }, false, 0 },
    };
    const auto run = [&](std::span<const Step> table) {
        for (const Step& step : table) {
            SCOPED_TRACE(step.what);
            frame(step.places, step.bare, false);
            const auto fresh = test_support::drawn_frame(h);
            frame(step.places, step.bare, true);
            EXPECT_EQ(fresh, test_support::drawn_frame(h));
            EXPECT_EQ(replayed, step.replays);
        }
    };
    run(steps);

    // Caches told the shapes are drawn whole wherever the clip meets them (as a cover's are) replay
    // them also where the clip cuts into them, and draw nothing past it.
    images = tk::ShapeCache(tk::ShapeCache::Drawn::WholeWhenVisible);
    outlines = tk::ShapeCache(tk::ShapeCache::Drawn::WholeWhenVisible);
    const Step whole_steps[] = {
        { "kept inside the clip", { { 300, 600 }, { 300, 640 } }, false, 2 },
        { "cut by the clip", { { 300, 680 }, { 300, 662 } }, false, 4 },
        { "past the clip", { { 300, 720 } }, false, 0 },
    };
    run(whole_steps);

    // One cache for both kinds: an untextured shape under the same key is not an image.
    tk::ShapeCache shared;
    h.frame([&](tk::Context&) {
        ImGui::Begin("page");
        const tk::Painter painter = tk::Painter::current();
        const tk::Rect a = tk::Rect::from_size(ImVec2(300, 300), ImVec2(48, 48));
        const tk::Rect b = tk::Rect::from_size(ImVec2(300, 366), ImVec2(48, 48));
        shared.paint(painter, a, 1, [&](const tk::Painter& p) { outline(p, a); });
        shared.paint_textured(painter, b, 1, texture(0), [&](const tk::Painter& p) { image(p, b, texture(0)); });
        EXPECT_FALSE(shared.last_replayed());
        ImGui::End();
    });
}

} // namespace
