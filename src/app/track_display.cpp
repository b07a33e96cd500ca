#include "app/track_display.h"

#include "util/text.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>
#include <utility>

namespace app::track_display {

namespace {

    std::mutex formatter_mutex;
    DateFormatter custom_formatter; // guarded by formatter_mutex
    std::atomic<std::uint64_t> memo_generation { 1 };

    struct DateMemo {
        std::uint64_t generation = 0;
        std::map<std::uint32_t, std::string> texts; // by year * 10000 + month * 100 + day
    };

    bool is_leap(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

    std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month)
    {
        switch (month) {
        case 2:
            return is_leap(year) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
        }
    }

    std::optional<std::uint32_t> parse_piece(std::string_view piece)
    {
        if (!piece.empty() && piece.front() == '+')
            piece.remove_prefix(1);
        if (piece.empty())
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > std::numeric_limits<std::uint32_t>::max())
                return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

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
    const std::uint64_t minutes = *ticks / 600'000'000;
    const std::uint64_t seconds = (*ticks / 10'000'000) % 60;
    return fmt::format("{}:{:02}", minutes, seconds);
}

std::string played_text(std::optional<std::uint64_t> play_count)
{
    return play_count ? std::to_string(*play_count) : std::string(util::text::MISSING);
}

std::optional<CalendarDate> parse_date_prefix(std::string_view text)
{
    if (text.size() < 10)
        return std::nullopt;
    // The 10th byte must end a character: the next byte may not be a continuation byte.
    if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80)
        return std::nullopt;
    const std::string_view head = text.substr(0, 10);
    if (!util::text::is_valid_utf8(head))
        return std::nullopt;
    std::uint32_t parts[3] {};
    std::size_t begin = 0;
    for (int i = 0; i < 3; ++i) {
        if (begin > head.size())
            return std::nullopt;
        const std::size_t end = std::min(head.find('-', begin), head.size());
        auto value = parse_piece(head.substr(begin, end - begin));
        if (!value)
            return std::nullopt;
        parts[i] = *value;
        begin = end + 1;
    }
    CalendarDate date { parts[0], parts[1], parts[2] };
    if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > days_in_month(date.year, date.month))
        return std::nullopt;
    return date;
}

std::string icu_short_date(const CalendarDate& date)
{
    // One formatter per thread: ICU formatters are not safe to share while formatting.
    thread_local std::unique_ptr<icu::SimpleDateFormat> format = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status))
            return std::unique_ptr<icu::SimpleDateFormat>();
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("yyMd"), status);
        if (U_FAILURE(status))
            return std::unique_ptr<icu::SimpleDateFormat>();
        auto made = std::make_unique<icu::SimpleDateFormat>(pattern, icu::Locale::getDefault(), status);
        if (U_FAILURE(status))
            return std::unique_ptr<icu::SimpleDateFormat>();
        // The date is a calendar day, not an instant: format it in UTC so no zone moves it.
        made->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
        return made;
    }();
    if (!format || date.year > 9999)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    icu::Calendar* calendar = format->getCalendar()->clone();
    if (!calendar)
        return {};
    calendar->clear();
    calendar->set(static_cast<int32_t>(date.year), static_cast<int32_t>(date.month - 1), static_cast<int32_t>(date.day),
        12, 0, 0);
    const UDate when = calendar->getTime(status);
    delete calendar;
    if (U_FAILURE(status))
        return {};
    icu::UnicodeString text;
    format->format(when, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

void set_date_formatter(DateFormatter formatter)
{
    {
        std::lock_guard lock(formatter_mutex);
        custom_formatter = std::move(formatter);
    }
    clear_date_memo();
}

void clear_date_memo() { memo_generation.fetch_add(1, std::memory_order_relaxed); }

std::string date_added_text(const jellyfin::model::OptionalText& date_created)
{
    if (!date_created)
        return {};
    const auto date = parse_date_prefix(*date_created);
    if (!date)
        return {};
    thread_local DateMemo memo;
    const std::uint64_t generation = memo_generation.load(std::memory_order_relaxed);
    if (memo.generation != generation) {
        memo.texts.clear();
        memo.generation = generation;
    }
    const std::uint32_t key = date->year * 10000 + date->month * 100 + date->day;
    if (date->year < 400'000) {
        if (auto it = memo.texts.find(key); it != memo.texts.end())
            return it->second;
    }
    DateFormatter formatter;
    {
        std::lock_guard lock(formatter_mutex);
        formatter = custom_formatter;
    }
    std::string text = formatter ? formatter(*date) : icu_short_date(*date);
    if (date->year < 400'000)
        memo.texts.emplace(key, text);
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
    const std::uint32_t begin = index == 0 ? 0 : m_ends[index - 1];
    if (m_ends[index] == begin)
        return {};
    return std::string_view(m_block.data() + m_start + begin, m_ends[index] - begin);
}

bool TrackDisplay::operator==(const TrackDisplay& other) const
{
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

void TrackDisplay::replace(std::size_t index, std::string_view text, bool has_playlists)
{
    Texts all = texts();
    all[index] = text;
    pack(all, has_playlists);
}

void TrackDisplay::set_added(std::string_view text) { replace(8, text, m_has_playlists); }

void TrackDisplay::set_bpm(std::string_view text) { replace(6, text, m_has_playlists); }

void TrackDisplay::set_playlists(std::optional<std::string_view> text)
{
    replace(4, text.value_or(std::string_view()), text.has_value());
}

namespace {

    // The ten texts of a track's row, in field order, and whether it lists playlists.
    struct RowTexts {
        std::array<std::string, 10> texts;
        bool has_playlists = false;
    };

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
            const std::uint64_t rounded = bits > std::numeric_limits<std::uint64_t>::max() - 500
                ? std::numeric_limits<std::uint64_t>::max()
                : bits + 500;
            t[5] = std::to_string(rounded / 1000);
        }
        t[6] = track.cached_bpm ? std::to_string(*track.cached_bpm) : std::string();
        std::optional<std::uint64_t> play_count;
        if (track.user_data)
            play_count = track.user_data->play_count;
        t[7] = played_text(play_count);
        t[8] = date_added_text(track.date_created);
        t[9] = duration_text(track.run_time_ticks);
        out.has_playlists = !track.playlist_names.empty();
        return out;
    }

} // namespace

TrackDisplay TrackDisplay::from_track(const jellyfin::model::RemoteTrack& track)
{
    const RowTexts made = row_texts(track);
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
        row.m_start = static_cast<std::uint32_t>(all.size());
        std::size_t at = 0;
        for (std::size_t k = 0; k < TEXTS; ++k) {
            all += made.texts[k];
            at += made.texts[k].size();
            row.m_ends[k] = static_cast<std::uint32_t>(at);
        }
        row.m_has_playlists = made.has_playlists;
    }
    close(tracks.size());
    return rows;
}

} // namespace app::track_display
