#include "tk/fonts.h"

#include <cmath>

namespace tk {

void FontRegistry::add(std::string family, float size, ImFont* font)
{
    for (auto& entry : m_entries) {
        if (entry.family == family && entry.size == size) {
            entry.font = font;
            return;
        }
    }
    m_entries.push_back(Entry { std::move(family), size, font });
}

ImFont* FontRegistry::find(std::string_view family, float size) const
{
    const Entry* best = nullptr;
    for (const auto& entry : m_entries) {
        if (entry.family != family)
            continue;
        if (!best || std::fabs(entry.size - size) < std::fabs(best->size - size))
            best = &entry;
    }
    if (best)
        return best->font;
    if (family != PROPORTIONAL && has_family(PROPORTIONAL))
        return find(PROPORTIONAL, size);
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (context && !ImGui::GetIO().Fonts->Fonts.empty())
        return ImGui::GetIO().Fonts->Fonts[0];
    return nullptr;
}

bool FontRegistry::has_family(std::string_view family) const
{
    for (const auto& entry : m_entries)
        if (entry.family == family)
            return true;
    return false;
}

void FontRegistry::set_style(TextStyle style, std::string family, float size)
{
    m_styles[static_cast<int>(style)] = Style { std::move(family), size };
}

ImFont* FontRegistry::style(TextStyle style) const
{
    const Style& s = m_styles[static_cast<int>(style)];
    return find(s.family, s.size);
}

float FontRegistry::style_size(TextStyle style) const { return m_styles[static_cast<int>(style)].size; }

void FontRegistry::clear() { m_entries.clear(); }

} // namespace tk
