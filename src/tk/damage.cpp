/*
 * Finds the pixel rectangle in which a frame differs from the one passed in before it. compare has
 * read turn each draw list into triangles with a hash and clipped pixel bounds, matches them list
 * by list with the stored ones, and returns the union of the bounds left unmatched. The new frame
 * then becomes the stored one, so each result depends on the previous call. drawn_hash stands
 * apart and keeps no state: it hashes the raw data of the commands whose clip meets a region.
 */
#include "tk/damage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tk {
namespace {

    // The running hash is rotated and multiplied at each step, so the order of the values counts
    // as well as the values.
    std::uint64_t mix(std::uint64_t h, std::uint64_t v)
    {
        h ^= v * 0x9E3779B97F4A7C15ull;
        h = (h << 31) | (h >> 33);
        return h * 0xBF58476D1CE4E5B9ull + 0x94D049BB133111EBull;
    }

    // Packs the bit patterns rather than the numbers, so 0.0 and -0.0 count as different.
    std::uint64_t bits(float a, float b)
    {
        std::uint32_t x = 0, y = 0;
        std::memcpy(&x, &a, 4);
        std::memcpy(&y, &b, 4);
        return (std::uint64_t { x } << 32) | y;
    }

    // The limit has to fit in 16 bits; compare refuses larger framebuffers before any triangle is
    // read.
    std::int16_t pixel(float v, int limit)
    {
        if (!(v > 0))
            return 0; // NaN too
        return static_cast<std::int16_t>(std::min(v, static_cast<float>(limit)));
    }

    std::uint64_t mix_bytes(std::uint64_t h, const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + i, 8);
            h = mix(h, word);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, bytes + i, size - i);
        // Mixing the size in with the tail tells 8 bytes from the same 8 followed by a zero byte.
        return mix(h, tail ^ size);
    }

    // The same triangles under another clip or texture look different, so both go into the hash's
    // start.
    std::uint64_t command_seed(const ImDrawCmd& cmd)
    {
        const std::uint64_t seed = mix(bits(cmd.ClipRect.x, cmd.ClipRect.y), bits(cmd.ClipRect.z, cmd.ClipRect.w));
        return mix(seed, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cmd.GetTexID())));
    }

    // Mixes the `k`th vertex of the triangle at `i` of `cmd` into `h`.
    const ImDrawVert& vertex(
        const ImDrawList& list, const ImDrawCmd& cmd, unsigned int i, unsigned int k, std::uint64_t& h)
    {
        const ImDrawIdx index = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i + k)];
        const ImDrawVert& v = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + index)];
        h = mix(mix(mix(h, bits(v.pos.x, v.pos.y)), bits(v.uv.x, v.uv.y)), v.col);
        return v;
    }

} // namespace

// Reads the first index at once, so the command must not be empty. Indices 4, 5, 6, 4, 6, 7 give
// the range 4 to 7.
std::pair<ImDrawIdx, ImDrawIdx> index_range(const ImDrawList& list, const ImDrawCmd& cmd)
{
    const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
    ImDrawIdx low = indices[0], high = indices[0];
    for (unsigned int i = 1; i < cmd.ElemCount; ++i) {
        low = std::min(low, indices[i]);
        high = std::max(high, indices[i]);
    }
    return { low, high };
}

std::uint64_t drawn_hash(const ImDrawList& list, const Rect& region, ImVec2 scale)
{
    std::uint64_t h = 0;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback || cmd.ElemCount == 0)
            continue;
        // The region is compared in scaled pixels, and the clip is rounded outwards so that a
        // partly covered pixel counts.
        const Rect clip { ImVec2(std::floor(cmd.ClipRect.x * scale.x), std::floor(cmd.ClipRect.y * scale.y)),
            ImVec2(std::ceil(cmd.ClipRect.z * scale.x), std::ceil(cmd.ClipRect.w * scale.y)) };
        if (!clip.intersects(region))
            continue;
        // The command's indices and the run of vertices they name, as they lie in memory.
        const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
        const auto [low, high] = index_range(list, cmd);
        h = mix_bytes(mix(h, command_seed(cmd)), indices, cmd.ElemCount * sizeof(ImDrawIdx));
        // A range of 4 to 7 hashes four vertices, each once however many triangles share it;
        // unused vertices inside the range count too.
        h = mix_bytes(h, list.VtxBuffer.Data + cmd.VtxOffset + low, (high - low + 1u) * sizeof(ImDrawVert));
    }
    return h;
}

bool FrameDamage::read(
    const ImDrawList& list, ImVec2 origin, ImVec2 scale, int width, int height, const TextureVersions* versions)
{
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback) {
            // Resetting the render state draws nothing. What another callback draws cannot be read
            // from the list, so the whole frame is given up.
            if (cmd.UserCallback == ImDrawCallback_ResetRenderState)
                continue;
            return false;
        }
        // The scissor the renderer takes from the clip, in whole pixels.
        const float cx0 = std::floor((cmd.ClipRect.x - origin.x) * scale.x);
        const float cy0 = std::floor((cmd.ClipRect.y - origin.y) * scale.y);
        const float cx1 = std::ceil((cmd.ClipRect.z - origin.x) * scale.x);
        const float cy1 = std::ceil((cmd.ClipRect.w - origin.y) * scale.y);
        std::uint64_t seed = command_seed(cmd);
        // A texture can get new pixels under the same id; its version makes the triangles that use
        // it hash differently.
        if (versions) {
            if (auto it = versions->find(cmd.GetTexID()); it != versions->end())
                seed = mix(seed, it->second);
        }
        for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
            std::uint64_t h = seed;
            float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = -x0, y1 = -x0;
            for (unsigned int k = 0; k < 3; ++k) {
                const ImDrawVert& v = vertex(list, cmd, i, k, h);
                const float px = (v.pos.x - origin.x) * scale.x, py = (v.pos.y - origin.y) * scale.y;
                x0 = std::min(x0, px);
                y0 = std::min(y0, py);
                x1 = std::max(x1, px);
                y1 = std::max(y1, py);
            }
            // A pixel of margin around the vertices' bounds, within the scissor and the framebuffer.
            Triangle t;
            t.hash = h;
            // Vertices from x 10.2 to 20.5 give 9 to 22 with the margin; a scissor from 12 to 40
            // narrows that to 12 to 22. A triangle far outside its scissor ends up with no area,
            // and compare's cover ignores it.
            t.x0 = pixel(std::max(std::floor(x0) - 1, cx0), width);
            t.y0 = pixel(std::max(std::floor(y0) - 1, cy0), height);
            t.x1 = pixel(std::min(std::ceil(x1) + 1, cx1), width);
            t.y1 = pixel(std::min(std::ceil(y1) + 1, cy1), height);
            m_next.push_back(t);
        }
    }
    return true;
}

std::optional<Rect> FrameDamage::compare(
    const ImDrawData& data, const std::array<float, 4>& clear, const TextureVersions* versions)
{
    const ImVec2 size = data.DisplaySize, scale = data.FramebufferScale;
    const int width = static_cast<int>(size.x * scale.x), height = static_cast<int>(size.y * scale.y);
    m_next.clear();
    m_next_ends.clear();
    bool readable = width > 0 && height > 0 && width <= std::numeric_limits<std::int16_t>::max()
        && height <= std::numeric_limits<std::int16_t>::max();
    for (int n = 0; readable && n < data.CmdListsCount; ++n) {
        readable = read(*data.CmdLists[n], data.DisplayPos, scale, width, height, versions);
        // Running totals: lists of 5 and 3 triangles give ends 5 and 8, and each list begins where
        // the one before it ended.
        m_next_ends.push_back(m_next.size());
    }
    // A new size, scale, clear colour or list count, or an unreadable frame on either side, gives
    // no result at all. That is distinct from the empty rectangle returned when nothing changed.
    const bool comparable = m_comparable && readable && size.x == m_size.x && size.y == m_size.y && scale.x == m_scale.x
        && scale.y == m_scale.y && clear == m_clear && m_next_ends.size() == m_ends.size();
    std::optional<Rect> changed;
    if (comparable) {
        int x0 = width, y0 = height, x1 = 0, y1 = 0;
        const auto cover = [&](const Triangle& t) {
            if (t.x1 <= t.x0 || t.y1 <= t.y0)
                return;
            x0 = std::min<int>(x0, t.x0);
            y0 = std::min<int>(y0, t.y0);
            x1 = std::max<int>(x1, t.x1);
            y1 = std::max<int>(y1, t.y1);
        };
        std::size_t old_begin = 0, new_begin = 0;
        for (std::size_t l = 0; l < m_ends.size(); ++l) {
            const std::size_t old_end = m_ends[l], new_end = m_next_ends[l];
            const std::size_t old_n = old_end - old_begin, new_n = new_end - new_begin;
            // The common start and end of both lists are skipped. Old A B C D against new A X C D
            // has a prefix of 1 and a suffix of 2, so only B and X are covered.
            std::size_t prefix = 0;
            while (prefix < old_n && prefix < new_n
                && m_triangles[old_begin + prefix].hash == m_next[new_begin + prefix].hash)
                ++prefix;
            std::size_t suffix = 0;
            // Taking the prefix off the limits keeps a triangle from being matched from both ends:
            // old A A against new A leaves one old A to cover.
            while (suffix < old_n - prefix && suffix < new_n - prefix
                && m_triangles[old_end - 1 - suffix].hash == m_next[new_end - 1 - suffix].hash)
                ++suffix;
            // The old bounds count too, since what lay behind a moved or removed triangle has to
            // show again.
            for (std::size_t i = old_begin + prefix; i < old_end - suffix; ++i)
                cover(m_triangles[i]);
            for (std::size_t i = new_begin + prefix; i < new_end - suffix; ++i)
                cover(m_next[i]);
            old_begin = old_end;
            new_begin = new_end;
        }
        changed = x1 > x0 && y1 > y0 ? Rect { ImVec2(static_cast<float>(x0), static_cast<float>(y0)),
            ImVec2(static_cast<float>(x1), static_cast<float>(y1)) }
                                     : Rect {};
    }
    // Swapping keeps both buffers' storage for the next frame. It happens for an unreadable frame
    // as well, whose partial data m_comparable then keeps out of the next comparison.
    std::swap(m_triangles, m_next);
    std::swap(m_ends, m_next_ends);
    m_size = size;
    m_scale = scale;
    m_clear = clear;
    m_comparable = readable;
    return changed;
}

} // namespace tk
