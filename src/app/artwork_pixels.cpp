/*
 * Computes two derived pictures from RGBA cover pixels without keeping any state: a dimmed copy
 * and a centred square. The dimming goes pixel by pixel, one luma value serving all three colour
 * channels, and the variant that takes a source only checks sizes and decodes before handing over
 * to that same pass. Pixel data that does not fit its stated size gives an empty result.
 */
#include "app/artwork_pixels.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace app::artwork {

namespace {

    // White (c and luma both 1) becomes (0.82 - 0.5) * 1.06 + 0.5 = 0.8392, stored as 214; black
    // falls to -0.2208, so the clamp has to come before the conversion to a byte.
    std::uint8_t paused_channel(float c, float luma)
    {
        float v = (((luma + (c - luma) * 0.55f) - 0.18f) - 0.5f) * 1.06f + 0.5f;
        if (v < 0.0f)
            v = 0.0f;
        if (v > 1.0f)
            v = 1.0f;
        const long byte = std::lround(v * 255.0f);
        return static_cast<std::uint8_t>(byte > 255 ? 255 : byte);
    }

} // namespace

std::vector<std::uint8_t> paused_cover_from_source(
    std::span<const std::uint8_t> source, bool encoded, std::uint32_t width, std::uint32_t height)
{
    try {
        // The width is widened to size_t before multiplying, so large dimensions do not wrap at 32
        // bits.
        if (!encoded)
            return source.size() == std::size_t { width } * height * 4 ? paused_cover_pixels(source)
                                                                       : std::vector<std::uint8_t> {};
        auto image = jellyfin::library::decode_artwork(source);
        if (!image || image->width != width || image->height != height)
            return {};
        return paused_cover_pixels(image->rgba);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<std::uint8_t> paused_cover_pixels(std::span<const std::uint8_t> rgba)
{
    const std::size_t pixels = rgba.size() / 4;
    std::vector<std::uint8_t> out(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* in = rgba.data() + i * 4;
        const float r = static_cast<float>(in[0]) / 255.0f;
        const float g = static_cast<float>(in[1]) / 255.0f;
        const float b = static_cast<float>(in[2]) / 255.0f;
        const float rg = 0.2126f * r + 0.7152f * g;
        const float luma = rg + 0.0722f * b;
        std::uint8_t* px = out.data() + i * 4;
        px[0] = paused_channel(r, luma);
        px[1] = paused_channel(g, luma);
        px[2] = paused_channel(b, luma);
        px[3] = in[3];
    }
    return out;
}

jellyfin::library::DecodedImage viewer_square(const jellyfin::library::DecodedImage& image)
{
    const std::uint32_t side = std::min(image.width, image.height);
    // A buffer shorter than its stated size is refused here, as the row copy below reads by width
    // and height alone.
    if (side == 0 || image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
        return {};
    jellyfin::library::DecodedImage square;
    if (image.width == image.height) {
        square = image;
    } else {
        // A 3000 × 2000 image gives side 2000, left 500 and top 0; an odd surplus pixel stays on
        // the right or bottom.
        const std::size_t left = (image.width - side) / 2;
        const std::size_t top = (image.height - side) / 2;
        square.width = square.height = side;
        square.rgba.resize(static_cast<std::size_t>(side) * side * 4);
        for (std::size_t y = 0; y < side; ++y) {
            const auto* from = image.rgba.data() + ((top + y) * image.width + left) * 4;
            std::copy(from, from + static_cast<std::size_t>(side) * 4, square.rgba.data() + y * side * 4);
        }
    }
    if (side > VIEWER_SIDE)
        return jellyfin::images::scale_down(square, VIEWER_SIDE, VIEWER_SIDE);
    return square;
}

} // namespace app::artwork
