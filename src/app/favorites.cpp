// Favorites of track rows: the optimistic toggle, its request, the answer and page reconciliation.
#include "app/app.h"

#include "app/background_tasks.h"
#include "jellyfin/favorites.h"
#include "jellyfin/library_ids.h"
#include "storage/database.h"
#include "util/log.h"

namespace app {

namespace {

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    bool favorite_flag(const jellyfin::model::RemoteTrack& track)
    {
        return track.user_data && track.user_data->is_favorite.value_or(false);
    }

    void set_favorite_flag(jellyfin::model::RemoteTrack& track, bool value)
    {
        if (!track.user_data)
            track.user_data.emplace();
        track.user_data->is_favorite = value;
    }

    // Sets the flag on every track of the item, copying the list first while another holder shares it.
    void set_flag_in(std::shared_ptr<library_state::Tracks>& tracks, const std::string& item_id, bool value)
    {
        if (!tracks)
            return;
        // Read once, before the first write. After the copy `owned` prevents a second one, and
        // index `i` still fits because the order is the same.
        bool owned = tracks.use_count() == 1;
        for (std::size_t i = 0; i < tracks->size(); ++i) {
            if ((*tracks)[i].id != item_id)
                continue;
            if (!owned) {
                tracks = std::make_shared<library_state::Tracks>(*tracks);
                owned = true;
            }
            set_favorite_flag((*tracks)[i], value);
        }
    }

    // The parameters are taken by value, since the coroutine outlives the call that starts it.
    // `revision` and `desired` travel with the answer so that `apply` can compare them with later
    // toggles.
    rt::Task<void> favorite_task(jellyfin::model::Session session, std::string item_id, bool desired,
        std::uint64_t revision, RequestStamp stamp, std::shared_ptr<App::ApiChannel> channel,
        background_tasks::RepaintHandle repaint)
    {
        auto result = co_await jellyfin::favorites::set_favorite_status(std::move(session), item_id, desired);
        api_event::FavoriteUpdated updated { std::move(item_id), std::move(result), stamp, revision, desired };
        ApiEvent event = std::move(updated);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

} // namespace

// Shows the new state at once but keeps one request per item in flight; toggles made meanwhile
// only change the wish and its revision. With the server at false, a first call sends true
// (revision 1) and a second only records false (revision 2). When the answer true arrives, `apply`
// sees the differing wish and sends false.
void App::toggle_remote_favorite(std::string item_id)
{
    bool current = false;
    // A pending wish goes before the row's flag, so a second toggle reverses the first even if the
    // item has no row in the shown list.
    if (auto it = favorite_desired_states.find(item_id); it != favorite_desired_states.end()) {
        current = it->second;
    } else {
        for (const auto& track : *snapshot.tracks)
            if (track.id == item_id) {
                current = favorite_flag(track);
                break;
            }
    }
    const bool desired = !current;
    favorite_desired_states[item_id] = desired;
    const std::uint64_t revision = ++favorite_revisions[item_id];
    apply_remote_favorite(item_id, desired);
    if (favorite_request_stamps.contains(item_id))
        return;
    // Takes the row's flag as the confirmed state only when none is known; one learned from an
    // answer or a page is kept.
    const bool confirmed = *favorite_server_states.try_emplace(item_id, current).first;
    if (desired != confirmed) {
        start_favorite_request(std::move(item_id), desired, revision);
    } else {
        // The server already holds the wished value, as when the row showed false but true was
        // confirmed: the row is right now and nothing has to be sent.
        favorite_desired_states.erase(item_id);
        favorite_revisions.erase(item_id);
    }
}

void App::apply_remote_favorite(const std::string& item_id, bool is_favorite)
{
    set_flag_in(snapshot.tracks, item_id, is_favorite);
    // The recently shown views come back without a reload: they must not keep a state the server lacks.
    for (auto& [view, retained] : retained_snapshots.snapshots)
        set_flag_in(retained.snapshot.tracks, item_id, is_favorite);
}

void App::start_favorite_request(std::string item_id, bool desired, std::uint64_t revision)
{
    if (!session || !runtime || !api_channel)
        return;
    const RequestStamp stamp = next_stamp();
    favorite_request_stamps[item_id] = stamp;
    auto handle = background_tasks::spawn(*runtime,
        favorite_task(*session, item_id, desired, revision, stamp, api_channel,
            ui_context ? ui_context->repaint_signal() : nullptr));
    favorite_tasks.replace(std::move(item_id), std::move(handle));
}

void App::persist_remote_favorite(std::string item_id, bool is_favorite)
{
    if (!session || !database)
        return;
    auto sent = database->try_send(
        storage::PersistFavorite { { session->server_url, session->user_id }, std::move(item_id), is_favorite });
    if (!sent)
        logger()->warn("Could not queue favorite state: {}", sent.error().message);
}

void App::apply(api_event::FavoriteUpdated& event)
{
    const std::string& item_id = event.item_id;
    // Cleared before a follow-up request can start below, whose own stamp and task would otherwise
    // be removed here.
    favorite_request_stamps.erase(item_id);
    favorite_tasks.drop(item_id);
    if (event.result) {
        const bool state = *event.result;
        favorite_server_states[item_id] = state;
        // Pages requested up to this sequence cannot override the answer: with 7 stored,
        // `reconcile_server_favorites` corrects a page of sequence 5 or 7 and believes one of
        // sequence 8.
        favorite_server_sequences[item_id] = request_sequence;
        auto wish = favorite_desired_states.find(item_id);
        const bool wanted = wish != favorite_desired_states.end() ? wish->second : state;
        // The item was toggled again while the request ran, so the newer wish is sent and this
        // answer writes neither rows nor database.
        if (wanted != state) {
            auto revision = favorite_revisions.find(item_id);
            start_favorite_request(
                item_id, wanted, revision != favorite_revisions.end() ? revision->second : event.revision);
            return;
        }
        favorite_desired_states.erase(item_id);
        favorite_revisions.erase(item_id);
        apply_remote_favorite(item_id, state);
        persist_remote_favorite(item_id, state);
        status_message.reset();
        // Clearing the flag leaves the track's row in the list, so the shown favorites are opened
        // again.
        if (!state && selected_view == jellyfin::library::FAVORITES_ID)
            open_playlist(std::string(jellyfin::library::FAVORITES_ID));
        return;
    }
    const bool* known = favorite_server_states.find(item_id);
    // With no known state, the opposite of the failed wish is assumed: a failed request for true
    // gives false.
    const bool confirmed = known ? *known : !event.desired;
    favorite_server_sequences[item_id] = request_sequence;
    // The revision, not the value, shows that a toggle followed the failed request: after two more
    // toggles (3 against 1) the wish has the same value again and is still sent anew.
    if (auto revision = favorite_revisions.find(item_id);
        revision != favorite_revisions.end() && revision->second > event.revision) {
        auto wish = favorite_desired_states.find(item_id);
        start_favorite_request(
            item_id, wish != favorite_desired_states.end() ? wish->second : confirmed, revision->second);
        return;
    }
    favorite_desired_states.erase(item_id);
    favorite_revisions.erase(item_id);
    apply_remote_favorite(item_id, confirmed);
    persist_remote_favorite(item_id, confirmed);
    status_message = event.result.error().message;
}

// A wish outranks the page's flag, and so does a confirmation at least as recent as the page's
// request. Otherwise the flag in the page becomes the confirmed state, unless a request for the
// item is in flight.
void App::reconcile_server_favorites(std::vector<jellyfin::model::RemoteTrack>& items, std::uint64_t sequence)
{
    for (auto& track : items) {
        const std::string& key = track.id;
        auto wish = favorite_desired_states.find(key);
        if (favorite_request_stamps.contains(key)) {
            if (wish != favorite_desired_states.end())
                set_favorite_flag(track, wish->second);
            continue;
        }
        // Both pointers last only until the next insertion into their map, so neither may be read
        // after the two writes below.
        const bool* known = favorite_server_states.find(key);
        const std::uint64_t* confirmed_at = favorite_server_sequences.find(key);
        if (confirmed_at && *confirmed_at >= sequence && known) {
            // Requested no later than the last confirmation: the page's flag may predate it.
            set_favorite_flag(track, *known);
            continue;
        }
        if (track.user_data && track.user_data->is_favorite) {
            favorite_server_states[key] = *track.user_data->is_favorite;
            favorite_server_sequences[key] = sequence;
        } else if (known) {
            set_favorite_flag(track, *known);
        }
        if (wish != favorite_desired_states.end())
            set_favorite_flag(track, wish->second);
    }
}

// The records are cleared along with the tasks: a stamp left behind would make
// `toggle_remote_favorite` wait for an answer that no longer comes.
void App::abort_favorite_tasks()
{
    favorite_tasks.abort_all();
    favorite_request_stamps.clear();
    favorite_desired_states.clear();
    favorite_revisions.clear();
    favorite_server_states.clear();
    favorite_server_sequences.clear();
}

} // namespace app
