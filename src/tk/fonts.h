#pragma once

#include "tk/atlas_images.h"

#include <cstdint>
#include <functional>
#include <imgui.h>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tk {

namespace shaping {
    class Shaper;
    class Cache;
} // namespace shaping

// The text roles of the interface (tk/text.h has the styles widgets draw with).
enum class TextRole { Small, Body, Monospace, Button, Heading };

// The proportional family: the UI face at regular weight.
inline constexpr std::string_view PROPORTIONAL = "proportional";

// A baked font and the size to draw it at, in points: its baked pixel size over the atlas scale.
// A face is baked with its em at the point size, so `size` (ImGui's FontSize: ascender − descender)
// is larger than the point size it was asked for.
struct FontHandle {
    ImFont* font = nullptr;
    float size = 0;
};

// Fonts by (family, point size). ImGui bakes every font into its atlas before the first frame and cannot
// add sizes later, so each family is registered at the sizes the widgets use; asking for another
// size gives the nearest baked one. Main thread only.
class FontRegistry {
public:
    void add(std::string family, float size, ImFont* font);
    // Exact or nearest size of the family; the proportional family when the family is unknown; the
    // atlas's first font when nothing was registered.
    ImFont* find(std::string_view family, float size) const;
    bool has_family(std::string_view family) const;
    // `find` with the draw size; the size is 0 (and the font null) when nothing is registered.
    FontHandle font(std::string_view family, float points) const;
    FontHandle style_font(TextRole role) const;

    void set_style(TextRole style, std::string family, float size);
    ImFont* style(TextRole style) const;
    float style_size(TextRole style) const;

    void clear();

    // Code points a drawn text needed and the atlas lacks. Each is noted once per run (also when no
    // face has it), so a missing glyph costs one bit test per draw after the first.
    void note_missing(unsigned int code_point);
    bool has_missing() const { return !m_missing.empty(); }
    std::vector<ImWchar> take_missing() { return std::exchange(m_missing, {}); }

    // Adds code points to the atlas between frames; returns true when the atlas was rebuilt (its
    // texture must be uploaded again). Installed by whoever built the atlas.
    using AtlasExtender = std::function<bool(const std::vector<ImWchar>& code_points)>;
    void set_atlas_extender(AtlasExtender extender) { m_extender = std::move(extender); }
    // Hands the noted code points to the extender (also when only images were asked for); true when
    // the atlas changed.
    bool extend_atlas();

    // The point size a font of the registry was baked at (its em); 0 for a font not registered.
    float baked_points(const ImFont* font) const;

    // Draws the texts the atlas cannot (right-to-left and joined scripts, emoji, code points above
    // U+FFFF); null while none is installed, and those texts go through the atlas.
    void set_shaper(std::shared_ptr<shaping::Shaper> shaper);
    shaping::Shaper* shaper() const { return m_shaper.get(); }
    shaping::Cache& shaped_cache() { return *m_shaped_cache; }

    // Images baked into the atlas beside the glyphs; kept across rebuilds and `clear`.
    AtlasImages& images() { return m_images; }
    const AtlasImages& images() const { return m_images; }

private:
    struct Entry {
        std::string family;
        float size;
        ImFont* font;
    };
    struct Style {
        std::string family = std::string(PROPORTIONAL);
        float size = 13;
    };
    // The fonts found last, by family and size: the text routines ask for one per text drawn. Looked
    // through whole (a frame asks for fewer styles than there are entries), the last one found first.
    struct Recent {
        char family[32] = {}; // longer names are not kept
        std::size_t family_size = 0;
        float size = 0;
        ImFont* font = nullptr;
    };
    static constexpr std::size_t RECENT = 16;
    ImFont* find_recent(std::string_view family, float size) const;
    void forget_recent() const;

    std::vector<Entry> m_entries;
    mutable Recent m_recent[RECENT];
    mutable std::size_t m_recent_last = 0;
    mutable std::size_t m_recent_next = 0;
    Style m_styles[5];
    std::vector<bool> m_noted; // by BMP code point
    std::vector<ImWchar> m_missing;
    AtlasExtender m_extender;
    AtlasImages m_images;
    std::shared_ptr<shaping::Shaper> m_shaper;
    std::shared_ptr<shaping::Cache> m_shaped_cache;
};

} // namespace tk
