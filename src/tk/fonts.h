#pragma once

#include <cstdint>
#include <imgui.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// The text styles of the interface.
enum class TextStyle { Small, Body, Monospace, Button, Heading };

// The proportional family: the UI face at regular weight.
inline constexpr std::string_view PROPORTIONAL = "proportional";

// Fonts by (family, size). ImGui bakes every font into its atlas before the first frame and cannot
// add sizes later, so each family is registered at the sizes the widgets use; asking for another
// size gives the nearest baked one. Main thread only.
class FontRegistry {
public:
    void add(std::string family, float size, ImFont* font);
    // Exact or nearest size of the family; the proportional family when the family is unknown; the
    // atlas's first font when nothing was registered.
    ImFont* find(std::string_view family, float size) const;
    bool has_family(std::string_view family) const;

    void set_style(TextStyle style, std::string family, float size);
    ImFont* style(TextStyle style) const;
    float style_size(TextStyle style) const;

    void clear();

    // Font bytes the atlas reads from (it does not own them): kept for the life of the registry.
    void keep_alive(std::shared_ptr<const std::vector<std::uint8_t>> bytes) { m_font_data.push_back(std::move(bytes)); }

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
    std::vector<Entry> m_entries;
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> m_font_data;
    Style m_styles[5];
};

} // namespace tk
