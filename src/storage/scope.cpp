/*
 * Tells library view ids from other ids by comparing with a fixed list and then by prefix, so a
 * bare prefix also counts.
 */
#include "storage/scope.h"

#include <array>

namespace storage {

bool is_virtual_library_id(std::string_view id)
{
    static constexpr std::array exact { ALL_SONGS_ID, FAVORITES_ID, RECENTLY_ADDED_ID, RECENTLY_PLAYED_ID, ALBUMS_ID,
        ARTISTS_ID };
    for (auto virtual_id : exact) {
        if (id == virtual_id)
            return true;
    }
    return id.starts_with(ALBUM_TRACKS_PREFIX) || id.starts_with(ARTIST_ALBUMS_PREFIX);
}

} // namespace storage
