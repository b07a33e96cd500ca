#pragma once

// Which of the user's playlists hold the shown rows (one scan over all loaded rows of a library view)
// or the track that just started (one scan for that item): the pure rules that decide which
// scanned records count and how they change a row's membership lists.

#include "app/api_event.h"
#include "app/library_state.h"
#include "jellyfin/model.h"
#include "storage/scope.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::membership_discovery {

using jellyfin::model::Playlist;
using jellyfin::model::RemoteTrack;
using Membership = jellyfin::model::playlist_membership::Membership;
using Key = std::pair<std::string, std::string>; // (item id, playlist id)

// After a successful observation the same item is not scanned again for this long.
inline constexpr std::chrono::seconds OBSERVATION_COOLDOWN { 300 };

// What the user and the server are doing to pairs: a scanned record of such a pair is not applied.
struct Guards {
    const std::set<std::string>& playlists_in_flight; // playlists being renamed or deleted
    const std::map<Key, RequestStamp>& request_stamps;
    const std::map<Key, bool>& desired_states;
    const std::map<Key, std::uint64_t>& server_sequences;
};

// A scan's record of (item, playlist), requested at `scan_sequence`, counts unless the playlist has a
// management request in flight, the pair has a request or a wish pending, or the server confirmed a
// change of the pair at or after the scan's request.
bool accepted(
    const Guards& guards, const std::string& item_id, const std::string& playlist_id, std::uint64_t scan_sequence);

// The same rule for many records: pairs are only looked up for the few items the guards name.
class Acceptance {
public:
    explicit Acceptance(const Guards& guards);
    bool operator()(const std::string& item_id, const std::string& playlist_id, std::uint64_t scan_sequence) const;
    // A management request is in flight for the playlist: none of its records counts.
    bool playlist_in_flight(const std::string& playlist_id) const;
    // The items whose records need the whole rule; any other item's record counts unless its
    // playlist is in flight.
    const std::set<std::string_view>& guarded_items() const { return m_items; }

private:
    const Guards& m_guards;
    std::set<std::string_view> m_items;
};

// The four membership lists of a row.
struct MembershipLists {
    std::vector<std::string> names;
    std::vector<std::string> ids;
    std::vector<jellyfin::model::CachedPlaylistEntry> entries;
    std::vector<std::string> complete;

    static MembershipLists of(const RemoteTrack& track);
    bool same_as(const RemoteTrack& track) const;
    void write_to(RemoteTrack& track) &&;
};

// One accepted record of a batch: the playlist, and the item's entry ids there (null: not a member).
struct BatchRecord {
    std::string_view playlist_id;
    const std::vector<std::string>* entry_ids = nullptr;
};

// The batch's change: each record's playlist leaves the lists and comes back (at the end, with its
// entries, not complete) when the record holds entries; then the names are read again from the
// sidebar's playlists by id, sorted, without duplicates.
void apply_batch_records(
    MembershipLists& lists, const std::vector<BatchRecord>& records, const std::vector<Playlist>& sidebar);

// The scan's answer (every item with one record per playlist, in the playlist list's order)
// regrouped for the frame thread (on the task's thread).
api_event::MembershipBatch regroup(std::map<std::string, std::vector<Membership>> scan);

// Whether the batch scanned the item.
bool scanned(const api_event::MembershipBatch& batch, std::string_view item_id);

// The item's observation in one playlist group of the batch (the group is sorted by item id).
const storage::MembershipObservation* find_observation(
    const storage::PlaylistObservations& group, std::string_view item_id);

// The observation's change, record by record: a member gains the id, the name and its entries (the
// entries replaced only when they differ); a non-member loses the id, its entries and the name unless
// another playlist it is still in has the same name.
void apply_observed_records(
    MembershipLists& lists, const std::vector<Membership>& records, const std::vector<Playlist>& sidebar);

// Storage keeps memberships by playlist: the records of every item regrouped, playlists in the order
// they are first met, items in the order given.
std::vector<storage::PlaylistObservations> by_playlist(
    const std::vector<std::pair<std::string, std::vector<const Membership*>>>& items);

// Gives every track a chance to change its lists: `change` returns false to leave a track alone, or
// changes the lists it is handed (the track's own). Tracks whose lists came out different are copied
// and their rows built again; the revision steps once, only when one did. True when one did.
bool change_lists(
    library_state::LibrarySnapshot& snapshot, const std::function<bool(const RemoteTrack&, MembershipLists&)>& change);
// The same for the rows of one item only: `change` changes the lists of each of its tracks.
bool change_item_lists(library_state::LibrarySnapshot& snapshot, const std::string& item_id,
    const std::function<void(MembershipLists&)>& change);

} // namespace app::membership_discovery
