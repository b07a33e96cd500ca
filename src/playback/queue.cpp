/*
 * Turns server records into queue entries, finds entries by key and swaps a complete list in for
 * the loaded one. The swap rests on the key lookup: append_snapshot seeks the current key in the
 * fresh list, then in the old one, to decide whether an entry must be carried over.
 */
#include "playback/queue.h"
#include "util/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace playback::queue {

QueueTrack QueueTrack::from_remote(const jellyfin::model::RemoteTrack& track)
{
    QueueTrack entry;
    // Without a playlist entry id, two entries of the same item share a key, and find_entry
    // reports the first.
    entry.entry_key = track.playlist_item_id.value_or(track.id);
    entry.item_id = track.id;
    entry.title = track.name;
    entry.duration_ticks = track.run_time_ticks.value_or(0);
    entry.track = track;
    return entry;
}

std::optional<std::size_t> find_entry(const std::vector<QueueTrack>& tracks, std::string_view key)
{
    auto it = std::find_if(tracks.begin(), tracks.end(), [&](const QueueTrack& t) { return t.entry_key == key; });
    if (it == tracks.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - tracks.begin());
}

std::string static_stream_url(std::string_view server_url, std::string_view item_id)
{
    return fmt::format("{}/Audio/{}/stream?static=true", util::text::without_trailing_slashes(server_url), item_id);
}

const std::vector<QueueTrack>& QueueList::empty_entries()
{
    // Static because entries() hands out a reference to it for lists without storage.
    static const std::vector<QueueTrack> empty;
    return empty;
}

void PlaybackQueue::append_snapshot(QueueList complete_list)
{
    std::optional<QueueTrack> kept;
    if (current_key && !find_entry(complete_list, *current_key)) {
        // With b playing, old list [a, b] and fresh list [c, d], tracks becomes [b, c, d]. A key
        // found in neither list keeps nothing.
        if (auto old = find_entry(tracks, *current_key))
            kept = tracks[*old];
    }
    if (kept) {
        std::vector<QueueTrack> entries;
        entries.reserve(complete_list.size() + 1);
        entries.push_back(std::move(*kept));
        entries.insert(entries.end(), complete_list.begin(), complete_list.end());
        tracks = std::move(entries);
    } else {
        tracks = std::move(complete_list);
    }
    complete = true;
}

} // namespace playback::queue
