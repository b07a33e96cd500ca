#pragma once

#include "jellyfin/model.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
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

// An immutable list of queue entries, shared rather than copied: the window's queue, the
// controller's and a completion in flight all hold the same list. Changing it means building a new
// one. Built only from a moved vector, so a copy of the entries is always written out.
class QueueList {
public:
    QueueList() = default;
    QueueList(std::vector<QueueTrack>&& entries)
        : m_entries(std::make_shared<const std::vector<QueueTrack>>(std::move(entries)))
    {
    }
    QueueList(std::initializer_list<QueueTrack> entries)
        : QueueList(std::vector<QueueTrack>(entries))
    {
    }

    const std::vector<QueueTrack>& entries() const { return m_entries ? *m_entries : empty_entries(); }
    std::size_t size() const { return entries().size(); }
    bool empty() const { return entries().empty(); }
    const QueueTrack& operator[](std::size_t i) const { return entries()[i]; }
    auto begin() const { return entries().begin(); }
    auto end() const { return entries().end(); }
    // Both name the same list (not merely equal entries).
    bool shares(const QueueList& other) const { return m_entries == other.m_entries; }

private:
    static const std::vector<QueueTrack>& empty_entries();
    std::shared_ptr<const std::vector<QueueTrack>> m_entries;
};

inline std::optional<std::size_t> find_entry(const QueueList& tracks, std::string_view key)
{
    return find_entry(tracks.entries(), key);
}

// "{server}/Audio/{item}/stream?static=true" with every trailing "/" of the server address removed.
// The item id is inserted unchanged (the server's ids are hex digits; nothing is escaped).
std::string static_stream_url(std::string_view server_url, std::string_view item_id);

// The application core's copy of the current queue. Owned by the main thread.
struct PlaybackQueue {
    QueueList tracks; // play order
    std::optional<std::string> source; // the library view or playlist the queue was built from
    std::optional<std::string> current_key; // the entry now playing
    std::int32_t pending_move = 0; // steps asked for beyond the loaded end
    bool complete = false; // `tracks` holds the whole queue

    // Replaces the entries by the complete list. A current entry the fresh list lacks (but the old
    // one had) is kept at the front, so the track that plays stays in the queue. Marks the queue
    // complete; `current_key`, `source` and `pending_move` stay. The fresh list is taken as it is
    // unless the current entry has to be put in front.
    void append_snapshot(QueueList complete_list);
};

} // namespace playback::queue
