#include "tk/soft_raster.h"

#include <algorithm>
#include <cmath>

namespace tk {
namespace {

    // Vertices snapped to 1/256 of a pixel: edge tests are exact integers, so that two triangles
    // sharing an edge agree on every pixel centre on it.
    constexpr std::int64_t SUB = 256;

    struct Vertex {
        std::int64_t x, y;
        float c[4];
    };

    struct Clip {
        int x0, y0, x1, y1; // pixels, half open
    };

    // std::llround's result (halves away from zero) without the library call, for |x| < 2^52.
    std::int64_t round_half_away(double x)
    {
        const auto r = static_cast<std::int64_t>(x); // towards zero
        const double rest = x - static_cast<double>(r);
        return rest >= 0.5 ? r + 1 : rest <= -0.5 ? r - 1 : r;
    }

    // A channel's value rounded as std::lround would, within 0…255.
    std::uint8_t channel(float v)
    {
        const float c = std::clamp(v, 0.0f, 255.0f);
        const auto r = static_cast<int>(c);
        return static_cast<std::uint8_t>(c - static_cast<float>(r) >= 0.5f ? r + 1 : r);
    }

    Vertex snap(const ImDrawVert& v, ImVec2 scale)
    {
        Vertex out {};
        out.x = round_half_away(static_cast<double>(v.pos.x) * scale.x * SUB);
        out.y = round_half_away(static_cast<double>(v.pos.y) * scale.y * SUB);
        for (int i = 0; i < 4; ++i)
            out.c[i] = static_cast<float>((v.col >> (8 * i)) & 0xFF);
        return out;
    }

    std::int64_t edge(const Vertex& a, const Vertex& b, std::int64_t px, std::int64_t py)
    {
        return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
    }

    // Top edges (horizontal, interior below) and left edges (interior to their right) own the
    // pixel centres that lie exactly on them; the others leave them to their neighbour.
    std::int64_t bias(const Vertex& a, const Vertex& b)
    {
        const std::int64_t dx = b.x - a.x, dy = b.y - a.y;
        return (dy < 0 || (dy == 0 && dx > 0)) ? 0 : -1;
    }

    std::uint8_t blend(float src, float alpha, std::uint8_t dst)
    {
        return channel(src * alpha + static_cast<float>(dst) * (1 - alpha));
    }

    void triangle(Vertex v0, Vertex v1, Vertex v2, const Clip& clip, PixelBox& box)
    {
        if (v0.c[3] <= 0 && v1.c[3] <= 0 && v2.c[3] <= 0)
            return; // the fringe's outer triangles of a shape fully faded out
        std::int64_t area = edge(v0, v1, v2.x, v2.y);
        if (area == 0)
            return;
        if (area < 0) {
            std::swap(v1, v2);
            area = -area;
        }
        // Pixel centres inside the triangle's bounds and the clip.
        const auto first
            = [](std::int64_t v) { return static_cast<int>(std::ceil(static_cast<double>(v - SUB / 2) / SUB)); };
        const auto last
            = [](std::int64_t v) { return static_cast<int>(std::floor(static_cast<double>(v - SUB / 2) / SUB)); };
        const int x0 = std::max(clip.x0, first(std::min({ v0.x, v1.x, v2.x })));
        const int x1 = std::min(clip.x1, last(std::max({ v0.x, v1.x, v2.x })) + 1);
        const int y0 = std::max(clip.y0, first(std::min({ v0.y, v1.y, v2.y })));
        const int y1 = std::min(clip.y1, last(std::max({ v0.y, v1.y, v2.y })) + 1);
        if (x0 >= x1 || y0 >= y1)
            return;
        const std::int64_t b0 = bias(v1, v2), b1 = bias(v2, v0), b2 = bias(v0, v1);
        const float inv = 1.0f / static_cast<float>(area);
        // Each edge function steps by a constant per pixel along a row.
        const std::int64_t step0 = -(v2.y - v1.y) * SUB, step1 = -(v0.y - v2.y) * SUB, step2 = -(v1.y - v0.y) * SUB;
        const bool opaque = v0.c[3] >= 255 && v1.c[3] >= 255 && v2.c[3] >= 255;
        for (int y = y0; y < y1; ++y) {
            const std::int64_t py = static_cast<std::int64_t>(y) * SUB + SUB / 2;
            const std::int64_t px = static_cast<std::int64_t>(x0) * SUB + SUB / 2;
            std::int64_t w0 = edge(v1, v2, px, py), w1 = edge(v2, v0, px, py), w2 = edge(v0, v1, px, py);
            for (int x = x0; x < x1; ++x, w0 += step0, w1 += step1, w2 += step2) {
                if (w0 + b0 < 0 || w1 + b1 < 0 || w2 + b2 < 0)
                    continue;
                const float f0 = static_cast<float>(w0) * inv, f1 = static_cast<float>(w1) * inv,
                            f2 = static_cast<float>(w2) * inv;
                std::uint8_t* p = box.at(x - box.x, y - box.y);
                if (opaque) {
                    for (int i = 0; i < 3; ++i)
                        p[i] = channel(f0 * v0.c[i] + f1 * v1.c[i] + f2 * v2.c[i]);
                    p[3] = 255;
                    continue;
                }
                const float alpha = std::clamp((f0 * v0.c[3] + f1 * v1.c[3] + f2 * v2.c[3]) / 255.0f, 0.0f, 1.0f);
                if (alpha <= 0)
                    continue;
                for (int i = 0; i < 3; ++i)
                    p[i] = blend(f0 * v0.c[i] + f1 * v1.c[i] + f2 * v2.c[i], alpha, p[i]);
                p[3] = 255;
            }
        }
    }

} // namespace

void rasterize(const ImDrawList& list, ImVec2 scale, PixelBox& box)
{
    if (box.width <= 0 || box.height <= 0 || box.rgba.size() < static_cast<std::size_t>(box.width) * box.height * 4)
        return;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback || cmd.ElemCount == 0)
            continue;
        const Clip clip {
            std::max(box.x, static_cast<int>(std::lround(cmd.ClipRect.x * scale.x))),
            std::max(box.y, static_cast<int>(std::lround(cmd.ClipRect.y * scale.y))),
            std::min(box.x + box.width, static_cast<int>(std::lround(cmd.ClipRect.z * scale.x))),
            std::min(box.y + box.height, static_cast<int>(std::lround(cmd.ClipRect.w * scale.y))),
        };
        if (clip.x0 >= clip.x1 || clip.y0 >= clip.y1)
            continue;
        for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
            const ImDrawIdx* idx = &list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
            const auto vertex
                = [&](ImDrawIdx k) { return snap(list.VtxBuffer[static_cast<int>(cmd.VtxOffset + k)], scale); };
            triangle(vertex(idx[0]), vertex(idx[1]), vertex(idx[2]), clip, box);
        }
    }
}

} // namespace tk
