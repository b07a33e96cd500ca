/*
 * Fits the track table's columns into a given width. calculate repairs its input, starts from the
 * chosen columns, hides them one at a time until the minimum widths fit, and then shares the spare
 * width out in proportion to what each column still wants. format_flags and parse_flags are
 * inverses that carry the chosen columns to and from text.
 */
#include "widgets/playlist_table_layout.h"

#include <algorithm>
#include <cmath>

namespace widgets::playlist_table_layout {

PlaylistTableLayout calculate(const StoredWidths& stored, const ChosenFlags& chosen, float available)
{
    StoredWidths widths {};
    // NaN would pass through clamp unchanged, so non-finite widths are replaced by the default.
    for (std::size_t i = 0; i < STORED_COUNT; ++i)
        widths[i] = std::isfinite(stored[i]) ? std::clamp(stored[i], MIN_WIDTHS[i], MAX_WIDTH) : DEFAULT_WIDTHS[i];
    available = std::isfinite(available) ? std::max(available, 0.0f) : 0.0f;

    PlaylistTableLayout layout;
    layout.visible[0] = true;
    layout.visible[FILLER] = true;
    // Flags are in chooser order and are translated to slots: entry 2 (KBPS) sets slot 3. Entry 0
    // is skipped because NAME is always shown.
    for (std::size_t entry = 1; entry < STORED_COUNT; ++entry)
        layout.visible[CHOOSER_SLOTS[entry]] = chosen[entry];

    // The index, trailing and filler columns join the n counted here, which makes n + 2 gaps. NAME
    // alone needs 50 + 240 + 54 = 344.
    const auto need = [&] {
        float sum = FIXED_COLUMNS;
        int n = 0;
        for (std::size_t i = 0; i < STORED_COUNT; ++i)
            if (layout.visible[i]) {
                sum += MIN_WIDTHS[i];
                ++n;
            }
        return std::pair { sum + GAP * static_cast<float>(n + 2), n };
    };

    for (;;) {
        const auto [needed, n] = need();
        if (needed <= available) {
            const float spare = available - needed;
            float want = 0;
            for (std::size_t i = 0; i < STORED_COUNT; ++i)
                if (layout.visible[i])
                    want += std::max(widths[i] - MIN_WIDTHS[i], 0.0f);
            // With the default columns and widths, 574 is the minimum and 264 is wanted; at 640
            // the spare 66 gives a factor of 0.25, so NAME gets 270 and Artist 130.
            const float factor = want > 0 ? std::min(spare / want, 1.0f) : 0.0f;
            float grown = 0;
            for (std::size_t i = 0; i < STORED_COUNT; ++i) {
                if (!layout.visible[i])
                    continue;
                const float growth = factor * std::max(widths[i] - MIN_WIDTHS[i], 0.0f);
                layout.widths[i] = MIN_WIDTHS[i] + growth;
                grown += growth;
            }
            // Once every column has its stored width, NAME takes the rest, even beyond its own.
            layout.widths[0] += std::max(spare - grown, 0.0f);
            return layout;
        }
        if (n < 2)
            break;
        for (std::size_t slot : DROP_ORDER)
            if (layout.visible[slot]) {
                layout.visible[slot] = false;
                break;
            }
    }

    // Even NAME alone at its minimum does not fit: it shrinks to what is left, but not below 40, and
    // the table may then be wider than the space.
    constexpr float FIXED_AND_GAPS = FIXED_COLUMNS + 3 * GAP;
    layout.widths[0] = std::max(available - FIXED_AND_GAPS, 40.0f);
    const float total = layout.widths[0] + FIXED_AND_GAPS;
    if (total <= available)
        layout.widths[FILLER] = available - total;
    return layout;
}

std::string format_flags(const ChosenFlags& flags)
{
    std::string text;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (i > 0)
            text += ',';
        text += flags[i] ? '1' : '0';
    }
    return text;
}

std::optional<ChosenFlags> parse_flags(std::string_view text)
{
    // Nine digits and eight commas make 17 characters, with digits at even positions and commas at
    // odd ones.
    if (text.size() != 2 * STORED_COUNT - 1)
        return std::nullopt;
    ChosenFlags flags {};
    for (std::size_t i = 0; i < STORED_COUNT; ++i) {
        const char digit = text[2 * i];
        if (digit != '0' && digit != '1')
            return std::nullopt;
        if (i + 1 < STORED_COUNT && text[2 * i + 1] != ',')
            return std::nullopt;
        flags[i] = digit == '1';
    }
    return flags;
}

} // namespace widgets::playlist_table_layout
