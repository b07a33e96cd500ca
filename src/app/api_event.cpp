/*
 * Turns a background result into fixed text for log lines and timers by using the variant's index
 * to look up a table.
 */
#include "app/api_event.h"

namespace app::api_event {

const char* name(const ApiEvent& event)
{
    // Must follow the order of the ApiEvent alternatives, not of the struct definitions: index 10
    // gives "LoginFinished".
    static constexpr const char* NAMES[] = { "AudioCacheValidated", "PlaybackQueueLoaded", "AudioCacheWarmed",
        "CachedBitrateMeasured", "ArtistViewRequested", "CachedPageLoaded", "CachedPlaylistsLoaded", "SettingsLoaded",
        "SettingsSaved", "PageLoaded", "LoginFinished", "PlaylistsLoaded", "ArtworkLoaded", "ArtworkViewerLoaded",
        "AvatarLoaded", "AnalysisLoaded", "TrackMetadataRefreshed", "FavoriteUpdated", "PlaylistMembershipUpdated",
        "TrackMembershipsObserved", "MembershipBatchLoaded", "PlaylistManaged", "RemoteFilterApplied",
        "CachedDurationProbed" };
    // Compares only the counts; two swapped names would still compile.
    static_assert(std::size(NAMES) == std::variant_size_v<ApiEvent>);
    return NAMES[event.index()];
}

} // namespace app::api_event
