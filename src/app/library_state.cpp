/*
 * Keeps a list of tracks, their display rows and the figures derived from them in step while pages
 * are appended, replaced or completed from a cache. A page is checked against the loaded entries
 * before anything changes; then its rows are built, its media lists folded and both lists updated.
 * Lists that another holder shares are copied or replaced, never written in place, and small
 * measured values wait in `held` instead. The id index follows lazily: appends extend it, and a
 * new entries stamp makes the next lookup build it again.
 */
#include "app/library_state.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

namespace app::library_state {

namespace {

    // An empty function stands for the real clock; `today` tests for that on each call.
    std::function<std::chrono::system_clock::time_point()>& time_source()
    {
        static std::function<std::chrono::system_clock::time_point()> source;
        return source;
    }

    std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
    {
        // Compares before adding, as the sum itself would wrap: `max - b` cannot underflow.
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    }

    std::uint64_t runtime_sum(std::span<const RemoteTrack> tracks)
    {
        std::uint64_t sum = 0;
        for (const RemoteTrack& track : tracks)
            if (track.run_time_ticks)
                sum = saturating_add(sum, *track.run_time_ticks);
        return sum;
    }

    // The list itself when nobody else holds it, else a copy with room for `extra` more.
    template <class T> void make_exclusive(std::shared_ptr<std::vector<T>>& list, std::size_t extra)
    {
        if (list.use_count() == 1)
            return;
        auto copy = std::make_shared<std::vector<T>>();
        copy->reserve(list->size() + extra);
        copy->insert(copy->end(), list->begin(), list->end());
        list = std::move(copy);
    }

    // `expected` is the list's whole length as far as known: the growth stops there, so a finished
    // list of tens of thousands of rows holds no unused room.
    template <class T>
    void append_moved(std::shared_ptr<std::vector<T>>& list, std::vector<T>&& items, std::size_t expected)
    {
        // Takes over the page's own buffer, so a first page moves no tracks one by one.
        if (list->empty() && list.use_count() == 1) {
            *list = std::move(items);
            return;
        }
        make_exclusive(list, items.size());
        // Grows geometrically: pages of 200 into a list of thousands would move it every time.
        const std::size_t needed = list->size() + items.size();
        // Doubles the capacity but stops at `expected`. With pages of 200 and 1000 expected it
        // goes 200, 400, 800, 1000; `needed` wins if the expected length turns out too small.
        if (list->capacity() < needed)
            list->reserve(std::max(needed, std::min(list->capacity() * 2, expected)));
        std::move(items.begin(), items.end(), std::back_inserter(*list));
    }

    // The media sources and streams of a track serve only its server bitrate: it is kept in
    // `audio_bitrate` (what `audio_bitrate_bps()` gives stays the same) and the lists are let go.
    void fold_media(std::span<RemoteTrack> tracks)
    {
        for (RemoteTrack& track : tracks) {
            // A track folded earlier has both lists empty and keeps its bitrate, so folding twice
            // does no harm.
            if (track.media_sources.empty() && track.media_streams.empty())
                continue;
            track.audio_bitrate = track.audio_bitrate_bps();
            // Replaced by empty lists: a clear would keep their blocks.
            track.media_sources = {};
            track.media_streams = {};
        }
    }

    // The counter is shared by all snapshots. Copies of a snapshot may share an index, and a stamp
    // used twice could make an index of one list pass for that of another.
    std::uint64_t next_entries_stamp()
    {
        static std::atomic<std::uint64_t> stamp { 0 };
        return stamp.fetch_add(1, std::memory_order_relaxed) + 1;
    }

} // namespace

void set_system_time(std::function<std::chrono::system_clock::time_point()> now) { time_source() = std::move(now); }

std::uint64_t today()
{
    const auto now = time_source() ? time_source()() : std::chrono::system_clock::now();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Tested before the cast, which would turn a negative count into a huge day. The division
    // drops the started day: 172'799 seconds give day 1.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) / 86'400;
}

Rows build_rows(const Tracks& tracks)
{
    // The rows sit in one list and their texts in one block: each row holds the list, without an
    // allocation of its own.
    auto all = std::make_shared<std::vector<app::track_display::TrackDisplay>>(
        app::track_display::TrackDisplay::from_tracks(tracks));
    Rows rows;
    rows.reserve(all->size());
    // Each pointer shares ownership of the whole list, so one surviving row keeps all of them in
    // memory. The use count is also common: 200 rows built together each report at least 200,
    // which `refresh_date_labels_if_needed` relies on.
    for (auto& row : *all)
        rows.push_back(Row(all, &row));
    return rows;
}

bool same_entry(const RemoteTrack& a, const RemoteTrack& b)
{
    return a.id == b.id && a.playlist_item_id == b.playlist_item_id;
}

// Puts new lists in place rather than emptying the old ones, which a task may still be reading.
void LibrarySnapshot::clear()
{
    m_entries = next_entries_stamp();
    tracks = std::make_shared<Tracks>();
    rows = std::make_shared<Rows>();
    date_label_day = today();
    total = 0;
    page_mark = PageMark::None;
    revision += 1;
    total_runtime_ticks = 0;
}

bool LibrarySnapshot::append_page(std::size_t start, TrackPage page)
{
    if (start != loaded())
        return false;
    Rows page_rows = build_rows(page.items);
    return append_page(start, std::move(page), std::move(page_rows));
}

bool LibrarySnapshot::append_page(std::size_t start, TrackPage page, Rows page_rows)
{
    if (start != loaded())
        return false;
    // The old rows are brought to today first, because `date_label_day` below vouches for old and
    // new rows alike.
    refresh_date_labels_if_needed();
    if (page_rows.size() != page.items.size())
        page_rows = build_rows(page.items);
    // Both values are read before the items are moved out of the page.
    const std::uint64_t sum = runtime_sum(page.items);
    const bool had_items = !page.items.empty();
    fold_media(page.items);
    const std::size_t expected = std::max<std::uint64_t>(page.total_record_count, loaded() + page.items.size());
    append_moved(tracks, std::move(page.items), expected);
    append_moved(rows, std::move(page_rows), expected);
    total_runtime_ticks = saturating_add(total_runtime_ticks, sum);
    date_label_day = today();
    // An empty page means the list ends here, whatever total was announced: with 400 loaded of
    // 450, it sets the total to 400.
    total = had_items ? std::max<std::uint64_t>(page.total_record_count, loaded()) : loaded();
    page_mark = PageMark::Fresh;
    revision += 1;
    // Indexed with the page rather than at a later lookup, which may come in a start's frame.
    (void)id_index();
    return true;
}

// After the clear the loaded count is 0, so the append cannot refuse the page.
bool LibrarySnapshot::replace_page(TrackPage page)
{
    clear();
    return append_page(0, std::move(page));
}

void LibrarySnapshot::replace_tracks(Tracks new_tracks)
{
    m_entries = next_entries_stamp();
    rows = std::make_shared<Rows>(build_rows(new_tracks));
    fold_media(new_tracks);
    tracks = std::make_shared<Tracks>(std::move(new_tracks));
    revision += 1;
    refresh_date_labels_if_needed();
    (void)id_index();
}

namespace {

    // Writes a measured value into the item's tracks that hold another one and rebuilds only their
    // rows; copies nothing when none needs it.
    template <class Field, class Value>
    bool set_track_field(LibrarySnapshot& snapshot, const std::string& item_id, Field field, const Value& value,
        LibrarySnapshot::HeldWrite held)
    {
        auto& tracks = snapshot.tracks;
        auto& rows = snapshot.rows;
        const std::vector<std::size_t> item_rows = snapshot.rows_of(item_id);
        // Also true for an item without tracks here, so its value is neither written nor held.
        if (std::none_of(
                item_rows.begin(), item_rows.end(), [&](std::size_t i) { return (*tracks)[i].*field != value; }))
            return false;
        // A copy of tens of thousands of tracks for one value would take the frame tens of milliseconds.
        if (tracks.use_count() > 1 || rows.use_count() > 1) {
            // Repeated values for an item simply queue up; they are written oldest first, so the
            // latest one stays.
            snapshot.held.push_back(std::move(held));
            return false;
        }
        make_exclusive(tracks, 0);
        make_exclusive(rows, 0);
        for (const std::size_t i : item_rows) {
            RemoteTrack& track = (*tracks)[i];
            if (track.*field == value)
                continue;
            track.*field = value;
            if (i < rows->size())
                (*rows)[i] = std::make_shared<app::track_display::TrackDisplay>(
                    app::track_display::TrackDisplay::from_track(track));
        }
        snapshot.revision += 1;
        snapshot.refresh_date_labels_if_needed();
        return true;
    }

} // namespace

bool LibrarySnapshot::set_cached_bpm(const std::string& item_id, std::uint16_t bpm)
{
    return set_track_field(
        *this, item_id, &RemoteTrack::cached_bpm, std::optional<std::uint16_t>(bpm), HeldWrite { item_id, bpm, {} });
}

bool LibrarySnapshot::set_cached_audio_bitrate(const std::string& item_id, std::uint64_t bitrate)
{
    return set_track_field(*this, item_id, &RemoteTrack::cached_audio_bitrate, std::optional<std::uint64_t>(bitrate),
        HeldWrite { item_id, {}, bitrate });
}

bool LibrarySnapshot::write_held()
{
    if (held.empty() || tracks.use_count() > 1 || rows.use_count() > 1)
        return false;
    bool changed = false;
    // `held` is emptied before the loop because the setters may push to it, which would invalidate
    // the iteration.
    for (const HeldWrite& write : std::exchange(held, {})) {
        // The setter stands left of `||`, or an earlier change would skip the write.
        if (write.bpm)
            changed = set_cached_bpm(write.item_id, *write.bpm) || changed;
        if (write.bitrate)
            changed = set_cached_audio_bitrate(write.item_id, *write.bitrate) || changed;
    }
    return changed;
}

void LibrarySnapshot::replace_leading_tracks(Tracks fresh)
{
    const std::size_t n = std::min(fresh.size(), loaded());
    if (n == 0)
        return;
    make_exclusive(tracks, 0);
    make_exclusive(rows, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Compared before the move overwrites the old entry; a different entry makes the id index
        // stale.
        if (!same_entry((*tracks)[i], fresh[i]))
            m_entries = next_entries_stamp();
        (*tracks)[i] = std::move(fresh[i]);
        if (i < rows->size())
            (*rows)[i] = std::make_shared<app::track_display::TrackDisplay>(
                app::track_display::TrackDisplay::from_track((*tracks)[i]));
    }
    revision += 1;
}

bool LibrarySnapshot::replace_prefix_if_same_entries(TrackPage page)
{
    return replace_prefix_if_same_entries(std::move(page), Rows {});
}

bool LibrarySnapshot::replace_prefix_if_same_entries(TrackPage page, Rows page_rows)
{
    const std::size_t n = page.items.size();
    // Refuses an empty page, one longer than the loaded list, and one whose total has fallen below
    // it: with 400 loaded, a page of 200 with total 399 changes nothing.
    if (n == 0 || n > loaded() || page.total_record_count < loaded())
        return false;
    // The whole head is compared before the first write, so a mismatch leaves the snapshot
    // untouched. As the entries stay the same, the id index remains valid.
    for (std::size_t i = 0; i < n; ++i)
        if (!same_entry((*tracks)[i], page.items[i]))
            return false;
    refresh_date_labels_if_needed();
    const std::uint64_t old_sum = runtime_sum(std::span(*tracks).first(n));
    const std::uint64_t new_sum = runtime_sum(page.items);
    if (page_rows.size() != n)
        page_rows = build_rows(page.items);
    fold_media(page.items);
    make_exclusive(tracks, 0);
    for (std::size_t i = 0; i < n; ++i)
        (*tracks)[i] = std::move(page.items[i]);
    make_exclusive(rows, 0);
    for (std::size_t i = 0; i < n; ++i)
        (*rows)[i] = std::move(page_rows[i]);
    // Swaps the head's share of the sum: 1000 with 300 replaced by 320 gives 1020. The test keeps
    // the subtraction from wrapping when the sum is smaller than that share.
    total_runtime_ticks
        = total_runtime_ticks < old_sum ? new_sum : saturating_add(total_runtime_ticks - old_sum, new_sum);
    date_label_day = today();
    total = std::max<std::uint64_t>(page.total_record_count, loaded());
    page_mark = PageMark::Fresh;
    revision += 1;
    return true;
}

bool LibrarySnapshot::append_cached_tail_if_same_entries(TrackPage page)
{
    return append_cached_tail_if_same_entries(std::move(page), Rows {});
}

bool LibrarySnapshot::append_cached_tail_if_same_entries(TrackPage page, Rows page_rows)
{
    const std::size_t m = loaded();
    const std::size_t n = page.items.size();
    // Needs a loaded head to match and a longer cached page whose own total covers its items.
    if (m == 0 || m >= n || page.total_record_count < n)
        return false;
    for (std::size_t i = 0; i < m; ++i)
        if (!same_entry((*tracks)[i], page.items[i]))
            return false;
    refresh_date_labels_if_needed();
    // The cached list is taken whole and the loaded head put into it, rather than moving the long
    // tail into the short list (tens of megabytes moved and faulted in on the frame thread).
    if (page_rows.size() != n) {
        // Only the tail's rows are built here; the null places of the head are filled in the loop
        // below. With 200 loaded of 5000 cached, that is 4800 rows.
        page_rows.assign(n, nullptr);
        for (std::size_t i = m; i < n; ++i)
            page_rows[i] = std::make_shared<app::track_display::TrackDisplay>(
                app::track_display::TrackDisplay::from_track(page.items[i]));
    }
    // The loaded head is already in the sum and replaces the page's head below, so only the tail
    // is counted and folded.
    const std::uint64_t sum = runtime_sum(std::span(page.items).subspan(m));
    fold_media(std::span(page.items).subspan(m));
    // The head is moved out only when nobody else holds the list; another holder would be left
    // with emptied tracks or null rows.
    const bool own_tracks = tracks.use_count() == 1;
    const bool own_rows = rows.use_count() == 1;
    for (std::size_t i = 0; i < m; ++i) {
        page.items[i] = own_tracks ? std::move((*tracks)[i]) : (*tracks)[i];
        if (i < rows->size() && (*rows)[i])
            page_rows[i] = own_rows ? std::move((*rows)[i]) : (*rows)[i];
        else
            page_rows[i] = std::make_shared<app::track_display::TrackDisplay>(
                app::track_display::TrackDisplay::from_track(page.items[i]));
    }
    tracks = std::make_shared<Tracks>(std::move(page.items));
    rows = std::make_shared<Rows>(std::move(page_rows));
    total_runtime_ticks = saturating_add(total_runtime_ticks, sum);
    date_label_day = today();
    total = std::max<std::uint64_t>(page.total_record_count, loaded());
    page_mark = PageMark::Fresh;
    revision += 1;
    (void)id_index();
    return true;
}

void LibrarySnapshot::refresh_date_labels_if_needed()
{
    const std::uint64_t day = today();
    if (day == date_label_day)
        return;
    app::track_display::clear_date_memo();
    // Copies the pointers only, so that other holders of the list keep their rows. A row is then
    // edited in place or replaced by its own copy, depending on who shares it.
    auto fresh = std::make_shared<Rows>(*rows);
    const std::size_t count = std::min(fresh->size(), tracks->size());
    for (std::size_t i = 0; i < count; ++i) {
        Row& row = (*fresh)[i];
        // Two holders: our new list and the old one; more means someone outside shares the row (or it
        // is one of a page of rows that hold their list together).
        if (row.use_count() > 2 || rows.use_count() > 1)
            row = std::make_shared<app::track_display::TrackDisplay>(*row);
        row->set_added(app::track_display::date_added_text((*tracks)[i].date_created));
    }
    rows = std::move(fresh);
    date_label_day = day;
}

const LibrarySnapshot::IdIndex& LibrarySnapshot::id_index() const
{
    const Tracks& list = *tracks;
    // Starts afresh when there is no index, when entries may have moved, or when the list is
    // shorter than what was indexed.
    if (!m_id_index || m_id_index->entries != m_entries || m_id_index->indexed > list.size()) {
        m_id_index = std::make_shared<IdIndex>();
        m_id_index->entries = m_entries;
    }
    if (m_id_index->indexed == list.size())
        return *m_id_index;
    // A copy of the snapshot may use this index for its own, shorter list, so it is extended only
    // in a copy.
    if (m_id_index.use_count() > 1)
        m_id_index = std::make_shared<IdIndex>(*m_id_index);
    IdIndex& index = *m_id_index;
    index.ids.reserve(list.size());
    for (std::size_t i = index.indexed; i < list.size(); ++i) {
        // An id already present keeps its first position and only its count rises: tracks 3 and 7
        // with one id give first 3, count 2.
        auto [hits, inserted] = index.ids.try_emplace(list[i].id, IdIndex::Hits { static_cast<std::uint32_t>(i), 0 });
        hits->count += 1;
    }
    index.indexed = list.size();
    return index;
}

std::vector<std::size_t> LibrarySnapshot::rows_of(std::string_view item_id) const
{
    std::vector<std::size_t> found;
    const IdIndex::Hits* hits = id_index().ids.find(item_id);
    if (!hits)
        return found;
    const Tracks& list = *tracks;
    found.reserve(hits->count);
    // Starts at the first hit and stops once the count is reached: for hits at 3 and 7, nothing
    // past 7 is looked at.
    for (std::size_t i = hits->first; i < list.size() && found.size() < hits->count; ++i)
        if (list[i].id == item_id)
            found.push_back(i);
    return found;
}

const RemoteTrack* LibrarySnapshot::first_of(std::string_view item_id) const
{
    const IdIndex::Hits* hits = id_index().ids.find(item_id);
    return hits ? &(*tracks)[hits->first] : nullptr;
}

void LibrarySnapshot::mark_seen()
{
    if (page_mark != PageMark::Fresh)
        return;
    page_mark = PageMark::Seen;
    revision += 1;
}

void RetainedPlaylistSnapshots::insert(std::string view_id, RetainedPlaylistSnapshot retained)
{
    if (retained.snapshot.loaded() == 0)
        return;
    // An id must stand in `order` once: with an older entry left in, dropping that one later would
    // erase the snapshot just stored.
    std::erase(order, view_id);
    snapshots.insert_or_assign(view_id, std::move(retained));
    order.push_back(std::move(view_id));
    // With A, B and C kept, adding D drops A, while adding A again only makes it the newest.
    while (order.size() > CAPACITY) {
        snapshots.erase(order.front());
        order.pop_front();
    }
}

std::optional<RetainedPlaylistSnapshot> RetainedPlaylistSnapshots::take(const std::string& view_id)
{
    // Leaves both containers together, so an id in `order` does not outlast its snapshot and take
    // up room.
    std::erase(order, view_id);
    auto it = snapshots.find(view_id);
    if (it == snapshots.end())
        return std::nullopt;
    RetainedPlaylistSnapshot retained = std::move(it->second);
    snapshots.erase(it);
    return retained;
}

void RetainedPlaylistSnapshots::clear()
{
    snapshots.clear();
    order.clear();
}

} // namespace app::library_state
