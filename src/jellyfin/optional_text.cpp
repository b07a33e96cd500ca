/*
 * Converts the shared-block text to and from standard optionals, compares and prints it, and reads
 * it from JSON. An absent text reads as an empty view, so the code tests presence wherever the two
 * must stay apart. In JSON, null clears the target, a string replaces it, and a token of another
 * kind leaves it alone and yields the string reader's error.
 */
#include "jellyfin/optional_text.h"

#include <ostream>

namespace jellyfin::optional_text {

OptionalText::OptionalText(std::string_view text)
    : m_chars(text)
{
}

OptionalText::OptionalText(const std::optional<std::string>& text)
{
    if (text)
        m_chars = util::SharedChars(*text);
}

OptionalText::OptionalText(const std::optional<std::string_view>& text)
{
    if (text)
        m_chars = util::SharedChars(*text);
}

OptionalText::operator std::optional<std::string>() const
{
    if (!has_value())
        return std::nullopt;
    return std::string(**this);
}

bool operator==(const OptionalText& a, const OptionalText& b) noexcept
{
    // Presence must be settled before the characters are compared, or an absent text would equal a
    // present but empty one.
    if (a.has_value() != b.has_value())
        return false;
    // Copies share a block, so equal pointers spare the character comparison.
    return a.m_chars.same_block(b.m_chars) || *a == *b;
}

std::ostream& operator<<(std::ostream& out, const OptionalText& text)
{
    if (!text)
        return out << "(absent)";
    return out << '"' << *text << '"';
}

} // namespace jellyfin::optional_text

namespace util::json {

std::unique_ptr<ValueReader> Traits<jellyfin::optional_text::OptionalText>::reader(
    jellyfin::optional_text::OptionalText& target)
{
    return detail::scalar(target, [](const Token& token, jellyfin::optional_text::OptionalText& out) -> Status {
        if (token.kind == Token::Kind::Null) {
            out.reset();
            return {};
        }
        if (token.kind == Token::Kind::String) {
            out = jellyfin::optional_text::OptionalText(token.text);
            return {};
        }
        std::string unused;
        return detail::read_string(token, unused); // its failure text
    });
}

} // namespace util::json
