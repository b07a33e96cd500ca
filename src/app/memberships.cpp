// Playlist memberships of track rows: the optimistic add or remove, its request, the answer, and the
// hooks that keep freshly loaded pages from undoing confirmed changes.
#include "app/memberships.h"

#include "app/app.h"
#include "app/background_tasks.h"
#include "app/membership_discovery.h"
#include "jellyfin/playlist_requests.h"
#include "storage/database.h"
#include "storage/scope.h"
#include "util/log.h"

#include <algorithm>
#include <unordered_map>

namespace app {

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    template <class List, class Value> void erase_all(List& list, const Value& value)
    {
        list.erase(std::remove(list.begin(), list.end(), value), list.end());
    }

    template <class List, class Value> bool contains(const List& list, const Value& value)
    {
        return std::find(list.begin(), list.end(), value) != list.end();
    }

    // Sends one change and reports its outcome, success or failure, as a single event. The
    // parameters are taken by value because the coroutine outlives the call that starts it, so
    // references could dangle across a co_await. Stamp and revision play no part in the request;
    // they travel back unchanged so that the answer can be set against later clicks.
    rt::Task<void> membership_task(jellyfin::model::Session session, std::string item_id, std::string playlist_id,
        std::vector<std::string> entry_ids, bool added, bool entries_complete, std::uint64_t revision,
        RequestStamp stamp, std::shared_ptr<App::ApiChannel> channel, background_tasks::RepaintHandle repaint)
    {
        util::Result<std::vector<std::string>> result;
        if (added) {
            auto done = co_await jellyfin::playlist_mutations::add_track_to_playlist(session, playlist_id, item_id);
            if (done)
                result = std::vector<std::string> {};
            else
                result = tl::unexpected(done.error());
        } else {
            std::vector<std::string> known;
            // A list that may be incomplete goes out as an empty one, so that part of the entries
            // never passes for all of them. The ids are copied, not moved, because the event below
            // carries them back for a possible follow-up request.
            if (entries_complete && !entry_ids.empty())
                known = entry_ids;
            result = co_await jellyfin::playlist_mutations::remove_track_from_playlist(
                session, playlist_id, item_id, std::move(known), true);
        }
        api_event::PlaylistMembershipUpdated updated { std::move(result), std::move(item_id), std::move(playlist_id),
            std::move(entry_ids), stamp, revision, added, entries_complete };
        ApiEvent event = std::move(updated);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

} // namespace

void apply_membership_to_track(jellyfin::model::RemoteTrack& track, const std::string& playlist_id, bool added)
{
    if (added) {
        // The check makes a repeated add harmless: reconciliation can apply the same pair twice to
        // one row, once from the confirmed state and once from the wish.
        if (!contains(track.playlist_ids, playlist_id))
            track.playlist_ids.push_back(playlist_id);
    } else {
        erase_all(track.playlist_ids, playlist_id);
        auto& entries = track.playlist_entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                          [&](const auto& entry) { return entry.playlist_id == playlist_id; }),
            entries.end());
    }
    erase_all(track.complete_playlist_ids, playlist_id);
}

// Flips the membership at once in the rows and lets the server catch up. At most one request per
// pair is started from here; clicks made while it runs change just the wish and the revision.
// Example with current false: the first click wishes true, takes revision 1 and sends an add; a
// second click before the answer wishes false, takes revision 2 and sends nothing. When the add
// succeeds, apply() sees the differing wish and sends the removal.
void App::toggle_remote_playlist_membership(std::string item_id, std::string playlist_id, bool current,
    std::vector<std::string> entry_ids, bool entries_complete)
{
    MembershipKey key { std::move(item_id), std::move(playlist_id) };
    bool state = current;
    // The newest knowledge wins: an unanswered wish, then the last recorded server state, and last
    // the caller's `current`, which may come from a row drawn before either.
    if (auto wish = membership_desired_states.find(key); wish != membership_desired_states.end())
        state = wish->second;
    else if (auto known = membership_server_states.find(key); known != membership_server_states.end())
        state = known->second;
    const bool wanted = !state;
    membership_desired_states[key] = wanted;
    const std::uint64_t revision = ++membership_revisions[key];
    apply_remote_playlist_membership(key.first, key.second, wanted);
    // A stamp means a request for this pair is under way. Its answer compares the wish with what
    // was sent, so starting a second request here would let two changes of one pair race.
    if (membership_request_stamps.contains(key))
        return;
    // The first toggle of a pair records `current` as the state to fall back to if the request
    // fails. No sequence is stored with it, so reconciliation does not treat it as a confirmed
    // change.
    const bool confirmed = membership_server_states.try_emplace(key, current).first->second;
    if (wanted == confirmed) {
        membership_desired_states.erase(key);
        membership_revisions.erase(key);
        return;
    }
    start_playlist_membership_request(std::move(key), wanted, revision, std::move(entry_ids), entries_complete);
}

void App::remove_track_from_playlist_confirmed(
    std::string item_id, std::string playlist_id, std::vector<std::string> entry_ids, bool entries_complete)
{
    // A confirmed removal never turns into an add: a second confirmation for a pair already on its
    // way out (another row of the same track) does nothing.
    const MembershipKey key { item_id, playlist_id };
    // The lookup has the same order as in the toggle, with membership assumed when nothing is
    // recorded.
    bool member = true;
    if (auto wish = membership_desired_states.find(key); wish != membership_desired_states.end())
        member = wish->second;
    else if (auto known = membership_server_states.find(key); known != membership_server_states.end())
        member = known->second;
    if (!member)
        return;
    // The toggle repeats this lookup with `current` set to true, so it finds the track a member
    // and can only turn that into a removal.
    toggle_remote_playlist_membership(
        std::move(item_id), std::move(playlist_id), true, std::move(entry_ids), entries_complete);
}

void App::start_playlist_membership_request(
    MembershipKey key, bool added, std::uint64_t revision, std::vector<std::string> entry_ids, bool entries_complete)
{
    if (!session || !runtime || !api_channel) {
        membership_desired_states.erase(key);
        return;
    }
    // The stamp marks the pair as in flight, and it is set before the task is spawned.
    const RequestStamp stamp = next_stamp();
    membership_request_stamps[key] = stamp;
    auto handle = background_tasks::spawn(*runtime,
        membership_task(*session, key.first, key.second, std::move(entry_ids), added, entries_complete, revision, stamp,
            api_channel, ui_context ? ui_context->repaint_signal() : nullptr));
    // The key is moved in the last step, since the stamp map and the task arguments above still
    // copy from it.
    membership_tasks.replace(std::move(key), std::move(handle));
}

// Settles one answer. A success becomes the confirmed state, and a wish that changed meanwhile
// starts the next request; a failure either sends a newer differing wish or puts the rows back to
// the confirmed state.
void App::apply(api_event::PlaylistMembershipUpdated& event)
{
    const MembershipKey key { event.item_id, event.playlist_id };
    // Both entries of the finished request go first. A follow-up started below stores its own
    // stamp and task under the same key, and clearing later would wipe those.
    membership_request_stamps.erase(key);
    membership_tasks.drop(key);
    if (event.result) {
        membership_server_states[key] = event.added;
        // Notes how far the request counter had come at confirmation. With 12 stored here, a page
        // of sequence 12 or lower still gets the change applied on top, while a page of sequence
        // 13 is taken as it came.
        membership_server_sequences[key] = request_sequence;
        if (session && database) {
            // An add passes on the entry ids its request was started with, a removal the ids its
            // answer returned. If the message cannot be queued, that is logged and the confirmed
            // state in memory stands.
            auto entries = event.added ? event.entry_ids : *event.result;
            auto sent
                = database->try_send(storage::PersistPlaylistMembership { { session->server_url, session->user_id },
                    event.playlist_id, event.item_id, event.added, std::move(entries) });
            if (!sent)
                logger()->warn("Could not queue playlist membership cache update: {}", sent.error().message);
        }
        auto wish = membership_desired_states.find(key);
        // Without a recorded wish the answer itself counts as wanted, which ends the exchange
        // instead of starting another request.
        const bool wanted = wish != membership_desired_states.end() ? wish->second : event.added;
        if (wanted == event.added) {
            membership_desired_states.erase(key);
            membership_revisions.erase(key);
            status_message.reset();
            // The optimistic change edits membership lists and does not take rows out, so a
            // removal from the playlist on screen opens that playlist again.
            if (!event.added && selected_view == event.playlist_id)
                open_playlist(event.playlist_id);
            return;
        }
        // The wish moved on while this request ran. The follow-up carries the newest revision, so
        // that its own answer can again tell whether still later clicks came in.
        auto revision = membership_revisions.find(key);
        start_playlist_membership_request(key, wanted,
            revision != membership_revisions.end() ? revision->second : event.revision, event.entry_ids,
            event.entries_complete);
        return;
    }
    auto known = membership_server_states.find(key);
    // With no recorded state, the opposite of the attempted change is taken as the truth: a failed
    // add means the track is not a member.
    const bool confirmed = known != membership_server_states.end() ? known->second : !event.added;
    auto wish = membership_desired_states.find(key);
    const bool wanted = wish != membership_desired_states.end() ? wish->second : confirmed;
    // Retries only for a click newer than the failed request that still differs from the server.
    // With confirmed false, a failed add of revision 1 followed by two more clicks has wish true
    // at revision 3 and is sent again; after one more click the wish is false, equal to the
    // confirmed state, and nothing is sent.
    if (auto revision = membership_revisions.find(key);
        revision != membership_revisions.end() && revision->second > event.revision && wanted != confirmed) {
        start_playlist_membership_request(key, wanted, revision->second, event.entry_ids, event.entries_complete);
        return;
    }
    membership_desired_states.erase(key);
    membership_revisions.erase(key);
    // The rollback takes the same path as the optimistic change, so visible and retained rows are
    // both put back.
    apply_remote_playlist_membership(event.item_id, event.playlist_id, confirmed);
    status_message = event.result.error().message;
}

namespace {

    // The membership change on one track, with its names kept in step with the sidebar's playlists.
    void change_track(jellyfin::model::RemoteTrack& track, const std::string& playlist_id, bool added,
        const std::optional<std::string>& name, const std::vector<jellyfin::model::Playlist>& playlists)
    {
        // The ids must change first: the search for another playlist of the same name below would
        // otherwise still find the one being left.
        apply_membership_to_track(track, playlist_id, added);
        // A playlist absent from the sidebar's list has no known name; its ids are updated and the
        // shown names stay as they are.
        if (!name)
            return;
        if (added) {
            if (!contains(track.playlist_names, *name)) {
                track.playlist_names.push_back(*name);
                std::sort(track.playlist_names.begin(), track.playlist_names.end());
            }
            return;
        }
        // Another playlist of the same name that still holds the track keeps the name.
        const bool named_elsewhere
            = std::any_of(track.playlist_ids.begin(), track.playlist_ids.end(), [&](const auto& id) {
                  return std::any_of(
                      playlists.begin(), playlists.end(), [&](const auto& p) { return p.id == id && p.name == *name; });
              });
        // Example: playlists a and b are both called "Mix". Leaving a while b still holds the
        // track keeps "Mix"; leaving b afterwards removes it.
        if (!named_elsewhere)
            erase_all(track.playlist_names, *name);
    }

    // Changes the item's rows in one snapshot: only the rows of changed tracks are built again; the
    // revision moves once, and only when a row changed.
    void change_snapshot(library_state::LibrarySnapshot& snapshot, const std::string& item_id,
        const std::string& playlist_id, bool added, const std::optional<std::string>& name,
        const std::vector<jellyfin::model::Playlist>& playlists)
    {
        membership_discovery::change_item_lists(snapshot, item_id, [&](membership_discovery::MembershipLists& lists) {
            // The lists pass through a temporary track so that snapshot rows follow the very same
            // rules as full tracks. They are moved in and collected again afterwards.
            jellyfin::model::RemoteTrack scratch;
            std::move(lists).write_to(scratch);
            change_track(scratch, playlist_id, added, name, playlists);
            lists = membership_discovery::MembershipLists::of(scratch);
        });
    }

} // namespace

void App::apply_remote_playlist_membership(const std::string& item_id, const std::string& playlist_id, bool added)
{
    std::optional<std::string> name;
    for (const auto& playlist : playlists)
        if (playlist.id == playlist_id) {
            name = playlist.name;
            break;
        }
    change_snapshot(snapshot, item_id, playlist_id, added, name, playlists);
    // The recently shown views come back without a reload: they must not keep a reverted state.
    for (auto& [view, retained] : retained_snapshots.snapshots)
        change_snapshot(retained.snapshot, item_id, playlist_id, added, name, playlists);
}

// Brings a loaded page in line with changes it may not know of. Confirmed states go on first and
// wishes second, so an unanswered click wins over the last confirmed state.
void App::reconcile_playlist_memberships(std::vector<jellyfin::model::RemoteTrack>& items, std::uint64_t sequence)
{
    if (membership_server_states.empty() && membership_desired_states.empty())
        return;
    for (auto& row : items) {
        for (const auto& [key, state] : membership_server_states) {
            if (key.first != row.id)
                continue;
            auto confirmed_at = membership_server_sequences.find(key);
            // A state without a sequence was merely assumed from a row and is skipped, as is one
            // confirmed before the page's sequence, because the page already reflects it.
            if (confirmed_at != membership_server_sequences.end() && confirmed_at->second >= sequence)
                apply_membership_to_track(row, key.second, state);
        }
        for (const auto& [key, wanted] : membership_desired_states)
            if (key.first == row.id)
                apply_membership_to_track(row, key.second, wanted);
    }
}

// True when a change in this playlist, add or removal, was confirmed at or after the given
// sequence, so the page's set of rows may be out of date. Equality counts as outdated, as in
// reconciliation.
bool App::playlist_page_predates_membership(const std::string& view_id, std::uint64_t sequence) const
{
    return std::any_of(membership_server_sequences.begin(), membership_server_sequences.end(),
        [&](const auto& entry) { return entry.first.second == view_id && entry.second >= sequence; });
}

// Fills the lists of new rows from the tracks now in the snapshot, then adds what the view itself
// proves: a row delivered for a server playlist belongs to that playlist.
void App::carry_over_playlist_memberships(std::vector<jellyfin::model::RemoteTrack>& items, const std::string& view_id)
{
    std::unordered_map<std::string, const jellyfin::model::RemoteTrack*> index;
    // The index points into the snapshot's tracks, so the snapshot must not be replaced while it
    // is in use. Tracks without membership data are left out, and rows not found keep their own
    // lists.
    for (const auto& track : *snapshot.tracks)
        if (!track.playlist_names.empty() || !track.playlist_ids.empty() || !track.playlist_entries.empty()
            || !track.complete_playlist_ids.empty())
            index[track.id] = &track;
    const bool server_playlist = !storage::is_virtual_library_id(view_id);
    for (auto& row : items) {
        if (auto found = index.find(row.id); found != index.end()) {
            row.playlist_names = found->second->playlist_names;
            row.playlist_ids = found->second->playlist_ids;
            row.playlist_entries = found->second->playlist_entries;
            row.complete_playlist_ids = found->second->complete_playlist_ids;
        }
        if (!server_playlist)
            continue;
        if (!contains(row.playlist_ids, view_id))
            row.playlist_ids.push_back(view_id);
        // An entry id ties the row to one place in the playlist. The playlist is not marked
        // complete here, since one row says nothing about further entries of the same track.
        if (row.playlist_item_id) {
            jellyfin::model::CachedPlaylistEntry entry { view_id, std::string(*row.playlist_item_id) };
            if (!contains(row.playlist_entries, entry))
                row.playlist_entries.push_back(std::move(entry));
        }
    }
}

// Stops the tasks and forgets all membership state together. An aborted task may deliver no
// answer, and a stamp left behind would make the next toggle of that pair wait for it forever.
void App::abort_playlist_membership_tasks()
{
    membership_observation_task.abort();
    observed_membership_item.reset();
    membership_observation_cooldowns.clear();
    membership_tasks.abort_all();
    membership_request_stamps.clear();
    membership_desired_states.clear();
    membership_revisions.clear();
    membership_server_states.clear();
    membership_server_sequences.clear();
    playlist_actions_in_flight.clear();
}

} // namespace app
