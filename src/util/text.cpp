#include "util/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace util::text {

std::string_view trim(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());

    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string quoted(std::string_view name)
{
    std::string out;
    out.reserve(name.size() + 6);
    out += "\u201c";
    out += name;
    out += "\u201d";
    return out;
}

std::string join_summary(std::span<const std::string> parts)
{
    std::string out;
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        if (!out.empty())
            out += SEPARATOR;
        out += part;
    }
    return out;
}

std::string or_missing(const std::optional<std::string>& value)
{
    return value ? or_missing(std::string_view(*value)) : std::string(MISSING);
}

std::string or_missing(std::string_view value) { return value.empty() ? std::string(MISSING) : std::string(value); }

bool is_valid_utf8(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::string_view without_trailing_slashes(std::string_view text)
{
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return text;
}

std::string redact_user_info(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (;;) {
        std::size_t scheme_end = text.find("://");
        if (scheme_end == std::string_view::npos) {
            out += text;
            return out;
        }
        std::size_t start = scheme_end + 3;
        out += text.substr(0, start);
        text.remove_prefix(start);
        // The authority ends where the path, query or fragment begins, or where the address ends in
        // the surrounding text.
        std::size_t end = text.find_first_of("/?#<>\"' \t\r\n");
        std::string_view authority = text.substr(0, end);
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view user_info = authority.substr(0, at);
            std::size_t colon = user_info.find(':');
            if (colon != std::string_view::npos) {
                out += user_info.substr(0, colon);
                out += ":***";
                text.remove_prefix(at);
            }
        }
    }
}

std::string lower(std::string_view text)
{
    bool ascii = true;
    for (unsigned char c : text)
        ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString unicode
        = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string debug_quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += ch;
        }
    }
    out += '"';
    return out;
}

std::string debug_quoted(const std::optional<std::string>& text)
{
    return text ? "Some(" + debug_quoted(std::string_view(*text)) + ")" : std::string("None");
}

std::string debug_float(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    const double magnitude = std::fabs(value);
    const bool exponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16);
    std::array<char, 64> buffer {};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
        exponent ? std::chars_format::scientific : std::chars_format::fixed)
                         .ptr;
    std::string digits(buffer.data(), end);
    if (!exponent)
        return digits.find('.') == std::string::npos ? digits + ".0" : digits;
    // "1.5e-07" and "1e+16" become "1.5e-7" and "1e16".
    const auto e = digits.find('e');
    std::string power = digits.substr(e + 1);
    const bool negative = power.front() == '-';
    power.erase(0, power.find_first_not_of("+-"));
    power.erase(0, std::min(power.find_first_not_of('0'), power.size() - 1));
    return digits.substr(0, e + 1) + (negative ? "-" : "") + power;
}

std::string debug_quoted(std::span<const std::string> texts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += debug_quoted(std::string_view(texts[i]));
    }
    out += ']';
    return out;
}

} // namespace util::text
