#pragma once

#include "tk/rect.h"

#include <array>
#include <cstdint>
#include <imgui.h>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tk {

// What changed between a frame's draw data and the one before it, as one rectangle of framebuffer
// pixels (origin top left). Each draw list's triangles (with their clip and texture) are compared
// in order: outside the run between the lists' common start and common end, the same triangles
// are drawn in the same order, so the pixels outside that run's bounds (old and new) are the same.
// Main thread.
// A hash of what `list` draws inside `region` (framebuffer pixels at `scale`): the clips, textures
// and triangles of its commands whose clip meets the region. The same hash, the same pixels there.
std::uint64_t drawn_hash(const ImDrawList& list, const Rect& region, ImVec2 scale);

// The lowest and highest vertex index a command of `list` names (relative to its VtxOffset); the
// command draws something.
std::pair<ImDrawIdx, ImDrawIdx> index_range(const ImDrawList& list, const ImDrawCmd& cmd);

// A number per texture name that changes whenever a new texture takes the name (names are reused
// once deleted); names not listed are 0.
using TextureVersions = std::unordered_map<ImTextureID, std::uint64_t>;

class FrameDamage {
public:
    // Compares `data` with the frame last given and keeps `data`'s triangles for the next call.
    // None when the frames cannot be compared (the first, another size, scale, clear colour or
    // number of lists, a draw callback, or `forget` since); an empty rectangle when nothing changed.
    // With `versions`, a triangle drawn with a texture that took its name since counts as changed.
    std::optional<Rect> compare(
        const ImDrawData& data, const std::array<float, 4>& clear, const TextureVersions* versions = nullptr);

    // The next comparison finds none: what the last frame drew may not be what the window shows.
    void forget() { m_comparable = false; }

private:
    struct Triangle {
        std::uint64_t hash = 0;
        std::int16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // the pixels it may touch, half open
    };

    // Appends `list`'s triangles; false on a callback other than the render state's reset.
    bool read(const ImDrawList& list, ImVec2 origin, ImVec2 scale, int width, int height,
        const TextureVersions* versions);

    std::vector<Triangle> m_triangles, m_next;
    std::vector<std::size_t> m_ends, m_next_ends; // each list's end in the triangles
    ImVec2 m_size { 0, 0 };
    ImVec2 m_scale { 0, 0 };
    std::array<float, 4> m_clear {};
    bool m_comparable = false;
};

} // namespace tk
