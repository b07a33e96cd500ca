#pragma once

#include "jellyfin/model.h"
#include "storage/scope.h"
#include "storage/sqlite.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Playlists, the membership index, Recently Played, favorites, measured values and window settings.
// Storage thread only; every write is one immediate transaction.
namespace storage {

inline constexpr size_t RECENTLY_PLAYED_LIMIT = 50;

util::Result<void> store_playlists(
    Connection& db, const AccountScope& scope, const std::vector<jellyfin::model::Playlist>& playlists);
// Its membership rows, mirror rows and row go (entries with it); its tracks stay.
util::Result<void> remove_playlist(Connection& db, const AccountScope& scope, std::string_view playlist_id);
// Server playlists in name order (ASCII case ignored); never a virtual view.
util::Result<std::vector<jellyfin::model::Playlist>> load_playlists(Connection& db, const AccountScope& scope);

// The played track moves to (or enters at) the head of Recently Played, at most 50 entries.
util::Result<void> record_recently_played(Connection& db, const AccountScope& scope, const jellyfin::model::RemoteTrack& track);

// Writes the flag; a track without a row gets one with an empty name.
util::Result<void> persist_favorite(Connection& db, const AccountScope& scope, std::string_view item_id, bool is_favorite);

// A change the server confirmed: an addition writes the index row; a removal deletes the given
// entries and recomputes the item's row. The playlist stops being complete either way.
util::Result<void> persist_playlist_membership(Connection& db, const AccountScope& scope, std::string_view playlist_id,
    std::string_view item_id, bool added, const std::vector<std::string>& entry_ids);

// A scan's findings in one transaction: a missing entry list deletes the row, a present one writes it.
util::Result<void> observe_playlist_memberships(
    Connection& db, const AccountScope& scope, const std::vector<PlaylistObservations>& playlists);

// Both leave tracks without a row alone.
util::Result<void> persist_cached_audio_bitrate(
    Connection& db, const AccountScope& scope, std::string_view item_id, std::optional<uint64_t> bitrate_bps);
util::Result<void> persist_cached_bpm(
    Connection& db, const AccountScope& scope, std::string_view item_id, std::optional<uint16_t> bpm);

util::Result<void> save_settings(Connection& db, const AccountScope& scope, const UiSettings& settings);
// No rows at all: no settings. Unreadable values fall back field by field.
util::Result<std::optional<UiSettings>> load_settings(Connection& db, const AccountScope& scope);

// The stored JSON texts of the settings (exposed for their tests).
std::string settings_json_number(double value);

} // namespace storage
