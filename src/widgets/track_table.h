#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The pieces the track and radio table rows are built from. The pure formatters and the motion are
// callable from any thread; the cell widgets are for the UI thread inside the frame.
namespace widgets::track_table {

// Scale and tilt (degrees) of the toolbar artwork `t` seconds after a track change; the tilt starts
// at 15 × `direction` degrees. (1, 0) while no change runs.
std::pair<float, float> track_change_motion(bool active, float t, float direction);

// The play count's digits, or "—" without one.
std::string played_text(std::optional<std::uint32_t> count);

// Formats a valid date (year, month 1–12, day) into the buffer as a NUL-terminated short date;
// false when nothing was written.
using ShortDateFormatter = std::function<bool(std::int32_t year, std::int32_t month, std::int32_t day,
    char* buffer, std::size_t size)>;

// The short date of a server time stamp ("2024-02-29T10:00:00Z"); "" for anything that does not
// start with a valid year-month-day, or when the formatter writes nothing.
std::string date_added_text(std::string_view text, const ShortDateFormatter& format);

} // namespace widgets::track_table
