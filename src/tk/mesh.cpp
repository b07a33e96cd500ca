/*
 * Collects vertices and triangle indices in two vectors, then copies them into an ImGui draw list
 * under a single reservation. Indices count from the mesh's own first vertex until `write` shifts
 * them to the list's position. Painting leaves the mesh as it was.
 */
#include "tk/mesh.h"

#include <algorithm>
#include <imgui_internal.h>

namespace tk {

unsigned Mesh::vertex(ImVec2 pos, ImU32 colour, ImVec2 uv)
{
    m_vertices.push_back(ImDrawVert { pos, uv, colour });
    return static_cast<unsigned>(m_vertices.size() - 1);
}

void Mesh::triangle(unsigned a, unsigned b, unsigned c)
{
    m_indices.push_back(a);
    m_indices.push_back(b);
    m_indices.push_back(c);
}

void Mesh::quad(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, ImU32 ca, ImU32 cb, ImU32 cc, ImU32 cd)
{
    // The four corners are pushed in a row, so the first index is enough: with 8 vertices present
    // they become 8 to 11, giving 8-9-10 and 8-10-11.
    const unsigned i = vertex(a, ca);
    vertex(b, cb);
    vertex(c, cc);
    vertex(d, cd);
    triangle(i, i + 1, i + 2);
    triangle(i, i + 2, i + 3);
}

void Mesh::write(ImDrawList& list, bool white_uv) const
{
    // ImDrawIdx is 16 bits: the widgets' meshes stay far below 65,536 vertices.
    if (m_vertices.size() >= (1u << (sizeof(ImDrawIdx) * 8)) || empty())
        return;
    const ImVec2 white = list._Data->TexUvWhitePixel;
    list.PrimReserve(static_cast<int>(m_indices.size()), static_cast<int>(m_vertices.size()));
    // Read after PrimReserve, which may grow the buffers or start a new vertex offset and reset
    // this counter. With base 20, mesh index 3 becomes 23.
    const ImDrawIdx base = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
    ImDrawVert* out = list._VtxWritePtr;
    if (white_uv)
        for (const ImDrawVert& v : m_vertices)
            *out++ = ImDrawVert { v.pos, white, v.col };
    else
        out = std::copy(m_vertices.begin(), m_vertices.end(), out);
    list._VtxWritePtr = out;
    for (unsigned index : m_indices)
        *list._IdxWritePtr++ = static_cast<ImDrawIdx>(base + index);
    list._VtxCurrentIdx += static_cast<unsigned>(m_vertices.size());
}

void Mesh::paint(const Painter& painter) const
{
    painter.clipped([&](ImDrawList& list) { write(list, true); });
}

void Mesh::paint_textured(const Painter& painter, ImTextureID texture) const
{
    painter.clipped([&](ImDrawList& list) {
        list.PushTextureID(texture);
        write(list, false);
        list.PopTextureID();
    });
}

} // namespace tk
