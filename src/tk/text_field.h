#pragma once

#include <imgui.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tk {

class Memory;

// ImGui holds a field's text as 16-bit characters: a code point above U+FFFF (an emoji, a rare
// CJK character) comes back as U+FFFD once the text is edited. A field keeps them by showing each
// as a private-use stand-in, the same one for as long as the field lives, and putting the code
// points back in the text it returns.
class AstralStandIns {
public:
    // The text with every code point above U+FFFF replaced by its stand-in (new ones are added).
    std::string encode(std::string_view text);
    // The stand-ins of `shown` replaced by their code points; everything else as it is.
    std::string decode(std::string_view shown) const;

private:
    std::vector<std::pair<char32_t, char32_t>> m_entries; // stand-in, code point
};

// ImGui::InputText over `text` that keeps code points above U+FFFF through edits. The stand-ins
// live in `memory` under the field's id. Returns whether the text changed.
bool input_text(Memory& memory, const char* label, std::string& text, ImGuiInputTextFlags flags = 0);

} // namespace tk
