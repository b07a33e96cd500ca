#include "tk/text_field.h"

#include "tk/memory.h"

#include <algorithm>
#include <cstdint>
#include <imgui_stdlib.h>
#include <unicode/utf8.h>

namespace tk {
namespace {

    constexpr char32_t PRIVATE_FIRST = 0xE000, PRIVATE_LAST = 0xF8FF;

    // The code point at `i` (advanced past it); negative for a malformed sequence.
    UChar32 next(std::string_view text, std::int32_t& i)
    {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
        return c;
    }

    void append(std::string& out, UChar32 c)
    {
        std::uint8_t bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, c);
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }

    bool contains_code_point(std::string_view text, UChar32 wanted)
    {
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());)
            if (next(text, i) == wanted)
                return true;
        return false;
    }

} // namespace

std::string AstralStandIns::encode(std::string_view text)
{
    std::string out;
    // Enough for the result: a replaced code point shrinks from four UTF-8 bytes to three, and the
    // rest keeps its length.
    out.reserve(text.size());
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        const std::int32_t start = i;
        const UChar32 cp = next(text, i);
        const std::string_view bytes
            = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        if (cp < 0x10000) { // malformed bytes stay as they are
            out.append(bytes);
            continue;
        }
        auto it = std::find_if(
            m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.second == static_cast<char32_t>(cp); });
        if (it == m_entries.end()) {
            // A stand-in the text does not itself hold, so that decoding changes nothing else.
            char32_t stand_in = m_entries.empty() ? PRIVATE_FIRST : m_entries.back().first + 1;
            while (stand_in <= PRIVATE_LAST && contains_code_point(text, static_cast<UChar32>(stand_in)))
                ++stand_in;
            if (stand_in > PRIVATE_LAST) {
                out.append(bytes); // ImGui shows it as U+FFFD, as before
                continue;
            }
            m_entries.emplace_back(stand_in, static_cast<char32_t>(cp));
            it = m_entries.end() - 1;
        }
        append(out, static_cast<UChar32>(it->first));
    }
    return out;
}

std::string AstralStandIns::decode(std::string_view shown) const
{
    std::string out;
    out.reserve(shown.size());
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(shown.size());) {
        const std::int32_t start = i;
        const UChar32 cp = next(shown, i);
        // A malformed sequence gives a negative cp, matches no entry and is copied byte for byte
        // below.
        const auto it = std::find_if(m_entries.begin(), m_entries.end(),
            [&](const auto& e) { return cp >= 0 && e.first == static_cast<char32_t>(cp); });
        if (it != m_entries.end())
            append(out, static_cast<UChar32>(it->second));
        else
            out.append(shown.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

bool input_text(Memory& memory, const char* label, std::string& text, ImGuiInputTextFlags flags)
{
    const ImGuiID key = ImGui::GetID(label);
    AstralStandIns* stand_ins = memory.get<AstralStandIns>(key);
    // On first use the empty table is stored before it is fetched, so encode adds its entries to
    // the one kept for later frames.
    if (!stand_ins) {
        memory.insert(key, AstralStandIns {});
        stand_ins = memory.get<AstralStandIns>(key);
    }
    std::string shown = stand_ins->encode(text);
    const bool changed = ImGui::InputText(label, &shown, flags);
    // Without an edit the caller's string is left untouched.
    if (changed)
        text = stand_ins->decode(shown);
    return changed;
}

} // namespace tk
