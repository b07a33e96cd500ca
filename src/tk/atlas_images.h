#pragma once

#include "tk/painter.h"
#include "tk/rect.h"

#include <cstdint>
#include <functional>
#include <imgui.h>
#include <span>
#include <vector>

namespace tk {

// Coverage images kept in the font atlas beside the glyphs. Drawn from the atlas's own texture, an
// image keeps the draw command of the texts around it: no texture switch and no new command, where a
// texture of its own costs two commands each time it is drawn between texts. Main thread only.
class AtlasImages {
public:
    // Writes `width` × `height` coverage bytes, top row first; false leaves the image out for the run.
    using Fill = std::function<bool(std::span<std::uint8_t> coverage, int width, int height)>;

    struct Image {
        ImVec2 uv0, uv1; // of the image's own pixels
        int width = 0, height = 0;
    };

    // The image under `key` while the atlas holds it; null before its first build and after a failed fill.
    const Image* find(ImGuiID key) const
    {
        for (const Entry& e : m_entries)
            if (e.key == key)
                return e.baked ? &e.image : nullptr;
        return nullptr;
    }

    // Asks for an image, baked by the atlas's next build (between frames, as missing glyphs are, or at
    // the start when asked before the atlas is built). A key already asked for is left as it is.
    void request(ImGuiID key, int width, int height, Fill fill);
    bool has_pending() const { return m_pending; }
    bool requested(ImGuiID key) const;

    // For the atlas's builder: before `Build`, a custom rectangle per image; after it, their pixels.
    void add_rects(ImFontAtlas& atlas);
    void fill_rects(ImFontAtlas& atlas);

    // Draws `image` over `rect` in `tint` (its alpha times the coverage), clipped by the painter.
    static void draw(const Painter& painter, const Image& image, const Rect& rect, ImU32 tint);

private:
    struct Entry {
        ImGuiID key = 0;
        int width = 0, height = 0;
        Fill fill;
        int rect = -1; // in the atlas being built
        bool baked = false;
        bool failed = false;
        Image image;
    };
    std::vector<Entry> m_entries;
    bool m_pending = false;
};

// The coverage of a `width` × `height` pixel box with corners of `radius` pixels: the whole box, or
// with `stroke` > 0 the ring of that width inside its edge. Exact on the straight edges, sampled
// 16 × 16 per pixel at the corners.
void rounded_box_coverage(std::span<std::uint8_t> coverage, int width, int height, float radius, float stroke);

} // namespace tk
