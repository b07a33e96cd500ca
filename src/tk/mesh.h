#pragma once

#include "tk/painter.h"

#include <imgui.h>
#include <vector>

namespace tk {

// A triangle mesh built by a widget and written into a painter's draw list in one PrimReserve.
// Vertices of an untextured mesh get the atlas's white pixel as their texture coordinate (uv 0,0
// would sample whatever the atlas holds there). Colours are straight-alpha ImU32.
class Mesh {
public:
    unsigned vertex(ImVec2 pos, ImU32 colour, ImVec2 uv = ImVec2(0, 0));
    void triangle(unsigned a, unsigned b, unsigned c);
    // Two triangles a-b-c and a-c-d over four corners in order, one colour per corner.
    void quad(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, ImU32 ca, ImU32 cb, ImU32 cc, ImU32 cd);

    void reserve(std::size_t vertices, std::size_t indices)
    {
        m_vertices.reserve(vertices);
        m_indices.reserve(indices);
    }

    bool empty() const { return m_indices.empty(); }
    std::size_t vertex_count() const { return m_vertices.size(); }
    std::size_t index_count() const { return m_indices.size(); }
    const std::vector<ImDrawVert>& vertices() const { return m_vertices; }
    const std::vector<unsigned>& indices() const { return m_indices; }

    // Writes the mesh, clipped to the painter's clip rectangle. Untextured: the uvs are replaced
    // by the white pixel; textured: drawn with `texture` pushed for the mesh.
    void paint(const Painter& painter) const;
    void paint_textured(const Painter& painter, ImTextureID texture) const;

private:
    void write(ImDrawList& list, bool white_uv) const;

    std::vector<ImDrawVert> m_vertices;
    std::vector<unsigned> m_indices;
};

} // namespace tk
