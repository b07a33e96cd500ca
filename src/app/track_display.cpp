#include "app/track_display.h"

#include "util/text.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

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

    std::string lower_joined(const std::vector<std::string>& names)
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

std::string join_names(const std::vector<std::string>& names)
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

std::string date_added_text(const std::optional<std::string>& date_created)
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

TrackDisplay::TrackDisplay(const TrackDisplay& other)
    : title_key(other.title_key)
    , artist_key(other.artist_key)
    , album_key(other.album_key)
    , artists(other.artists)
    , playlists(other.playlists)
    , kbps(other.kbps)
    , bpm(other.bpm)
    , played(other.played)
    , added(other.added)
    , duration(other.duration)
{
    if (!other.m_text)
        return;
    m_text = std::make_unique_for_overwrite<char[]>(other.m_size);
    m_size = other.m_size;
    std::copy_n(other.m_text.get(), m_size, m_text.get());
    // Views into the other row's block move to this one; views of outside text stay.
    const char* const from = other.m_text.get();
    const auto rebase = [&](std::string_view& view) {
        if (view.data() >= from && view.data() < from + m_size)
            view = std::string_view(m_text.get() + (view.data() - from), view.size());
    };
    for (std::string_view* view :
        { &title_key, &artist_key, &album_key, &artists, &kbps, &bpm, &played, &added, &duration })
        rebase(*view);
    if (playlists)
        rebase(*playlists);
}

TrackDisplay& TrackDisplay::operator=(const TrackDisplay& other)
{
    if (this != &other)
        *this = TrackDisplay(other);
    return *this;
}

bool TrackDisplay::operator==(const TrackDisplay& other) const
{
    return texts() == other.texts() && playlists.has_value() == other.playlists.has_value();
}

TrackDisplay::Texts TrackDisplay::texts() const
{
    return { title_key, artist_key, album_key, artists, playlists.value_or(std::string_view()), kbps, bpm, played,
        added, duration };
}

void TrackDisplay::pack(const Texts& texts, bool has_playlists)
{
    std::size_t size = 0;
    for (std::string_view text : texts)
        size += text.size();
    // The old block may hold the texts: it goes only after the copy.
    auto block = size > 0 ? std::make_unique_for_overwrite<char[]>(size) : nullptr;
    std::array<std::string_view, 10> packed {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::copy_n(texts[i].data(), texts[i].size(), block.get() + at);
        packed[i] = std::string_view(block.get() + at, texts[i].size());
        at += texts[i].size();
    }
    title_key = packed[0];
    artist_key = packed[1];
    album_key = packed[2];
    artists = packed[3];
    playlists = has_playlists ? std::optional<std::string_view>(packed[4]) : std::nullopt;
    kbps = packed[5];
    bpm = packed[6];
    played = packed[7];
    added = packed[8];
    duration = packed[9];
    m_text = std::move(block);
    m_size = size;
}

void TrackDisplay::set_added(std::string_view text)
{
    Texts all = texts();
    all[8] = text;
    pack(all, playlists.has_value());
}

TrackDisplay TrackDisplay::from_track(const jellyfin::model::RemoteTrack& track)
{
    const std::string artists = join_names(track.artists);
    const std::string title_key = util::text::lower(track.name);
    const std::string artist_key = lower_joined(track.artists);
    const std::string album_key = track.album ? util::text::lower(*track.album) : std::string();
    const std::string playlists = join_names(track.playlist_names);
    std::string kbps;
    if (track.cached_audio_bitrate && *track.cached_audio_bitrate != 0) {
        const std::uint64_t bits = *track.cached_audio_bitrate;
        const std::uint64_t rounded = bits > std::numeric_limits<std::uint64_t>::max() - 500
            ? std::numeric_limits<std::uint64_t>::max()
            : bits + 500;
        kbps = std::to_string(rounded / 1000);
    }
    const std::string bpm = track.cached_bpm ? std::to_string(*track.cached_bpm) : std::string();
    std::optional<std::uint64_t> play_count;
    if (track.user_data)
        play_count = track.user_data->play_count;
    const std::string played = played_text(play_count);
    const std::string added = date_added_text(track.date_created);
    const std::string duration = duration_text(track.run_time_ticks);
    TrackDisplay row;
    row.pack({ title_key, artist_key, album_key, artists, playlists, kbps, bpm, played, added, duration },
        !track.playlist_names.empty());
    return row;
}

} // namespace app::track_display
