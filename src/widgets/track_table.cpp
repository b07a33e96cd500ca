#include "widgets/track_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unicode/utf8.h>
#include <vector>

namespace widgets::track_table {
namespace {

    std::optional<std::uint32_t> parse_piece(std::string_view piece)
    {
        if (!piece.empty() && piece.front() == '+')
            piece.remove_prefix(1);
        if (piece.empty())
            return std::nullopt;
        std::uint32_t value = 0;
        const char* end = piece.data() + piece.size();
        auto [ptr, ec] = std::from_chars(piece.data(), end, value);
        if (ec != std::errc {} || ptr != end)
            return std::nullopt;
        return value;
    }

    bool leap(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

    std::uint32_t month_length(std::uint32_t year, std::uint32_t month)
    {
        switch (month) {
        case 2: return leap(year) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11: return 30;
        default: return 31;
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
            U8_NEXT(s, i, length, c);
            if (c < 0)
                out += "\xEF\xBF\xBD";
            else
                out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
        return out;
    }

} // namespace

std::pair<float, float> track_change_motion(bool active, float t, float direction)
{
    if (!active)
        return { 1.0f, 0.0f };
    const double e = 15.0 * direction;
    constexpr double A = 15.422365, W = 24.037899;
    constexpr double A2 = 15.259164, W2 = 16.453241;
    const double time = std::max(static_cast<double>(t), 0.0);
    if (time < 0.18) {
        const double k = std::exp(-A * time);
        const double c = std::cos(W * time), s = std::sin(W * time);
        const double scale = 1.07 + k * (-0.21 * c - 0.13473296 * s);
        const double angle = -0.34 * e + k * (1.34 * e * c + (1.34 * e * A / W) * s);
        return { static_cast<float>(scale), static_cast<float>(angle) };
    }
    const double tau = time - 0.18;
    const double k2 = std::exp(-A2 * tau);
    const double c2 = std::cos(W2 * tau), s2 = std::sin(W2 * tau);
    const double d = 1.34 * e;
    const double g = d * A / W;
    const double l = -0.92658526 * g - 0.37608474 * d;
    const double p = -0.34 * e + 0.062285554 * l;
    const double q = 0.062285554 * ((-0.37608474 * g + 0.92658526 * d) * W - A * l);
    const double scale = 1 + k2 * (0.08269501 * c2 + 0.051698186 * s2);
    const double angle = k2 * (p * c2 + ((q + A2 * p) / W2) * s2);
    return { static_cast<float>(scale), static_cast<float>(angle) };
}

std::string played_text(std::optional<std::uint32_t> count)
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
    if (month < 1 || month > 12 || day < 1 || day > month_length(year, month))
        return {};
    if (!format || year > static_cast<std::uint32_t>(INT32_MAX))
        return {};
    std::vector<char> buffer(128, '\0');
    if (!format(static_cast<std::int32_t>(year), static_cast<std::int32_t>(month), static_cast<std::int32_t>(day),
            buffer.data(), buffer.size()))
        return {};
    const auto zero = std::find(buffer.begin(), buffer.end(), '\0');
    return valid_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(zero - buffer.begin())));
}

} // namespace widgets::track_table
