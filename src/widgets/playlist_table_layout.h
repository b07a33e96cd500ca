#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Which of the track table's optional columns are shown this frame and how wide each one is: a pure
// computation over the user's chosen columns, the stored widths and the width available.
namespace widgets::playlist_table_layout {

// The data columns in slot order; index 8 is the heart column and 9 the filler column.
enum class ColumnSlot : std::size_t {
    Name = 0,
    Artist = 1,
    Playlist = 2,
    Kbps = 3,
    Bpm = 4,
    Played = 5,
    Added = 6,
    Time = 7,
};

inline constexpr std::size_t HEART = 8;
inline constexpr std::size_t FILLER = 9;
inline constexpr std::size_t STORED_COUNT = 9; // slots 0–7 and the heart column
inline constexpr std::size_t LAYOUT_COUNT = 10; // and the filler column

using StoredWidths = std::array<float, STORED_COUNT>;
using ChosenFlags = std::array<bool, STORED_COUNT>; // chooser order, see CHOOSER_LABELS

inline constexpr StoredWidths MIN_WIDTHS { 240, 96, 96, 56, 48, 48, 72, 40, 40 };
inline constexpr StoredWidths DEFAULT_WIDTHS { 360, 232, 180, 64, 56, 56, 88, 48, 40 };
inline constexpr float MAX_WIDTH = 2400;
// The index column (22) and the trailing column (28).
inline constexpr float FIXED_COLUMNS = 50;
inline constexpr float GAP = 18;

// Chooser order of the flags; "Playlist" (slot 2) comes last.
inline constexpr std::array<std::string_view, STORED_COUNT> CHOOSER_LABELS {
    "Name", "Artist", "KBPS", "BPM", "Play", "Added", "Time", "Like", "Playlist" };
// The layout slot of each chooser entry.
inline constexpr std::array<std::size_t, STORED_COUNT> CHOOSER_SLOTS { 0, 1, 3, 4, 5, 6, 7, HEART, 2 };
inline constexpr ChosenFlags DEFAULT_FLAGS { true, true, false, false, false, false, true, true, false };

// Columns hidden first when the table is too narrow; NAME is never hidden.
inline constexpr std::array<std::size_t, 8> DROP_ORDER { 4, 3, 5, 2, 6, HEART, 7, 1 };

// Memory entries: the chosen flags are persisted, the widths are temporary (defaults at every start).
inline constexpr std::string_view VISIBLE_COLUMNS_KEY = "playlist-visible-columns-v2";
inline constexpr std::string_view COLUMN_WIDTHS_KEY = "track-table-column-widths-v3";

struct PlaylistTableLayout {
    std::array<float, LAYOUT_COUNT> widths {};
    std::array<bool, LAYOUT_COUNT> visible {}; // 0 (NAME) and 9 (filler) always true
};

PlaylistTableLayout calculate(const StoredWidths& stored, const ChosenFlags& chosen, float available);

// The persisted text of the flags: nine digits 0/1 joined by commas ("1,1,0,0,0,0,1,1,0").
std::string format_flags(const ChosenFlags& flags);
// The flags of a stored text; anything but exactly nine 0/1 digits separated by commas is none.
std::optional<ChosenFlags> parse_flags(std::string_view text);

} // namespace widgets::playlist_table_layout
