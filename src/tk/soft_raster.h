#pragma once

#include <cstdint>
#include <imgui.h>
#include <vector>

namespace tk {

// Part of the framebuffer in memory: 8-bit RGBA, rows top to bottom, at (x, y) pixels from the
// framebuffer's top left.
struct PixelBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    std::uint8_t* at(int px, int py) { return &rgba[(static_cast<std::size_t>(py) * width + px) * 4]; }
};

// Draws `list`'s triangles over `box`, as the GL renderer draws shapes: vertex colours
// interpolated across each triangle, blended over the pixels by their alpha, each command clipped
// to its clip rectangle (window points times `scale`, as GL's scissor takes it), pixels sampled at
// their centres with the top-left rule, so that triangles sharing an edge cover each pixel once.
// Textures are taken as white: only shapes are drawn this way (no text, no images, no thick lines
// from the font atlas).
void rasterize(const ImDrawList& list, ImVec2 scale, PixelBox& box);

} // namespace tk
