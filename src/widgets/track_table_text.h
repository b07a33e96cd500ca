#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The two text formatters of the track table's cells, which the display rows use when they are
// built. Pure, callable from any thread. They sit below the application core, beside the table's
// widgets, and need nothing of the GUI.
namespace widgets::track_table {

// The play count's digits, or "—" without one.
std::string played_text(std::optional<std::uint64_t> count);

// Formats a valid date (year, month 1–12, day) into the buffer as a NUL-terminated short date;
// false when nothing was written.
using ShortDateFormatter
    = std::function<bool(std::int32_t year, std::int32_t month, std::int32_t day, char* buffer, std::size_t size)>;

// The short date of a server time stamp ("2024-02-29T10:00:00Z"); "" for anything that does not
// start with a valid year-month-day, or when the formatter writes nothing.
std::string date_added_text(std::string_view text, const ShortDateFormatter& format);
// The same in the locale's short form (sorvane_short_date: LC_ALL, LC_TIME, LANG; Latin digits).
std::string date_added_text(std::string_view text);

} // namespace widgets::track_table
