#pragma once

// The dimmed look of a cover while playback is paused, and the viewer's square of a large cover.
// Pure; run on the blocking pool.

#include "jellyfin/images.h"

#include <cstdint>
#include <span>
#include <vector>

namespace app::artwork {

// Straight-alpha RGBA in, the same size out (trailing bytes of a partial pixel are dropped): 55 %
// saturation, 0.18 darker, 6 % more contrast around the middle grey; alpha unchanged.
std::vector<std::uint8_t> paused_cover_pixels(std::span<const std::uint8_t> rgba);

// The paused look of a cover of `width` × `height` from what its cache entry kept: its encoded
// bytes (decoded again, and refused unless they give that size) or its pixels. Empty when it cannot
// be made.
std::vector<std::uint8_t> paused_cover_from_source(
    std::span<const std::uint8_t> source, bool encoded, std::uint32_t width, std::uint32_t height);

// The side the viewer asks the server for, and the most it uploads.
inline constexpr std::uint32_t VIEWER_SIDE = 1600;

// The centre square of the image (the part the viewer shows), scaled down to at most `VIEWER_SIDE`
// a side: the texture stays small whatever size the server sends.
jellyfin::library::DecodedImage viewer_square(const jellyfin::library::DecodedImage& image);

} // namespace app::artwork
