#pragma once

#include "tk/function_ref.h"
#include "tk/painter.h"
#include "tk/rect.h"

#include <array>
#include <cstdint>
#include <imgui.h>
#include <vector>

namespace tk {

// Keeps the vertices a shape drawn at a rectangle produced and writes them again, moved, when the
// same shape is drawn at another rectangle of the same size (a placeholder in every table row).
// A shape is replayed only where the move is exact: a whole number of points whose coordinates
// stay within one power of two, or no move at all (the same rectangle as when it was kept), so a
// replay writes the very vertices drawing it would. Anything else is drawn afresh. Main thread,
// inside a frame.
class ShapeCache {
public:
    // What a shape's drawing does with the painter's clip.
    enum class Drawn {
        // Anything: kept and replayed only while its rectangle lies within the clip.
        InsideClip,
        // The whole shape or, where its rectangle misses the clip, nothing: ImDrawList's shapes and
        // images through the painter (not text, which is cut to the clip glyph by glyph). Kept and
        // replayed also where the clip cuts into its rectangle.
        WholeWhenVisible,
    };

    ShapeCache() = default;
    explicit ShapeCache(Drawn drawn)
        : m_drawn(drawn)
    {
    }

    // Draws `draw` into `painter`, or replays it. What `draw` paints lies within `rect` grown by 2
    // points and, while `rect` lies within the painter's clip (or meets it, as `Drawn` says),
    // depends on nothing but `rect` and `key` (colours, radii, widths), as the painter's shapes
    // drawn at `rect` do.
    void paint(const Painter& painter, const Rect& rect, std::uint64_t key, FunctionRef<void(const Painter&)> draw);

    // The same for a shape drawn all in `texture` (an image: ImDrawList's AddImage*, which switch to
    // the texture while drawing and back after); `key` also names the image's UVs and tint, never
    // the texture, so one kept image is replayed with any other texture.
    void paint_textured(const Painter& painter, const Rect& rect, std::uint64_t key, ImTextureID texture,
        FunctionRef<void(const Painter&)> draw);

    // Drops every kept shape.
    void clear();

    // What the last paint did (for tests): replayed a kept shape.
    bool last_replayed() const { return m_last_replayed; }

private:
    void paint_in(const Painter& painter, const Rect& rect, std::uint64_t key, const ImTextureID* texture,
        FunctionRef<void(const Painter&)> draw);

    struct Entry {
        bool used = false;
        bool textured = false;
        std::uint64_t key = 0;
        std::uint64_t list_state = 0;
        Rect rect;
        int binade_x = 0, binade_y = 0; // of rect grown by the margin
        std::vector<ImDrawVert> vertices;
        std::vector<ImDrawIdx> indices; // relative to the first vertex
    };

    static constexpr std::size_t ENTRIES = 8;
    Drawn m_drawn = Drawn::InsideClip;
    std::array<Entry, ENTRIES> m_entries;
    Entry m_in_place; // the last kept shape across a power of two
    bool m_spanning_seen = false; // the last one drawn across a power of two, kept or not
    std::uint64_t m_spanning_key = 0;
    Rect m_spanning_rect;
    std::size_t m_next = 0;
    bool m_last_replayed = false;
};

} // namespace tk
