/*
 * Turns a play count or a server time stamp into cell text. A time stamp passes a row of checks
 * first: length, three dash-separated numbers, then the calendar. Only a real date reaches the
 * formatter, whose bytes are then made valid UTF-8. A failed check gives an empty string, so
 * callers see a whole date or none.
 */
#include "widgets/track_table_text.h"

#include "platform/native_render.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <unicode/utf8.h>

namespace widgets::track_table {
namespace {

    // Reads one number of the date. from_chars takes no plus sign, so a single one is dropped
    // first: "+5" gives 5, while "++5" and values beyond 32 bits give nothing.
    std::optional<std::uint32_t> parse_piece(std::string_view piece)
    {
        if (!piece.empty() && piece.front() == '+')
            piece.remove_prefix(1);
        if (piece.empty())
            return std::nullopt;
        std::uint32_t value = 0;
        const char* end = piece.data() + piece.size();
        auto [ptr, ec] = std::from_chars(piece.data(), end, value);
        // The whole piece must be used up, or "29T" would pass as 29.
        if (ec != std::errc {} || ptr != end)
            return std::nullopt;
        return value;
    }

    bool leap(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

    std::uint32_t month_length(std::uint32_t year, std::uint32_t month)
    {
        switch (month) {
        case 2:
            return leap(year) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
        }
    }

    // Replaces invalid UTF-8 sequences by U+FFFD.
    std::string valid_utf8(std::string_view bytes)
    {
        std::string out;
        const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const auto length = static_cast<std::int32_t>(bytes.size());
        std::int32_t i = 0;
        while (i < length) {
            const std::int32_t start = i;
            UChar32 c = 0;
            // Moves i past the sequence just read and makes c negative when it is ill-formed, so
            // start to i spans exactly the bytes to copy.
            U8_NEXT(s, i, length, c);
            if (c < 0)
                out += "\xEF\xBF\xBD";
            else
                out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
        return out;
    }

} // namespace

std::string played_text(std::optional<std::uint64_t> count)
{
    return count ? std::to_string(*count) : std::string("—");
}

std::string date_added_text(std::string_view text, const ShortDateFormatter& format)
{
    if (text.size() < 10)
        return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // The tenth byte must end a character: the eleventh may not be a continuation byte.
    if (text.size() > 10 && U8_IS_TRAIL(bytes[10]))
        return {};
    const std::string_view head = text.substr(0, 10);
    std::optional<std::uint32_t> parts[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        // Without a dash the piece runs to the end and start lands one past it. "2024022910"
        // parses as a single number, then stops here; substr would throw at that position.
        if (start > head.size())
            return {};
        const std::size_t dash = head.find('-', start);
        const std::size_t end = dash == std::string_view::npos ? head.size() : dash;
        parts[i] = parse_piece(head.substr(start, end - start));
        if (!parts[i])
            return {};
        start = end + 1;
    }
    const std::uint32_t year = *parts[0], month = *parts[1], day = *parts[2];
    // The month is checked first, so month_length only sees 1 to 12. 2024-02-29 passes, 2023-02-29
    // does not.
    if (month < 1 || month > 12 || day < 1 || day > month_length(year, month))
        return {};
    if (!format || year > static_cast<std::uint32_t>(INT32_MAX))
        return {};
    std::array<char, 128> buffer {};
    if (!format(static_cast<std::int32_t>(year), static_cast<std::int32_t>(month), static_cast<std::int32_t>(day),
            buffer.data(), buffer.size()))
        return {};
    // The search ends with the array, so text that fills all 128 bytes is still read within
    // bounds.
    const auto zero = std::find(buffer.begin(), buffer.end(), '\0');
    return valid_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(zero - buffer.begin())));
}

std::string date_added_text(std::string_view text)
{
    static const ShortDateFormatter native
        = [](std::int32_t year, std::int32_t month, std::int32_t day, char* buffer, std::size_t size) {
              // The buffer arrives zeroed, so a first byte that is still zero means no text.
              sorvane_short_date(year, month, day, buffer, size);
              return buffer[0] != '\0';
          };
    return date_added_text(text, native);
}

} // namespace widgets::track_table
