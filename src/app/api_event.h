#pragma once

// The results that background tasks send back to the main thread, one event per finished task, and
// the stamps that tell a wanted result from a stale one. Plain values: no Asio, no GUI.

#include "analysis/server/model.h"
#include "app/offline_library.h"
#include "app/track_display.h"
#include "jellyfin/model.h"
#include "local/fixture_track.h"
#include "local/table_sort.h"
#include "playback/queue.h"
#include "storage/scope.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace app {

// The generation of the session a request started under, and the request's own number. Sign-in and
// sign-out bump the generation; every stamped request takes a fresh sequence from one counter.
struct RequestStamp {
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;

    bool operator==(const RequestStamp&) const = default;
    auto operator<=>(const RequestStamp&) const = default;
};

// What a remote search filter result depends on.
struct SearchFilterKey {
    std::string query {}; // trimmed
    std::optional<std::string> view {};
    std::uint64_t session_generation = 0;
    std::uint64_t snapshot_revision = 0;
    local::table_sort::SortOrder order = local::table_sort::SortOrder::Ascending;
    local::table_sort::SortKey key = local::table_sort::SortKey::Natural;
    app::offline_library::Section section = app::offline_library::Section::AllSongs;

    bool operator==(const SearchFilterKey&) const = default;
};

// A playlist change asked for in the management dialog.
struct PlaylistManagementAction {
    struct Create {
        std::string name; // trimmed
        std::string track_id; // the track that becomes the first entry
        bool operator==(const Create&) const = default;
    };
    struct Rename {
        std::string name; // trimmed
        bool operator==(const Rename&) const = default;
    };
    struct Remove {
        bool operator==(const Remove&) const = default;
    };
    std::variant<Create, Rename, Remove> kind;

    bool operator==(const PlaylistManagementAction&) const = default;
};

using analysis::server::model::TrackAnalysisResolution;

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba; // straight alpha, rows top to bottom

    bool operator==(const RgbaImage&) const = default;
};

struct ArtworkPixels {
    RgbaImage image;
    // What the paused look is made from when its track plays: the cover's encoded bytes, or its
    // pixels when those are fewer bytes.
    std::vector<std::uint8_t> paused_source;
    bool paused_source_encoded = false;

    bool operator==(const ArtworkPixels&) const = default;
};

// The variants, in their fixed order. `generation` is always the session generation the task
// started under; a `stamp` carries it as its first half.
namespace api_event {

struct AudioCacheValidated {
    util::Result<std::uint64_t> result; // decoded duration in ticks, or the rejection reason
    std::uint64_t generation = 0;
    std::uint64_t request_id = 0;
};

struct PlaybackQueueLoaded {
    util::Result<playback::queue::QueueList> result; // the list the controller was given
    std::optional<std::string> view_id;
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    // The shown rows' list, built off the frame thread at a start, rather than a completion's.
    bool shown_rows = false;
    bool complete = true; // shown_rows: those rows are the whole view
};

struct AudioCacheWarmed {
    std::string item_id;
    util::Result<std::uint64_t> result; // measured bits per second
    std::uint64_t generation = 0;
};

struct CachedBitrateMeasured {
    std::string item_id;
    std::string key; // the probe's audio cache key
    util::Result<std::uint64_t> result;
    std::uint64_t generation = 0;
};

// The decoded duration of the playing track's cached file, probed off the frame thread.
struct CachedDurationProbed {
    std::string item_id;
    std::pair<std::uintmax_t, std::filesystem::file_time_type> file; // the probed file's size and time
    util::Result<std::optional<std::uint64_t>> result;
    std::uint64_t generation = 0;
};

struct ArtistViewRequested {
    util::Result<std::optional<std::string>> result; // the artist's name, or none found
    std::string query;
    RequestStamp stamp;
};

struct CachedPageLoaded {
    std::string view_id;
    util::Result<jellyfin::model::TrackPage> result;
    RequestStamp stamp;
    // The page's display rows, built by the task (empty when it built none).
    std::vector<std::shared_ptr<app::track_display::TrackDisplay>> rows {};
};

struct CachedPlaylistsLoaded {
    util::Result<std::vector<jellyfin::model::Playlist>> result;
    RequestStamp stamp;
};

struct SettingsLoaded {
    RequestStamp stamp;
    util::Result<std::optional<storage::UiSettings>> result; // none: nothing stored
};

struct SettingsSaved {
    RequestStamp stamp;
    storage::UiSettings settings;
    util::Result<void> result;
};

struct PageLoaded {
    std::string view_id;
    util::Result<jellyfin::model::TrackPage> result;
    RequestStamp stamp; // its sequence is the page's request number
    std::size_t start = 0;
};

struct LoginSuccess {
    jellyfin::model::Session session;
    std::optional<std::string> warning; // a keyring write or deletion that failed
};

struct LoginFinished {
    RequestStamp stamp;
    util::Result<LoginSuccess> result;
};

struct PlaylistsLoaded {
    util::Result<std::vector<jellyfin::model::Playlist>> result;
    RequestStamp stamp;
};

struct ArtworkLoaded {
    std::string item_id;
    RequestStamp stamp;
    util::Result<ArtworkPixels> result;
};

struct ArtworkViewerLoaded {
    std::string item_id;
    RequestStamp stamp;
    util::Result<RgbaImage> result;
};

struct AvatarLoaded {
    std::string key; // the account key it was asked for
    util::Result<std::optional<RgbaImage>> result; // none: the account has no picture
};

struct AnalysisLoaded {
    std::string item_id;
    TrackAnalysisResolution resolution;
    RequestStamp stamp;
};

struct TrackMetadataRefreshed {
    util::Result<jellyfin::model::RemoteTrack> result;
    std::string item_id;
    std::uint64_t generation = 0;
};

struct FavoriteUpdated {
    std::string item_id;
    util::Result<bool> result; // the state the server now has
    RequestStamp stamp;
    std::uint64_t revision = 0;
    bool desired = false;
};

struct PlaylistMembershipUpdated {
    util::Result<std::vector<std::string>> result; // entry ids
    std::string item_id;
    std::string playlist_id;
    std::vector<std::string> entry_ids;
    RequestStamp stamp;
    std::uint64_t revision = 0;
    bool added = false;
    bool entries_complete = false;
};

// One record per playlist of the user, in the server's playlist order.
struct TrackMembershipsObserved {
    util::Result<std::vector<jellyfin::model::playlist_membership::Membership>> result;
    std::string item_id;
    RequestStamp stamp;
};

// A scan of many items, regrouped off the frame thread: the frame thread looks up only the rows that
// change and hands the database write on without copying it.
struct MembershipBatch {
    // The scanned playlists, in the server's playlist order.
    std::vector<jellyfin::model::Playlist> playlists;
    // Every scanned item id, sorted and distinct, in one buffer: id i is the text from ends[i - 1]
    // (0 for the first) to ends[i].
    std::string item_text;
    std::vector<std::uint32_t> item_ends;
    // One group per scanned playlist, in the same order: every scanned item, sorted by id, with its
    // entry ids or none for "not a member" (the database write).
    std::vector<storage::PlaylistObservations> observations;
    // The items some scanned playlist holds, sorted.
    std::vector<std::string> members;
};

struct MembershipBatchLoaded {
    std::string view_id;
    RequestStamp stamp;
    util::Result<MembershipBatch> result;
};

struct PlaylistManaged {
    util::Result<std::optional<std::string>> result; // the new playlist's id for a create
    std::string key;
    PlaylistManagementAction action;
    RequestStamp stamp;
};

struct RemoteFilterApplied {
    SearchFilterKey key;
    std::vector<std::size_t> rows;
    std::uint64_t filter_generation = 0;
};

} // namespace api_event

using ApiEvent = std::variant<app::api_event::AudioCacheValidated, app::api_event::PlaybackQueueLoaded,
    app::api_event::AudioCacheWarmed, app::api_event::CachedBitrateMeasured, app::api_event::ArtistViewRequested,
    app::api_event::CachedPageLoaded, app::api_event::CachedPlaylistsLoaded, app::api_event::SettingsLoaded,
    app::api_event::SettingsSaved, app::api_event::PageLoaded, app::api_event::LoginFinished,
    app::api_event::PlaylistsLoaded, app::api_event::ArtworkLoaded, app::api_event::ArtworkViewerLoaded,
    app::api_event::AvatarLoaded, app::api_event::AnalysisLoaded, app::api_event::TrackMetadataRefreshed,
    app::api_event::FavoriteUpdated, app::api_event::PlaylistMembershipUpdated,
    app::api_event::TrackMembershipsObserved, app::api_event::MembershipBatchLoaded, app::api_event::PlaylistManaged,
    app::api_event::RemoteFilterApplied, app::api_event::CachedDurationProbed>;

static_assert(std::variant_size_v<ApiEvent> == 24);

namespace api_event {

// The variant's name as the handlers' log lines write it ("LoginFinished").
const char* name(const ApiEvent& event);

} // namespace api_event

} // namespace app
