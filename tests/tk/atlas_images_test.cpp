/*
 * Checks the images that are baked into the font atlas. The first test compares the coverage of
 * rounded boxes and rings with exact geometry: symmetry, chosen pixels and total area. The second
 * follows images from request through an atlas build to lookup, then builds again to show that
 * they survive it. Rectangles are reserved before the build and filled after it, and an image can
 * be found only once that is done.
 */
#include "tk/atlas_images.h"

#include <cmath>
#include <gtest/gtest.h>
#include <imgui.h>
#include <numbers>
#include <vector>

namespace {

std::vector<std::uint8_t> coverage(int w, int h, float radius, float stroke)
{
    // Starts at 7 rather than 0, so a pixel the function forgets to write shows up where 0 or 255
    // is expected.
    std::vector<std::uint8_t> c(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 7);
    tk::rounded_box_coverage(c, w, h, radius, stroke);
    return c;
}

// Adds up coverage in whole pixels: a byte of 255 counts as 1, and partly covered edge pixels
// count as their fraction.
double area(const std::vector<std::uint8_t>& c)
{
    double sum = 0;
    for (std::uint8_t v : c)
        sum += v / 255.0;
    return sum;
}

// Rounding replaces four r by r corner squares with quarter circles, which removes (4 − π)r² in
// total. A 48 by 48 box with r = 5 loses about 21.5 of its 2304 pixels.
double rounded_area(double w, double h, double r) { return w * h - (4 - std::numbers::pi) * r * r; }

TEST(RoundedBoxCoverage, CoversTheBoxOrTheRingInsideItsEdge)
{
    struct Case {
        int w, h;
        float radius, stroke;
    };
    // The last case asks for a radius of 9 in a box of 10, more than fits. It is limited to 5,
    // which makes the shape a circle.
    for (const Case& k : { Case { 48, 48, 5, 0 }, Case { 96, 96, 10, 0 }, Case { 48, 48, 5, 0.5f },
             Case { 96, 96, 10, 1 }, Case { 60, 36, 7.5f, 0.75f }, Case { 10, 10, 9, 0 } }) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " r " << k.radius << " stroke " << k.stroke);
        const auto c = coverage(k.w, k.h, k.radius, k.stroke);
        const auto at = [&](int x, int y) { return c[static_cast<std::size_t>(y * k.w + x)]; };
        // Mirrored both ways, as the box is.
        for (int y = 0; y < k.h; ++y)
            for (int x = 0; x < k.w; ++x) {
                ASSERT_EQ(at(x, y), at(k.w - 1 - x, y)) << x << "," << y;
                ASSERT_EQ(at(x, y), at(x, k.h - 1 - y)) << x << "," << y;
            }
        const double r = std::min<double>(k.radius, std::min(k.w, k.h) / 2.0);
        EXPECT_EQ(at(0, 0), 0) << "the corner's outside";
        if (k.stroke == 0) {
            // The middle of the left side is fully covered only if the corner's curve ends well
            // before it. In the 10 by 10 circle it does not, so the check is skipped.
            if (r + 1 < k.h / 2.0) {
                EXPECT_EQ(at(0, k.h / 2), 255) << "a straight edge on a pixel's edge is exact";
            }
            EXPECT_EQ(at(k.w / 2, k.h / 2), 255);
            EXPECT_NEAR(area(c), rounded_area(k.w, k.h, r), 0.002 * k.w * k.h);
        } else {
            // A ring thinner than a pixel covers just its share of the edge pixel: a stroke of 0.5
            // gives 127.5, rounded to 128.
            EXPECT_EQ(at(0, k.h / 2), std::lround(std::min(k.stroke, 1.0f) * 255));
            EXPECT_EQ(at(k.w / 2, 0), at(0, k.h / 2)) << "the same width on every side";
            EXPECT_EQ(at(k.w / 2, k.h / 2), 0) << "nothing inside the ring";
            // Whatever the stroke has beyond one pixel would fall on the second pixel. No stroke
            // here is wider than 1, so 0 is expected.
            EXPECT_EQ(at(1, k.h / 2), std::lround(std::max(0.0f, k.stroke - 1) * 255));
            const double t = k.stroke;
            // The ring is the outer shape minus the same shape moved in by t on every side, whose
            // radius shrinks by t but not below 0.
            const double ring
                = rounded_area(k.w, k.h, r) - rounded_area(k.w - 2 * t, k.h - 2 * t, std::max(0.0, r - t));
            EXPECT_NEAR(area(c), ring, 0.03 * ring);
        }
    }
}

// Builds the atlas as the font builder does: the images' rectangles, the build, their pixels.
void build(ImFontAtlas& atlas, tk::AtlasImages& images)
{
    // Clearing first lets the same atlas be built twice. The order after that is fixed: the build
    // packs only rectangles it already knows, and there are no pixels to fill until it has run.
    atlas.Clear();
    atlas.AddFontDefault();
    images.add_rects(atlas);
    ASSERT_TRUE(atlas.Build());
    images.fill_rects(atlas);
}

// The atlas's coverage at pixel (x, y) of the image, the border (−1 and width) included.
int texel(const ImFontAtlas& atlas, const tk::AtlasImages::Image& image, int x, int y)
{
    // Scaling uv0 by the texture size gives the image's top left pixel. Rounding matters, as the
    // product may land just below the whole number and a plain cast would pick the pixel before.
    const int x0 = static_cast<int>(std::lround(image.uv0.x * static_cast<float>(atlas.TexWidth)));
    const int y0 = static_cast<int>(std::lround(image.uv0.y * static_cast<float>(atlas.TexHeight)));
    return atlas.TexPixelsAlpha8[(y0 + y) * atlas.TexWidth + x0 + x];
}

TEST(AtlasImages, AnImageIsBakedWithItsEdgesRepeatedAndAFailedOneIsLeftOut)
{
    ImFontAtlas atlas;
    tk::AtlasImages images;
    int fills = 0;
    const auto pattern = [&](std::span<std::uint8_t> c, int w, int h) {
        ++fills;
        // Each pixel gets its own value, from 10 to 94, so a swapped axis, a shifted row or an
        // unfilled pixel cannot go unnoticed.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                c[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(10 + 40 * y + x);
        return true;
    };
    // One good image, one whose fill fails, one without width, and a repeat of the first id with
    // another size and no fill function. Only the first may end up in the atlas.
    images.request(1, 5, 3, pattern);
    images.request(2, 4, 4, [](std::span<std::uint8_t>, int, int) { return false; });
    images.request(3, 0, 4, pattern);
    images.request(1, 9, 9, nullptr); // already asked for: left as it is
    EXPECT_TRUE(images.has_pending());
    EXPECT_EQ(images.find(1), nullptr) << "not before the build";

    // The second round rebuilds without new requests, so the image must be placed and filled
    // again. It is looked up anew each time.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        build(atlas, images);
        EXPECT_FALSE(images.has_pending());
        EXPECT_EQ(images.find(2), nullptr) << "a failed fill";
        EXPECT_EQ(images.find(3), nullptr) << "an empty size";
        EXPECT_TRUE(images.requested(2));
        const tk::AtlasImages::Image* image = images.find(1);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width, 5);
        EXPECT_EQ(image->height, 3);
        EXPECT_FLOAT_EQ((image->uv1.x - image->uv0.x) * static_cast<float>(atlas.TexWidth), 5);
        EXPECT_FLOAT_EQ((image->uv1.y - image->uv0.y) * static_cast<float>(atlas.TexHeight), 3);
        for (int y = -1; y <= 3; ++y)
            for (int x = -1; x <= 5; ++x) {
                // Outside pixels take the nearest inside one: x = −1 reads column 0 and x = 5
                // reads column 4. Smooth sampling at the image's edge then does not mix in its
                // neighbours in the atlas.
                const int cx = std::clamp(x, 0, 4), cy = std::clamp(y, 0, 2);
                EXPECT_EQ(texel(atlas, *image, x, y), 10 + 40 * cy + cx) << x << "," << y;
            }
    }
    // One call per round, both for image 1. The request without width uses the same function, so a
    // call for it would raise the count.
    EXPECT_EQ(fills, 2) << "made again by every build of the atlas";
}

} // namespace
