/*
 * Turns tracks into rows of ten display texts, laid end to end in a shared character block that
 * each row addresses by a start and ten end offsets. from_tracks packs a whole list together,
 * while the setters repack a single row into a block of its own and leave its neighbours alone.
 * Date texts pass through a memo per thread, which a shared generation counter invalidates when
 * the formatter changes.
 */
#include "app/track_display.h"

#include "platform/native_render.h"
#include "util/text.h"
#include "widgets/track_table_text.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace app::track_display {

namespace {

    std::mutex formatter_mutex;
    DateFormatter custom_formatter; // guarded by formatter_mutex
    // Starts at 1 while a new DateMemo holds 0, so a thread's first lookup always adopts the
    // current generation and locale.
    std::atomic<std::uint64_t> memo_generation { 1 };

    // The texts made so far, by the first 11 bytes of the time stamp (all the formatter reads), for
    // the locale they were made in.
    struct DateMemo {
        std::uint64_t generation = 0;
        std::string locale;
        // The transparent comparator lets find take a string_view without building a string.
        std::map<std::string, std::string, std::less<>> texts;
    };

    // Keeps blank names, unlike join_names, and separates with single spaces.
    std::string lower_joined(std::span<const std::string> names)
    {
        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0)
                joined += ' ';
            joined += names[i];
        }
        return util::text::lower(joined);
    }

} // namespace

std::string join_names(std::span<const std::string> names)
{
    std::string out;
    for (const std::string& name : names) {
        // Trimming only decides whether a name is blank; the name is added untrimmed. "A", " ",
        // "B" gives "A, B".
        if (util::text::trim(name).empty())
            continue;
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

std::string duration_text(std::optional<std::uint64_t> ticks)
{
    if (!ticks)
        return std::string(util::text::MISSING);
    // There are 10,000,000 ticks to a second. 1,234,567,890 ticks are 2 whole minutes and 123 % 60
    // = 3 seconds, so "2:03". Minutes are not folded into hours: 75 minutes reads "75:00".
    const std::uint64_t minutes = *ticks / 600'000'000;
    const std::uint64_t seconds = (*ticks / 10'000'000) % 60;
    return fmt::format("{}:{:02}", minutes, seconds);
}

void set_date_formatter(DateFormatter formatter)
{
    {
        std::lock_guard lock(formatter_mutex);
        custom_formatter = std::move(formatter);
    }
    // Comes after the new formatter is stored. The other way round, a thread could adopt the new
    // generation and still keep texts made by the old formatter.
    clear_date_memo();
}

// A thread can't reach the memos of others, so this only moves the counter; each thread empties
// its own memo on its next date lookup.
void clear_date_memo() { memo_generation.fetch_add(1, std::memory_order_relaxed); }

std::string date_added_text(const jellyfin::model::OptionalText& date_created)
{
    if (!date_created)
        return {};
    // "2024-03-05T10:20:30Z" becomes "2024-03-05T", so tracks added on the same day share one memo
    // entry.
    const std::string_view stamp = std::string_view(*date_created).substr(0, 11);
    char locale[64];
    platform::native_render::date_locale_from_environment(locale, sizeof(locale));
    thread_local DateMemo memo;
    const std::uint64_t generation = memo_generation.load(std::memory_order_relaxed);
    if (memo.generation != generation || memo.locale != locale) {
        memo.texts.clear();
        memo.generation = generation;
        memo.locale = locale;
    }
    if (auto it = memo.texts.find(stamp); it != memo.texts.end())
        return it->second;
    // Copied under the lock and called outside it, so a slow formatter holds up no other thread
    // and one that calls set_date_formatter doesn't deadlock.
    DateFormatter custom;
    {
        std::lock_guard lock(formatter_mutex);
        custom = custom_formatter;
    }
    std::string text;
    if (custom) {
        text = widgets::track_table::date_added_text(
            stamp, [&](std::int32_t year, std::int32_t month, std::int32_t day, char* buffer, std::size_t size) {
                const std::string made = custom(CalendarDate { static_cast<std::uint32_t>(year),
                    static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day) });
                // A longer text is cut to size - 1 bytes to leave room for the terminator. An
                // empty one reports failure.
                const std::size_t n = std::min(made.size(), size - 1);
                std::copy_n(made.data(), n, buffer);
                buffer[n] = '\0';
                return n > 0;
            });
    } else {
        text = widgets::track_table::date_added_text(stamp);
    }
    // Unreadable stamps are not kept: they cost no formatting.
    if (!text.empty())
        memo.texts.emplace(std::string(stamp), text);
    return text;
}

namespace {

    // A row's texts and a page's block are counted in 32 bits: a page's block is closed before it
    // would pass this.
    constexpr std::size_t BLOCK_LIMIT = std::numeric_limits<std::uint32_t>::max();

} // namespace

// A moved-from row shows empty texts.
TrackDisplay::TrackDisplay(TrackDisplay&& other) noexcept
    : m_block(std::move(other.m_block))
    , m_start(std::exchange(other.m_start, 0))
    , m_ends(std::exchange(other.m_ends, {}))
    , m_has_playlists(std::exchange(other.m_has_playlists, false))
{
}

TrackDisplay& TrackDisplay::operator=(TrackDisplay&& other) noexcept
{
    // Without this check, a self-move would reset the row's own offsets and lose its texts.
    if (this != &other) {
        m_block = std::move(other.m_block);
        m_start = std::exchange(other.m_start, 0);
        m_ends = std::exchange(other.m_ends, {});
        m_has_playlists = std::exchange(other.m_has_playlists, false);
    }
    return *this;
}

std::string_view TrackDisplay::text(std::size_t index) const
{
    // Ends count from m_start, and each field begins where the one before it ended. With ends 3,
    // 3, 8, field 1 is empty and field 2 is the five bytes from 3.
    const std::uint32_t begin = index == 0 ? 0 : m_ends[index - 1];
    // Returns before touching the block, which a row with only empty texts may not have.
    if (m_ends[index] == begin)
        return {};
    return std::string_view(m_block.data() + m_start + begin, m_ends[index] - begin);
}

bool TrackDisplay::operator==(const TrackDisplay& other) const
{
    // Compares characters rather than blocks and offsets, so a row from from_track equals the same
    // row cut from a list's block.
    return texts() == other.texts() && m_has_playlists == other.m_has_playlists;
}

TrackDisplay::Texts TrackDisplay::texts() const
{
    Texts all;
    for (std::size_t i = 0; i < TEXTS; ++i)
        all[i] = text(i);
    return all;
}

void TrackDisplay::pack(const Texts& texts, bool has_playlists)
{
    std::size_t size = 0;
    for (std::string_view text : texts)
        size += text.size();
    // Thrown before any member changes, so the row keeps its old texts.
    if (size > BLOCK_LIMIT)
        throw std::length_error("a row's texts are too long");
    // The old block may hold the texts: it goes only after the copy.
    util::SharedChars block = size > 0 ? util::SharedChars::allocate(size) : util::SharedChars();
    std::array<std::uint32_t, TEXTS> ends {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < TEXTS; ++i) {
        std::copy_n(texts[i].data(), texts[i].size(), block.data() + at);
        at += texts[i].size();
        ends[i] = static_cast<std::uint32_t>(at);
    }
    m_block = std::move(block);
    m_start = 0;
    m_ends = ends;
    m_has_playlists = has_playlists;
}

// Copies all ten texts into a new block, because a text of another length would shift the fields
// after it and the old block may be shared with other rows.
void TrackDisplay::replace(std::size_t index, std::string_view text, bool has_playlists)
{
    Texts all = texts();
    all[index] = text;
    pack(all, has_playlists);
}

// The index here and in the next two setters must match the field order in row_texts.
void TrackDisplay::set_added(std::string_view text) { replace(8, text, m_has_playlists); }

void TrackDisplay::set_bpm(std::string_view text) { replace(6, text, m_has_playlists); }

void TrackDisplay::set_playlists(std::optional<std::string_view> text)
{
    // No value and an empty text both show nothing, but only the first clears the playlists flag.
    replace(4, text.value_or(std::string_view()), text.has_value());
}

namespace {

    // The ten texts of a track's row, in field order, and whether it lists playlists.
    struct RowTexts {
        std::array<std::string, 10> texts;
        bool has_playlists = false;
    };

    // The order of these fields is fixed: TrackDisplay addresses them by number, and its setters
    // rely on 4, 6 and 8.
    RowTexts row_texts(const jellyfin::model::RemoteTrack& track)
    {
        RowTexts out;
        auto& t = out.texts;
        t[0] = util::text::lower(track.name);
        t[1] = lower_joined(track.artists);
        t[2] = track.album ? util::text::lower(*track.album) : std::string();
        t[3] = join_names(track.artists);
        t[4] = join_names(track.playlist_names);
        if (track.cached_audio_bitrate && *track.cached_audio_bitrate != 0) {
            const std::uint64_t bits = *track.cached_audio_bitrate;
            // Adding 500 before the division rounds to the nearest thousand: 128,499 gives "128"
            // and 128,500 gives "129". Near the top of the range the sum is capped, as it would
            // otherwise wrap to a tiny number. A bitrate of 0 leaves the text empty, like a
            // missing one.
            const std::uint64_t rounded = bits > std::numeric_limits<std::uint64_t>::max() - 500
                ? std::numeric_limits<std::uint64_t>::max()
                : bits + 500;
            t[5] = std::to_string(rounded / 1000);
        }
        t[6] = track.cached_bpm ? std::to_string(*track.cached_bpm) : std::string();
        std::optional<std::uint64_t> play_count;
        if (track.user_data)
            play_count = track.user_data->play_count;
        t[7] = widgets::track_table::played_text(play_count);
        t[8] = date_added_text(track.date_created);
        t[9] = duration_text(track.run_time_ticks);
        // Taken from the list, not the joined text, so a track whose playlist names are all blank
        // still counts as having playlists.
        out.has_playlists = !track.playlist_names.empty();
        return out;
    }

} // namespace

TrackDisplay TrackDisplay::from_track(const jellyfin::model::RemoteTrack& track)
{
    const RowTexts made = row_texts(track);
    // These are views into `made`, which has to live until pack has copied them.
    Texts texts;
    std::copy(made.texts.begin(), made.texts.end(), texts.begin());
    TrackDisplay row;
    row.pack(texts, made.has_playlists);
    return row;
}

std::vector<TrackDisplay> TrackDisplay::from_tracks(std::span<const jellyfin::model::RemoteTrack> tracks)
{
    // The texts go into one buffer first (ends per field), then into shared blocks of exact size: one
    // for the whole list unless it would pass the limit.
    std::vector<TrackDisplay> rows(tracks.size());
    std::string all;
    std::size_t first = 0; // the first row whose texts `all` holds
    // Gives the rows from `first` up to but not including `end` one block with the buffered texts,
    // then starts a new range. If all of those texts were empty the rows get no block, which
    // text() allows for.
    const auto close = [&](std::size_t end) {
        if (!all.empty()) {
            const util::SharedChars block(all);
            for (std::size_t i = first; i < end; ++i)
                rows[i].m_block = block;
        }
        all.clear();
        first = end;
    };
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const RowTexts made = row_texts(tracks[i]);
        std::size_t size = 0;
        for (const std::string& text : made.texts)
            size += text.size();
        if (size > BLOCK_LIMIT)
            throw std::length_error("a row's texts are too long");
        // A block of one page counts in 32 bits, and so do its rows' references.
        if (all.size() + size > BLOCK_LIMIT || i - first >= BLOCK_LIMIT - 1)
            close(i);
        TrackDisplay& row = rows[i];
        // Read after a possible close, so the first row of a new block starts at 0.
        row.m_start = static_cast<std::uint32_t>(all.size());
        std::size_t at = 0;
        for (std::size_t k = 0; k < TEXTS; ++k) {
            all += made.texts[k];
            at += made.texts[k].size();
            row.m_ends[k] = static_cast<std::uint32_t>(at);
        }
        row.m_has_playlists = made.has_playlists;
    }
    // Hands out the last block; without it the remaining rows would have offsets but no
    // characters.
    close(tracks.size());
    return rows;
}

} // namespace app::track_display
