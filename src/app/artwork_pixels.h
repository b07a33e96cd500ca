#pragma once

// The dimmed look of a cover while playback is paused. Pure; run on the blocking pool.

#include <cstdint>
#include <span>
#include <vector>

namespace app::artwork {

// Straight-alpha RGBA in, the same size out (trailing bytes of a partial pixel are dropped): 55 %
// saturation, 0.18 darker, 6 % more contrast around the middle grey; alpha unchanged.
std::vector<std::uint8_t> paused_cover_pixels(std::span<const std::uint8_t> rgba);

} // namespace app::artwork
