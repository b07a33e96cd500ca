// Cover textures of the tables and the toolbar, and the account picture.
#include "app/app.h"

#include "app/artwork_pixels.h"
#include "app/background_tasks.h"
#include "app/performance_probe.h"
#include "jellyfin/images.h"
#include "jellyfin/library.h"
#include "jellyfin/profile.h"
#include "local/file_cache.h"
#include "rt/runtime.h"
#include "util/log.h"

#include <boost/asio/post.hpp>

#include <exception>

namespace app {

namespace {

    using local::file_cache::CacheKind;
    using local::file_cache::FileCache;

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    // Server and user together name an account, so the same user id on two servers gives two keys.
    // ensure_account_avatar compares this key with the stored one to notice a change of account.
    std::string account_key(const jellyfin::model::Session& session)
    {
        return fmt::format("{}|{}", session.server_url, session.user_id);
    }

    // What the decode step hands back to the coroutine: the pixels or an error, and the encoded
    // bytes it was given. The bytes travel with the result so that they can go to the disk cache
    // once they are known to decode.
    struct DecodedCover {
        util::Result<ArtworkPixels> pixels;
        std::vector<std::uint8_t> bytes; // handed back unchanged
    };

    // The cover from the disk cache, else from the server; decoded off this thread. Its paused look is
    // made when its track plays (only the current track's cover is shown paused), from the encoded
    // bytes or the pixels, whichever is smaller.
    // The download permit lives in the frame and is released when it ends, after the report.
    rt::Task<void> artwork_task(std::string key, jellyfin::model::Session session, std::string item_id,
        local::file_cache::DownloadPermit permit, std::optional<FileCache> cache,
        std::shared_ptr<App::ApiChannel> channel, RequestStamp stamp, background_tasks::RepaintHandle repaint)
    {
        (void)permit;
        // Stays empty on a cache miss and on a failed read alike, and that alone decides whether
        // the server is asked. `from_disk` later chooses between storing the bytes and removing
        // them.
        std::optional<std::vector<std::uint8_t>> bytes;
        bool from_disk = false;
        if (cache) {
            try {
                auto read = [cache, key] { return cache->get(CacheKind::Artwork, key); };
                auto found = co_await rt::spawn_blocking(std::move(read));
                if (found && *found) {
                    bytes = std::move(**found);
                    from_disk = true;
                }
            } catch (const std::exception&) {
                // A failed disk read falls back to the server.
            }
        }

        // A placeholder: it is replaced on each path below, by the fetch error or by the outcome
        // of the decode.
        util::Result<ArtworkPixels> result = util::fail("");
        if (!bytes) {
            auto fetch = jellyfin::library::fetch_primary_artwork_at(
                session, item_id, App::ARTWORK_SIDE, App::ARTWORK_QUALITY);
            auto fetched = co_await std::move(fetch);
            if (fetched)
                bytes = std::move(*fetched);
            else
                result = tl::unexpected(std::move(fetched.error()));
        }

        if (bytes) {
            DecodedCover decoded { util::fail(""), {} };
            try {
                // The bytes move into the closure and come back in `out.bytes`; `mutable` is what
                // allows that second move. `bytes` in the frame must not be read after this.
                auto decode = [bytes = std::move(*bytes)]() mutable {
                    DecodedCover out { util::fail(""), {} };
                    auto image = jellyfin::library::decode_artwork(bytes);
                    if (image) {
                        ArtworkPixels pixels;
                        pixels.paused_source_encoded = bytes.size() <= image->rgba.size();
                        // This copy has to come before the next line moves the pixels away.
                        // Example: a 300 x 300 cover has 360,000 bytes of RGBA, so a 40,000-byte
                        // file is kept encoded, while a 400,000-byte file is dropped in favour of
                        // the pixels. At equal size the encoded form is kept.
                        pixels.paused_source = pixels.paused_source_encoded ? bytes : image->rgba;
                        pixels.image = RgbaImage { image->width, image->height, std::move(image->rgba) };
                        out.pixels = std::move(pixels);
                    } else {
                        out.pixels = tl::unexpected(std::move(image.error()));
                    }
                    out.bytes = std::move(bytes);
                    return out;
                };
                decoded = co_await rt::spawn_blocking(std::move(decode));
            } catch (const std::exception& failure) {
                // An exception becomes an ordinary error result, so the cache step and the report
                // below still run. Without the report the key would stay in `artwork_in_flight`
                // and the cover would not be asked for again.
                decoded.pixels = util::fail(fmt::format("Artwork decoder stopped: {}", failure.what()));
            }
            result = std::move(decoded.pixels);
            if (cache) {
                try {
                    // Only bytes that came from the server and decoded are stored. A disk entry
                    // that did not decode is removed, so that a later load does not meet the same
                    // bytes again. A good disk entry needs neither.
                    if (result && !from_disk) {
                        auto store = [cache, key, stored = std::move(decoded.bytes)] {
                            (void)cache->put(CacheKind::Artwork, key, std::span<const std::uint8_t>(stored));
                        };
                        co_await rt::spawn_blocking(std::move(store));
                    } else if (!result && from_disk) {
                        auto remove = [cache, key] { (void)cache->remove(CacheKind::Artwork, key); };
                        co_await rt::spawn_blocking(std::move(remove));
                    }
                } catch (const std::exception&) {
                    // Disk-cache writes and removals are best effort.
                }
            }
        }

        // The event carries the item id, not the key: `apply` builds the key again from the
        // session it finds then.
        app::api_event::ArtworkLoaded loaded { std::move(item_id), stamp, std::move(result) };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // The viewer's large cover: its centre square, at most 1600 px a side, decoded off this thread.
    rt::Task<void> viewer_task(jellyfin::model::Session session, std::string item_id,
        std::shared_ptr<App::ApiChannel> channel, RequestStamp stamp, background_tasks::RepaintHandle repaint)
    {
        // Replaced on each path below, as in `artwork_task`. This load uses neither the disk cache
        // nor a download permit.
        util::Result<RgbaImage> result = util::fail("");
        auto fetch = jellyfin::library::fetch_primary_artwork_at(
            session, item_id, artwork::VIEWER_SIDE, App::ARTWORK_VIEWER_QUALITY);
        auto fetched = co_await std::move(fetch);
        if (!fetched) {
            result = tl::unexpected(std::move(fetched.error()));
        } else {
            try {
                auto decode = [bytes = std::move(*fetched)]() -> util::Result<RgbaImage> {
                    auto image = jellyfin::library::decode_artwork_full(bytes);
                    if (!image)
                        return tl::unexpected(std::move(image.error()));
                    // Cropping is done inside the closure too, so the UI thread only has to
                    // upload. The size reported is that of the square, not of the decoded image.
                    auto square = artwork::viewer_square(*image);
                    return RgbaImage { square.width, square.height, std::move(square.rgba) };
                };
                result = co_await rt::spawn_blocking(std::move(decode));
            } catch (const std::exception& failure) {
                result = util::fail(fmt::format("Artwork decoder stopped: {}", failure.what()));
            }
        }
        app::api_event::ArtworkViewerLoaded loaded { std::move(item_id), stamp, std::move(result) };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // Fetches and decodes the account picture, with three possible outcomes: an error, a success
    // without a picture, or the pixels. The account key passes through unchanged to the event.
    rt::Task<void> avatar_task(jellyfin::model::Session session, std::string key,
        std::shared_ptr<App::ApiChannel> channel, background_tasks::RepaintHandle repaint)
    {
        // Starts as a success without a picture, and stays so when the fetch succeeds but brings
        // none.
        util::Result<std::optional<RgbaImage>> result = std::optional<RgbaImage> {};
        auto fetch = jellyfin::profile::fetch_primary_user_avatar(session);
        auto fetched = co_await std::move(fetch);
        if (!fetched) {
            result = tl::unexpected(std::move(fetched.error()));
        } else if (*fetched) {
            try {
                auto decode = [bytes = std::move(**fetched)]() -> util::Result<std::optional<RgbaImage>> {
                    auto image = jellyfin::library::decode_artwork(bytes);
                    if (!image)
                        return util::fail(fmt::format("Could not decode user avatar: {}", image.error().message));
                    return RgbaImage { image->width, image->height, std::move(image->rgba) };
                };
                result = co_await rt::spawn_blocking(std::move(decode));
            } catch (const std::exception& failure) {
                result = util::fail(fmt::format("User avatar decoder failed: {}", failure.what()));
            }
        }
        app::api_event::AvatarLoaded loaded { std::move(key), std::move(result) };
        ApiEvent event = std::move(loaded);
        co_await background_tasks::report(std::move(channel), std::move(repaint), std::move(event));
    }

    // Removes the entry with the smallest value once the map holds more than `limit` (one per insertion).
    template <class Map, class Value> void evict_oldest(Map& map, std::size_t limit, Value value)
    {
        if (map.size() <= limit)
            return;
        auto oldest = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it)
            if (value(it->second) < value(oldest->second))
                oldest = it;
        // For `artwork_textures` this also raises the removal count, which makes all pointers kept
        // in `artwork_lookups` stale at once.
        map.erase(oldest);
    }

} // namespace

// Gives "s::u::i::Primary" for server s, user u and item i, or nothing without a session. The
// layout must match `write_artwork_key` and `KeyParts::text`, or entries stored under one form are
// not found by another.
std::optional<std::string> App::artwork_key(std::string_view item_id) const
{
    if (!session)
        return std::nullopt;
    return fmt::format("{}::{}::{}::Primary", session->server_url, session->user_id, item_id);
}

// Builds the same text as `artwork_key`, but in a member buffer whose capacity is reused from call
// to call. The next call overwrites it. On false the buffer still holds the earlier key, so
// callers must check the result before reading it.
bool App::write_artwork_key(std::string_view item_id)
{
    if (!session)
        return false;
    std::string& key = artwork_key_buffer;
    key.clear();
    key.append(session->server_url).append("::").append(session->user_id).append("::");
    key.append(item_id).append("::Primary");
    return true;
}

std::optional<tk::Texture> App::artwork_texture(const tk::Context& context, std::string_view item_id)
{
    // Called for every shown row each frame: the maps are asked with the key's parts, so a hit, a
    // cover in flight and a failed one build no text and hash only the item id.
    if (!session)
        return std::nullopt;
    const artwork::KeyParts parts { session->server_url, session->user_id, item_id };
    // A running count of uses, not a time. It orders the lookup slots and the map entries by last
    // use.
    artwork_use_counter += 1;
    const std::size_t hash = artwork::hash_key_parts(parts);
    const std::size_t slots = artwork_lookups.size();
    // Each hash has two possible slots. With 64 slots, hash 1000 gives 40 (1000 % 64) and 15 (1000
    // / 64). Hash 2600 gives 40 both times, so its second slot becomes 41.
    const std::size_t first = hash % slots;
    std::size_t second = (hash / slots) % slots;
    if (second == first)
        second = (first + 1) % slots;
    const std::uint64_t removals = artwork_textures.removals();
    for (const std::size_t at : { first, second }) {
        ArtworkLookupSlot& slot = artwork_lookups[at];
        // The removal count must be compared before `slot.key` is followed: after a removal the
        // pointer may lead to a freed entry. The hash comes next, as a cheap filter before the
        // full key comparison.
        if (slot.entry && slot.removals == removals && slot.hash == hash && artwork::key_equals(*slot.key, parts)) {
            slot.used = artwork_use_counter;
            // The map entry is marked as well as the slot, since `evict_oldest` looks only at the
            // entry. Otherwise a cover shown constantly from its slot would look old and be
            // evicted.
            slot.entry->last_used = artwork_use_counter;
            return slot.entry->texture;
        }
    }
    if (auto hit = artwork_textures.find(parts); hit != artwork_textures.end()) {
        const auto stale = [&](const ArtworkLookupSlot& s) { return !s.entry || s.removals != removals; };
        ArtworkLookupSlot& a = artwork_lookups[first];
        ArtworkLookupSlot& b = artwork_lookups[second];
        // An unusable slot is taken first, then the one used longer ago; on a tie, the first.
        ArtworkLookupSlot& slot = stale(a) ? a : stale(b) ? b : a.used <= b.used ? a : b;
        // The slot points into the map's own entry. Insertions leave such pointers valid, and the
        // stored removal count shows when they no longer can be relied on.
        slot = ArtworkLookupSlot { removals, hash, &hit->first, &hit->second, artwork_use_counter };
        hit->second.last_used = artwork_use_counter;
        return hit->second.texture;
    }
    // Nothing is recorded when the runtime or the channel is absent, so a later call tries again.
    if (artwork_in_flight.contains(parts) || artwork_failures.contains(parts) || !runtime || !api_channel)
        return std::nullopt;
    const std::string key = parts.text();
    auto permit = app::download_registry::try_start(download_registry, key);
    // Without a permit the key is not marked as in flight either, so the next lookup simply asks
    // again.
    if (!permit)
        return std::nullopt;
    // Marked before the task starts, so that the lookups of the following frames do not start a
    // second download. `apply` takes the mark away when the answer comes.
    artwork_in_flight.insert(key);
    const RequestStamp stamp = next_stamp();
    std::optional<FileCache> cache;
    if (file_cache)
        cache = *file_cache;
    auto handle = background_tasks::spawn(*runtime,
        artwork_task(key, *session, std::string(item_id), std::move(*permit), std::move(cache), api_channel, stamp,
            context.repaint_signal()));
    artwork_tasks.replace(key, std::move(handle));
    return std::nullopt;
}

// Gives the paused look of a cover that is already loaded; it starts no download. While the look
// is still being made the result is empty, and each call moves the work on by one step.
std::optional<tk::Texture> App::paused_artwork_texture(std::string_view item_id)
{
    if (!write_artwork_key(item_id))
        return std::nullopt;
    artwork_use_counter += 1;
    auto hit = artwork_textures.find(artwork_key_buffer);
    if (hit == artwork_textures.end())
        return std::nullopt;
    CachedArtworkTexture& entry = hit->second;
    entry.last_used = artwork_use_counter;
    if (!entry.paused_texture)
        advance_paused_artwork(hit->first, entry);
    // Checked a second time because the call above may just have uploaded the finished texture.
    if (!entry.paused_texture)
        return std::nullopt;
    return entry.paused_texture;
}

// Starts the paused look ahead of its first use, so that a pause need not wait for it. It leaves
// `last_used` alone, since nothing is drawn here.
void App::prepare_paused_artwork(std::string_view item_id)
{
    if (!write_artwork_key(item_id))
        return;
    auto hit = artwork_textures.find(artwork_key_buffer);
    if (hit != artwork_textures.end() && !hit->second.paused_texture)
        advance_paused_artwork(hit->first, hit->second);
}

// One step of making the paused look, to be called repeatedly. The first call posts a job, calls
// during the job return at once, and the first call after it uploads the pixels. `key` must be the
// entry's own key in the map, because the job is matched by it.
void App::advance_paused_artwork(const std::string& key, CachedArtworkTexture& entry)
{
    // The generation is compared too, so that a job from an earlier session is not taken for this
    // one, even under the same key.
    if (paused_artwork_job && paused_artwork_job->key == key && paused_artwork_job->generation == session_generation) {
        // The acquire load pairs with the release store in the job: once `done` reads true, `rgba`
        // is completely written and may be read here without a lock.
        if (!paused_artwork_job->done.load(std::memory_order_acquire) || !ui_context)
            return; // being made, or made and waiting for a frame to upload it
        // Moving the job out empties the member, so a finished job is uploaded at most once.
        const std::shared_ptr<PausedArtworkJob> job = std::move(paused_artwork_job);
        const performance_probe::Timer timer("paused_cover_upload", 0);
        if (!job->rgba.empty() && entry.texture) {
            // The current track's cover gets the paused look, and the cover that had it lets it go
            // (it can be made again). A handle still held keeps its texture until dropped.
            for (auto& [other_key, other] : artwork_textures)
                if (&other != &entry)
                    other.paused_texture.reset();
            entry.paused_texture = ui_context->textures().load(
                fmt::format("{}-paused", key), entry.texture->width, entry.texture->height, job->rgba);
        }
        // With the source gone, the check below ends later calls early. If it were kept, each of
        // them would post another job for a cover that has just failed.
        if (!entry.paused_texture)
            entry.paused_source.reset(); // not tried again
        return;
    }
    // Covers an entry whose attempt failed before, one that came without source bytes, and the
    // case of no runtime to work on.
    if (!entry.paused_source || entry.paused_source->empty() || !entry.texture || !runtime)
        return;
    // A job for another cover (an earlier track) runs on; its result is dropped.
    auto job = std::make_shared<PausedArtworkJob>();
    job->key = key;
    job->generation = session_generation;
    paused_artwork_job = job;
    background_tasks::RepaintHandle repaint = ui_context ? ui_context->repaint_signal() : nullptr;
    // The closure holds the job and the source by shared pointer and the size by value, never the
    // entry itself. The entry may therefore be evicted while the job runs.
    boost::asio::post(runtime->blocking_executor(),
        [job = std::move(job), source = entry.paused_source, encoded = entry.paused_source_encoded,
            width = static_cast<std::uint32_t>(entry.texture->width),
            height = static_cast<std::uint32_t>(entry.texture->height), repaint = std::move(repaint)] {
            // The size is that of the normal texture, because the upload later reuses that
            // texture's width and height for these pixels.
            job->rgba = artwork::paused_cover_from_source(*source, encoded, width, height);
            // Must follow the write of `rgba` and precede the repaint request: the frame it causes
            // has to find the job done.
            job->done.store(true, std::memory_order_release);
            if (repaint)
                repaint->request();
        });
}

void App::apply(app::api_event::ArtworkLoaded& event)
{
    auto key = artwork_key(event.item_id);
    if (!key)
        return;
    // Cleared before the result is looked at, so that a failed load leaves no mark behind that
    // would block the key.
    artwork_in_flight.erase(*key);
    artwork_tasks.drop(*key);

    // An empty texture stands for both a failed load and a failed upload, so one branch below
    // handles both.
    tk::Texture texture;
    if (event.result && ui_context) {
        const RgbaImage& image = event.result->image;
        texture = ui_context->textures().load(
            *key, static_cast<int>(image.width), static_cast<int>(image.height), image.rgba);
    } else if (event.result) {
        return; // no window yet: a later lookup loads it again
    }

    if (!texture) {
        // A failed load or upload: not asked again in this session. The error text is not shown.
        artwork_use_counter += 1;
        artwork_failures.insert_or_assign(*key, artwork_use_counter);
        // Beyond the limit the oldest failure is forgotten, and that cover may then be asked for
        // again.
        evict_oldest(artwork_failures, ARTWORK_FAILURE_LIMIT, [](std::uint64_t value) { return value; });
        return;
    }
    // Raised before the insertion, so the new entry has the highest count and the eviction below
    // picks another one.
    artwork_use_counter += 1;
    // The source goes into a shared, constant vector so that a paused-look job can use it without
    // a copy. Assigning over an existing key also drops that entry's paused texture, which
    // belonged to the old cover.
    artwork_textures.insert_or_assign(*key,
        CachedArtworkTexture { std::move(texture), nullptr, artwork_use_counter,
            std::make_shared<const std::vector<std::uint8_t>>(std::move(event.result->paused_source)),
            event.result->paused_source_encoded });
    evict_oldest(
        artwork_textures, ARTWORK_CACHE_LIMIT, [](const CachedArtworkTexture& entry) { return entry.last_used; });
    // The playing track's cover came after its start.
    if (now_playing_item == event.item_id)
        prepare_paused_artwork(event.item_id);
}

void App::open_artwork_viewer(
    const tk::Context& context, const std::string& item_id, std::optional<tk::Texture> initial_texture)
{
    // 1. The cover already shown: no second load (the given texture goes with this call).
    if (artwork_viewer_item == item_id)
        return;
    // 2.–3.
    artwork_viewer_item = item_id;
    // The earlier cover's texture goes first; if no usable initial texture was given, the viewer
    // must not be left with the wrong picture.
    artwork_viewer_texture.reset();
    // The small texture fills the viewer until the large one arrives, and remains if that load
    // fails.
    if (initial_texture && *initial_texture)
        artwork_viewer_texture.emplace(item_id, std::move(*initial_texture));
    // 4. The task is never aborted: the item decides whether its answer is still wanted.
    if (!session || !runtime || !api_channel)
        return;
    const RequestStamp stamp = next_stamp();
    background_tasks::spawn(*runtime, viewer_task(*session, item_id, api_channel, stamp, context.repaint_signal()));
}

// Puts the large cover in place of the small one. Unlike a row's cover, a failed load is told to
// the user through the status message.
void App::apply(app::api_event::ArtworkViewerLoaded& event)
{
    if (!event.result) {
        status_message = event.result.error().message;
        return;
    }
    if (!ui_context)
        return;
    const RgbaImage& image = *event.result;
    tk::Texture texture = ui_context->textures().load(fmt::format("artwork-viewer-{}", event.item_id),
        static_cast<int>(image.width), static_cast<int>(image.height), image.rgba);
    if (!texture) {
        // The small cover stays.
        logger()->warn("Could not show the large artwork: the texture upload failed");
        return;
    }
    // The item id is kept beside the texture, so that the picture can be matched to the item being
    // viewed.
    artwork_viewer_texture.emplace(event.item_id, std::move(texture));
}

// May be called repeatedly: it starts at most one load for as long as the account stays the same.
// Signing out clears both picture and key, so the next sign-in loads afresh, even for the same
// account.
void App::ensure_account_avatar()
{
    if (!session) {
        account_avatar.reset();
        account_avatar_key.reset();
        return;
    }
    std::string key = account_key(*session);
    if (account_avatar_key == key)
        return;
    // Stored before the load starts, so calls made while it runs return above, and so do calls
    // after it failed. The old picture is dropped right away and is not shown for the new account.
    account_avatar_key = key;
    account_avatar.reset();
    if (!runtime || !api_channel)
        return;
    background_tasks::RepaintHandle repaint;
    if (ui_context)
        repaint = ui_context->repaint_signal();
    // The handle is dropped at once: the account key judges a late answer.
    background_tasks::spawn(*runtime, avatar_task(*session, std::move(key), api_channel, std::move(repaint)));
}

// Errors go only to the debug log, and the picture then stays empty, as `ensure_account_avatar`
// left it.
void App::apply(app::api_event::AvatarLoaded& event)
{
    if (!event.result) {
        logger()->debug("Could not load account avatar: {}", event.result.error().message);
        return;
    }
    // A success without a picture is a normal answer and changes nothing.
    if (!*event.result || !ui_context)
        return;
    const RgbaImage& image = **event.result;
    tk::Texture texture = ui_context->textures().load(fmt::format("account-avatar-{}", event.key),
        static_cast<int>(image.width), static_cast<int>(image.height), image.rgba);
    if (!texture) {
        logger()->debug("Could not load account avatar: the texture upload failed");
        return;
    }
    account_avatar = std::move(texture);
}

} // namespace app
