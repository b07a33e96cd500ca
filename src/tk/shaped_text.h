#pragma once

#include "tk/textures.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One line of text in scripts the atlas path cannot draw: right-to-left and joined scripts,
// combining marks, emoji and code points above U+FFFF. The line is put in display order with ICU's
// bidirectional algorithm, split into runs by script and face, shaped with HarfBuzz and rasterised
// with FreeType (colour glyphs included) into an RGBA bitmap.
namespace tk::shaping {

// Whether a code point at or above U+0080 makes its text need this path.
bool needs_shaping(char32_t c);
// Whether any code point of the text does; ASCII returns at its first non-ASCII byte check. Invalid
// UTF-8 bytes do not count (the atlas path shows them as U+FFFD).
bool needs_shaping(std::string_view text);

// The byte offsets where the text's grapheme clusters start, followed by its size: the only places
// a shaped text may be cut (an emoji sequence with joiners or modifiers is one cluster).
std::vector<std::size_t> cluster_starts(std::string_view text);

struct FaceFile {
    std::string file;
    int index = 0;
};

enum class Direction { Auto, LeftToRight, RightToLeft };

struct Glyph {
    int face = 0; // into the shaper's faces
    unsigned index = 0; // glyph index in the face
    float x = 0; // pen position in pixels from the line's start
    float y = 0; // offset up from the baseline in pixels
    std::uint32_t cluster = 0; // byte offset of the glyph's text
};

// A shaped line: glyphs in display order, left to right.
struct Line {
    std::vector<Glyph> glyphs;
    float width = 0; // the sum of advances in pixels
    bool right_to_left = false; // the paragraph's direction
};

// Straight-alpha RGBA, rows top to bottom.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    bool ink = false;
};

// Where a shaped text is cut to fit: the first `bytes` bytes (a cluster boundary) with "…" after
// them in the text's own direction; `width` in pixels includes the ellipsis.
struct Fit {
    std::size_t bytes = 0;
    bool cut = false;
    float width = 0;
};

// Faces by family, a fallback chain and a colour emoji face. Faces are opened on first use. Not
// thread-safe: one per thread (the window's lives on the main thread).
class Shaper {
public:
    Shaper();
    ~Shaper();
    Shaper(const Shaper&) = delete;
    Shaper& operator=(const Shaper&) = delete;

    // The first face for texts of `family`; unknown families use the first family set.
    void set_family(std::string_view family, FaceFile face);
    // Faces tried in order for clusters the family's face lacks: those given for the family first
    // (the weight of its face), then those for every family.
    void add_fallback(FaceFile face, std::string_view family = {});
    void set_emoji(FaceFile face);

    // Lays out one line at an em of `em` pixels. Line breaks are drawn as nothing.
    Line layout(std::string_view family, std::string_view text, float em, Direction direction = Direction::Auto);
    // The longest prefix ending at a cluster boundary that fits `max_width` pixels with "…" after it
    // (trailing spaces dropped), or the whole text.
    Fit fit(std::string_view family, std::string_view text, float em, float max_width);

    // The line as drawn in `max_width` pixels: the whole text when it fits, else the prefix `fit`
    // gives with "…" after it, in the whole text's direction. `cut` (when given) receives the fit.
    Line layout_fitted(std::string_view family, std::string_view text, float em, float max_width, Fit* cut = nullptr);

    // Draws `line` with its pen starting at (x, baseline) into a transparent bitmap of width ×
    // height; `colour` is straight RGBA (R in the low byte, as ImU32). Colour glyphs keep their
    // colours and take the colour's alpha.
    Bitmap render(const Line& line, float em, std::uint32_t colour, int width, int height, float x, float baseline);

    // The face a glyph of a line was shaped with, for callers that draw glyphs themselves.
    std::size_t face_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// What a window keeps of its shaped texts between frames, by text and drawing parameters: widths,
// cut points and textures. Two generations: an entry not used while the newer one filled up is
// dropped (its texture with it). Main thread.
class Cache {
public:
    struct Key {
        std::string_view text;
        std::string_view family;
        float em = 0; // pixels
        float max_width = -1; // pixels; −1 for the whole text
        std::uint32_t colour = 0; // drawn texts only
        int kind = 0; // the caller's: what the value holds
    };
    struct Value {
        float width = 0; // pixels, the ellipsis included when cut
        std::size_t bytes = 0; // the prefix drawn
        bool cut = false;
        bool rendered = false; // `texture` was made (it stays null when the text has no ink)
        Texture texture;
        int left = 0; // the texture's offset from the pen in pixels (≤ 0)
        int top = 0; // its offset from the line's top in pixels (≤ 0)
    };

    explicit Cache(std::size_t generation_size = 512)
        : m_limit(generation_size)
    {
    }
    // The entry, moved into the newer generation; null when neither holds it.
    Value* find(const Key& key);
    Value& insert(const Key& key, Value value);
    std::size_t size() const { return m_new.size() + m_old.size(); }

private:
    struct Entry {
        std::string text;
        std::string family;
        float em;
        float max_width;
        std::uint32_t colour;
        int kind;
        Value value;
    };
    using Map = std::unordered_multimap<std::uint64_t, Entry>;
    static std::uint64_t hash(const Key& key);
    static Map::iterator lookup(Map& map, std::uint64_t h, const Key& key);

    std::size_t m_limit;
    Map m_new;
    Map m_old;
};

} // namespace tk::shaping
