#include "tk/text_field.h"

#include "tk/memory.h"

#include <algorithm>
#include <imgui_stdlib.h>

namespace tk {
namespace {

    constexpr char32_t PRIVATE_FIRST = 0xE000, PRIVATE_LAST = 0xF8FF;

    // The next code point of `text` at `i` (advanced); a malformed byte is taken as itself.
    char32_t next(std::string_view text, std::size_t& i, std::size_t& length)
    {
        const auto b = static_cast<unsigned char>(text[i]);
        length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        if (i + length > text.size())
            length = 1;
        char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                length = 1;
                cp = b;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        i += length;
        return cp;
    }

    void append(std::string& out, char32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool contains_code_point(std::string_view text, char32_t wanted)
    {
        std::size_t length = 0;
        for (std::size_t i = 0; i < text.size();)
            if (next(text, i, length) == wanted && length > 1)
                return true;
        return false;
    }

} // namespace

std::string AstralStandIns::encode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = next(text, i, length);
        if (length != 4 || cp < 0x10000) {
            out.append(text.substr(start, length));
            continue;
        }
        auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.second == cp; });
        if (it == m_entries.end()) {
            // A stand-in the text does not itself hold, so that decoding changes nothing else.
            char32_t stand_in = m_entries.empty() ? PRIVATE_FIRST : m_entries.back().first + 1;
            while (stand_in <= PRIVATE_LAST && contains_code_point(text, stand_in))
                ++stand_in;
            if (stand_in > PRIVATE_LAST) {
                out.append(text.substr(start, length)); // ImGui shows it as U+FFFD, as before
                continue;
            }
            m_entries.emplace_back(stand_in, cp);
            it = m_entries.end() - 1;
        }
        append(out, it->first);
    }
    return out;
}

std::string AstralStandIns::decode(std::string_view shown) const
{
    std::string out;
    out.reserve(shown.size());
    std::size_t length = 0;
    for (std::size_t i = 0; i < shown.size();) {
        const std::size_t start = i;
        const char32_t cp = next(shown, i, length);
        const auto it = length == 3
            ? std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.first == cp; })
            : m_entries.end();
        if (it != m_entries.end())
            append(out, it->second);
        else
            out.append(shown.substr(start, length));
    }
    return out;
}

bool input_text(Memory& memory, const char* label, std::string& text, ImGuiInputTextFlags flags)
{
    const ImGuiID key = ImGui::GetID(label);
    AstralStandIns* stand_ins = memory.get<AstralStandIns>(key);
    if (!stand_ins) {
        memory.insert(key, AstralStandIns {});
        stand_ins = memory.get<AstralStandIns>(key);
    }
    std::string shown = stand_ins->encode(text);
    const bool changed = ImGui::InputText(label, &shown, flags);
    if (changed)
        text = stand_ins->decode(shown);
    return changed;
}

} // namespace tk
