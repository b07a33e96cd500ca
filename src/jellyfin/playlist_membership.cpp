/*
 * Finds which playlists hold given tracks by listing the playlists and then reading the entries of
 * each, one playlist after another. Both public functions reduce their input to a set of ids and
 * run the same scan, which builds one row per id and playlist, whether or not the track is there.
 * The first failed request ends the whole scan, so no partial result is returned. Requests take
 * turns through the caller's semaphore, and no permit may be held while another is awaited.
 */
#include "jellyfin/playlist_membership.h"

#include "jellyfin/library.h"
#include "jellyfin/playlists.h"

#include <limits>
#include <set>

namespace jellyfin::playlist_membership {

namespace {

    constexpr library::ReadTexts PAGE_TEXTS { "Could not load playlist membership",
        "Invalid playlist membership response" };

    using Found = std::map<std::string, std::optional<std::vector<std::string>>>;

    // The entries of `ids` in one playlist, page by page, one permit per page request.
    rt::Task<util::Result<Found>> scan_playlist(model::Session session, std::string playlist_id,
        std::set<std::string> ids, std::shared_ptr<rt::Semaphore> semaphore)
    {
        // Gets a key just for ids seen in this playlist; a missing key later becomes a membership
        // without a list.
        Found found;
        std::uint64_t start = 0;
        for (;;) {
            http::QueryPairs query {
                { "UserId", session.user_id },
                { "StartIndex", std::to_string(start) },
                { "Limit", std::to_string(PAGE_SIZE) },
                { "EnableImages", "false" },
                { "EnableUserData", "false" },
            };
            auto request = library::authorized_get(session,
                session.server_url + "/Playlists/" + playlist_id + "/Items", std::move(query), SCAN_TIMEOUT);
            if (!request)
                co_return tl::unexpected(request.error());
            auto permit = co_await semaphore->acquire();
            if (!permit)
                co_return tl::unexpected(permit.error());
            auto sent = co_await http::send(std::move(*request));
            auto page = co_await library::read_json<model::playlist_membership::Page>(std::move(sent), PAGE_TEXTS);
            // The permit covers the body as well as the send, and goes back before the next page
            // asks for one.
            permit->release();
            if (!page)
                co_return tl::unexpected(page.error());
            for (const auto& entry : page->items) {
                if (!ids.contains(entry.id))
                    continue;
                auto& list = found[entry.id];
                // A match creates the list even when the entry has no playlist_item_id. An empty
                // list thus means present with no known entry id, while no list means not in the
                // playlist.
                if (!list)
                    list.emplace();
                if (entry.playlist_item_id)
                    list->push_back(*entry.playlist_item_id);
            }
            std::uint64_t count = page->items.size();
            // The sum stops at the largest value instead of wrapping to a small index, which would
            // read early pages again.
            start = count > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                              : start + count;
            // Tested before the empty page, so a playlist with a total of 0 succeeds. With 450
            // entries in full pages, start goes 200, 400, 450 and the third page ends the loop.
            if (start >= page->total_record_count)
                co_return found;
            // An empty page leaves start unchanged, so going on would request the same page
            // forever.
            if (count == 0)
                co_return util::fail("Incomplete playlist membership response");
        }
    }

    rt::Task<util::Result<std::map<std::string, std::vector<Membership>>>> scan(
        model::Session session, std::set<std::string> ids, std::shared_ptr<rt::Semaphore> semaphore)
    {
        std::vector<model::Playlist> playlists;
        {
            // The block ends the permit's life before the playlists are scanned; with a semaphore
            // of one, keeping it would leave scan_playlist waiting forever.
            auto permit = co_await semaphore->acquire();
            if (!permit)
                co_return tl::unexpected(permit.error());
            auto listed = co_await playlists::fetch_playlists(session);
            if (!listed)
                co_return tl::unexpected(listed.error());
            playlists = std::move(*listed);
        }
        std::map<std::string, std::vector<Membership>> result;
        // Seeds a key for each id, so an id gets an empty vector even when the user has no
        // playlists.
        for (const auto& id : ids)
            result[id];
        for (const auto& playlist : playlists) {
            auto found = co_await scan_playlist(session, playlist.id, ids, semaphore);
            if (!found)
                co_return tl::unexpected(found.error());
            for (auto& [id, memberships] : result) {
                // Each id is looked up once per playlist and `found` is dropped afterwards, so its
                // list can be moved out.
                auto hit = found->find(id);
                Membership membership { playlist, hit == found->end() ? std::nullopt : std::move(hit->second) };
                memberships.push_back(std::move(membership));
            }
        }
        co_return result;
    }

} // namespace

rt::Task<util::Result<std::vector<Membership>>> fetch_track_playlist_memberships(
    model::Session session, std::string item_id, std::shared_ptr<rt::Semaphore> semaphore)
{
    std::set<std::string> ids { item_id };
    auto scanned = co_await scan(session, ids, semaphore);
    if (!scanned)
        co_return tl::unexpected(scanned.error());
    // The key is sure to exist because scan seeds it.
    co_return std::move((*scanned)[item_id]);
}

rt::Task<util::Result<std::map<std::string, std::vector<Membership>>>> fetch_playlist_memberships_for_items(
    model::Session session, std::vector<std::string> item_ids, std::shared_ptr<rt::Semaphore> semaphore)
{
    // The set drops repeats: a, b, a gives two keys in the result.
    std::set<std::string> ids(item_ids.begin(), item_ids.end());
    co_return co_await scan(session, ids, semaphore);
}

} // namespace jellyfin::playlist_membership
