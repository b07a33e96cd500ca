// The audio cache: every started track is fetched once, untranscoded and validated, into the file
// cache; the bitrate of cached files; the cached file's path and showing it in the file manager.
#include "app/app.h"
#include "app/background_tasks.h"
#include "audio/measure.h"
#include "audio/seek_trace.h"
#include "jellyfin/http.h"
#include "jellyfin/session.h"
#include "local/file_cache.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "storage/database.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <system_error>

namespace app {
namespace {

    using local::file_cache::CacheKind;
    using local::file_cache::FileCache;
    namespace http = jellyfin::http;

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    std::string debug_length(std::optional<std::uint64_t> length)
    {
        return length ? fmt::format("Some({})", *length) : std::string("None");
    }

    bool visible_text(std::string_view value)
    {
        if (value.empty())
            return false;
        for (const char c : value)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
                return false;
        return true;
    }

    // Runs `work` on the blocking pool and sends its event from there. Not through spawn_blocking: a
    // long job (a whole decode) may outlive its task's cancellation at shutdown, and its event is
    // then simply never delivered.
    template <typename Work, typename MakeEvent>
    void finish_on_blocking_pool(Work work, MakeEvent make_event, std::shared_ptr<App::ApiChannel> channel,
        background_tasks::RepaintHandle repaint)
    {
        rt::Runtime* runtime = rt::Runtime::current();
        if (!runtime)
            return;
        boost::asio::post(runtime->blocking_executor(),
            [work = std::move(work), make_event = std::move(make_event), channel = std::move(channel),
                repaint = std::move(repaint), io = runtime->executor()]() mutable {
                util::Result<std::uint64_t> result = util::fail("");
                try {
                    result = work();
                } catch (const std::exception& e) {
                    result = util::fail(e.what());
                }
                app::ApiEvent event = make_event(std::move(result));
                boost::asio::co_spawn(io,
                    background_tasks::report(std::move(channel), std::move(repaint), std::move(event)),
                    [](std::exception_ptr) {});
            });
    }

    // The whole file, streamed into a temporary file of the cache as it arrives and checked for
    // completeness, then validated and measured while it is published.
    constexpr std::chrono::seconds CONNECT_TIMEOUT { 10 };
    constexpr std::chrono::seconds STALL_LIMIT { 30 };
    // How often the stall watch looks at the clock.
    constexpr std::chrono::milliseconds STALL_CHECK { 200 };
    // Bytes gathered before they go to the file in one write on the blocking pool.
    constexpr std::size_t WRITE_BATCH = 1 << 20;

    // When the download last heard from the server, on the clock it was given. Shared by the
    // transfer and its stall watch, which run on the task's strand.
    struct Progress {
        std::shared_ptr<rt::Clock> clock;
        std::chrono::steady_clock::time_point last_data;
        std::chrono::steady_clock::time_point started;

        void heard() { last_data = clock->now(); }
        long long elapsed_ms() const
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started).count();
        }
    };

    // Completes once no data came for the stall limit.
    rt::Task<void> watch_for_stall(std::shared_ptr<Progress> progress)
    {
        for (;;) {
            co_await rt::sleep_for(STALL_CHECK);
            if (progress->clock->now() - progress->last_data >= STALL_LIMIT)
                co_return;
        }
    }

    rt::Task<util::Result<void>> write_batch(local::file_cache::CacheWriter& writer, std::string& batch)
    {
        if (batch.empty())
            co_return util::Result<void> {};
        // Named first: g++ 12 frees a temporary passed into a co_awaited call twice.
        auto job = [&writer, &batch] { return writer.write(std::string_view(batch)); };
        auto written = co_await rt::spawn_blocking(std::move(job));
        batch.clear();
        co_return written;
    }

    // GET, the response checks, and the body into a cache writer; the writer holds the whole body.
    rt::Task<util::Result<local::file_cache::CacheWriter>> fetch_to_cache(std::string url,
        jellyfin::model::Session session, std::string item_id, FileCache cache, std::shared_ptr<Progress> progress)
    {
        using Written = util::Result<local::file_cache::CacheWriter>;
        auto request = http::Request::get(url);
        request.connect_timeout = CONNECT_TIMEOUT;
        // The token as every request of the session sends it (a 12.0 server reads only Authorization).
        if (auto authorized = jellyfin::session::add_token_headers(request, session); !authorized)
            co_return Written(tl::unexpected(authorized.error()));
        auto send = http::send(std::move(request));
        auto sent = co_await std::move(send);
        progress->heard();
        if (!sent)
            co_return Written(util::fail(sent.error().text()));
        http::Response& response = *sent;
        if (response.status() != 200)
            co_return Written(util::fail(
                fmt::format("Audio cache requires a complete HTTP 200 response; received {}", response.status_text())));
        if (auto range = response.header("Content-Range"); range && visible_text(*range))
            co_return Written(util::fail(fmt::format("Audio cache response was partial: Content-Range={}", *range)));
        const auto declared = response.content_length();
        audio::seek_trace::record("audio cache headers item={} status={} content_length={} elapsed_ms={}", item_id,
            response.status(), debug_length(declared), progress->elapsed_ms());
        // Refused before a byte of the body is read.
        if (declared && *declared > local::file_cache::item_limit(CacheKind::Audio))
            co_return Written(util::fail(
                fmt::format("Cache item exceeds the {} item limit", local::file_cache::kind_name(CacheKind::Audio))));

        auto begin = [cache] { return cache.begin_write(CacheKind::Audio); };
        auto begun = co_await rt::spawn_blocking(std::move(begin));
        if (!begun)
            co_return Written(tl::unexpected(begun.error()));
        local::file_cache::CacheWriter writer = std::move(*begun);
        std::uint64_t received = 0;
        std::string batch;
        for (;;) {
            auto next = co_await response.next_chunk();
            if (!next) {
                // A body that ended before its declared length is what the length check below words.
                if (!next.error().partial_body)
                    co_return Written(util::fail(next.error().text()));
                break;
            }
            if (!*next)
                break;
            progress->heard();
            const std::string& piece = ***next;
            received += piece.size();
            // Cut at the limit as soon as it is passed, not at the next write.
            if (received > local::file_cache::item_limit(CacheKind::Audio))
                co_return Written(util::fail(fmt::format(
                    "Cache item exceeds the {} item limit", local::file_cache::kind_name(CacheKind::Audio))));
            batch += piece;
            if (batch.size() >= WRITE_BATCH)
                if (auto written = co_await write_batch(writer, batch); !written)
                    co_return Written(tl::unexpected(written.error()));
        }
        if (auto written = co_await write_batch(writer, batch); !written)
            co_return Written(tl::unexpected(written.error()));
        audio::seek_trace::record("audio cache body item={} elapsed_ms={} bytes={} content_length={}", item_id,
            progress->elapsed_ms(), received, debug_length(declared));
        if (received == 0)
            co_return Written(util::fail("Empty audio response"));
        if (declared && *declared != received)
            co_return Written(
                util::fail(fmt::format("Audio cache body length mismatch: content_length={} actual_bytes={}",
                    debug_length(declared), received)));
        co_return Written(std::move(writer));
    }

    rt::Task<void> download_task(std::string url, jellyfin::model::Session session, std::string item_id,
        FileCache cache, std::string key, local::file_cache::DownloadPermit permit,
        std::shared_ptr<App::ApiChannel> channel, std::uint64_t expected_ticks, std::uint64_t generation,
        background_tasks::RepaintHandle repaint, std::shared_ptr<const download_registry::StreamGate> gate,
        std::shared_ptr<rt::Clock> clock)
    {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await download_registry::StreamGate::wait(std::move(gate));
        auto progress = std::make_shared<Progress>(Progress { clock, clock->now(), clock->now() });
        util::Result<local::file_cache::CacheWriter> fetched = util::fail("");
        {
            auto transfer = fetch_to_cache(url, session, item_id, cache, progress);
            auto watch = watch_for_stall(progress);
            auto raced = co_await (std::move(transfer) || std::move(watch));
            if (raced.index() == 0)
                fetched = std::move(std::get<0>(raced));
            else
                fetched
                    = util::fail(fmt::format("Audio cache download stalled: no data for {} s", STALL_LIMIT.count()));
        }
        if (fetched) {
            const std::uint64_t bytes = fetched->size();
            auto store = [cache, key, item_id, expected_ticks, bytes,
                             writer = std::make_shared<local::file_cache::CacheWriter>(
                                 std::move(*fetched))]() -> util::Result<std::uint64_t> {
                std::optional<std::uint64_t> bitrate;
                local::file_cache::FileCache::ValidationHook validate
                    = [&](const std::filesystem::path& temporary) -> util::Result<void> {
                    auto check = audio::check_audio_file(temporary, expected_ticks);
                    if (!check.duration)
                        return tl::unexpected(check.duration.error());
                    // A copy damaged on the way would play damaged every time: any decoder error refuses it.
                    if (!check.damage)
                        return tl::unexpected(check.damage.error());
                    if (*check.damage > 0)
                        return util::fail(fmt::format("Audio file is damaged: {} decoding errors", *check.damage));
                    audio::seek_trace::record("audio cache validated item={} bytes={} expected_duration_ticks={} "
                                              "actual_duration_ticks={}",
                        item_id, bytes, expected_ticks, *check.duration);
                    if (check.bitrate)
                        bitrate = *check.bitrate;
                    return {};
                };
                auto put = cache.publish(std::move(*writer), key, std::move(validate));
                if (!put)
                    return tl::unexpected(put.error());
                // The lease goes with `put` when the job returns.
                if (!bitrate)
                    return util::fail("Cached audio bitrate was not measured");
                return *bitrate;
            };
            // The permit goes with the job: it is released when the file is published or refused.
            auto shared_permit = std::make_shared<local::file_cache::DownloadPermit>(std::move(permit));
            auto job = [store = std::move(store), shared_permit, item_id, progress]() mutable {
                auto stored = store();
                audio::seek_trace::record("audio cache ready item={} elapsed_ms={} ok={}", item_id,
                    progress->elapsed_ms(), stored.has_value());
                shared_permit.reset();
                return stored;
            };
            finish_on_blocking_pool(
                std::move(job),
                [item_id, generation](util::Result<std::uint64_t> stored) {
                    return app::ApiEvent { api_event::AudioCacheWarmed { item_id, std::move(stored), generation } };
                },
                std::move(channel), std::move(repaint));
            co_return;
        }
        // The temporary file is gone with the writer; the row's loading indicator goes off with the
        // permit, before the result is applied.
        audio::seek_trace::record(
            "audio cache ready item={} elapsed_ms={} ok={}", item_id, progress->elapsed_ms(), false);
        {
            auto released = std::move(permit);
        }
        util::Result<std::uint64_t> result = tl::unexpected(fetched.error());
        api_event::AudioCacheWarmed event { std::move(item_id), std::move(result), generation };
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    rt::Task<void> probe_task(FileCache cache, std::string key, std::string item_id,
        std::shared_ptr<App::ApiChannel> channel, std::uint64_t generation, background_tasks::RepaintHandle repaint)
    {
        auto measure = [cache, key]() -> util::Result<std::uint64_t> {
            auto leased = cache.lease(CacheKind::Audio, key);
            if (!leased)
                return tl::unexpected(leased.error());
            if (!*leased)
                return util::fail("Cached audio disappeared before bitrate measurement");
            return audio::decoder::file_audio_bitrate_bps((*leased)->path());
        };
        finish_on_blocking_pool(
            std::move(measure),
            [item_id, key, generation](util::Result<std::uint64_t> measured) {
                return app::ApiEvent { api_event::CachedBitrateMeasured {
                    item_id, key, std::move(measured), generation } };
            },
            std::move(channel), std::move(repaint));
        co_return;
    }

} // namespace

void App::warm_audio_cache(const std::string& item_id)
{
    if (!file_cache || !session || !runtime || !api_channel)
        return;
    const std::string key = audio_cache_key(*session, item_id);
    std::error_code error;
    if (std::filesystem::is_regular_file(file_cache->item_path(CacheKind::Audio, key), error)) {
        if (!cached_audio_bitrates.contains(key))
            probe_cached_audio_bitrate(item_id);
        return;
    }
    if (audio_cache_failures.contains(key)) {
        audio::seek_trace::record("audio cache retry suppressed for current session item={}", item_id);
        return;
    }
    std::uint64_t expected = 0;
    if (now_playing_item == item_id) {
        expected = now_playing_duration_ticks;
    } else if (const auto* track = snapshot.first_of(item_id)) {
        expected = track->run_time_ticks.value_or(0);
    }
    if (expected == 0) {
        audio::seek_trace::record("audio cache skipped item={} reason=no_expected_duration", item_id);
        return;
    }
    auto permit = download_registry::try_start(download_registry, key);
    if (!permit)
        return;
    // Kept, so that signing in or out and quitting end the download and free its slot.
    audio_cache_tasks.drop_finished();
    audio_cache_tasks.replace(key,
        background_tasks::spawn(*runtime,
            download_task(original_audio_cache_url(session->server_url, item_id), *session, item_id, *file_cache, key,
                std::move(*permit), api_channel, expected, session_generation,
                ui_context ? ui_context->repaint_signal() : nullptr, stream_gate, clock ? clock : rt::system_clock())));
}

void App::probe_cached_audio_bitrate(const std::string& item_id)
{
    if (!file_cache || !session || !runtime || !api_channel)
        return;
    const std::string key = audio_cache_key(*session, item_id);
    if (cached_audio_bitrates.contains(key) || !bitrate_probes_in_flight.insert(key).second)
        return;
    background_tasks::spawn(*runtime,
        probe_task(*file_cache, key, item_id, api_channel, session_generation,
            ui_context ? ui_context->repaint_signal() : nullptr));
}

void App::remember_cached_audio_bitrate(const std::string& item_id, std::uint64_t bitrate, const char* queue_warning)
{
    const std::string key = audio_cache_key(*session, item_id);
    cached_audio_bitrates[key] = bitrate;
    // Only the rows of the item change; the list is not copied when none holds it.
    snapshot.set_cached_audio_bitrate(item_id, bitrate);
    if (database) {
        auto sent = database->try_send(
            storage::PersistCachedAudioBitrate { { session->server_url, session->user_id }, item_id, bitrate });
        if (!sent)
            logger()->warn("{}: {}", queue_warning, sent.error().message);
    }
}

void App::abort_audio_cache_tasks() { audio_cache_tasks.abort_all(); }

void App::apply(api_event::AudioCacheWarmed& event)
{
    if (!session)
        return;
    const std::string key = audio_cache_key(*session, event.item_id);
    if (event.result) {
        audio_cache_failures.erase(key);
        remember_cached_audio_bitrate(event.item_id, *event.result, "Could not queue cached audio bitrate");
        return;
    }
    audio_cache_failures.insert(key);
    cached_audio_bitrates.erase(key);
    audio::seek_trace::record("audio cache failure recorded for current session item={} reason={}", event.item_id,
        util::text::debug_quoted(std::string_view(event.result.error().message)));
}

void App::apply(api_event::CachedBitrateMeasured& event)
{
    if (!event.result) {
        logger()->warn(
            "Could not recover cached audio bitrate for item {}: {}", event.item_id, event.result.error().message);
        return;
    }
    remember_cached_audio_bitrate(event.item_id, *event.result, "Could not queue measured cached audio bitrate");
}

std::optional<std::filesystem::path> App::cached_audio_path_for_track(std::string_view item_id) const
{
    if (!session || !file_cache)
        return std::nullopt;
    std::filesystem::path path = file_cache->item_path(CacheKind::Audio, audio_cache_key(*session, item_id));
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    return path;
}

void App::reveal_cached_track_in_finder(const std::string& item_id)
{
    const auto path = cached_audio_path_for_track(item_id);
    if (!path)
        return;
    if (!file_manager) {
        // A failure that comes later (xdg-open finding nothing to open folders with) wakes the
        // window, whose next poll shows it.
        std::function<void()> wake;
        if (ui_context)
            wake = [repaint = ui_context->repaint_signal()] {
                if (repaint)
                    repaint->request();
            };
        file_manager = std::make_unique<platform::file_manager::FileManager>(std::move(wake));
    }
    if (auto shown = file_manager->show_item(*path); !shown)
        status_message = fmt::format("Could not show track in File Manager: {}", shown.error().text());
}

void App::show_file_manager_failure()
{
    if (!file_manager)
        return;
    if (auto failure = file_manager->take_failure())
        status_message = fmt::format("Could not show track in File Manager: {}", *failure);
}

} // namespace app
