/*
 * Resolves a family and size, or a text role's style, to a baked ImFont through a small cache in
 * front of a linear search of the entries. Changing the entries empties that cache. Separately, it
 * gathers the code points that drawing found missing and hands them to the installed extender in
 * one batch between frames.
 */
#include "tk/fonts.h"

#include "tk/shaped_text.h"

#include <cmath>
#include <cstring>

namespace tk {

ImFont* FontRegistry::find_recent(std::string_view family, float size) const
{
    // The size first: most styles differ in it, and a float compare is cheaper than the name's.
    const auto holds = [&](const Recent& r) {
        // A null font marks a free or forgotten slot. The empty test keeps memcmp away from a view
        // whose data may be null.
        return r.font && r.size == size && r.family_size == family.size()
            && (family.empty() || std::memcmp(r.family, family.data(), family.size()) == 0);
    };
    if (holds(m_recent[m_recent_last]))
        return m_recent[m_recent_last].font;
    for (std::size_t i = 0; i < RECENT; ++i)
        if (holds(m_recent[i])) {
            m_recent_last = i;
            return m_recent[i].font;
        }
    return nullptr;
}

void FontRegistry::forget_recent() const
{
    for (Recent& r : m_recent)
        r.font = nullptr;
}

void FontRegistry::add(std::string family, float size, ImFont* font)
{
    // A remembered answer may be only the nearest size, and the new entry could be nearer.
    forget_recent();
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
    if (ImFont* recent = find_recent(family, size))
        return recent;
    const Entry* best = nullptr;
    for (const auto& entry : m_entries) {
        if (entry.family != family)
            continue;
        // Strictly nearer, so a tie keeps the entry added first: with 12 then 14 registered,
        // asking for 13 gives 12.
        if (!best || std::fabs(entry.size - size) < std::fabs(best->size - size))
            best = &entry;
    }
    if (best) {
        if (family.size() <= sizeof(Recent::family)) {
            // The slots are a ring, so a new answer overwrites the oldest one once all 16 are in
            // use.
            Recent& r = m_recent[m_recent_next];
            m_recent_last = m_recent_next;
            m_recent_next = (m_recent_next + 1) % RECENT;
            std::memcpy(r.family, family.data(), family.size());
            r.family_size = family.size();
            // The size asked for, not the baked one: a request for 13 answered by 12 is found
            // again as 13.
            r.size = size;
            r.font = best->font;
        }
        return best->font;
    }
    // The name test stops the recursion after one step. The answer is remembered under the
    // proportional name, so an unknown family searches the entries on every call.
    if (family != PROPORTIONAL && has_family(PROPORTIONAL))
        return find(PROPORTIONAL, size);
    // GetIO needs a current context, so this is tested first.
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

FontHandle FontRegistry::font(std::string_view family, float points) const
{
    ImFont* font = find(family, points);
    if (!font)
        return {};
    // FontSize is the baked pixel height; the global scale turns it into the size to draw at.
    return FontHandle { font, font->FontSize * ImGui::GetIO().FontGlobalScale };
}

FontHandle FontRegistry::style_font(TextRole role) const
{
    const Style& s = m_styles[static_cast<int>(role)];
    return font(s.family, s.size);
}

void FontRegistry::set_style(TextRole style, std::string family, float size)
{
    m_styles[static_cast<int>(style)] = Style { std::move(family), size };
}

ImFont* FontRegistry::style(TextRole style) const
{
    const Style& s = m_styles[static_cast<int>(style)];
    return find(s.family, s.size);
}

float FontRegistry::style_size(TextRole style) const { return m_styles[static_cast<int>(style)].size; }

float FontRegistry::baked_points(const ImFont* font) const
{
    for (const auto& entry : m_entries)
        if (entry.font == font)
            return entry.size;
    return 0;
}

void FontRegistry::set_shaper(std::shared_ptr<shaping::Shaper> shaper)
{
    m_shaper = std::move(shaper);
    // A new shaper starts with an empty cache, so nothing shaped by the previous one is reused.
    // Without a shaper there is no cache, and shaped_cache must not be called.
    m_shaped_cache = m_shaper ? std::make_shared<shaping::Cache>() : nullptr;
}

void FontRegistry::clear()
{
    // The cached pointers go with the entries, since the fonts may not outlive them. Styles and
    // noted code points stay.
    forget_recent();
    m_entries.clear();
}

void FontRegistry::note_missing(unsigned int code_point)
{
    // Skips control characters and whatever lies beyond the 0x10000 flags allocated below on first
    // use.
    if (code_point < 0x20 || code_point >= 0x10000)
        return;
    if (m_noted.empty())
        m_noted.resize(0x10000);
    if (m_noted[code_point])
        return;
    m_noted[code_point] = true;
    m_missing.push_back(static_cast<ImWchar>(code_point));
}

bool FontRegistry::extend_atlas()
{
    if (m_missing.empty() && !m_images.has_pending())
        return false;
    // Empties the list before the extender runs, while the noted flags stay set, so a code point
    // the extender cannot supply is not requested again. The list is empty when only images are
    // pending.
    std::vector<ImWchar> code_points = take_missing();
    return m_extender && m_extender(code_points);
}

} // namespace tk
