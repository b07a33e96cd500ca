// Opening library views and playlists, paging, and applying the cached and server pages.
#include "app/app.h"

#include "app/background_tasks.h"
#include "jellyfin/library.h"
#include "local/file_cache.h"
#include "rt/clock.h"
#include "rt/semaphore.h"
#include "storage/database.h"
#include "util/log.h"
#include "util/text.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <numeric>
#include <unistd.h>

namespace app {

namespace {

    // Opens a library view or playlist, fetches its rows page by page and merges what the database
    // and the server return. open_playlist puts the old view aside, restores a retained snapshot
    // or starts a cached read, and requests the first server page; load_more_playlist_page asks
    // for the next one. The coroutines post their results as events, which the two apply overloads
    // turn into the snapshot and its row_order. Cached and server answers can arrive in either
    // order, so displayed_view, cached_page_stamp and pending_pages tell each handler what the
    // other has done or still has to do.
    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    // With 430 tracks and full pages, the requests start at 0, 50 and 250, and the last one brings
    // the remaining 180.
    constexpr std::uint64_t FIRST_PAGE_SIZE = 50;
    constexpr std::uint64_t FURTHER_PAGE_SIZE = 200;
    // Limits the per-row work on a cached page, such as the file lookups and the rebuilding of
    // rows, to its first 50 items.
    constexpr std::size_t CACHE_CHECKED_ITEMS = 50;
    constexpr int FURTHER_PAGE_ATTEMPTS = 2;
    constexpr std::chrono::milliseconds FURTHER_PAGE_RETRY_DELAY { 500 };

    using namespace jellyfin::library;

    // Null when there is no UI context yet; the tasks are spawned all the same.
    background_tasks::RepaintHandle repaint_of(const std::optional<tk::Context>& context)
    {
        return context ? context->repaint_signal() : nullptr;
    }

    // Picks the library or the playlist request by the id. The parameters are values, so the
    // coroutine owns them while it is suspended.
    rt::Task<util::Result<jellyfin::model::TrackPage>> fetch_page(
        jellyfin::model::Session session, std::string view_id, std::uint64_t start, std::uint64_t limit)
    {
        if (is_library_cache_id(view_id))
            co_return co_await fetch_library_page(std::move(session), std::move(view_id), start, limit);
        co_return co_await fetch_playlist_page(std::move(session), std::move(view_id), start, limit);
    }

    // Reads the view's stored head and builds its rows here, off the main thread.
    rt::Task<void> read_cached_page(std::shared_ptr<storage::Database> database, storage::AccountScope scope,
        std::string view_id, std::shared_ptr<App::ApiChannel> channel, background_tasks::RepaintHandle repaint,
        RequestStamp stamp)
    {
        // view_id is copied here, not moved, because the event below still needs it.
        auto result = co_await database->load_cached_snapshot(std::move(scope), view_id);
        library_state::Rows rows;
        // A failed read or an empty page skips the pool job; the event then carries no rows.
        if (result && !result->items.empty()) {
            // Shared with the pool job, so an abort while it runs leaves it nothing dangling.
            auto page = std::make_shared<jellyfin::model::TrackPage>(std::move(*result));
            // A named job: g++ 12 destroys a temporary argument of a co_awaited call twice.
            auto build = [page] { return library_state::build_rows(page->items); };
            rows = co_await rt::spawn_blocking(std::move(build));
            // The job has finished by now, so the page can be moved back out of the shared holder.
            result = std::move(*page);
        }
        api_event::CachedPageLoaded loaded { std::move(view_id), std::move(result), stamp, std::move(rows) };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // The first page of a view: it keeps its permit until its event is sent.
    rt::Task<void> first_page_task(jellyfin::model::Session session, std::string view_id,
        std::shared_ptr<App::ApiChannel> channel, background_tasks::RepaintHandle repaint,
        std::shared_ptr<rt::Semaphore> semaphore, RequestStamp stamp)
    {
        // Without a permit the task ends and sends no event.
        auto permit = co_await semaphore->acquire();
        if (!permit)
            co_return;
        auto result = co_await fetch_page(std::move(session), view_id, 0, FIRST_PAGE_SIZE);
        api_event::PageLoaded loaded { std::move(view_id), std::move(result), stamp, 0 };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // A further page: two attempts, the permit held only while a fetch runs.
    rt::Task<void> further_page_task(jellyfin::model::Session session, std::string view_id,
        std::shared_ptr<App::ApiChannel> channel, background_tasks::RepaintHandle repaint,
        std::shared_ptr<rt::Semaphore> semaphore, std::shared_ptr<rt::Clock> clock, RequestStamp stamp,
        std::size_t start)
    {
        // Only a starting value: the loop runs at least once, and each fetch overwrites it. If
        // both attempts fail, the event carries the second error.
        util::Result<jellyfin::model::TrackPage> result = util::fail("");
        for (int attempt = 0; attempt < FURTHER_PAGE_ATTEMPTS; ++attempt) {
            // The delay comes before the second attempt only, so a failing page costs two fetches
            // and one wait of 500 ms.
            if (attempt > 0)
                co_await clock->sleep(FURTHER_PAGE_RETRY_DELAY);
            auto permit = co_await semaphore->acquire();
            if (!permit)
                co_return;
            result = co_await fetch_page(session, view_id, start, FURTHER_PAGE_SIZE);
            // Released before the retry delay and before the report, so other page fetches can use
            // the permit meanwhile.
            permit->release();
            if (result)
                break;
        }
        api_event::PageLoaded loaded { std::move(view_id), std::move(result), stamp, start };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // The unsorted order, in which each row stands at its own index: 0, 1, 2 for three rows.
    std::vector<std::size_t> identity_order(std::size_t n)
    {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t { 0 });
        return order;
    }

    // write may take only part of the text, so the loop goes on with the rest. An interrupted call
    // is repeated; another error, or a write of nothing, drops what is left.
    void write_all(int fd, std::string_view text)
    {
        while (!text.empty()) {
            const ssize_t written = ::write(fd, text.data(), text.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }

} // namespace

// --- Free helpers -------------------------------------------------------------------------------

bool is_library_cache_id(std::string_view id)
{
    // Decides which request fetch_page makes. RECENTLY_PLAYED_ID is not among these ids although
    // it has a title below; open_playlist requests no first page from the server for it.
    return id == ALL_SONGS_ID || id == FAVORITES_ID || id == RECENTLY_ADDED_ID || id == ALBUMS_ID || id == ARTISTS_ID
        || id.starts_with(ALBUM_TRACKS_PREFIX) || id.starts_with(ARTIST_ALBUMS_PREFIX);
}

// Only the fixed views have a title here. For album and artist prefixes and for playlists the
// result is empty, and open_playlist looks for a name elsewhere.
std::optional<std::string> library_view_title(std::string_view id)
{
    if (id == ALL_SONGS_ID)
        return "All Songs";
    if (id == FAVORITES_ID)
        return "Favorites";
    if (id == RECENTLY_ADDED_ID)
        return "Recently Added";
    if (id == RECENTLY_PLAYED_ID)
        return "Recently Played";
    if (id == ALBUMS_ID)
        return "Albums";
    if (id == ARTISTS_ID)
        return "Artists";
    return std::nullopt;
}

// Replaces the content of out, so one string can serve many keys without a new allocation each
// time. item_id must not point into out, which is overwritten first. Trailing slashes are cut from
// the server URL, so both spellings of it lead to the same key.
void write_audio_cache_key(std::string& out, const jellyfin::model::Session& session, std::string_view item_id)
{
    out.assign("audio-original-v1:").append(util::text::without_trailing_slashes(session.server_url));
    out.append(":").append(session.user_id).append(":").append(item_id);
}

std::string audio_cache_key(const jellyfin::model::Session& session, std::string_view item_id)
{
    std::string key;
    write_audio_cache_key(key, session, item_id);
    return key;
}

// One header line, then one line per item. Positions count from the start of the view, not of the
// page: the second item of a page that starts at 50 has position 51.
std::string track_page_trace(
    std::string_view source, std::string_view view_id, std::size_t start, const jellyfin::model::TrackPage& page)
{
    std::string out = fmt::format("source={} list={} start={} count={} total={}\n", source, view_id, start,
        page.items.size(), page.total_record_count);
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        const auto& item = page.items[i];
        out += fmt::format("position={} id={} entry={} name={} artists={} album={}\n", start + i, item.id,
            util::text::debug_quoted(item.playlist_item_id.optional()),
            util::text::debug_quoted(std::string_view(item.name)),
            util::text::debug_quoted(std::span<const std::string>(item.artists)),
            util::text::debug_quoted(item.album.optional()));
    }
    return out;
}

void trace_track_page(
    std::string_view source, std::string_view view_id, std::size_t start, const jellyfin::model::TrackPage& page)
{
    // Tracing is off unless the variable holds a non-empty, valid UTF-8 path. The text is built
    // only after the file has been opened, so a normal run does not pay for the formatting.
    const char* path = std::getenv("SORVANE_TRACK_TRACE");
    if (!path || !*path || !util::text::is_valid_utf8(path))
        return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    // One write per page, so lines of two pages never interleave.
    write_all(fd, track_page_trace(source, view_id, start, page));
    ::close(fd);
}

// --- Opening a view -----------------------------------------------------------------------------

void App::open_playlist(std::string view_id)
{
    // A server view replaces the offline page: its rows are made again when that page shows.
    fixture_tracks.release();
    // 1.–2.
    artist_view_stamp.reset();
    // An artist view still loading must not come up over the view opened now.
    artist_view_task.abort();
    selected_track_id.reset();
    // 3.–4.
    const bool changed = !selected_view || *selected_view != view_id;
    if (changed) {
        selection_changed = true;
        mark_settings_dirty();
    }
    // 5.–7. The sidebar's cached-playlists read is not this view's: it runs on.
    abort_view_tasks();
    // The requests of the previous view are forgotten together with their tasks; a leftover
    // pending entry would make selected_playlist_page_pending hold back further paging.
    page_requests.clear();
    pending_pages.clear();
    page_failure.reset();
    // 8. From the state before the switch.
    if (auto title = library_view_title(view_id)) {
        view_title = std::move(title);
    } else if (view_id.starts_with(ARTIST_ALBUMS_PREFIX)) {
        // The artist's name is taken from the rows still on screen, so this has to run before the
        // snapshot is swapped below. If no row has the id, the title stays empty.
        const std::string_view artist = std::string_view(view_id).substr(ARTIST_ALBUMS_PREFIX.size());
        view_title.reset();
        for (const auto& track : *snapshot.tracks)
            if (track.id == artist) {
                view_title = track.name;
                break;
            }
    } else {
        view_title.reset();
        for (const auto& playlist : playlists)
            if (playlist.id == view_id) {
                view_title = playlist.name;
                break;
            }
    }
    // 9.
    bool restored = false;
    if (changed) {
        // Three cases: a different view with rows is retained with its row order, an empty one is
        // just cleared, and with no displayed view there is nothing to put aside. The exchange
        // leaves an empty snapshot and order behind.
        std::optional<std::string> old = std::move(displayed_view);
        displayed_view.reset();
        if (old && *old != view_id && snapshot.loaded() > 0) {
            retained_snapshots.insert(*old,
                library_state::RetainedPlaylistSnapshot {
                    std::exchange(snapshot, library_state::LibrarySnapshot {}), std::exchange(row_order, {}) });
        } else if (old) {
            snapshot.clear();
            row_order.clear();
        }
        // take hands over the retained snapshot and its order together, since the order is made of
        // indexes into those rows. A view that was not retained starts empty, with no
        // displayed_view until a page arrives.
        if (auto retained = retained_snapshots.take(view_id)) {
            snapshot = std::move(retained->snapshot);
            row_order = std::move(retained->row_order);
            displayed_view = view_id;
            snapshot.mark_seen();
            restored = true;
        } else {
            snapshot.clear();
            row_order.clear();
            displayed_view.reset();
        }
    }
    // 10.–11.
    selected_view = view_id;
    // Reopening the selected view keeps its rows on screen while they are fetched again.
    if (!changed)
        snapshot.mark_seen();
    // 12.
    if (!session || !runtime || !api_channel)
        return;
    // 13.
    if (!restored && database) {
        // The stamp stays set while the read is outstanding; a failed first page checks it before
        // clearing the rows. A restored snapshot needs no cached read, but its first server page
        // is still requested below.
        cached_page_stamp = next_stamp();
        cached_page_task.replace(background_tasks::spawn(*runtime,
            read_cached_page(database, storage::AccountScope { session->server_url, session->user_id }, view_id,
                api_channel, repaint_of(ui_context), *cached_page_stamp)));
    }
    // 14.
    if (view_id != RECENTLY_PLAYED_ID) {
        const RequestStamp stamp = next_stamp();
        // The request is entered under both its view and start and its sequence number before the
        // task is spawned, so the bookkeeping is there when the result comes.
        pending_pages.insert({ view_id, 0 });
        page_requests[stamp.sequence] = PageRequest { stamp, view_id, 0 };
        library_tasks.replace(stamp.sequence,
            background_tasks::spawn(*runtime,
                first_page_task(*session, view_id, api_channel, repaint_of(ui_context), library_semaphore, stamp)));
    }
}

bool App::selected_playlist_page_pending() const
{
    if (!selected_view)
        return false;
    // Asked every frame: a few pages at most are in flight, and a walk copies no id.
    return std::any_of(pending_pages.begin(), pending_pages.end(),
        [&](const auto& page) { return page.first == *selected_view; });
}

// Goes to the view the playing track came from and resumes playback if it is paused. The item's
// own source is preferred to the queue's; with neither, only playback is resumed.
void App::open_toolbar_track_source()
{
    if (!now_playing_item)
        return;
    // A copy, as is the source, so the calls below may change the player's state freely.
    const std::string item = *now_playing_item;
    std::optional<std::string> source = now_playing_source ? now_playing_source : playback_queue.source;
    reveal_item.reset();
    reveal_view.reset();
    if (!source) {
        if (!playing)
            toggle_playback();
        return;
    }
    // The target is set before the view is opened, so it is already known when the pages of that
    // view arrive.
    reveal_item = item;
    reveal_view = source;
    paging_stalled = false;
    radio_page_shown = false;
    if (!search_text.empty()) {
        set_search_text({});
        search_edited = true;
        mark_settings_dirty();
    }
    // A source that is already selected is not reopened, which keeps its loaded pages.
    if (!selected_view || *selected_view != *source)
        open_playlist(*source);
    if (!playing)
        toggle_playback();
}

// --- Paging -------------------------------------------------------------------------------------

void App::load_more_playlist_page()
{
    // A new call is also the retry after a failed page, so the old failure is cleared first, even
    // if nothing is requested below.
    paging_stalled = false;
    page_failure.reset();
    if (!session || !selected_view || !runtime || !api_channel)
        return;
    const std::string view = *selected_view;
    const std::size_t loaded = snapshot.loaded();
    // One page of a view at a time: the next start is the loaded count, and a second request
    // before the first is applied would ask for the same rows.
    if (selected_playlist_page_pending())
        return;
    // Everything the server counted is loaded; this also covers an empty view, where both are 0.
    if (loaded >= snapshot.total)
        return;
    const RequestStamp stamp = next_stamp();
    pending_pages.insert({ view, loaded });
    page_requests[stamp.sequence] = PageRequest { stamp, view, loaded };
    library_tasks.replace(stamp.sequence,
        background_tasks::spawn(*runtime,
            further_page_task(*session, view, api_channel, repaint_of(ui_context), library_semaphore,
                clock ? clock : rt::system_clock(), stamp, loaded)));
}

// --- Page results -------------------------------------------------------------------------------

void App::apply(api_event::CachedPageLoaded& event)
{
    const std::string& view = event.view_id;
    // 2.
    cached_page_stamp.reset();
    cached_page_task.drop();
    const bool first_page_pending = pending_pages.contains({ view, 0 });
    // 3.
    if (!event.result) {
        // Rows of another view are cleared only when no first page is on its way, since that page
        // will replace them or clear them on failure.
        if (!first_page_pending && displayed_view != view) {
            snapshot.clear();
            row_order.clear();
            displayed_view.reset();
        }
        status_message = fmt::format("Local playlist cache unavailable: {}", event.result.error().message);
        return;
    }
    jellyfin::model::TrackPage& page = *event.result;
    // 4.
    if (page.items.empty() && page.total_record_count == 0 && first_page_pending)
        return;
    // 5.
    trace_track_page("cache", view, 0, page);
    const std::size_t checked = std::min(page.items.size(), CACHE_CHECKED_ITEMS);
    // 6.
    if (session) {
        // Tempos flow both ways: a stored one updates the map in memory, and a row without one
        // takes it from there.
        for (std::size_t i = 0; i < checked; ++i) {
            auto& item = page.items[i];
            const std::string key = audio_cache_key(*session, item.id);
            if (item.cached_bpm)
                cached_bpms.insert_or_assign(key, *item.cached_bpm);
            else if (auto it = cached_bpms.find(key); it != cached_bpms.end())
                item.cached_bpm = it->second;
        }
    }
    // 7.–8.
    std::vector<std::string> probes;
    // A bitrate is kept only as long as the audio file is in the cache. If the file is there but
    // its bitrate is unknown, it is probed; if the file is gone, the value is removed from the
    // map, the row and the database.
    if (session && file_cache) {
        for (std::size_t i = 0; i < checked; ++i) {
            auto& item = page.items[i];
            const std::string key = audio_cache_key(*session, item.id);
            std::error_code error;
            const auto path = file_cache->item_path(local::file_cache::CacheKind::Audio, key);
            if (std::filesystem::is_regular_file(path, error)) {
                if (item.cached_audio_bitrate)
                    cached_audio_bitrates.insert_or_assign(key, *item.cached_audio_bitrate);
                else
                    probes.push_back(item.id);
                continue;
            }
            cached_audio_bitrates.erase(key);
            // Only a stored value needs clearing: an absent one is already NULL in the database, and
            // 50 needless writes per page would fill the storage queue and crowd out page writes.
            if (!item.cached_audio_bitrate)
                continue;
            item.cached_audio_bitrate.reset();
            if (database)
                (void)database->try_send(storage::PersistCachedAudioBitrate {
                    storage::AccountScope { session->server_url, session->user_id }, item.id, std::nullopt });
        }
    }
    for (const std::string& id : probes)
        probe_cached_audio_bitrate(id);
    // 9.
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        auto& item = page.items[i];
        auto it = favorite_desired_states.find(item.id);
        if (it == favorite_desired_states.end())
            continue;
        if (!item.user_data)
            item.user_data = jellyfin::model::RemoteUserData {};
        item.user_data->is_favorite = it->second;
    }
    // 10.
    reconcile_playlist_memberships(page.items, event.stamp.sequence);
    // The task built the rows from the page as stored; rebuild those steps 6–8 may have changed. The
    // favourite flag and the memberships that step 10 reconciles (ids and entries, not names) are
    // not part of a row.
    library_state::Rows& rows = event.rows;
    if (rows.size() == page.items.size()) {
        for (std::size_t i = 0; i < checked; ++i)
            rows[i]
                = std::make_shared<track_display::TrackDisplay>(track_display::TrackDisplay::from_track(page.items[i]));
    }
    // 11.–12.
    if (displayed_view == view && snapshot.loaded() > 0) {
        const std::size_t shown = snapshot.loaded();
        const bool merged = page.items.size() > snapshot.loaded()
            ? snapshot.append_cached_tail_if_same_entries(std::move(page), std::move(rows))
            : snapshot.replace_prefix_if_same_entries(std::move(page), std::move(rows));
        if (merged) {
            // The rows shown before this page (the server's first page) get the tempos and bitrates
            // found above.
            if (session) {
                const auto& tracks = *snapshot.tracks;
                // The tracks are edited in a copy and put back only if a value changed. min keeps
                // the range valid if the merge left fewer rows than before.
                library_state::Tracks leading(tracks.begin(), tracks.begin() + std::min(shown, tracks.size()));
                if (fill_measured_values(leading))
                    snapshot.replace_leading_tracks(std::move(leading));
            }
            // The number of rows may have grown, so the order is made anew before it is sorted.
            row_order = identity_order(snapshot.loaded());
            sort_remote_matching();
        }
    } else {
        snapshot.clear();
        snapshot.append_page(0, std::move(page), std::move(rows));
        row_order = identity_order(snapshot.loaded());
        sort_remote_matching();
    }
    // 13.–15.
    displayed_view = view;
    // With a first page pending, the batch is left to its handler. Recently Played has no such
    // page and starts it here.
    if (!first_page_pending || view == RECENTLY_PLAYED_ID)
        start_displayed_membership_batch(view);
    if (selected_view != RECENTLY_PLAYED_ID)
        snapshot.mark_seen();
}

// Copies the tempos and bitrates known in memory into the tracks and tells whether a value
// changed. A session must be set, because the keys are made from it; both callers check that
// first.
bool App::fill_measured_values(std::span<jellyfin::model::RemoteTrack> tracks) const
{
    bool changed = false;
    for (auto& track : tracks) {
        const std::string key = audio_cache_key(*session, track.id);
        if (auto it = cached_bpms.find(key); it != cached_bpms.end() && track.cached_bpm != it->second) {
            track.cached_bpm = it->second;
            changed = true;
        }
        if (auto it = cached_audio_bitrates.find(key);
            it != cached_audio_bitrates.end() && track.cached_audio_bitrate != it->second) {
            track.cached_audio_bitrate = it->second;
            changed = true;
        }
    }
    return changed;
}

void App::apply(api_event::PageLoaded& event)
{
    // 1.–3. were the staleness check. 4.
    const std::string& view = event.view_id;
    // The answer was requested before a later membership change of this playlist, so it is
    // discarded and the view is fetched again.
    if (!storage::is_virtual_library_id(view) && playlist_page_predates_membership(view, event.stamp.sequence)) {
        open_playlist(view);
        return;
    }
    // 5.
    if (!event.result) {
        // Marks the reveal of a track in this view as stalled; load_more_playlist_page lifts the
        // mark.
        if (reveal_item && reveal_view && *reveal_view == view)
            paging_stalled = true;
        // While a cached read is still outstanding the rows are left alone, as it may yet fill the
        // view.
        if (displayed_view != view && !cached_page_stamp) {
            snapshot.clear();
            row_order.clear();
            displayed_view.reset();
        }
        // The failure keeps the start of the page that is missing; the rows already loaded stay.
        if (event.start != 0) {
            page_failure = PageFailure { view, event.start, event.result.error().message };
        } else {
            status_message = event.result.error().message;
            // The page keeps its own copy: the status line is taken over by later results (the playlist
            // list clears it when it loads), and an empty page would then not say why it is empty.
            page_failure = PageFailure { view, 0, event.result.error().message };
        }
        return;
    }
    jellyfin::model::TrackPage& page = *event.result;
    // 6.
    trace_track_page("network", view, event.start, page);
    // 7.
    if (session)
        (void)fill_measured_values(page.items);
    // 8.–9.
    carry_over_playlist_memberships(page.items, view);
    reconcile_playlist_memberships(page.items, event.stamp.sequence);
    reconcile_server_favorites(page.items, event.stamp.sequence);
    // 10.
    if (database && session) {
        // Stored after the reconciling steps, so the database gets the corrected memberships and
        // favourites, and before the page is moved into the snapshot.
        auto queued = database->try_send(storage::StorePage {
            storage::AccountScope { session->server_url, session->user_id }, view, event.start, page });
        if (!queued)
            logger()->warn("Could not queue Jellyfin playlist page: {}", queued.error().message);
    }
    // 11.
    if (event.start != 0) {
        // append_page refuses a page that does not continue the loaded rows; with 50 loaded, one
        // starting at 250 would leave a gap.
        if (snapshot.append_page(event.start, std::move(page)))
            start_displayed_membership_batch(view);
        else
            logger()->debug("Ignoring non-contiguous Jellyfin page at offset {}", event.start);
        return;
    }
    // 12.
    if (displayed_view == view && snapshot.replace_prefix_if_same_entries(page)) {
        sort_remote_matching();
    } else {
        snapshot.replace_page(std::move(page));
        row_order = identity_order(snapshot.loaded());
        sort_remote_matching();
    }
    displayed_view = view;
    selected_track_id.reset();
    start_displayed_membership_batch(view);
}

} // namespace app
