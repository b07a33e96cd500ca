#pragma once

// The pre-formatted text of one track row and its lower-cased search keys, built once per track when
// it enters the shown view's snapshot and never on a frame. Pure: callable from any thread (rows of a
// cached page are built on the runtime, the rest on the main thread).

#include "jellyfin/model.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::track_display {

// The texts are views into one block the row holds (one allocation instead of ten strings): its own,
// or one shared by a page of rows (`from_tracks`). The block is never written after it is made, so a
// copy shares it. A field may also be pointed at text that outlives the row, e.g. a literal.
struct TrackDisplay {
    std::string_view title_key; // lower-cased Name
    std::string_view artist_key; // lower-cased Artists joined with " "
    std::string_view album_key; // lower-cased Album, or empty
    std::string_view artists; // join_names(Artists)
    std::optional<std::string_view> playlists; // join_names(playlist_names); absent when there are none
    std::string_view kbps; // from the measured bitrate; empty when unknown or 0
    std::string_view bpm; // empty when unknown
    std::string_view played; // play count, or "—"
    std::string_view added; // short local date of DateCreated, or empty
    std::string_view duration; // m:ss, or "—"

    static TrackDisplay from_track(const jellyfin::model::RemoteTrack& track);
    // The rows of many tracks, in order, with all their texts in one block.
    static std::vector<TrackDisplay> from_tracks(std::span<const jellyfin::model::RemoteTrack> tracks);

    // Replaces the date text (the daily refresh), keeping every other text.
    void set_added(std::string_view text);

    bool operator==(const TrackDisplay& other) const;

private:
    // The fields' texts in field order; the playlists' is empty when absent.
    using Texts = std::array<std::string_view, 10>;
    Texts texts() const;
    // Copies the texts into a fresh block and points the fields at it.
    void pack(const Texts& texts, bool has_playlists);
    // Points the fields at the texts, which `block` holds.
    void point_at(const Texts& texts, bool has_playlists, std::shared_ptr<const char[]> block);

    std::shared_ptr<const char[]> m_text;
};

// The names joined with ", ", skipping names that are blank after trimming (kept untrimmed otherwise).
std::string join_names(std::span<const std::string> names);

// "m:ss" of a running time in ticks (10,000,000 per second); minutes are not wrapped at 60. "—" when
// absent.
std::string duration_text(std::optional<std::uint64_t> ticks);

// The decimal play count, or "—" when absent.
std::string played_text(std::optional<std::uint64_t> play_count);

// The year, month and day at the start of a server time stamp ("2024-02-29T10:00:00Z"): its first
// 10 bytes split at "-" into three unsigned decimal numbers (a leading "+" allowed), a real calendar
// date. None for anything else.
struct CalendarDate {
    std::uint32_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    bool operator==(const CalendarDate&) const = default;
};
std::optional<CalendarDate> parse_date_prefix(std::string_view text);

// Formats a calendar date as the user's short date. The default uses ICU's best "yyMd" pattern for
// the default locale; empty when formatting fails.
using DateFormatter = std::function<std::string(const CalendarDate&)>;
std::string icu_short_date(const CalendarDate& date);
// Replaces the formatter of every thread (tests); nullptr restores the ICU one. Call before rows are
// built, not while other threads build them. Clears the memo.
void set_date_formatter(DateFormatter formatter);

// The short date of DateCreated's leading year-month-day, or empty when it cannot be read. Memoised
// per date in a per-thread map (a library has few distinct days and ICU formatting is slow).
std::string date_added_text(const std::optional<std::string>& date_created);
// Forgets the memo of every thread (each thread drops its map at its next lookup). Called by the
// daily date-label refresh.
void clear_date_memo();

} // namespace app::track_display
