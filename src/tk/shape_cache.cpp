#include "tk/shape_cache.h"

#include <cmath>
#include <cstring>
#include <imgui_internal.h>

namespace tk {
namespace {

    constexpr float MARGIN = 2;

    // The power of two a coordinate range lies in, signed; nullopt-like 0x7fffffff when the range
    // spans more than one (or touches zero).
    constexpr int SPANS = 0x7fffffff;

    int binade(float lo, float hi)
    {
        if (!(lo > 0 || hi < 0) || !std::isfinite(lo) || !std::isfinite(hi))
            return SPANS;
        const int a = std::ilogb(std::fabs(lo));
        const int b = std::ilogb(std::fabs(hi));
        if (a != b || a >= 23) // at 2^23 and up a point is no longer a multiple of the step
            return SPANS;
        return lo > 0 ? a : -1000 - a;
    }

    std::uint64_t mix(std::uint64_t h, std::uint64_t v)
    {
        h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }

    std::uint64_t bits(float f)
    {
        std::uint32_t u = 0;
        std::memcpy(&u, &f, sizeof u);
        return u;
    }

    // What the draw list's own state adds to a shape: anti-aliasing, fringe, arc tessellation and
    // the atlas's white pixel.
    std::uint64_t list_state(const ImDrawList& list)
    {
        std::uint64_t h = static_cast<std::uint64_t>(list.Flags);
        h = mix(h, bits(list._FringeScale));
        h = mix(h, bits(list._Data->CircleSegmentMaxError));
        h = mix(h, bits(list._Data->ArcFastRadiusCutoff));
        h = mix(h, bits(list._Data->TexUvWhitePixel.x));
        h = mix(h, bits(list._Data->TexUvWhitePixel.y));
        return h;
    }

    bool whole(float v) { return v == std::floor(v); }

} // namespace

void ShapeCache::paint(
    const Painter& painter, const Rect& rect, std::uint64_t key, FunctionRef<void(const Painter&)> draw)
{
    m_last_replayed = false;
    const Rect bounds { ImVec2(rect.min.x - MARGIN, rect.min.y - MARGIN),
        ImVec2(rect.max.x + MARGIN, rect.max.y + MARGIN) };
    const Rect inside = painter.clip.intersect(rect);
    const int bx = binade(bounds.min.x, bounds.max.x);
    const int by = binade(bounds.min.y, bounds.max.y);
    // Kept only while the rectangle lies within the clip: then what is drawn does not depend on it.
    const bool keepable = painter.list && rect.is_positive() && inside.min.x == rect.min.x && inside.min.y == rect.min.y
        && inside.max.x == rect.max.x && inside.max.y == rect.max.y && bx != SPANS && by != SPANS;
    if (!keepable) {
        draw(painter);
        return;
    }
    ImDrawList& list = *painter.list;
    const std::uint64_t state = list_state(list);
    const float w = rect.width(), h = rect.height();

    for (Entry& e : m_entries) {
        if (!e.used || e.key != key || e.list_state != state || e.rect.width() != w || e.rect.height() != h)
            continue;
        const float dx = rect.min.x - e.rect.min.x, dy = rect.min.y - e.rect.min.y;
        if (!whole(dx) || !whole(dy) || binade(e.rect.min.x - MARGIN, e.rect.max.x + MARGIN) != bx
            || binade(e.rect.min.y - MARGIN, e.rect.max.y + MARGIN) != by)
            continue;
        painter.clipped([&](ImDrawList& dl) {
            dl.PrimReserve(static_cast<int>(e.indices.size()), static_cast<int>(e.vertices.size()));
            const auto base = static_cast<ImDrawIdx>(dl._VtxCurrentIdx);
            ImDrawVert* out = dl._VtxWritePtr;
            for (const ImDrawVert& v : e.vertices)
                *out++ = ImDrawVert { ImVec2(v.pos.x + dx, v.pos.y + dy), v.uv, v.col };
            dl._VtxWritePtr = out;
            for (ImDrawIdx i : e.indices)
                *dl._IdxWritePtr++ = static_cast<ImDrawIdx>(base + i);
            dl._VtxCurrentIdx += static_cast<unsigned>(e.vertices.size());
        });
        m_last_replayed = true;
        return;
    }

    // Drawn afresh and kept, unless the index range wrapped while drawing.
    const int vtx_before = list.VtxBuffer.Size;
    const int idx_before = list.IdxBuffer.Size;
    const unsigned current_before = list._VtxCurrentIdx;
    draw(painter);
    const int vertices = list.VtxBuffer.Size - vtx_before;
    const int indices = list.IdxBuffer.Size - idx_before;
    if (vertices <= 0 || list._VtxCurrentIdx < current_before
        || list._VtxCurrentIdx - current_before != static_cast<unsigned>(vertices))
        return;
    Entry& e = m_entries[m_next];
    m_next = (m_next + 1) % ENTRIES;
    e.used = true;
    e.key = key;
    e.list_state = state;
    e.rect = rect;
    e.vertices.assign(list.VtxBuffer.Data + vtx_before, list.VtxBuffer.Data + vtx_before + vertices);
    e.indices.resize(static_cast<std::size_t>(indices));
    for (int i = 0; i < indices; ++i) {
        const unsigned index = list.IdxBuffer.Data[idx_before + i];
        if (index < current_before || index >= current_before + static_cast<unsigned>(vertices)) {
            e.used = false;
            return;
        }
        e.indices[static_cast<std::size_t>(i)] = static_cast<ImDrawIdx>(index - current_before);
    }
}

void ShapeCache::clear()
{
    for (Entry& e : m_entries)
        e.used = false;
    m_next = 0;
}

} // namespace tk
