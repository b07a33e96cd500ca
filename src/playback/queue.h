#pragma once

#include "jellyfin/model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The play queue: its entries, the application core's copy of the current queue and the static
// stream address an entry is played from. Plain values; no threads.
namespace playback::queue {

// One entry of a play queue. Lookups by key take the first entry that bears it.
struct QueueTrack {
    std::string entry_key; // the playlist entry id when present, else the item id
    std::string item_id; // used in stream addresses
    std::string title;
    std::uint64_t duration_ticks = 0; // 0 when the server gave none
    std::optional<jellyfin::model::RemoteTrack> track; // the full record when built from one

    // The entry of a server track: key PlaylistItemId (else Id), item Id, title Name, duration
    // RunTimeTicks (else 0), and a copy of the record.
    static QueueTrack from_remote(const jellyfin::model::RemoteTrack& track);

    bool operator==(const QueueTrack&) const = default;
};

// The index of the first entry bearing `key`, if any.
std::optional<std::size_t> find_entry(const std::vector<QueueTrack>& tracks, std::string_view key);

// "{server}/Audio/{item}/stream?static=true" with every trailing "/" of the server address removed.
// The item id is inserted unchanged (the server's ids are hex digits; nothing is escaped).
std::string static_stream_url(std::string_view server_url, std::string_view item_id);

// The application core's copy of the current queue. Owned by the main thread.
struct PlaybackQueue {
    std::vector<QueueTrack> tracks; // play order
    std::optional<std::string> source; // the library view or playlist the queue was built from
    std::optional<std::string> current_key; // the entry now playing
    std::int32_t pending_move = 0; // steps asked for beyond the loaded end
    bool complete = false; // `tracks` holds the whole queue

    // Replaces the entries by the complete list. A current entry the fresh list lacks (but the old
    // one had) is kept at the front, so the track that plays stays in the queue. Marks the queue
    // complete; `current_key`, `source` and `pending_move` stay.
    void append_snapshot(std::vector<QueueTrack> complete_list);
};

} // namespace playback::queue
