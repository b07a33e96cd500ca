#pragma once

// The rows of the shown view and up to three recently shown views. Main thread only; the two lists
// sit behind shared pointers so that tasks can read a copy taken when they start while the main
// thread changes the snapshot (a change copies a list only while someone else still holds it).

#include "app/item_id_map.h"
#include "app/track_display.h"
#include "jellyfin/model.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::library_state {

using jellyfin::model::RemoteTrack;
using jellyfin::model::TrackPage;

using Tracks = std::vector<RemoteTrack>;
using Row = std::shared_ptr<app::track_display::TrackDisplay>;
using Rows = std::vector<Row>;

enum class PageMark { None, Fresh, Seen };

// The system time that "today" is read from (tests inject one); nullptr restores the real clock.
void set_system_time(std::function<std::chrono::system_clock::time_point()> now);
// Whole days since 1970-01-01 UTC; 0 before 1970.
std::uint64_t today();

// The display rows of the tracks, in order.
Rows build_rows(const Tracks& tracks);

// Two entries are the same when their ids and their playlist entry ids (both absent or both equal) are.
bool same_entry(const RemoteTrack& a, const RemoteTrack& b);

struct LibrarySnapshot {
    std::shared_ptr<Tracks> tracks = std::make_shared<Tracks>();
    std::shared_ptr<Rows> rows = std::make_shared<Rows>(); // row i describes track i
    std::uint64_t date_label_day = today();
    std::uint64_t total = 0;
    std::uint64_t revision = 0;
    std::uint64_t total_runtime_ticks = 0; // saturating
    PageMark page_mark = PageMark::None;

    struct HeldWrite {
        std::string item_id;
        std::optional<std::uint16_t> bpm;
        std::optional<std::uint64_t> bitrate;
    };
    std::vector<HeldWrite> held; // oldest first

    std::size_t loaded() const { return tracks->size(); }

    // The positions of the item's tracks, in order, found through an index of the ids kept beside
    // the tracks (no pass over tens of thousands of them per lookup).
    std::vector<std::size_t> rows_of(std::string_view item_id) const;
    // The item's first track, or null; valid until the tracks change.
    const RemoteTrack* first_of(std::string_view item_id) const;

    void clear();
    // Appends the page when `start` is the loaded count; false (nothing changes) otherwise.
    bool append_page(std::size_t start, TrackPage page);
    // The same with the page's rows already built (off the main thread); rows of another length than
    // the page's items are built again here.
    bool append_page(std::size_t start, TrackPage page, Rows page_rows);
    bool replace_page(TrackPage page);
    void replace_tracks(Tracks new_tracks);
    // Writes the tempo into every track of the item that has another one and rebuilds only their
    // rows, with one revision step; false (nothing copied or changed) when no track needs it. While
    // a task shares the lists (a queue built from the rows), the value is held instead of copying
    // every track for it, and `write_held` writes it once the lists are the snapshot's alone.
    bool set_cached_bpm(const std::string& item_id, std::uint16_t bpm);
    // The same for the bitrate measured from the cached file.
    bool set_cached_audio_bitrate(const std::string& item_id, std::uint64_t bitrate);
    // Writes the held values when nobody else holds the lists; true when a row changed.
    bool write_held();
    bool holds_writes() const { return !held.empty(); }
    // The first tracks become `fresh` (the same entries, with other local values) and their rows are
    // built again; the rest, the total and the marks stay.
    void replace_leading_tracks(Tracks fresh);
    // Replaces the first rows by a fresher copy of the same entries.
    bool replace_prefix_if_same_entries(TrackPage page);
    bool replace_prefix_if_same_entries(TrackPage page, Rows page_rows);
    // Appends the part of a longer cached page beyond the loaded rows when its head matches them.
    bool append_cached_tail_if_same_entries(TrackPage page);
    bool append_cached_tail_if_same_entries(TrackPage page, Rows page_rows);
    // Rebuilds the date texts when the day has changed; never changes the revision.
    void refresh_date_labels_if_needed();

    // Fresh → Seen, with a revision step so revision-keyed consumers recompute once more.
    void mark_seen();

private:
    // The first position and the count of each id over the first `indexed` tracks of the list it
    // was built for. Shared by copies of the snapshot; extended (copied first when shared) as
    // tracks are appended, built again when entries may have moved. Ids change only through the
    // snapshot's own functions.
    struct IdIndex {
        struct Hits {
            std::uint32_t first = 0;
            std::uint32_t count = 0;
        };
        std::uint64_t entries = 0;
        std::size_t indexed = 0;
        item_id_map::ItemIdMap<Hits> ids;
    };
    // Brings the index up to the tracks.
    const IdIndex& id_index() const;
    // A new stamp whenever an entry may stand where another stood (not for appends or same entries).
    std::uint64_t m_entries = 0;
    mutable std::shared_ptr<IdIndex> m_id_index;
};

struct RetainedPlaylistSnapshot {
    LibrarySnapshot snapshot;
    std::vector<std::size_t> row_order;
};

class RetainedPlaylistSnapshots {
public:
    static constexpr std::size_t CAPACITY = 3;

    // Keeps the view as the newest; an empty snapshot is refused and changes nothing.
    void insert(std::string view_id, RetainedPlaylistSnapshot retained);
    std::optional<RetainedPlaylistSnapshot> take(const std::string& view_id);
    void clear();
    void remove(const std::string& view_id) { (void)take(view_id); }

    std::map<std::string, RetainedPlaylistSnapshot> snapshots;
    std::deque<std::string> order; // oldest first
};

} // namespace app::library_state
