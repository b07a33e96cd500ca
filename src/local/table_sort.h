#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jellyfin::model {
struct RemoteTrack;
}
namespace local {
struct FixtureTrack;
}

// The sort model of every table: keys, orders, the one text comparison, the orderings of server and
// local rows, and the saved preferences. Comparisons and orderings are pure and callable from any
// thread; loading and saving the preferences run on the main thread.
namespace local::table_sort {

enum class SortKey {
    Natural,
    Title,
    Artist,
    Album,
    Playlist,
    Bitrate,
    Bpm,
    Played,
    DateAdded,
    Duration,
    Favorite,
};

enum class SortOrder {
    Ascending,
    Descending,
};

struct SortPreference {
    SortKey key = SortKey::Natural;
    SortOrder order = SortOrder::Ascending;

    bool descending() const { return order == SortOrder::Descending; }
    bool operator==(const SortPreference&) const = default;
};

// Table id ("radio", a server view id, "local:{}") → its preference. Tables without an entry sort
// natural ascending.
using Preferences = std::map<std::string, SortPreference>;

// The names of keys and orders in the preferences file ("natural", "dateAdded", "descending", …).
std::string_view file_name(SortKey key);
std::string_view file_name(SortOrder order);
std::optional<SortKey> sort_key_from_file_name(std::string_view name);
std::optional<SortOrder> sort_order_from_file_name(std::string_view name);

// The key of a column header ("#", "TITLE", "  duration ", "Date Added", …), or none.
std::optional<SortKey> sort_key_from_header(std::string_view header);

// A table's preference after a click on the header of `clicked`: another key sorts ascending by it,
// the same key flips the order, and "#" (natural) always gives natural ascending.
SortPreference after_header_click(SortPreference current, SortKey clicked);

// The case-insensitive, digit-aware comparison of all tables. Runs of ASCII digits compare by value
// ("Track 2" < "Track 10"), every other character by the UTF-8 bytes of its full lower case; a text
// whose pieces are a proper prefix of the other's is less ("a" < "a1"), and texts with equal pieces
// go by their length in characters ("a1" < "a01"). A strict weak ordering; descending reverses it.
std::weak_ordering compare_text(std::string_view a, std::string_view b, bool descending);

// A byte key of `text` whose order is compare_text's: for any two texts, comparing their keys as
// unsigned bytes gives compare_text(a, b, false) (equal keys exactly for equal texts in that order).
// Built once per row, it turns a sort by text into a sort by bytes.
std::string text_sort_key(std::string_view text);

// The keys sorted through text_sort_key: title, artist, album, date added and playlist.
bool is_text_sort_key(SortKey key);

inline constexpr std::uint32_t MISSING_GROUP = 0xFFFF'FFFF;
// For a text key, the rank of every row's text among the distinct texts of `tracks` in ascending
// order (equal texts share one), MISSING_GROUP where the value is missing; empty for other keys.
// Built once per list and key, it makes every later sort by that key a sort of integers.
std::vector<std::uint32_t> text_sort_groups(std::span<const jellyfin::model::RemoteTrack> tracks, SortKey key);
// The order sort_remote_indices gives for the key the groups were built for: by group in the asked
// order with ties by index, then rows with a missing value, then indices past the groups' end.
void sort_indices_by_groups(std::span<std::size_t> indices, std::span<const std::uint32_t> groups, bool descending);

// Two server tracks by one key; equal when the key does not tell them apart. Missing values of the
// album, playlist, bitrate, tempo, play count, date added and duration keys come last in both orders.
std::weak_ordering compare_remote(
    const jellyfin::model::RemoteTrack& a, const jellyfin::model::RemoteTrack& b, bool descending, SortKey key);

// Stable reorderings of row indices (rows themselves never move). Ties keep the smaller index
// first; indices past the end of `tracks` go after every valid one.
void sort_remote_indices(
    std::span<std::size_t> indices, std::span<const jellyfin::model::RemoteTrack> tracks, SortPreference preference);
void sort_local_indices(
    std::span<std::size_t> indices, std::span<const local::FixtureTrack> tracks, SortPreference preference);

// The preferences file's text: one compact JSON object of {"key":…,"order":…} members.
std::string write_preferences(const Preferences& preferences);
// The map of a preferences text, or none when the text is not exactly such an object.
std::optional<Preferences> parse_preferences(std::string_view json);

// "track-sort-preferences.json" in the data folder; any failure yields an empty map, silently.
Preferences load_preferences();
// Writes the whole map, replacing the file atomically; a failure is logged as a warning only.
void save_preferences(const Preferences& preferences);

// The same against an explicit folder (the data folder in the two above).
Preferences load_preferences_from(const std::filesystem::path& folder);
void save_preferences_to(const std::filesystem::path& folder, const Preferences& preferences);

inline constexpr std::string_view PREFERENCES_FILE = "track-sort-preferences.json";

} // namespace local::table_sort
