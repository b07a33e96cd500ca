// The remote search filter: which rows of the shown view match the search text, in the active sort
// order. Matching and sorting run on the blocking pool; the result is applied on the main thread only
// while nothing it depends on has changed.
#include "app/app.h"

#include "app/background_tasks.h"
#include "app/offline_library.h"
#include "app/search.h"
#include "app/sort_keys.h"
#include "rt/clock.h"
#include "util/text.h"

#include <numeric>

namespace app {

namespace {

    using local::table_sort::SortKey;
    using local::table_sort::SortPreference;

    rt::Task<void> run_filter(std::uint64_t generation, std::shared_ptr<const library_state::Rows> rows,
        std::shared_ptr<const library_state::Tracks> tracks, std::string query_lower,
        std::shared_ptr<std::atomic<bool>> cancel, SearchFilterKey key, std::shared_ptr<App::ApiChannel> channel,
        background_tasks::RepaintHandle repaint, std::shared_ptr<sort_keys::Cache> sort_cache)
    {
        const SortPreference preference { key.key, key.order };
        const std::uint64_t revision = key.snapshot_revision;
        // A named job: g++ 12 destroys a temporary argument of a co_awaited call twice.
        auto match = [rows, tracks, query_lower, cancel, preference, sort_cache, revision] {
            auto indices = search::matching_remote_display_indices(*rows, query_lower, *cancel);
            // The sort runs here too, so a large view never sorts on the frame thread.
            if (indices && indices->size() >= 2 && !cancel->load())
                sort_keys::sort(*sort_cache, *indices, tracks, revision, preference);
            return indices;
        };
        auto matched = co_await rt::spawn_blocking(std::move(match));
        if (!matched || cancel->load())
            co_return;
        api_event::RemoteFilterApplied applied { std::move(key), std::move(*matched), generation };
        ApiEvent event = std::move(applied);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // The stand-in page's large search or sort: the same task family, result and staleness check as
    // the remote filter. With a query the task matches the tracks first; without one it sorts a copy of
    // the shown order.
    rt::Task<void> run_fixture_filter(std::uint64_t generation, std::optional<std::string> query_lower,
        std::vector<std::size_t> order, std::shared_ptr<const std::vector<local::FixtureTrack>> tracks,
        std::shared_ptr<std::atomic<bool>> cancel, SearchFilterKey key, std::shared_ptr<App::ApiChannel> channel,
        background_tasks::RepaintHandle repaint)
    {
        const SortPreference preference { key.key, key.order };
        const auto section = key.section;
        auto job = [query_lower = std::move(query_lower), order = std::move(order), tracks, cancel, section,
                       preference]() mutable {
            if (query_lower)
                order = offline_library::matching_positions(*tracks, section, *query_lower, cancel.get());
            if (preference.key != SortKey::Natural && !cancel->load())
                local::table_sort::sort_local_indices(order, *tracks, preference);
            return std::move(order);
        };
        auto sorted = co_await rt::spawn_blocking(std::move(job));
        if (cancel->load())
            co_return;
        api_event::RemoteFilterApplied applied { std::move(key), std::move(sorted), generation };
        ApiEvent event = std::move(applied);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // Equal apart from the snapshot revision: the same filter over grown or refreshed rows.
    bool same_but_revision(const std::optional<SearchFilterKey>& previous, const SearchFilterKey& next)
    {
        if (!previous)
            return false;
        SearchFilterKey a = *previous;
        a.snapshot_revision = next.snapshot_revision;
        return a == next;
    }

} // namespace

std::chrono::steady_clock::time_point App::now() const
{
    return clock ? clock->now() : std::chrono::steady_clock::now();
}

void App::cancel_search_filter()
{
    if (filter_cancel)
        filter_cancel->store(true);
    filter_cancel.reset();
    filter_task.abort();
    filter_generation += 1;
    scheduled_filter.reset();
    applied_filter.reset();
    filter_deadline.reset();
}

void App::sort_remote_matching()
{
    if (row_order.size() < 2)
        return;
    const SortPreference preference = active_table_sort_preference();
    // A large view keeps its order here; the filter task that the same change starts sorts it.
    if (preference.key != SortKey::Natural && row_order.size() > FRAME_SORT_LIMIT)
        return;
    sort_keys::sort(*sort_key_cache, row_order, snapshot.tracks, snapshot.revision, preference);
}

void App::sort_fixture_order()
{
    // A server view's or the radio's header sorts its own rows: the offline order stays as the
    // offline page left it (by that page's preference), and its rows are not made for nothing.
    if (selected_view || radio_page_shown || fixture_order.size() < 2 || fixture_sorts_in_background())
        return;
    local::table_sort::sort_local_indices(fixture_order, fixture_tracks, active_table_sort_preference());
}

bool App::fixture_sorts_in_background() const
{
    return fixture_order.size() > FRAME_SORT_LIMIT && active_table_sort_preference().key != SortKey::Natural && runtime
        && api_channel;
}

bool App::fixture_searches_in_background() const
{
    return fixture_tracks.size() > FRAME_SEARCH_LIMIT && !local_filter_text.empty() && runtime && api_channel;
}

bool App::schedule_fixture_sort()
{
    const bool search = fixture_searches_in_background();
    if (selected_view || radio_page_shown || !(search || fixture_sorts_in_background()))
        return false;
    SearchFilterKey key = current_filter_key();
    if (scheduled_filter && *scheduled_filter == key)
        return true; // sorting, or sorted
    if (filter_cancel)
        filter_cancel->store(true);
    filter_task.abort();
    filter_generation += 1;
    filter_deadline.reset();
    scheduled_filter = key;
    filter_cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> query;
    std::vector<std::size_t> order;
    if (search)
        query = util::text::lower(local_filter_text);
    else
        order = fixture_order;
    filter_task.replace(background_tasks::spawn(*runtime,
        run_fixture_filter(filter_generation, std::move(query), std::move(order), fixture_tracks.shared(),
            filter_cancel, std::move(key), api_channel, ui_context ? ui_context->repaint_signal() : nullptr)));
    return true;
}

SearchFilterKey App::current_filter_key() const
{
    SearchFilterKey key;
    write_filter_key(key);
    return key;
}

void App::write_filter_key(SearchFilterKey& key) const
{
    const SortPreference preference = active_table_sort_preference();
    key.query.assign(util::text::trim(search_text));
    key.view = selected_view;
    key.session_generation = session_generation;
    // The stand-in page's rows change with their own revision.
    key.snapshot_revision = selected_view ? snapshot.revision : fixture_revision;
    key.order = preference.order;
    key.key = preference.key;
    key.section = local_section;
}

bool App::filter_key_is_current(const SearchFilterKey& key) const { return key == current_filter_key(); }

void App::schedule_remote_filter()
{
    // 1.
    if (!session || !selected_view) {
        const bool fixture_sort = !selected_view && schedule_fixture_sort();
        if (!fixture_sort && (scheduled_filter || filter_task.holds() || filter_cancel))
            cancel_search_filter();
        if (row_order.size() != snapshot.loaded()) {
            row_order.resize(snapshot.loaded());
            std::iota(row_order.begin(), row_order.end(), std::size_t { 0 });
            sort_remote_matching();
        }
        return;
    }
    // 2.–4. Every frame: the key is written over the last frame's.
    write_filter_key(filter_key_buffer);
    const SearchFilterKey& key = filter_key_buffer;
    if (!scheduled_filter || *scheduled_filter != key) {
        const bool query_changed = scheduled_filter && scheduled_filter->query != key.query;
        if (filter_cancel)
            filter_cancel->store(true);
        filter_cancel.reset();
        filter_task.abort();
        filter_generation += 1;
        scheduled_filter = key;
        if (query_changed && !key.query.empty())
            filter_deadline = now() + FILTER_PAUSE;
        else
            filter_deadline.reset();
    }
    // 5.–6.
    if (!key.query.empty() || key.key != SortKey::Natural) {
        if (filter_deadline) {
            const auto current = now();
            if (current < *filter_deadline) {
                if (ui_context)
                    ui_context->request_repaint_after(
                        std::chrono::duration_cast<tk::FrameClock::duration>(*filter_deadline - current));
                return;
            }
            filter_deadline.reset();
        } else if (filter_task.holds() || filter_cancel) {
            return;
        }
        if (!runtime || !api_channel)
            return;
        filter_cancel = std::make_shared<std::atomic<bool>>(false);
        // The natural order needs no tracks; another key shares them with the task while it sorts.
        std::shared_ptr<const library_state::Tracks> tracks = key.key != SortKey::Natural
            ? std::shared_ptr<const library_state::Tracks>(snapshot.tracks)
            : std::make_shared<const library_state::Tracks>();
        filter_task.replace(background_tasks::spawn(*runtime,
            run_filter(filter_generation, snapshot.rows, std::move(tracks), util::text::lower(key.query), filter_cancel,
                key, api_channel, ui_context ? ui_context->repaint_signal() : nullptr, sort_key_cache)));
        return;
    }
    // 7.
    const std::size_t n = snapshot.loaded();
    const bool extendable = applied_filter && applied_filter->session_generation == key.session_generation
        && applied_filter->query.empty() && applied_filter->section == key.section && applied_filter->view == key.view
        && applied_filter->key == SortKey::Natural && applied_filter->order == key.order && n >= row_order.size();
    const bool unchanged = extendable && applied_filter->snapshot_revision == key.snapshot_revision;
    if (key.order == local::table_sort::SortOrder::Descending) {
        if (!(extendable && n == row_order.size())) {
            row_order.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                row_order[i] = n - 1 - i;
        }
    } else {
        if (extendable) {
            const std::size_t from = row_order.size();
            row_order.resize(n);
            std::iota(row_order.begin() + static_cast<std::ptrdiff_t>(from), row_order.end(), from);
        } else {
            row_order.resize(n);
            std::iota(row_order.begin(), row_order.end(), std::size_t { 0 });
        }
    }
    const bool requeue = !unchanged && !same_but_revision(applied_filter, key);
    applied_filter = key;
    filter_cancel.reset();
    filter_task.drop();
    filter_deadline.reset();
    // Appended pages change only the revision; the queue's own completion brings their rows.
    if (requeue)
        refresh_playback_queue_for_current_source();
}

void App::apply(api_event::RemoteFilterApplied& event)
{
    // The staleness check has compared the key with the current state. The task sorted the rows.
    if (!event.key.view) {
        fixture_order = std::move(event.rows);
        applied_filter = std::move(event.key);
        filter_cancel.reset();
        return;
    }
    row_order = std::move(event.rows);
    const bool requeue = !same_but_revision(applied_filter, event.key);
    applied_filter = std::move(event.key);
    if (requeue)
        refresh_playback_queue_for_current_source();
}

} // namespace app
