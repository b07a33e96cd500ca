#pragma once

#include "app/library_state.h"
#include "local/table_sort.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// The sort groups of the shown list's text columns, built once per list and key rather than in every
// sort: a header click that flips the order, a search that narrows the rows and a page that grows
// the list's matching subset all sort integers then. Shared by the frame thread and the filter task.
namespace app::sort_keys {

using Groups = std::vector<std::uint32_t>;

class Cache {
public:
    // The groups of `key` over `tracks` at `revision` (a change in place bumps it), or null for a key
    // that is not a text key. Built on the first request, outside the lock, so that a caller never
    // waits for another one's build. The cache holds one list: a build for another list replaces it.
    std::shared_ptr<const Groups> groups(const std::shared_ptr<const library_state::Tracks>& tracks,
        std::uint64_t revision, local::table_sort::SortKey key);

    // How many builds ran (for tests and the benchmark).
    std::size_t builds() const;

private:
    static constexpr std::size_t KEYS = static_cast<std::size_t>(local::table_sort::SortKey::Favorite) + 1;

    mutable std::mutex m_mutex;
    std::weak_ptr<const library_state::Tracks> m_tracks;
    std::uint64_t m_revision = 0;
    std::size_t m_size = 0;
    std::array<std::shared_ptr<const Groups>, KEYS> m_groups;
    std::size_t m_builds = 0;
};

// Sorts as local::table_sort::sort_remote_indices does, through the cache for the text keys.
void sort(Cache& cache, std::span<std::size_t> indices, const std::shared_ptr<const library_state::Tracks>& tracks,
    std::uint64_t revision, local::table_sort::SortPreference preference);

} // namespace app::sort_keys
