#pragma once

// The Jellyfin wire records: everything read from the server's JSON replies, the saved session and the
// playlist entries the library database hands back as JSON text. Plain values with deep copies.
//
// Reading (`parse<T>`) is strict; see util/json_reader.h for the rules and the failure texts
// ("missing field `Id` at line 1 column 14", …). Server records use the server's keys (`Id`, `Name`, …);
// `Session` and `CachedPlaylistEntry` use snake-case keys. Every record can also be given as a JSON
// array of its values in key order.

#include "jellyfin/optional_text.h"
#include "util/compact_list.h"
#include "util/json_reader.h"
#include "util/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jellyfin::model {

using optional_text::OptionalText;

// The signed-in account; the only record that is also written. Keys: server_url, username, user_id,
// access_token (all required).
struct Session {
    std::string server_url; // the address as accepted at login, without trailing slashes
    std::string username;
    std::string user_id;
    std::string access_token;

    bool operator==(const Session&) const = default;
};

// One stream of a media source or of an item. Keys: Type, BitRate.
struct RemoteMediaStream {
    std::optional<std::string> type; // "audio" (any ASCII case) marks an audio stream
    std::optional<uint64_t> bit_rate; // bits per second

    bool operator==(const RemoteMediaStream&) const = default;
};

// One media source of an item. Keys: Bitrate (spelled unlike the stream's BitRate), MediaStreams.
struct RemoteMediaSource {
    std::optional<uint64_t> bitrate; // bits per second
    std::vector<RemoteMediaStream> media_streams;

    bool operator==(const RemoteMediaSource&) const = default;
};

// The user's data for an item. Keys: IsFavorite, PlayCount.
struct RemoteUserData {
    std::optional<bool> is_favorite;
    std::optional<uint64_t> play_count;

    bool operator==(const RemoteUserData&) const = default;
};

// One entry of a track in a stored playlist, read from the library database's JSON text.
// Keys: playlist_id, entry_id (both required).
struct CachedPlaylistEntry {
    std::string playlist_id;
    std::string entry_id; // the server's PlaylistItemId of that entry

    bool operator==(const CachedPlaylistEntry&) const = default;
};

// One audio item. Keys in order: Id, PlaylistItemId, Name, Album, Artists, MediaSources, MediaStreams,
// RunTimeTicks, DateCreated, UserData. A library holds tens of thousands of them: the lists are
// one-pointer lists (most are empty), and so are the texts that may be absent.
struct RemoteTrack {
    std::string id; // required
    OptionalText playlist_item_id; // present on playlist pages
    std::string name; // required
    OptionalText album;
    util::CompactList<std::string> artists; // empty when absent; null fails
    util::CompactList<RemoteMediaSource> media_sources; // empty when absent; null fails
    util::CompactList<RemoteMediaStream> media_streams; // empty when absent; null fails
    std::optional<uint64_t> run_time_ticks; // 10,000,000 per second
    OptionalText date_created; // the server's timestamp text, unchanged
    std::optional<RemoteUserData> user_data;

    // Local fields, never read from or written to JSON: empty for a track read from a reply; the library
    // database fills them when it loads a page.
    std::optional<uint64_t> audio_bitrate; // bits per second, carried through the database
    std::optional<uint64_t> cached_audio_bitrate; // bits per second, measured from the cached file
    std::optional<uint16_t> cached_bpm; // from the track's analysis
    util::CompactList<std::string> playlist_names;
    util::CompactList<std::string> playlist_ids;
    util::CompactList<CachedPlaylistEntry> playlist_entries;
    util::CompactList<std::string> complete_playlist_ids;

    // The bitrate as the server describes it: `audio_bitrate` when set; else the first audio stream's
    // BitRate (sources' streams in order, then the track's own streams; the search stops at the first
    // audio stream); else the first media source's Bitrate.
    [[nodiscard]] std::optional<uint64_t> audio_bitrate_bps() const;

    bool operator==(const RemoteTrack&) const = default;
};

// One page of items; also what the library database returns for a stored page.
// Keys: Items (empty when absent), TotalRecordCount (0 when absent; null fails).
struct TrackPage {
    std::vector<RemoteTrack> items;
    uint64_t total_record_count = 0;

    bool operator==(const TrackPage&) const = default;
};

// One playlist of the user. Keys: Id, Name (required), ChildCount.
struct Playlist {
    std::string id;
    std::string name;
    std::optional<uint64_t> child_count; // the number of entries

    bool operator==(const Playlist&) const = default;
};

// ---- reply records of single requests ------------------------------------------------------------

// The list of the user's playlists. Keys: Items (empty when absent).
struct ItemsResponse {
    std::vector<Playlist> items;

    bool operator==(const ItemsResponse&) const = default;
};

// The reply to creating a playlist. Keys: Id (required).
struct PlaylistCreationResponse {
    std::string id;

    bool operator==(const PlaylistCreationResponse&) const = default;
};

namespace playlist_membership {

    // One entry of a playlist page read by the membership scan. Keys: Id (required), PlaylistItemId.
    struct Entry {
        std::string id;
        std::optional<std::string> playlist_item_id;

        bool operator==(const Entry&) const = default;
    };

    // One page of a playlist's entries. Keys: Items, TotalRecordCount (both required).
    struct Page {
        std::vector<Entry> items;
        uint64_t total_record_count = 0;

        bool operator==(const Page&) const = default;
    };

    // One item in one playlist: the PlaylistItemId of each entry of the item in page order (possibly
    // empty when the server gave none) when the playlist holds the item, absent when it does not.
    struct Membership {
        Playlist playlist;
        std::optional<std::vector<std::string>> entry_ids;

        bool operator==(const Membership&) const = default;
    };

} // namespace playlist_membership

// The reply to setting or clearing a favorite. Keys: IsFavorite.
struct FavoriteResponse {
    std::optional<bool> is_favorite;

    bool operator==(const FavoriteResponse&) const = default;
};

// The user's profile. Keys: PrimaryImageTag, ImageTags (an object of strings).
struct UserProfile {
    std::optional<std::string> primary_image_tag;
    std::optional<std::map<std::string, std::string>> image_tags;

    bool operator==(const UserProfile&) const = default;
};

// The user of the login reply. Keys: Id (required), Name.
struct AuthUser {
    std::string id;
    std::optional<std::string> name;

    bool operator==(const AuthUser&) const = default;
};

// The reply to the login. Keys: AccessToken, User (both required).
struct AuthResponse {
    std::string access_token;
    AuthUser user;

    bool operator==(const AuthResponse&) const = default;
};

// ---- reading and writing -------------------------------------------------------------------------

// The record descriptions, for reading these records inside other records with util::json.
const util::json::Record<Session>& json_record(util::json::Tag<Session>);
const util::json::Record<RemoteMediaStream>& json_record(util::json::Tag<RemoteMediaStream>);
const util::json::Record<RemoteMediaSource>& json_record(util::json::Tag<RemoteMediaSource>);
const util::json::Record<RemoteUserData>& json_record(util::json::Tag<RemoteUserData>);
const util::json::Record<CachedPlaylistEntry>& json_record(util::json::Tag<CachedPlaylistEntry>);
const util::json::Record<RemoteTrack>& json_record(util::json::Tag<RemoteTrack>);
const util::json::Record<TrackPage>& json_record(util::json::Tag<TrackPage>);
const util::json::Record<Playlist>& json_record(util::json::Tag<Playlist>);
const util::json::Record<ItemsResponse>& json_record(util::json::Tag<ItemsResponse>);
const util::json::Record<PlaylistCreationResponse>& json_record(util::json::Tag<PlaylistCreationResponse>);
const util::json::Record<FavoriteResponse>& json_record(util::json::Tag<FavoriteResponse>);
const util::json::Record<UserProfile>& json_record(util::json::Tag<UserProfile>);
const util::json::Record<AuthUser>& json_record(util::json::Tag<AuthUser>);
const util::json::Record<AuthResponse>& json_record(util::json::Tag<AuthResponse>);

namespace playlist_membership {
    const util::json::Record<Entry>& json_record(util::json::Tag<Entry>);
    const util::json::Record<Page>& json_record(util::json::Tag<Page>);
} // namespace playlist_membership

// Reads one record (or a list of them, e.g. std::vector<CachedPlaylistEntry> for the database's entry
// lists) from a reply body or a stored text. The failure text is one of the reader's texts with its
// position.
template <class T> [[nodiscard]] util::Result<T> parse(std::string_view json) { return util::json::read<T>(json); }

// `session` as compact JSON: {"server_url":…,"username":…,"user_id":…,"access_token":…}, strings
// escaped by the JSON rules.
[[nodiscard]] std::string write_session(const Session& session);

} // namespace jellyfin::model
