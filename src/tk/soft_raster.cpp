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

    // Narrows [from, to) to the steps d at which an edge function, `w` at step 0 and rising by
    // `step` a step, is not negative.
    void inside_run(std::int64_t w, std::int64_t step, std::int64_t& from, std::int64_t& to)
    {
        if (step == 0) {
            if (w < 0)
                to = from;
        } else if (step > 0) {
            if (w < 0)
                from = std::max(from, std::min(to, (-w + step - 1) / step));
        } else if (w < 0) {
            to = from;
        } else {
            to = std::min(to, w / -step + 1);
        }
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
        const auto last = [](std::int64_t v) {
            const std::int64_t n = v - SUB / 2; // floor(n / SUB)
            return static_cast<int>(n >= 0 ? n / SUB : -((-n + SUB - 1) / SUB));
        };
        const auto first = [&](std::int64_t v) { return last(v + SUB - 1); }; // ceil((v − SUB/2) / SUB)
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
            // A wide row visits only its run inside all three edges.
            std::int64_t from = 0, to = x1 - x0;
            if (to > 8) {
                inside_run(w0 + b0, step0, from, to);
                inside_run(w1 + b1, step1, from, to);
                inside_run(w2 + b2, step2, from, to);
                if (from >= to)
                    continue;
            }
            w0 += step0 * from;
            w1 += step1 * from;
            w2 += step2 * from;
            for (int x = x0 + static_cast<int>(from), end = x0 + static_cast<int>(to); x < end;
                 ++x, w0 += step0, w1 += step1, w2 += step2) {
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
    // Each vertex snapped once: most are shared by two triangles or more.
    thread_local std::vector<Vertex> snapped;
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
        const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
        const unsigned int count = cmd.ElemCount - cmd.ElemCount % 3;
        if (count == 0)
            continue;
        ImDrawIdx low = indices[0], high = indices[0];
        for (unsigned int i = 1; i < count; ++i) {
            low = std::min(low, indices[i]);
            high = std::max(high, indices[i]);
        }
        const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
        snapped.resize(static_cast<std::size_t>(high - low) + 1);
        for (unsigned int k = low; k <= high; ++k)
            snapped[k - low] = snap(vertices[k], scale);
        for (unsigned int i = 0; i < count; i += 3)
            triangle(
                snapped[indices[i] - low], snapped[indices[i + 1] - low], snapped[indices[i + 2] - low], clip, box);
    }
}

} // namespace tk
