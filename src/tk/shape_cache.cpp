#include "tk/shape_cache.h"

#include "tk/rounding.h"

#include <cmath>
#include <cstring>
#include <span>
#include <imgui_internal.h>

namespace tk {
namespace {

    constexpr float MARGIN = 2;

    // The power of two a coordinate range lies in, signed; nullopt-like 0x7fffffff when the range
    // spans more than one (or touches zero).
    constexpr int SPANS = 0x7fffffff;

    // The biased exponent of a float (ilogb + 127 for normal numbers; 0 for zero and subnormals,
    // 255 for infinities and NaN).
    int exponent_field(float f)
    {
        std::uint32_t u = 0;
        std::memcpy(&u, &f, sizeof u);
        return static_cast<int>((u >> 23) & 0xff);
    }

    int binade(float lo, float hi)
    {
        if (!(lo > 0 || hi < 0))
            return SPANS;
        const int a = exponent_field(lo);
        const int b = exponent_field(hi);
        // Subnormals and non-finite values are refused; at 2^23 and up a point is no longer a
        // multiple of the step.
        if (a != b || a == 0 || a - 127 >= 23)
            return SPANS;
        return lo > 0 ? a - 127 : -1000 - (a - 127);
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

    bool whole(float v) { return v == floor_down(v); }

} // namespace

void ShapeCache::paint(
    const Painter& painter, const Rect& rect, std::uint64_t key, FunctionRef<void(const Painter&)> draw)
{
    paint_in(painter, rect, key, nullptr, draw);
}

void ShapeCache::paint_textured(const Painter& painter, const Rect& rect, std::uint64_t key, ImTextureID texture,
    FunctionRef<void(const Painter&)> draw)
{
    paint_in(painter, rect, key, &texture, draw);
}

void ShapeCache::paint_in(const Painter& painter, const Rect& rect, std::uint64_t key, const ImTextureID* texture,
    FunctionRef<void(const Painter&)> draw)
{
    m_last_replayed = false;
    const Rect bounds { ImVec2(rect.min.x - MARGIN, rect.min.y - MARGIN),
        ImVec2(rect.max.x + MARGIN, rect.max.y + MARGIN) };
    const Rect inside = painter.clip.intersect(rect);
    const int bx = binade(bounds.min.x, bounds.max.x);
    const int by = binade(bounds.min.y, bounds.max.y);
    // Kept only while the rectangle lies within the clip: then what is drawn does not depend on it.
    // A rectangle across a power of two is replayed only where it was drawn (a move of nothing).
    const bool within = m_drawn == Drawn::WholeWhenVisible
        ? painter.clip.is_positive() && inside.is_positive()
        : inside == rect;
    const bool keepable = painter.list && rect.is_positive() && within;
    if (!keepable) {
        draw(painter);
        return;
    }
    ImDrawList& list = *painter.list;
    const std::uint64_t state = list_state(list);
    const float w = rect.width(), h = rect.height();

    // A rectangle across a power of two has an entry of its own, so that it never pushes out the
    // shapes that moves replay.
    const bool spans = bx == SPANS || by == SPANS;
    const std::span<Entry> entries = spans ? std::span<Entry>(&m_in_place, 1) : std::span<Entry>(m_entries);
    for (Entry& e : entries) {
        if (!e.used || e.textured != (texture != nullptr) || e.key != key || e.list_state != state
            || e.rect.width() != w || e.rect.height() != h)
            continue;
        const float dx = rect.min.x - e.rect.min.x, dy = rect.min.y - e.rect.min.y;
        if (spans ? dx != 0 || dy != 0 : !whole(dx) || !whole(dy) || e.binade_x != bx || e.binade_y != by)
            continue;
        painter.clipped([&](ImDrawList& dl) {
            // As AddImage* switch: only when the texture differs from the current one.
            const bool push = texture && *texture != dl._CmdHeader.TextureId;
            if (push)
                dl.PushTextureID(*texture);
            dl.PrimReserve(static_cast<int>(e.indices.size()), static_cast<int>(e.vertices.size()));
            const auto base = static_cast<ImDrawIdx>(dl._VtxCurrentIdx);
            ImDrawVert* out = dl._VtxWritePtr;
            for (const ImDrawVert& v : e.vertices)
                *out++ = ImDrawVert { ImVec2(v.pos.x + dx, v.pos.y + dy), v.uv, v.col };
            dl._VtxWritePtr = out;
            // Through locals: a store through the list's own pointer would reload it every index.
            ImDrawIdx* idx = dl._IdxWritePtr;
            const ImDrawIdx* from = e.indices.data();
            const std::size_t count = e.indices.size();
            for (std::size_t i = 0; i < count; ++i)
                idx[i] = static_cast<ImDrawIdx>(base + from[i]);
            dl._IdxWritePtr = idx + count;
            dl._VtxCurrentIdx += static_cast<unsigned>(e.vertices.size());
            if (push)
                dl.PopTextureID();
        });
        m_last_replayed = true;
        return;
    }

    // One across a power of two is kept the second time it is drawn in the same place in a row:
    // one that moves (a cover while the table scrolls) costs a comparison, not a copy.
    if (spans) {
        const bool again = m_spanning_seen && m_spanning_key == key && m_spanning_rect == rect;
        m_spanning_seen = true;
        m_spanning_key = key;
        m_spanning_rect = rect;
        if (!again) {
            draw(painter);
            return;
        }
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
    Entry& e = spans ? m_in_place : m_entries[m_next];
    if (!spans)
        m_next = (m_next + 1) % ENTRIES;
    e.used = true;
    e.textured = texture != nullptr;
    e.key = key;
    e.list_state = state;
    e.rect = rect;
    e.binade_x = bx;
    e.binade_y = by;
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
    m_in_place.used = false;
    m_spanning_seen = false;
    m_next = 0;
}

} // namespace tk
