#include "app/sort_keys.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using local::table_sort::SortKey;
using local::table_sort::SortOrder;

std::shared_ptr<app::library_state::Tracks> tracks_named(std::initializer_list<const char*> names)
{
    auto tracks = std::make_shared<app::library_state::Tracks>();
    for (const char* name : names) {
        jellyfin::model::RemoteTrack t;
        t.id = name;
        t.name = name;
        tracks->push_back(std::move(t));
    }
    return tracks;
}

std::vector<std::size_t> sorted(app::sort_keys::Cache& cache, const std::shared_ptr<app::library_state::Tracks>& tracks,
    std::uint64_t revision, SortKey key, SortOrder order)
{
    std::vector<std::size_t> indices(tracks->size());
    std::iota(indices.begin(), indices.end(), std::size_t { 0 });
    app::sort_keys::sort(cache, indices, tracks, revision, { key, order });
    return indices;
}

// Groups are built once per list, revision and key: flipping the order reuses them, a change of the
// list (a new list, or the same list changed in place at a new revision) builds them again.
TEST(SortKeyCache, BuildsOncePerListRevisionAndKey)
{
    app::sort_keys::Cache cache;
    auto tracks = tracks_named({ "Track 10", "track 2", "beta", "Alpha" });
    EXPECT_EQ(
        sorted(cache, tracks, 1, SortKey::Title, SortOrder::Ascending), (std::vector<std::size_t> { 3, 2, 1, 0 }));
    EXPECT_EQ(
        sorted(cache, tracks, 1, SortKey::Title, SortOrder::Descending), (std::vector<std::size_t> { 0, 1, 2, 3 }));
    EXPECT_EQ(cache.builds(), 1u);

    // Not a text key: no groups, the direct sort.
    EXPECT_EQ(sorted(cache, tracks, 1, SortKey::Duration, SortOrder::Ascending).size(), 4u);
    EXPECT_EQ(cache.builds(), 1u);

    (*tracks)[3].name = "zulu"; // changed in place, as a fresher page does
    EXPECT_EQ(
        sorted(cache, tracks, 2, SortKey::Title, SortOrder::Ascending), (std::vector<std::size_t> { 2, 1, 0, 3 }));
    EXPECT_EQ(cache.builds(), 2u);

    // Another list with the same revision number (another view's snapshot) is not mistaken for it.
    auto other = tracks_named({ "b", "a" });
    EXPECT_EQ(sorted(cache, other, 2, SortKey::Title, SortOrder::Ascending), (std::vector<std::size_t> { 1, 0 }));
    EXPECT_EQ(cache.builds(), 3u);
}

} // namespace
