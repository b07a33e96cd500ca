#pragma once

// The pre-formatted text of one track row and its lower-cased search keys, built once per track when
// it enters the shown view's snapshot and never on a frame. Pure: callable from any thread (rows of a
// cached page are built on the runtime, the rest on the main thread).

#include "jellyfin/model.h"
#include "util/shared_chars.h"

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

// A row's ten texts sit one after another in one block (one allocation instead of ten strings): its
// own, or one shared by a page of rows (`from_tracks`). The row keeps where each text ends, not ten
// views: a library holds tens of thousands of rows. The block is never written after it is made, so a
// copy shares it (a changed text goes into a fresh block).
class TrackDisplay {
public:
    TrackDisplay() = default;
    TrackDisplay(const TrackDisplay& other) = default;
    TrackDisplay(TrackDisplay&& other) noexcept;
    TrackDisplay& operator=(const TrackDisplay& other) = default;
    TrackDisplay& operator=(TrackDisplay&& other) noexcept;

    std::string_view title_key() const { return text(0); } // lower-cased Name
    std::string_view artist_key() const { return text(1); } // lower-cased Artists joined with " "
    std::string_view album_key() const { return text(2); } // lower-cased Album, or empty
    std::string_view artists() const { return text(3); } // join_names(Artists)
    // join_names(playlist_names); absent when there are none
    std::optional<std::string_view> playlists() const
    {
        return m_has_playlists ? std::optional<std::string_view>(text(4)) : std::nullopt;
    }
    std::string_view kbps() const { return text(5); } // from the measured bitrate; empty when unknown or 0
    std::string_view bpm() const { return text(6); } // empty when unknown
    std::string_view played() const { return text(7); } // play count, or "—"
    std::string_view added() const { return text(8); } // short local date of DateCreated, or empty
    std::string_view duration() const { return text(9); } // m:ss, or "—"

    static TrackDisplay from_track(const jellyfin::model::RemoteTrack& track);
    // The rows of many tracks, in order, with all their texts in one block.
    static std::vector<TrackDisplay> from_tracks(std::span<const jellyfin::model::RemoteTrack> tracks);

    // Replace one text, keeping every other one: the date text (the daily refresh), the tempo, the
    // playlists (absent: none).
    void set_added(std::string_view text);
    void set_bpm(std::string_view text);
    void set_playlists(std::optional<std::string_view> text);

    bool operator==(const TrackDisplay& other) const;

private:
    static constexpr std::size_t TEXTS = 10;
    // The fields' texts in field order; the playlists' is empty when absent.
    using Texts = std::array<std::string_view, TEXTS>;

    std::string_view text(std::size_t index) const;
    Texts texts() const;
    // Copies the texts into a fresh block of their own.
    void pack(const Texts& texts, bool has_playlists);
    void replace(std::size_t index, std::string_view text, bool has_playlists);

    util::SharedChars m_block; // none while every text is empty
    std::uint32_t m_start = 0; // where the first text starts in the block
    std::array<std::uint32_t, TEXTS> m_ends {}; // where each text ends, from m_start
    bool m_has_playlists = false;
};

// The names joined with ", ", skipping names that are blank after trimming (kept untrimmed otherwise).
std::string join_names(std::span<const std::string> names);

// "m:ss" of a running time in ticks (10,000,000 per second); minutes are not wrapped at 60. "—" when
// absent.
std::string duration_text(std::optional<std::uint64_t> ticks);

// A calendar day, as a test's date formatter receives it.
struct CalendarDate {
    std::uint32_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    bool operator==(const CalendarDate&) const = default;
};
using DateFormatter = std::function<std::string(const CalendarDate&)>;
// Replaces the short-date formatter of every thread (tests); nullptr restores the locale's
// (sorvane_short_date). Call before rows are
// built, not while other threads build them. Clears the memo.
void set_date_formatter(DateFormatter formatter);

// The table's date-added text of DateCreated (widgets::track_table::date_added_text): the short date
// of its leading year-month-day, or empty when it cannot be read. Memoised per day and locale in a
// per-thread map (a library has few distinct days and ICU formatting is slow).
std::string date_added_text(const jellyfin::model::OptionalText& date_created);
// Forgets the memo of every thread (each thread drops its map at its next lookup). Called by the
// daily date-label refresh.
void clear_date_memo();

} // namespace app::track_display
