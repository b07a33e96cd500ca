#include "local/table_sort.h"

#include "jellyfin/model.h"
#include "local/fixture_track.h"
#include "util/app_paths.h"
#include "util/atomic_file.h"
#include "util/json_reader.h"
#include "util/log.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <numeric>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

namespace local::table_sort {

namespace {

    struct KeyName {
        SortKey key;
        std::string_view name;
    };

    constexpr KeyName KEY_NAMES[] = {
        { SortKey::Natural, "natural" },
        { SortKey::Title, "title" },
        { SortKey::Artist, "artist" },
        { SortKey::Album, "album" },
        { SortKey::Playlist, "playlist" },
        { SortKey::Bitrate, "bitrate" },
        { SortKey::Bpm, "bpm" },
        { SortKey::Played, "played" },
        { SortKey::DateAdded, "dateAdded" },
        { SortKey::Duration, "duration" },
        { SortKey::Favorite, "favorite" },
    };

    struct HeaderName {
        std::string_view header;
        SortKey key;
    };

    constexpr HeaderName HEADER_NAMES[] = {
        { "#", SortKey::Natural },
        { "TITLE", SortKey::Title },
        { "NAME", SortKey::Title },
        { "STATION", SortKey::Title },
        { "ARTIST", SortKey::Artist },
        { "DETAILS", SortKey::Artist },
        { "ALBUM", SortKey::Album },
        { "STYLE", SortKey::Album },
        { "PLAYLIST", SortKey::Playlist },
        { "KBPS", SortKey::Bitrate },
        { "BITRATE", SortKey::Bitrate },
        { "BPM", SortKey::Bpm },
        { "PLAYED", SortKey::Played },
        { "ADDED", SortKey::DateAdded },
        { "DATE ADDED", SortKey::DateAdded },
        { "TIME", SortKey::Duration },
        { "DURATION", SortKey::Duration },
        { "FAVORITE", SortKey::Favorite },
    };

    std::weak_ordering reversed(std::weak_ordering order, bool descending) { return descending ? 0 <=> order : order; }

    // --- compare_text

    // Walks a UTF-8 text one scalar value at a time; an invalid sequence reads as U+FFFD.
    struct Cursor {
        const uint8_t* bytes;
        int32_t length;
        int32_t offset = 0;
        size_t characters = 0; // scalar values taken so far

        explicit Cursor(std::string_view text)
            : bytes(reinterpret_cast<const uint8_t*>(text.data()))
            , length(static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)))
        {
        }

        bool done() const { return offset >= length; }
        bool at_digit() const { return !done() && bytes[offset] >= '0' && bytes[offset] <= '9'; }

        UChar32 next()
        {
            ++characters;
            const uint8_t lead = bytes[offset];
            if (lead < 0x80) {
                ++offset;
                return lead;
            }
            UChar32 c = 0;
            U8_NEXT(bytes, offset, length, c);
            return c < 0 ? 0xFFFD : c;
        }

        // The run of ASCII digits from here, without its leading zeros.
        std::string_view digit_run()
        {
            const int32_t begin = offset;
            while (at_digit())
                ++offset;
            characters += static_cast<size_t>(offset - begin);
            int32_t significant = begin;
            while (significant < offset && bytes[significant] == '0')
                ++significant;
            return { reinterpret_cast<const char*>(bytes + significant), static_cast<size_t>(offset - significant) };
        }

        void skip_rest()
        {
            while (!done())
                next();
        }
    };

    // The full lower case of one character, as UTF-8. The full mapping differs from the simple one only
    // for U+0130 (İ → i + combining dot above).
    struct LowerForm {
        uint8_t bytes[8];
        int32_t length = 0;

        explicit LowerForm(UChar32 c)
        {
            if (c < 0x80) {
                bytes[0] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
                length = 1;
                return;
            }
            if (c == 0x130) {
                bytes[0] = 'i';
                bytes[1] = 0xCC;
                bytes[2] = 0x87;
                length = 3;
                return;
            }
            U8_APPEND_UNSAFE(bytes, length, u_tolower(c));
        }
    };

    std::weak_ordering compare_bytes(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length)
    {
        const auto common = std::min(a_length, b_length);
        if (common > 0) {
            const int c = std::memcmp(a, b, common);
            if (c != 0)
                return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
        }
        return a_length <=> b_length;
    }

    // Digit runs without leading zeros: more digits is greater, else the first differing digit decides.
    std::weak_ordering compare_numbers(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return a.size() <=> b.size();
        const int c = a.compare(b);
        return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    }

    std::weak_ordering compare_ascending(std::string_view a_text, std::string_view b_text)
    {
        Cursor a(a_text);
        Cursor b(b_text);
        while (!a.done() && !b.done()) {
            if (a.at_digit() && b.at_digit()) {
                const auto order = compare_numbers(a.digit_run(), b.digit_run());
                if (order != 0)
                    return order;
                continue;
            }
            const UChar32 ca = a.next();
            const UChar32 cb = b.next();
            if (ca == cb)
                continue;
            const LowerForm la(ca);
            const LowerForm lb(cb);
            const auto order
                = compare_bytes(la.bytes, static_cast<size_t>(la.length), lb.bytes, static_cast<size_t>(lb.length));
            if (order != 0)
                return order;
        }
        // One text's pieces are a prefix of the other's: the prefix is less. Only equal pieces go by the
        // whole length, so the comparison stays transitive ("0001" < "1b" although it is longer).
        if (a.done() != b.done())
            return a.done() ? std::weak_ordering::less : std::weak_ordering::greater;
        a.skip_rest();
        b.skip_rest();
        return a.characters <=> b.characters;
    }

    // --- sort keys

    // The key of `text` (see text_sort_key). Every byte of a lower-case form is stored plus one, so
    // that the end of the pieces (0) sorts before any piece. A digit run starts with a byte inside the
    // range the digits take (0x31–0x3A): against a character, a run compares as its first digit
    // would; against another run, the count of significant digits and then the digits decide.
    // U+0130's form (i + U+0307) continues past the form of i, which compares less however the texts
    // go on: it is stored as i and 0xFF, above every byte a piece can start with.
    // At most three key bytes per text byte (an invalid byte reads as U+FFFD; a digit run adds at
    // most its own length), and the end with the count.
    std::size_t sort_key_bound(std::string_view text) { return 3 * text.size() + 9; }

    // The characters from U+0080 to U+FFFF whose lower case is another character. Looked up once, so
    // that most characters of other scripts (CJK, kana, lower-case letters) skip the general mapping.
    const std::bitset<0x10000>& changed_by_lower_case()
    {
        static const std::bitset<0x10000> changed = [] {
            std::bitset<0x10000> set;
            for (UChar32 c = 0x80; c < 0x10000; ++c)
                if (!U_IS_SURROGATE(c) && u_tolower(c) != c)
                    set.set(static_cast<std::size_t>(c));
            return set;
        }();
        return changed;
    }

    // Writes the key at `key`, which has room for sort_key_bound(text) bytes; answers its end.
    char* write_sort_key(char* key, std::string_view text)
    {
        const auto put = [&key](std::uint64_t byte) { *key++ = static_cast<char>(byte); };
        const auto put_big_endian = [&put](std::uint64_t value) {
            for (int shift = 56; shift >= 0; shift -= 8)
                put((value >> shift) & 0xFF);
        };
        // A character's UTF-8 bytes, each plus one (UTF-8 never holds 0xFF).
        const auto put_character = [&put](UChar32 c) {
            uint8_t bytes[U8_MAX_LENGTH];
            int32_t length = 0;
            U8_APPEND_UNSAFE(bytes, length, c);
            for (int32_t i = 0; i < length; ++i)
                put(bytes[i] + 1u);
        };
        const auto& changed = changed_by_lower_case();
        Cursor cursor(text);
        while (!cursor.done()) {
            const uint8_t lead = cursor.bytes[cursor.offset];
            if (lead < 0x80) {
                if (lead >= '0' && lead <= '9') {
                    const auto run = cursor.digit_run();
                    if (run.size() < 9) {
                        put(0x31 + run.size());
                    } else {
                        put(0x3A);
                        put_big_endian(run.size());
                    }
                    key = std::copy(run.begin(), run.end(), key);
                    continue;
                }
                // The common case, without the general lower-case mapping.
                ++cursor.offset;
                ++cursor.characters;
                put((lead >= 'A' && lead <= 'Z' ? lead + ('a' - 'A') : lead) + 1);
                continue;
            }
            ++cursor.characters;
            UChar32 c = 0;
            U8_NEXT(cursor.bytes, cursor.offset, cursor.length, c);
            if (c < 0)
                c = 0xFFFD;
            if (c < 0x10000 && !changed[static_cast<std::size_t>(c)]) {
                put_character(c);
            } else if (c == 0x130) {
                put('i' + 1);
                put(0xFF);
            } else {
                put_character(u_tolower(c));
            }
        }
        put(0);
        put_big_endian(cursor.characters);
        return key;
    }

    // Eight key bytes from `depth` as one big-endian number, zeros past the key's end. At least eight
    // readable bytes follow every key.
    std::uint64_t key_word(const char* key, std::size_t length, std::size_t depth)
    {
        if (depth >= length)
            return 0;
        std::uint64_t word = 0;
        std::memcpy(&word, key + depth, sizeof word);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64(word);
        const std::size_t left = length - depth;
        return left >= 8 ? word : word & ~(~std::uint64_t { 0 } >> (8 * left));
    }

    // Sorts `indices` by the keys of their rows' texts: rows with a text (`text_of` answers a pointer)
    // by key, ties in index order, then rows without one, then indices at or past `count`, both in
    // index order. The same order as sort_indices with compare_text and the missing-last rule.
    // Answers how many rows had a text; `ties`, when given, gets a flag for each of them in the new
    // order: set where the row's text equals the one before it.
    template <class TextOf>
    std::size_t sort_by_text_keys(std::span<std::size_t> indices, std::size_t count, bool descending, TextOf text_of,
        std::vector<std::uint8_t>* ties = nullptr)
    {
        // Each key is stored after its row's index and its length. An entry carries eight key bytes
        // from the depth its range is sorted at, so that comparisons read no key: a range of equal
        // words is sorted again by the next eight bytes, until its keys differ or end.
        struct Entry {
            std::uint64_t word;
            std::size_t offset; // of the key in `keys`
        };
        constexpr std::size_t HEADER = 2 * sizeof(std::size_t);
        constexpr std::size_t SLACK = sizeof(std::uint64_t);
        std::size_t capacity = indices.size() * 64 + SLACK; // a guess, grown for longer texts
        std::unique_ptr<char[]> keys(new char[capacity]); // not zeroed: every byte read is written first
        std::size_t used = 0;
        std::vector<Entry> entries;
        entries.reserve(indices.size());
        std::vector<std::size_t> missing;
        std::vector<std::size_t> invalid;
        for (const std::size_t index : indices) {
            if (index >= count) {
                invalid.push_back(index);
                continue;
            }
            std::string_view text;
            if (!text_of(index, text)) {
                missing.push_back(index);
                continue;
            }
            const std::size_t need = HEADER + sort_key_bound(text) + SLACK;
            if (capacity - used < need) {
                capacity = std::max(2 * capacity, used + need);
                std::unique_ptr<char[]> grown(new char[capacity]);
                std::memcpy(grown.get(), keys.get(), used);
                keys = std::move(grown);
            }
            char* const key = keys.get() + used + HEADER;
            const std::size_t length = static_cast<std::size_t>(write_sort_key(key, text) - key);
            std::memcpy(key - HEADER, &index, sizeof index);
            std::memcpy(key - sizeof length, &length, sizeof length);
            std::memset(key + length, 0, SLACK);
            entries.push_back({ key_word(key, length, 0), used + HEADER });
            used += HEADER + length;
        }
        const char* base = keys.get();
        const auto header_of = [base](const Entry& e, std::size_t field) {
            std::size_t value = 0;
            std::memcpy(&value, base + e.offset - HEADER + field * sizeof value, sizeof value);
            return value;
        };
        const auto index_of = [&](const Entry& e) { return header_of(e, 0); };
        const auto length_of = [&](const Entry& e) { return header_of(e, 1); };
        const auto before
            = [descending](const Entry& a, const Entry& b) { return descending ? a.word > b.word : a.word < b.word; };

        struct Range {
            std::size_t begin;
            std::size_t end;
            std::size_t depth;
        };
        if (ties)
            ties->assign(entries.size(), 0);
        std::vector<Range> pending;
        if (entries.size() > 1)
            pending.push_back({ 0, entries.size(), 0 });
        while (!pending.empty()) {
            const Range range = pending.back();
            pending.pop_back();
            const auto first = entries.begin() + static_cast<std::ptrdiff_t>(range.begin);
            const auto last = entries.begin() + static_cast<std::ptrdiff_t>(range.end);
            bool one_word = true;
            if (range.depth > 0) {
                for (auto e = first; e != last; ++e) {
                    e->word = key_word(base + e->offset, length_of(*e), range.depth);
                    one_word = one_word && e->word == first->word;
                }
            }
            // Rows that share these eight bytes too (one long common text) need no sort at this depth.
            if (!one_word || range.depth == 0)
                std::sort(first, last, before);
            for (auto run = first; run != last;) {
                auto next = run + 1;
                while (next != last && next->word == run->word)
                    ++next;
                if (next - run > 1) {
                    // Keys are never a proper prefix of each other: when one ends in these bytes, the
                    // run holds equal texts, which go by index.
                    if (length_of(*run) <= range.depth + 8) {
                        std::sort(run, next, [&](const Entry& a, const Entry& b) { return index_of(a) < index_of(b); });
                        if (ties)
                            std::fill(ties->begin() + (run - entries.begin()) + 1,
                                ties->begin() + (next - entries.begin()), 1);
                    } else
                        pending.push_back({ static_cast<std::size_t>(run - entries.begin()),
                            static_cast<std::size_t>(next - entries.begin()), range.depth + 8 });
                }
                run = next;
            }
        }
        std::sort(missing.begin(), missing.end());
        std::sort(invalid.begin(), invalid.end());
        auto out = indices.begin();
        for (const auto& e : entries)
            *out++ = index_of(e);
        out = std::copy(missing.begin(), missing.end(), out);
        std::copy(invalid.begin(), invalid.end(), out);
        return entries.size();
    }

    // --- compare_remote

    // A text value is missing when absent or only white space; present ones compare untrimmed.
    // The text unless it is absent or blank.
    std::optional<std::string_view> present_text(std::optional<std::string_view> text)
    {
        return text && !util::text::trim(*text).empty() ? text : std::nullopt;
    }

    std::string joined(std::span<const std::string> parts)
    {
        std::string out;
        for (const auto& part : parts) {
            if (!out.empty())
                out += ", ";
            out += part;
        }
        return out;
    }

    // Missing values last in both orders; present values compare as `compare` says (it applies the
    // descending flag itself).
    template <class P, class Compare> std::weak_ordering missing_last(const P& a, const P& b, Compare compare)
    {
        if (!a || !b)
            return static_cast<bool>(!a) <=> static_cast<bool>(!b);
        return compare(*a, *b);
    }

    std::weak_ordering text_missing_last(
        std::optional<std::string_view> a, std::optional<std::string_view> b, bool descending)
    {
        return missing_last(present_text(a), present_text(b),
            [descending](std::string_view x, std::string_view y) { return compare_text(x, y, descending); });
    }

    std::weak_ordering artists(
        const jellyfin::model::RemoteTrack& a, const jellyfin::model::RemoteTrack& b, bool descending)
    {
        // Most tracks have one artist: compare it in place rather than building the joined text.
        if (a.artists.size() <= 1 && b.artists.size() <= 1)
            return compare_text(a.artists.empty() ? std::string_view() : std::string_view(a.artists[0]),
                b.artists.empty() ? std::string_view() : std::string_view(b.artists[0]), descending);
        return compare_text(joined(a.artists), joined(b.artists), descending);
    }

    template <class N>
    std::weak_ordering number_missing_last(const std::optional<N>& a, const std::optional<N>& b, bool descending)
    {
        return missing_last(a, b, [descending](N x, N y) { return reversed(x <=> y, descending); });
    }

    std::optional<std::string> playlist_text(const jellyfin::model::RemoteTrack& track)
    {
        if (track.playlist_names.empty())
            return std::nullopt;
        return joined(track.playlist_names);
    }

    std::optional<uint64_t> play_count(const jellyfin::model::RemoteTrack& track)
    {
        return track.user_data ? track.user_data->play_count : std::nullopt;
    }

    bool is_favorite(const jellyfin::model::RemoteTrack& track)
    {
        return track.user_data && track.user_data->is_favorite.value_or(false);
    }

    // Sorts `indices` by `compare(a, b)` of valid indices, smaller index first on ties; indices at or past
    // `count` go last, in index order.
    template <class Compare> void sort_indices(std::span<std::size_t> indices, std::size_t count, Compare compare)
    {
        std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
            const bool valid_a = a < count;
            const bool valid_b = b < count;
            if (valid_a != valid_b)
                return valid_a;
            if (valid_a) {
                const auto order = compare(a, b);
                if (order != 0)
                    return order < 0;
            }
            return a < b;
        });
    }

    // --- preferences file

    struct StoredPreference {
        std::string key;
        std::string order;
    };

    const util::json::Record<StoredPreference>& json_record(util::json::Tag<StoredPreference>)
    {
        static const util::json::Record<StoredPreference> record { "struct SortPreference",
            {
                util::json::required("key", &StoredPreference::key),
                util::json::required("order", &StoredPreference::order),
            },
            util::json::UnknownKeys::Skip, util::json::Forms::ObjectOnly };
        return record;
    }

} // namespace

std::string_view file_name(SortKey key)
{
    for (const auto& entry : KEY_NAMES)
        if (entry.key == key)
            return entry.name;
    return "natural";
}

std::string_view file_name(SortOrder order) { return order == SortOrder::Descending ? "descending" : "ascending"; }

std::optional<SortKey> sort_key_from_file_name(std::string_view name)
{
    for (const auto& entry : KEY_NAMES)
        if (entry.name == name)
            return entry.key;
    return std::nullopt;
}

std::optional<SortOrder> sort_order_from_file_name(std::string_view name)
{
    if (name == "ascending")
        return SortOrder::Ascending;
    if (name == "descending")
        return SortOrder::Descending;
    return std::nullopt;
}

std::optional<SortKey> sort_key_from_header(std::string_view header)
{
    std::string text(util::text::trim(header));
    if (text.empty())
        return std::nullopt;
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const auto& entry : HEADER_NAMES)
        if (entry.header == text)
            return entry.key;
    return std::nullopt;
}

SortPreference after_header_click(SortPreference current, SortKey clicked)
{
    if (clicked == SortKey::Natural)
        return {};
    if (clicked != current.key)
        return { clicked, SortOrder::Ascending };
    return { clicked, current.descending() ? SortOrder::Ascending : SortOrder::Descending };
}

std::weak_ordering compare_text(std::string_view a, std::string_view b, bool descending)
{
    return reversed(compare_ascending(a, b), descending);
}

std::weak_ordering compare_remote(
    const jellyfin::model::RemoteTrack& a, const jellyfin::model::RemoteTrack& b, bool descending, SortKey key)
{
    switch (key) {
    case SortKey::Natural:
        return std::weak_ordering::equivalent;
    case SortKey::Title:
        return compare_text(a.name, b.name, descending);
    case SortKey::Artist:
        return artists(a, b, descending);
    case SortKey::Album:
        return text_missing_last(a.album.view(), b.album.view(), descending);
    case SortKey::Playlist:
        return text_missing_last(playlist_text(a), playlist_text(b), descending);
    case SortKey::Bitrate:
        return number_missing_last(a.cached_audio_bitrate, b.cached_audio_bitrate, descending);
    case SortKey::Bpm:
        return number_missing_last(a.cached_bpm, b.cached_bpm, descending);
    case SortKey::Played:
        return number_missing_last(play_count(a), play_count(b), descending);
    case SortKey::DateAdded:
        return text_missing_last(a.date_created.view(), b.date_created.view(), descending);
    case SortKey::Duration:
        return number_missing_last(a.run_time_ticks, b.run_time_ticks, descending);
    case SortKey::Favorite:
        return reversed(is_favorite(a) <=> is_favorite(b), descending);
    }
    return std::weak_ordering::equivalent;
}

void sort_remote_indices(
    std::span<std::size_t> indices, std::span<const jellyfin::model::RemoteTrack> tracks, SortPreference preference)
{
    if (preference.key == SortKey::Natural) {
        // Valid indices by value in the asked order; indices past the list last, ascending, in both.
        const std::size_t count = tracks.size();
        const bool descending = preference.descending();
        std::sort(indices.begin(), indices.end(), [count, descending](std::size_t a, std::size_t b) {
            const bool valid_a = a < count;
            const bool valid_b = b < count;
            if (valid_a != valid_b)
                return valid_a;
            return valid_a && descending ? a > b : a < b;
        });
        return;
    }
    const bool descending = preference.descending();
    // Text keys sort by a byte key built once per row rather than by compare_text in every comparison.
    std::string joined_text;
    const auto present = [](std::optional<std::string_view> text, std::string_view& out) {
        if (!present_text(text))
            return false;
        out = *text;
        return true;
    };
    switch (preference.key) {
    case SortKey::Title:
        sort_by_text_keys(indices, tracks.size(), descending, [&](std::size_t i, std::string_view& out) {
            out = tracks[i].name;
            return true;
        });
        return;
    case SortKey::Artist:
        sort_by_text_keys(indices, tracks.size(), descending, [&](std::size_t i, std::string_view& out) {
            const auto& artists = tracks[i].artists;
            if (artists.size() <= 1) {
                out = artists.empty() ? std::string_view() : std::string_view(artists[0]);
            } else {
                joined_text = joined(artists);
                out = joined_text;
            }
            return true;
        });
        return;
    case SortKey::Album:
        sort_by_text_keys(indices, tracks.size(), descending,
            [&](std::size_t i, std::string_view& out) { return present(tracks[i].album.view(), out); });
        return;
    case SortKey::DateAdded:
        sort_by_text_keys(indices, tracks.size(), descending,
            [&](std::size_t i, std::string_view& out) { return present(tracks[i].date_created.view(), out); });
        return;
    case SortKey::Playlist: {
        std::optional<std::string> text;
        sort_by_text_keys(indices, tracks.size(), descending, [&](std::size_t i, std::string_view& out) {
            text = playlist_text(tracks[i]);
            return present(text, out);
        });
        return;
    }
    default:
        break;
    }
    sort_indices(indices, tracks.size(), [&](std::size_t a, std::size_t b) {
        return compare_remote(tracks[a], tracks[b], descending, preference.key);
    });
}

namespace {

    // The text a text column sorts `track` by, or false when the value is missing (last in both orders).
    bool sort_text_of(
        const jellyfin::model::RemoteTrack& track, SortKey key, std::string& scratch, std::string_view& out)
    {
        const auto present = [&out](std::optional<std::string_view> text) {
            if (!present_text(text))
                return false;
            out = *text;
            return true;
        };
        switch (key) {
        case SortKey::Title:
            out = track.name;
            return true;
        case SortKey::Artist:
            if (track.artists.size() <= 1) {
                out = track.artists.empty() ? std::string_view() : std::string_view(track.artists[0]);
            } else {
                scratch = joined(track.artists);
                out = scratch;
            }
            return true;
        case SortKey::Album:
            return present(track.album.view());
        case SortKey::DateAdded:
            return present(track.date_created.view());
        case SortKey::Playlist: {
            std::optional<std::string> text = playlist_text(track);
            if (!present(text))
                return false;
            scratch = std::move(*text);
            out = scratch;
            return true;
        }
        default:
            return false;
        }
    }

} // namespace

bool is_text_sort_key(SortKey key)
{
    switch (key) {
    case SortKey::Title:
    case SortKey::Artist:
    case SortKey::Album:
    case SortKey::DateAdded:
    case SortKey::Playlist:
        return true;
    default:
        return false;
    }
}

std::vector<std::uint32_t> text_sort_groups(std::span<const jellyfin::model::RemoteTrack> tracks, SortKey key)
{
    if (!is_text_sort_key(key))
        return {};
    std::vector<std::size_t> order(tracks.size());
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    std::vector<std::uint8_t> ties;
    std::string scratch;
    const std::size_t present = sort_by_text_keys(
        order, tracks.size(), false,
        [&](std::size_t i, std::string_view& out) { return sort_text_of(tracks[i], key, scratch, out); }, &ties);
    std::vector<std::uint32_t> groups(tracks.size(), MISSING_GROUP);
    std::uint32_t group = 0;
    for (std::size_t n = 0; n < present; ++n) {
        if (n > 0 && !ties[n])
            ++group;
        groups[order[n]] = group;
    }
    return groups;
}

void sort_indices_by_groups(std::span<std::size_t> indices, std::span<const std::uint32_t> groups, bool descending)
{
    const std::size_t count = groups.size();
    const auto rank = [&](std::size_t index) {
        // Present rows first (by group in the asked order), then missing rows, then invalid indices.
        if (index >= count)
            return std::uint64_t { 2 } << 32;
        const std::uint32_t group = groups[index];
        if (group == MISSING_GROUP)
            return std::uint64_t { 1 } << 32;
        return static_cast<std::uint64_t>(descending ? MISSING_GROUP - 1 - group : group);
    };
    std::vector<std::pair<std::uint64_t, std::size_t>> entries;
    entries.reserve(indices.size());
    for (const std::size_t index : indices)
        entries.emplace_back(rank(index), index);
    std::sort(entries.begin(), entries.end());
    for (std::size_t n = 0; n < entries.size(); ++n)
        indices[n] = entries[n].second;
}

std::string text_sort_key(std::string_view text)
{
    std::string key(sort_key_bound(text), '\0');
    key.resize(static_cast<std::size_t>(write_sort_key(key.data(), text) - key.data()));
    return key;
}

void sort_local_indices(
    std::span<std::size_t> indices, std::span<const local::FixtureTrack> tracks, SortPreference preference)
{
    std::string local::FixtureTrack::*text = nullptr;
    switch (preference.key) {
    case SortKey::Title:
        text = &local::FixtureTrack::title;
        break;
    case SortKey::Artist:
        text = &local::FixtureTrack::artist;
        break;
    case SortKey::Album:
        text = &local::FixtureTrack::album;
        break;
    default:
        // The natural order of local rows is their own order in both directions; other keys have
        // nothing to compare.
        sort_indices(indices, tracks.size(), [](std::size_t, std::size_t) { return std::weak_ordering::equivalent; });
        return;
    }
    // By keys built once per row: a header click re-sorts a large offline library on the frame thread.
    sort_by_text_keys(indices, tracks.size(), preference.descending(), [&](std::size_t i, std::string_view& out) {
        out = tracks[i].*text;
        return true;
    });
}

std::string write_preferences(const Preferences& preferences)
{
    // Built by hand rather than through a JSON object so that "key" precedes "order".
    std::string out = "{";
    for (const auto& [table, preference] : preferences) {
        if (out.size() > 1)
            out += ',';
        out += util::json::quote(table);
        out += ":{\"key\":";
        out += util::json::quote(file_name(preference.key));
        out += ",\"order\":";
        out += util::json::quote(file_name(preference.order));
        out += '}';
    }
    out += '}';
    return out;
}

std::optional<Preferences> parse_preferences(std::string_view json)
{
    auto stored = util::json::read<std::map<std::string, StoredPreference>>(json);
    if (!stored)
        return std::nullopt;
    Preferences preferences;
    for (const auto& [table, entry] : *stored) {
        const auto key = sort_key_from_file_name(entry.key);
        const auto order = sort_order_from_file_name(entry.order);
        if (!key || !order)
            return std::nullopt;
        preferences.emplace(table, SortPreference { *key, *order });
    }
    return preferences;
}

Preferences load_preferences_from(const std::filesystem::path& folder)
{
    // POSIX reads: a stream over a folder at this path throws from its buffer instead of failing.
    const int fd = ::open((folder / PREFERENCES_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[16384];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ::close(fd);
            if (got < 0)
                return {};
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return parse_preferences(text).value_or(Preferences {});
}

Preferences load_preferences()
{
    const auto folder = util::app_paths::data_root();
    return folder ? load_preferences_from(*folder) : Preferences {};
}

void save_preferences_to(const std::filesystem::path& folder, const Preferences& preferences)
{
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code)
        return;

    const auto text = write_preferences(preferences);
    // Through a temporary file and a rename, so that a crash mid-write cannot reset every table.
    code = util::atomic_file::write(folder / PREFERENCES_FILE, text);
    if (code)
        util::log::get("sorvane_talv::table_sort")->warn("Could not save track sort preferences: {}", code.message());
}

void save_preferences(const Preferences& preferences)
{
    const auto folder = util::app_paths::data_root();
    if (folder)
        save_preferences_to(*folder, preferences);
}

} // namespace local::table_sort
