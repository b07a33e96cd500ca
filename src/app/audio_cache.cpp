// The audio cache: every started track is fetched once, untranscoded and validated, into the file
// cache; the bitrate of cached files; the cached file's path and showing it in the file manager.
#include "app/app.h"
#include "app/background_tasks.h"
#include "audio/measure.h"
#include "jellyfin/http.h"
#include "jellyfin/session.h"
#include "local/file_cache.h"
#include "rt/runtime.h"
#include "storage/database.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/co_spawn.hpp>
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

    // The whole file, checked for completeness, then validated and measured while it is published.
    rt::Task<void> download_task(std::string url, jellyfin::model::Session session, std::string item_id,
        FileCache cache, std::string key, local::file_cache::DownloadPermit permit,
        std::shared_ptr<App::ApiChannel> channel, std::uint64_t expected_ticks, std::uint64_t generation,
        background_tasks::RepaintHandle repaint, std::shared_ptr<const download_registry::StreamGate> gate)
    {
        co_await download_registry::StreamGate::wait(std::move(gate));
        const auto started = std::chrono::steady_clock::now();
        const auto elapsed = [started] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        };
        util::Result<std::uint64_t> result = util::fail("");
        auto request = http::Request::get(url);
        // The token as every request of the session sends it (a 12.0 server reads only Authorization).
        auto authorized = jellyfin::session::add_token_headers(request, session);
        std::optional<http::Outcome<http::Response>> sent;
        if (authorized) {
            auto send = http::send(std::move(request));
            sent = co_await std::move(send);
        }
        if (!authorized) {
            result = tl::unexpected(authorized.error());
        } else if (!*sent) {
            result = util::fail((*sent).error().text());
        } else if ((*sent)->status() != 200) {
            result = util::fail(
                fmt::format("Audio cache requires a complete HTTP 200 response; received {}", (*sent)->status_text()));
        } else if (auto range = (*sent)->header("Content-Range"); range && visible_text(*range)) {
            result = util::fail(fmt::format("Audio cache response was partial: Content-Range={}", *range));
        } else {
            const auto declared = (*sent)->content_length();
            logger()->debug("audio cache headers item={} status={} content_length={} elapsed_ms={}", item_id,
                (*sent)->status(), debug_length(declared), elapsed());
            auto read = (*sent)->text();
            auto body = co_await std::move(read);
            if (!body) {
                result = util::fail(body.error().text());
            } else {
                logger()->debug("audio cache body item={} elapsed_ms={} bytes={} content_length={}", item_id, elapsed(),
                    body->size(), debug_length(declared));
                if (body->empty()) {
                    result = util::fail("Empty audio response");
                } else if (declared && *declared != body->size()) {
                    result
                        = util::fail(fmt::format("Audio cache body length mismatch: content_length={} actual_bytes={}",
                            debug_length(declared), body->size()));
                } else {
                    auto store = [cache, key, item_id, expected_ticks,
                                     bytes = std::move(*body)]() -> util::Result<std::uint64_t> {
                        std::optional<std::uint64_t> bitrate;
                        local::file_cache::FileCache::ValidationHook validate
                            = [&](const std::filesystem::path& temporary) -> util::Result<void> {
                            auto actual = audio::validate_audio_file(temporary, expected_ticks);
                            if (!actual)
                                return tl::unexpected(actual.error());
                            logger()->debug("audio cache validated item={} bytes={} expected_duration_ticks={} "
                                            "actual_duration_ticks={}",
                                item_id, bytes.size(), expected_ticks, *actual);
                            if (auto measured = audio::decoder::file_audio_bitrate_bps(temporary))
                                bitrate = *measured;
                            return {};
                        };
                        auto put = cache.put_validated(CacheKind::Audio, key,
                            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), validate);
                        if (!put)
                            return tl::unexpected(put.error());
                        // The lease goes with `put` when the job returns.
                        if (!bitrate)
                            return util::fail("Cached audio bitrate was not measured");
                        return *bitrate;
                    };
                    // The permit goes with the job: it is released when the file is published or refused.
                    auto shared_permit = std::make_shared<local::file_cache::DownloadPermit>(std::move(permit));
                    auto job = [store = std::move(store), shared_permit, item_id, started]() mutable {
                        auto stored = store();
                        logger()->debug("audio cache ready item={} elapsed_ms={} ok={}", item_id,
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count(),
                            stored.has_value());
                        shared_permit.reset();
                        return stored;
                    };
                    finish_on_blocking_pool(
                        std::move(job),
                        [item_id, generation](util::Result<std::uint64_t> stored) {
                            return app::ApiEvent { api_event::AudioCacheWarmed {
                                item_id, std::move(stored), generation } };
                        },
                        std::move(channel), std::move(repaint));
                    co_return;
                }
            }
        }
        logger()->debug("audio cache ready item={} elapsed_ms={} ok={}", item_id, elapsed(), result.has_value());
        // The row's loading indicator goes off with the permit, before the result is applied.
        {
            auto released = std::move(permit);
        }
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
        logger()->debug("audio cache retry suppressed for current session item={}", item_id);
        return;
    }
    std::uint64_t expected = 0;
    if (now_playing_item == item_id) {
        expected = now_playing_duration_ticks;
    } else {
        for (const auto& track : *snapshot.tracks)
            if (track.id == item_id) {
                expected = track.run_time_ticks.value_or(0);
                break;
            }
    }
    if (expected == 0) {
        logger()->debug("audio cache skipped item={} reason=no_expected_duration", item_id);
        return;
    }
    auto permit = download_registry::try_start(download_registry, key);
    if (!permit)
        return;
    background_tasks::spawn(*runtime,
        download_task(original_audio_cache_url(session->server_url, item_id), *session, item_id, *file_cache, key,
            std::move(*permit), api_channel, expected, session_generation,
            ui_context ? ui_context->repaint_signal() : nullptr, stream_gate));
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
    bool changed = false;
    auto tracks = *snapshot.tracks;
    for (auto& track : tracks)
        if (track.id == item_id && track.cached_audio_bitrate != bitrate) {
            track.cached_audio_bitrate = bitrate;
            changed = true;
        }
    if (changed)
        snapshot.replace_tracks(std::move(tracks));
    if (database) {
        auto sent = database->try_send(
            storage::PersistCachedAudioBitrate { { session->server_url, session->user_id }, item_id, bitrate });
        if (!sent)
            logger()->warn("{}: {}", queue_warning, sent.error().message);
    }
}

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
    logger()->debug("audio cache failure recorded for current session item={} reason={}", event.item_id,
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
