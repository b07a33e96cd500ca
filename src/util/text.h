#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util::text {

// Missing values are shown as an em dash.
inline constexpr std::string_view MISSING = "\u2014";
// Summary parts are joined with a middle dot between spaces.
inline constexpr std::string_view SEPARATOR = " \u00b7 ";

// Removes leading and trailing white space in the Unicode sense (U+00A0, U+2007, U+3000, … included).
// Invalid UTF-8 bytes are not white space and stay.
std::string_view trim(std::string_view text);

// “name”: the typographic quotes used around names in messages.
std::string quoted(std::string_view name);

// Joins the parts with " · ", skipping empty ones.
std::string join_summary(std::span<const std::string> parts);

// The text, or "—" when it is absent or empty.
std::string or_missing(const std::optional<std::string>& value);
std::string or_missing(std::string_view value);

bool is_valid_utf8(std::string_view text);

// The full Unicode lower case of a UTF-8 text, in the root locale (never the user's: a Turkish
// locale would turn "TITLE" into "tıtle"). Pure-ASCII texts take a byte loop. Any thread.
std::string lower(std::string_view text);

// The debug form of texts in trace lines: between double quotes, with \\, \", \n, \r, \t and \0
// escaped and other control characters as \u{hex}; an optional text as None or Some("…"); a list
// as ["…", "…"].
std::string debug_quoted(std::string_view text);
std::string debug_quoted(const std::optional<std::string>& text);
std::string debug_quoted(std::span<const std::string> texts);

// The debug form of a 64-bit float in trace lines: the shortest digits that read back the same,
// always with a fraction ("30.0", "0.25"), in exponent form below 1e-4 and from 1e16 ("1e16",
// "1.5e-7"), and NaN, inf and -inf.
std::string debug_float(double value);

// The text without every trailing "/" (a server address as the stream and cache keys use it).
std::string_view without_trailing_slashes(std::string_view text);

// The text with the password of every address in it hidden: "http://bob:pw@host/x" becomes
// "http://bob:***@host/x". For texts that are shown or logged; what is sent keeps the address.
std::string redact_user_info(std::string_view text);

} // namespace util::text
