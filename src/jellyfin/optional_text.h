#pragma once

// A text that may be absent, in one pointer: null when absent, else a shared block of characters
// (util::SharedChars), so a copy shares it. Reads give views; a library keeps tens of thousands of these per field,
// where a std::optional<std::string> takes 40 bytes before its characters.

#include "util/json_reader.h"
#include "util/shared_chars.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace jellyfin::optional_text {

class OptionalText {
public:
    OptionalText() noexcept = default;
    OptionalText(std::nullopt_t) noexcept { }
    OptionalText(std::string_view text);
    OptionalText(const char* text)
        : OptionalText(std::string_view(text))
    {
    }
    OptionalText(const std::string& text)
        : OptionalText(std::string_view(text))
    {
    }
    OptionalText(const std::optional<std::string>& text);
    OptionalText(const std::optional<std::string_view>& text);
    bool has_value() const noexcept { return static_cast<bool>(m_chars); }
    explicit operator bool() const noexcept { return has_value(); }
    // The text; empty when absent.
    std::string_view operator*() const noexcept { return m_chars.view(); }
    std::string value_or(std::string_view fallback) const { return std::string(has_value() ? **this : fallback); }
    // The same text as a std::optional (a copy), for callers that keep one.
    explicit operator std::optional<std::string>() const;
    std::optional<std::string> optional() const { return static_cast<std::optional<std::string>>(*this); }
    // A view of the text, or none when absent.
    std::optional<std::string_view> view() const
    {
        return has_value() ? std::optional<std::string_view>(**this) : std::nullopt;
    }
    void reset() noexcept { m_chars.reset(); }

    friend bool operator==(const OptionalText& a, const OptionalText& b) noexcept;
    friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const OptionalText& a, const char* b) noexcept { return a == std::string_view(b); }
    friend bool operator==(const OptionalText& a, std::string_view b) noexcept { return a.has_value() && *a == b; }
    friend bool operator==(const OptionalText& a, const std::string& b) noexcept { return a == std::string_view(b); }
    friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) noexcept
    {
        return b ? a == std::string_view(*b) : !a.has_value();
    }
    friend bool operator==(const OptionalText& a, const std::optional<std::string_view>& b) noexcept
    {
        return b ? a == *b : !a.has_value();
    }

private:
    util::SharedChars m_chars;
};

static_assert(sizeof(OptionalText) == sizeof(void*));

std::ostream& operator<<(std::ostream& out, const OptionalText& text);

} // namespace jellyfin::optional_text

namespace util::json {

// Read as std::optional<std::string> is: a string, or null for absent.
template <> struct Traits<jellyfin::optional_text::OptionalText> {
    static std::unique_ptr<ValueReader> reader(jellyfin::optional_text::OptionalText& target);
};

} // namespace util::json
