// Membership discovery: the scan over a library view's loaded rows, the observation of the track that
// just started, their results on the rows and their writes to the local membership index.
#include "app/membership_discovery.h"

#include "app/app.h"
#include "app/background_tasks.h"
#include "jellyfin/playlist_membership.h"
#include "storage/database.h"
#include "util/log.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace app {

namespace membership_discovery {

    namespace {

        template <class List, class Value> void erase_all(List& list, const Value& value)
        {
            list.erase(std::remove(list.begin(), list.end(), value), list.end());
        }

        template <class List, class Value> bool contains(const List& list, const Value& value)
        {
            return std::find(list.begin(), list.end(), value) != list.end();
        }

        // Sorting comes first because std::unique removes only neighbouring duplicates.
        void sort_unique(std::vector<std::string>& names)
        {
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
        }

        // The names stay untouched, because a name does not tell which playlist it came from; the
        // callers put the names right afterwards.
        void drop_playlist(MembershipLists& lists, const std::string& playlist_id)
        {
            erase_all(lists.ids, playlist_id);
            erase_all(lists.complete, playlist_id);
            std::erase_if(lists.entries, [&](const auto& entry) { return entry.playlist_id == playlist_id; });
        }

        // Copy on write: a list that another snapshot still holds is cloned before it is changed,
        // and a null list becomes an empty one. The clone is shallow, so elements that are
        // themselves shared pointers must be replaced, not edited.
        template <class T> void make_exclusive(std::shared_ptr<T>& list)
        {
            if (!list)
                list = std::make_shared<T>();
            else if (list.use_count() > 1)
                list = std::make_shared<T>(*list);
        }

    } // namespace

    bool accepted(
        const Guards& guards, const std::string& item_id, const std::string& playlist_id, std::uint64_t scan_sequence)
    {
        if (guards.playlists_in_flight.contains(playlist_id))
            return false;
        const Key key { item_id, playlist_id };
        if (guards.request_stamps.contains(key) || guards.desired_states.contains(key))
            return false;
        // The comparison is strict: with a change confirmed at 12, a scan requested at 12 is
        // rejected and one requested at 13 counts.
        auto confirmed = guards.server_sequences.find(key);
        return confirmed == guards.server_sequences.end() || confirmed->second < scan_sequence;
    }

    // The set holds views into the keys of the guards' maps, and the guards are kept by reference.
    // Both must outlive this object, and no key may be erased from the maps while it is in use.
    Acceptance::Acceptance(const Guards& guards)
        : m_guards(guards)
    {
        for (const auto& [key, stamp] : guards.request_stamps)
            m_items.insert(key.first);
        for (const auto& [key, wish] : guards.desired_states)
            m_items.insert(key.first);
        for (const auto& [key, sequence] : guards.server_sequences)
            m_items.insert(key.first);
    }

    bool Acceptance::operator()(
        const std::string& item_id, const std::string& playlist_id, std::uint64_t scan_sequence) const
    {
        if (m_guards.playlists_in_flight.contains(playlist_id))
            return false;
        // An item outside the set has no pair in the three maps, so the playlist check above has
        // already decided its record. This spares most rows the building of a key and three map
        // look-ups.
        return !m_items.contains(item_id) || accepted(m_guards, item_id, playlist_id, scan_sequence);
    }

    bool Acceptance::playlist_in_flight(const std::string& playlist_id) const
    {
        return m_guards.playlists_in_flight.contains(playlist_id);
    }

    MembershipLists MembershipLists::of(const RemoteTrack& track)
    {
        // The order of the values must follow the declaration order of the struct: names, ids,
        // entries, complete. Three of the four have the same type, so a swap would compile.
        return { track.playlist_names, track.playlist_ids, track.playlist_entries, track.complete_playlist_ids };
    }

    // Order counts: the same ids in another order are a difference and lead to a rebuilt row.
    bool MembershipLists::same_as(const RemoteTrack& track) const
    {
        return names == track.playlist_names && ids == track.playlist_ids && entries == track.playlist_entries
            && complete == track.complete_playlist_ids;
    }

    void MembershipLists::write_to(RemoteTrack& track) &&
    {
        track.playlist_names = std::move(names);
        track.playlist_ids = std::move(ids);
        track.playlist_entries = std::move(entries);
        track.complete_playlist_ids = std::move(complete);
    }

    // Example: with ids [A, B] and the records A null, B [e1], C [e2], the ids become [B, C] and
    // the entries end with B/e1 and C/e2. An empty entry list is not null: the playlist's id is
    // still added, just without entries. Playlists without a record keep their place ahead of the
    // re-added ones.
    void apply_batch_records(
        MembershipLists& lists, const std::vector<BatchRecord>& records, const std::vector<Playlist>& sidebar)
    {
        for (const BatchRecord& record : records) {
            const std::string id(record.playlist_id);
            drop_playlist(lists, id);
            if (!record.entry_ids)
                continue;
            lists.ids.push_back(id);
            for (const auto& entry : *record.entry_ids)
                lists.entries.push_back({ id, entry });
        }
        // The names follow the ids, as the sidebar names them.
        lists.names.clear();
        for (const auto& id : lists.ids) {
            // An id that the sidebar does not know, or knows with an empty name, stays in the ids
            // but gives no name. Two playlists with the same name give it once.
            auto named = std::find_if(sidebar.begin(), sidebar.end(), [&](const Playlist& p) { return p.id == id; });
            if (named != sidebar.end() && !named->name.empty())
                lists.names.push_back(named->name);
        }
        sort_unique(lists.names);
    }

    void apply_observed_records(
        MembershipLists& lists, const std::vector<Membership>& records, const std::vector<Playlist>& sidebar)
    {
        for (const Membership& record : records) {
            const std::string& id = record.playlist.id;
            const std::string& name = record.playlist.name;
            if (record.entry_ids) {
                if (!contains(lists.ids, id))
                    lists.ids.push_back(id);
                if (!name.empty() && !contains(lists.names, name)) {
                    lists.names.push_back(name);
                    std::sort(lists.names.begin(), lists.names.end());
                }
                std::vector<std::string> shown;
                for (const auto& entry : lists.entries)
                    if (entry.playlist_id == id)
                        shown.push_back(entry.entry_id);
                // The entry ids are compared in order, so [e1, e2] against [e2, e1] is a
                // difference. While they match, the playlist keeps its place in the complete list;
                // new entries take it out.
                if (shown != *record.entry_ids) {
                    std::erase_if(lists.entries, [&](const auto& entry) { return entry.playlist_id == id; });
                    for (const auto& entry : *record.entry_ids)
                        lists.entries.push_back({ id, entry });
                    erase_all(lists.complete, id);
                }
                continue;
            }
            drop_playlist(lists, id);
            // Names are stored once even when two playlists share one. If P1 and P2 are both
            // called Mix and the track leaves P1 but stays in P2, Mix must remain. The drop above
            // has to run first, or the id being removed would count as its own namesake.
            const bool named_elsewhere = std::any_of(lists.ids.begin(), lists.ids.end(), [&](const auto& other) {
                return std::any_of(
                    sidebar.begin(), sidebar.end(), [&](const Playlist& p) { return p.id == other && p.name == name; });
            });
            if (!named_elsewhere)
                erase_all(lists.names, name);
        }
    }

    std::vector<storage::PlaylistObservations> by_playlist(
        const std::vector<std::pair<std::string, std::vector<const Membership*>>>& items)
    {
        std::vector<storage::PlaylistObservations> grouped;
        // Maps a playlist id to its position in the result. Positions stay valid while the vector
        // grows, where pointers to its groups would not.
        std::unordered_map<std::string, std::size_t> index;
        for (const auto& [item_id, records] : items) {
            for (const Membership* record : records) {
                auto [at, fresh] = index.try_emplace(record->playlist.id, grouped.size());
                if (fresh)
                    grouped.push_back({ record->playlist.id, {} });
                grouped[at->second].observations.push_back({ item_id, record->entry_ids });
            }
        }
        return grouped;
    }

    api_event::MembershipBatch regroup(std::map<std::string, std::vector<Membership>> scan)
    {
        api_event::MembershipBatch batch;
        // The keys are views into the scan's own strings, not into batch.playlists, whose strings
        // may move as that vector grows. The second pass moves only the entry ids out of the scan,
        // so the views hold to the end.
        std::unordered_map<std::string_view, std::size_t> index;
        std::size_t text_size = 0;
        for (const auto& [item_id, records] : scan) {
            text_size += item_id.size();
            for (const Membership& record : records)
                if (index.try_emplace(record.playlist.id, batch.playlists.size()).second)
                    batch.playlists.push_back(record.playlist);
        }
        // The item ids are packed into one string with their end offsets: "a1" and "b22" give the
        // text "a1b22" and the ends [2, 5].
        batch.item_text.reserve(text_size);
        batch.item_ends.reserve(scan.size());
        // Sized once the playlists are known, so that observations[k] belongs to playlists[k]. The
        // handler of the batch relies on this pairing.
        batch.observations.resize(batch.playlists.size());
        for (std::size_t k = 0; k < batch.playlists.size(); ++k) {
            batch.observations[k].playlist_id = batch.playlists[k].id;
            batch.observations[k].observations.reserve(scan.size());
        }
        // The map is sorted by id: every group comes out sorted too.
        for (auto& [item_id, records] : scan) {
            batch.item_text += item_id;
            batch.item_ends.push_back(static_cast<std::uint32_t>(batch.item_text.size()));
            bool member = false;
            for (Membership& record : records) {
                member = member || record.entry_ids.has_value();
                // The first pass entered each playlist of the scan in the index, so the look-up
                // cannot fail.
                batch.observations[index.at(record.playlist.id)].observations.push_back(
                    { item_id, std::move(record.entry_ids) });
            }
            if (member)
                batch.members.push_back(item_id);
        }
        return batch;
    }

    bool scanned(const api_event::MembershipBatch& batch, std::string_view item_id)
    {
        // Item i starts where item i - 1 ends: with the ends [2, 5], item 1 is the three
        // characters from offset 2.
        const auto id_at = [&](std::size_t i) {
            const std::size_t from = i == 0 ? 0 : batch.item_ends[i - 1];
            return std::string_view(batch.item_text).substr(from, batch.item_ends[i] - from);
        };
        // Binary search for the first id not below the wanted one. It needs the ids in ascending
        // order, which regroup takes over from its map. If low reaches the size, the wanted id is
        // greater than each scanned one, and the result is false, as it is for an empty batch.
        std::size_t low = 0;
        std::size_t high = batch.item_ends.size();
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (id_at(mid) < item_id)
                low = mid + 1;
            else
                high = mid;
        }
        return low < batch.item_ends.size() && id_at(low) == item_id;
    }

    // Null means that the group holds no observation of the item. That differs from an observation
    // without entry ids, which says that the item was looked up and is not a member. The pointer
    // is good only until the group's list changes.
    const storage::MembershipObservation* find_observation(
        const storage::PlaylistObservations& group, std::string_view item_id)
    {
        const auto& list = group.observations;
        auto at = std::lower_bound(list.begin(), list.end(), item_id,
            [](const storage::MembershipObservation& o, std::string_view id) { return o.item_id < id; });
        return at != list.end() && at->item_id == item_id ? &*at : nullptr;
    }

    namespace {

        // Writes the lists into track i (copying the shared lists on the first change) and builds its row again.
        void write_row(library_state::LibrarySnapshot& snapshot, std::size_t i, MembershipLists lists, bool& changed)
        {
            // The flag belongs to the whole pass over the snapshot, so the vectors are made
            // exclusive once, before the first write, and a pass without changes copies nothing.
            if (!changed) {
                make_exclusive(snapshot.tracks);
                make_exclusive(snapshot.rows);
                changed = true;
            }
            // Fetched only now, because the step above may have put a new vector in place of the
            // old one.
            RemoteTrack& track = (*snapshot.tracks)[i];
            std::move(lists).write_to(track);
            // The rows may be fewer than the tracks; a track beyond them has no row to rebuild. A
            // row is replaced by a new object because the old one may still be shared with another
            // snapshot.
            if (i < snapshot.rows->size())
                (*snapshot.rows)[i]
                    = std::make_shared<track_display::TrackDisplay>(track_display::TrackDisplay::from_track(track));
        }

    } // namespace

    bool change_lists(library_state::LibrarySnapshot& snapshot,
        const std::function<bool(const RemoteTrack&, MembershipLists&)>& change)
    {
        if (!snapshot.tracks)
            return false;
        bool changed = false;
        for (std::size_t i = 0; i < snapshot.tracks->size(); ++i) {
            const RemoteTrack& original = (*snapshot.tracks)[i];
            // Starts empty, so that tracks left alone cost no copy. A callback that returns true
            // must have filled it from the track first, or the track's lists would be replaced by
            // what little it holds.
            MembershipLists lists;
            if (!change(original, lists) || lists.same_as(original))
                continue;
            write_row(snapshot, i, std::move(lists), changed);
        }
        if (changed)
            snapshot.revision += 1;
        return changed;
    }

    bool change_item_lists(library_state::LibrarySnapshot& snapshot, const std::string& item_id,
        const std::function<void(MembershipLists&)>& change)
    {
        if (!snapshot.tracks)
            return false;
        // The lists are copied only for the item's rows.
        const std::vector<std::size_t> rows = snapshot.rows_of(item_id);
        bool changed = false;
        for (const std::size_t i : rows) {
            const RemoteTrack& original = (*snapshot.tracks)[i];
            MembershipLists lists = MembershipLists::of(original);
            change(lists);
            if (!lists.same_as(original))
                write_row(snapshot, i, std::move(lists), changed);
        }
        if (changed)
            snapshot.revision += 1;
        return changed;
    }

} // namespace membership_discovery

namespace {

    namespace discovery = membership_discovery;

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    // The parameters are taken by value so that the coroutine owns them while it is suspended;
    // references to the caller's objects could dangle by then.
    rt::Task<void> batch_task(jellyfin::model::Session session, std::vector<std::string> item_ids, std::string view_id,
        std::shared_ptr<rt::Semaphore> semaphore, std::shared_ptr<App::ApiChannel> channel, RequestStamp stamp,
        background_tasks::RepaintHandle repaint)
    {
        auto scan = co_await jellyfin::playlist_membership::fetch_playlist_memberships_for_items(
            std::move(session), std::move(item_ids), std::move(semaphore));
        // A placeholder error, overwritten by both branches below.
        util::Result<api_event::MembershipBatch> result = util::fail(std::string());
        if (scan)
            result = discovery::regroup(std::move(*scan));
        else
            result = tl::unexpected(std::move(scan.error()));
        ApiEvent event = api_event::MembershipBatchLoaded { std::move(view_id), stamp, std::move(result) };
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    rt::Task<void> observation_task(jellyfin::model::Session session, std::string item_id,
        std::shared_ptr<rt::Semaphore> semaphore, std::shared_ptr<App::ApiChannel> channel, RequestStamp stamp,
        background_tasks::RepaintHandle repaint)
    {
        // The item id is passed without a move because the event below needs it again.
        auto result = co_await jellyfin::playlist_membership::fetch_track_playlist_memberships(
            std::move(session), item_id, std::move(semaphore));
        ApiEvent event = api_event::TrackMembershipsObserved { std::move(result), std::move(item_id), stamp };
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

} // namespace

// Returns references to the live members, not copies: later changes to them show through, and the
// result must not outlive the App.
discovery::Guards App::membership_guards() const
{
    return { playlist_actions_in_flight, membership_request_stamps, membership_desired_states,
        membership_server_sequences };
}

void App::start_displayed_membership_batch(const std::string& view_id)
{
    if (!storage::is_virtual_library_id(view_id) || !session || !runtime || !api_channel)
        return;
    std::vector<std::string> item_ids;
    item_ids.reserve(snapshot.loaded());
    for (const auto& track : *snapshot.tracks)
        item_ids.push_back(track.id);
    if (item_ids.empty())
        return;
    membership_batch_task.abort();
    membership_batch_sequence.reset();
    // Stamped before the scan is spawned, so that a change confirmed while it runs has a later
    // sequence. With the scan at 7 and a confirmation at 8, the scanned record of that pair is
    // discarded.
    const RequestStamp stamp = next_stamp();
    membership_batch_task.replace(background_tasks::spawn(*runtime,
        batch_task(*session, std::move(item_ids), view_id, library_semaphore, api_channel, stamp,
            ui_context ? ui_context->repaint_signal() : nullptr)));
    membership_batch_sequence = stamp.sequence;
}

void App::apply(api_event::MembershipBatchLoaded& event)
{
    // Cleared before the result is checked, so a failed scan does not leave the batch marked as
    // running.
    membership_batch_task.drop();
    membership_batch_sequence.reset();
    if (!event.result)
        return;
    api_event::MembershipBatch& batch = *event.result;
    const auto guards = membership_guards();
    const discovery::Acceptance accepts(guards);
    const std::uint64_t sequence = event.stamp.sequence;
    // Worked out once per playlist, so a playlist in flight is skipped for each row without
    // another look-up.
    std::vector<bool> open(batch.playlists.size());
    for (std::size_t k = 0; k < batch.playlists.size(); ++k)
        open[k] = !accepts.playlist_in_flight(batch.playlists[k].id);

    // A row changes only when it holds membership lists or the scan found its item in a playlist:
    // the other rows are passed over without a look-up in the scan.
    std::unordered_set<std::string_view> members(batch.members.begin(), batch.members.end());
    // Reused from row to row to save allocations. The records point into the batch, which
    // therefore must stay unchanged until the rows are done.
    std::vector<discovery::BatchRecord> records;
    discovery::change_lists(
        snapshot, [&](const jellyfin::model::RemoteTrack& track, discovery::MembershipLists& lists) {
            const bool has_lists = !track.playlist_ids.empty() || !track.playlist_names.empty()
                || !track.playlist_entries.empty() || !track.complete_playlist_ids.empty();
            if (!has_lists && !members.contains(track.id))
                return false;
            // A row loaded after the scan began has no answer in it. Going on with no records
            // would still rebuild its names from the sidebar.
            if (!discovery::scanned(batch, track.id))
                return false;
            records.clear();
            for (std::size_t k = 0; k < batch.playlists.size(); ++k) {
                if (!open[k] || !accepts(track.id, batch.playlists[k].id, sequence))
                    continue;
                const auto* observed = discovery::find_observation(batch.observations[k], track.id);
                if (!observed)
                    continue;
                records.push_back({ batch.playlists[k].id, observed->entry_ids ? &*observed->entry_ids : nullptr });
            }
            lists = discovery::MembershipLists::of(track);
            discovery::apply_batch_records(lists, records, playlists);
            // True even if nothing differs in the end: change_lists compares the lists and skips
            // equal ones.
            return true;
        });
    // The rows are already updated here; without a session or a database only the stored copy is
    // left as it was.
    if (!session || !database)
        return;

    // The write leaves out what the guards reject: a playlist in flight, and the few guarded pairs.
    for (std::size_t k = 0; k < batch.observations.size(); ++k) {
        auto& group = batch.observations[k].observations;
        if (!open[k]) {
            group.clear();
            continue;
        }
        // Looks up just the guarded items instead of testing each observation. Erasing keeps the
        // group sorted, so the next binary search still works, and the pointer is fetched anew for
        // each item because an erase invalidates it.
        for (const std::string_view item : accepts.guarded_items()) {
            const auto* observed = discovery::find_observation(batch.observations[k], item);
            if (observed && !accepts(observed->item_id, batch.playlists[k].id, sequence))
                group.erase(group.begin() + (observed - group.data()));
        }
    }
    // From here on the groups no longer line up with batch.playlists, so nothing after this may
    // pair them by index.
    std::erase_if(batch.observations, [](const storage::PlaylistObservations& g) { return g.observations.empty(); });
    auto sent = database->queue_observe_playlist_memberships_batch(
        { session->server_url, session->user_id }, std::move(batch.observations));
    if (!sent)
        logger()->warn("Could not queue batch playlist memberships: {}", sent.error().message);
}

void App::observe_playback_playlist_memberships(const std::string& item_id)
{
    if (!session || !runtime || !api_channel)
        return;
    // A repeated call for the item already being scanned lets that scan finish; a call for another
    // item goes on and replaces it.
    if (observed_membership_item == item_id && membership_observation_task.holds())
        return;
    // With a success at second 1000 the item is skipped until 1300; at exactly 1300 it is scanned
    // again.
    if (auto until = membership_observation_cooldowns.find(item_id);
        until != membership_observation_cooldowns.end() && until->second > now())
        return;
    membership_observation_task.abort();
    observed_membership_item = item_id;
    const RequestStamp stamp = next_stamp();
    membership_observation_task.replace(background_tasks::spawn(*runtime,
        observation_task(*session, item_id, library_semaphore, api_channel, stamp,
            ui_context ? ui_context->repaint_signal() : nullptr)));
}

void App::apply(api_event::TrackMembershipsObserved& event)
{
    membership_observation_task.drop();
    observed_membership_item.reset();
    // A failure returns before the cooldown is set, so the next call for the item may try again at
    // once.
    if (!event.result) {
        logger()->warn("Could not resolve track playlist memberships: {}", event.result.error().message);
        return;
    }
    // Set even if the guards reject each record below: the cooldown follows the successful answer,
    // not its effect.
    membership_observation_cooldowns[event.item_id] = now() + discovery::OBSERVATION_COOLDOWN;
    const auto guards = membership_guards();
    // Filtered once, so that the rows and the database receive the same records.
    std::vector<discovery::Membership> kept;
    for (auto& record : *event.result)
        if (discovery::accepted(guards, event.item_id, record.playlist.id, event.stamp.sequence))
            kept.push_back(std::move(record));
    if (kept.empty())
        return;
    discovery::change_item_lists(snapshot, event.item_id,
        [&](discovery::MembershipLists& lists) { discovery::apply_observed_records(lists, kept, playlists); });
    if (!session || !database)
        return;
    // These point into kept, which must not change before by_playlist has copied the entry ids.
    std::vector<const discovery::Membership*> records;
    for (const auto& record : kept)
        records.push_back(&record);
    auto sent = database->queue_observe_playlist_memberships_batch(
        { session->server_url, session->user_id }, discovery::by_playlist({ { event.item_id, std::move(records) } }));
    if (!sent)
        logger()->warn("Could not queue observed playlist memberships: {}", sent.error().message);
}

} // namespace app
