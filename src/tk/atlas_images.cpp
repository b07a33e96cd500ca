/*
 * Bakes coverage masks into ImGui's font atlas and draws them tinted from there. A request only
 * records an entry; the atlas builder then calls add_rects before the build to reserve space, and
 * fill_rects after it to run the fills, copy their pixels and work out the texture coordinates.
 * Entries outlive a build, so a rebuild places and fills the good ones again. rounded_box_coverage
 * computes boxes and rings in the byte layout a fill writes.
 */
#include "tk/atlas_images.h"

#include "tk/text.h"

#include <algorithm>
#include <cmath>

namespace tk {

void AtlasImages::request(ImGuiID key, int width, int height, Fill fill)
{
    if (requested(key))
        return;
    Entry e;
    e.key = key;
    e.width = width;
    e.height = height;
    e.fill = std::move(fill);
    // A rejected size or an empty fill still leaves an entry, so the key counts as requested and
    // is not tried again.
    e.failed = width <= 0 || height <= 0 || width > 1024 || height > 1024 || !e.fill;
    if (!e.failed)
        m_pending = true;
    m_entries.push_back(std::move(e));
}

bool AtlasImages::requested(ImGuiID key) const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [key](const Entry& e) { return e.key == key; });
}

void AtlasImages::add_rects(ImFontAtlas& atlas)
{
    // A border of one pixel around each image repeats its edge, as a texture of its own clamps
    // there: the atlas's neighbours never blend into a sample at the image's edge.
    for (Entry& e : m_entries) {
        // Results of an earlier build mean nothing in the new atlas; until fill_rects succeeds,
        // find returns null.
        e.rect = -1;
        e.baked = false;
        if (!e.failed)
            e.rect = atlas.AddCustomRectRegular(e.width + 2, e.height + 2);
    }
}

void AtlasImages::fill_rects(ImFontAtlas& atlas)
{
    m_pending = false;
    // The pixels go into whichever format the build produced; with neither present the entries
    // stay unbaked.
    const bool colour = atlas.TexPixelsUseColors && atlas.TexPixelsRGBA32;
    if (!colour && !atlas.TexPixelsAlpha8) {
        for (Entry& e : m_entries)
            e.rect = -1;
        return;
    }
    std::vector<std::uint8_t> pixels;
    for (Entry& e : m_entries) {
        if (e.failed || e.rect < 0)
            continue;
        const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(e.rect);
        // The index belongs to this build only, so it is dropped whether or not the copy succeeds.
        e.rect = -1;
        if (!rect || !rect->IsPacked())
            continue;
        // Zeroed for each image, so a fill that writes only some pixels does not show the previous
        // image in the rest.
        pixels.assign(static_cast<std::size_t>(e.width) * static_cast<std::size_t>(e.height), 0);
        if (!e.fill(pixels, e.width, e.height)) {
            // A failed fill is final: the flag keeps later builds from reserving space, and
            // dropping the function releases what it captured.
            e.failed = true;
            e.fill = nullptr;
            continue;
        }
        const int w = e.width + 2, h = e.height + 2;
        for (int y = 0; y < h; ++y) {
            // The clamp repeats the edge rows in the border: for a height of 4, y runs from 0 to 5
            // and reads rows 0, 0, 1, 2, 3, 3.
            const int sy = std::clamp(y - 1, 0, e.height - 1);
            for (int x = 0; x < w; ++x) {
                const int sx = std::clamp(x - 1, 0, e.width - 1);
                const std::uint8_t a = pixels[static_cast<std::size_t>(sy) * static_cast<std::size_t>(e.width)
                    + static_cast<std::size_t>(sx)];
                const std::size_t at = static_cast<std::size_t>(rect->Y + y) * static_cast<std::size_t>(atlas.TexWidth)
                    + static_cast<std::size_t>(rect->X + x);
                // White with the coverage as alpha, so the tint alone decides the colour.
                if (colour)
                    atlas.TexPixelsRGBA32[at] = IM_COL32(255, 255, 255, a);
                else
                    atlas.TexPixelsAlpha8[at] = a;
            }
        }
        const ImVec2 uv(atlas.TexUvScale);
        // The added 1 steps over the border: a rectangle at X 10 holding an image 4 wide gives
        // texel edges 11 and 15.
        e.image.uv0 = ImVec2(static_cast<float>(rect->X + 1) * uv.x, static_cast<float>(rect->Y + 1) * uv.y);
        e.image.uv1 = ImVec2(
            static_cast<float>(rect->X + 1 + e.width) * uv.x, static_cast<float>(rect->Y + 1 + e.height) * uv.y);
        e.image.width = e.width;
        e.image.height = e.height;
        e.baked = true;
    }
}

void AtlasImages::draw(const Painter& painter, const Image& image, const Rect& rect, ImU32 tint)
{
    ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
    if (!painter.list || !painter.is_visible(rect))
        return;
    // Under a clip that cuts nothing, no clip of its own: the image then joins the current command.
    if (clip_is_redundant(*painter.list, painter.clip, rect))
        painter.list->AddImage(atlas, rect.min, rect.max, image.uv0, image.uv1, ImGui::GetColorU32(tint));
    else
        painter.image(atlas, rect, image.uv0, image.uv1, tint);
}

namespace {

    // Clamping the point into the box shrunk by r finds the nearest point of that core; the point
    // is inside when it lies within r of it. r must not exceed half the shorter side, or the
    // clamp's bounds would cross.
    bool inside_box(float x, float y, float x0, float y0, float x1, float y1, float r)
    {
        if (x < x0 || x > x1 || y < y0 || y > y1)
            return false;
        const float cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
        const float dx = x - cx, dy = y - cy;
        return dx * dx + dy * dy <= r * r;
    }

} // namespace

void rounded_box_coverage(std::span<std::uint8_t> coverage, int width, int height, float radius, float stroke)
{
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float r = std::clamp(radius, 0.0f, std::min(w, h) / 2);
    const bool ring = stroke > 0;
    // A stroke thicker than half the shorter side is cut to that half, so the inner box cannot
    // turn inside out. The inner radius shrinks by the same width, which keeps both arcs on one
    // centre.
    const float t = std::min(stroke, std::min(w, h) / 2);
    const float ri = std::max(r - t, 0.0f);
    const auto edge_overlap = [](float a, float b, float lo, float hi) {
        return std::clamp(std::min(b, hi) - std::max(a, lo), 0.0f, 1.0f);
    };
    constexpr int SAMPLES = 16;
    // The arcs end r from each edge, so pixels beyond this margin need no sampling.
    const float corner = std::ceil(r) + 1;
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            const float x = static_cast<float>(px), y = static_cast<float>(py);
            const bool in_corner = (x < corner || x + 1 > w - corner) && (y < corner || y + 1 > h - corner);
            float c = 0;
            if (!in_corner) {
                // On a straight stretch: the box covers the whole pixel; the ring its overlap with
                // the bands of width t along the edges.
                if (!ring) {
                    c = 1;
                } else {
                    const float band_x = edge_overlap(x, x + 1, 0, t) + edge_overlap(x, x + 1, w - t, w);
                    const float band_y = edge_overlap(y, y + 1, 0, t) + edge_overlap(y, y + 1, h - t, h);
                    // Where the two bands cross, their shared area would count twice, so the
                    // product is taken off: 0.5 and 0.5 give 0.75.
                    c = std::min(1.0f, band_x + band_y - band_x * band_y);
                }
            } else {
                int hits = 0;
                for (int sy = 0; sy < SAMPLES; ++sy) {
                    const float yy = y + (static_cast<float>(sy) + 0.5f) / SAMPLES;
                    for (int sx = 0; sx < SAMPLES; ++sx) {
                        const float xx = x + (static_cast<float>(sx) + 0.5f) / SAMPLES;
                        const bool outer = inside_box(xx, yy, 0, 0, w, h, r);
                        const bool inner = ring && inside_box(xx, yy, t, t, w - t, h - t, ri);
                        hits += outer && !inner;
                    }
                }
                // 64 hits of the 256 samples give 0.25, stored as 64.
                c = static_cast<float>(hits) / (SAMPLES * SAMPLES);
            }
            coverage[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)]
                = static_cast<std::uint8_t>(std::lround(c * 255));
        }
    }
}

} // namespace tk
