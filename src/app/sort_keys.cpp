/*
 * Sorts track indices by cached integer groups for text keys and by direct comparison for the
 * others. A null answer from Cache::groups is what sends sort down the direct path.
 */
#include "app/sort_keys.h"

namespace app::sort_keys {

std::shared_ptr<const Groups> Cache::groups(
    const std::shared_ptr<const library_state::Tracks>& tracks, std::uint64_t revision, local::table_sort::SortKey key)
{
    if (!tracks || !local::table_sort::is_text_sort_key(key))
        return nullptr;
    const auto slot = static_cast<std::size_t>(key);
    // Call with the lock held. An expired weak pointer yields null, so a new list at an old list's
    // address is not taken for it.
    const auto same_list
        = [&] { return m_tracks.lock() == tracks && m_revision == revision && m_size == tracks->size(); };
    {
        const std::lock_guard lock(m_mutex);
        if (same_list() && m_groups[slot])
            return m_groups[slot];
    }
    auto built = std::make_shared<const Groups>(local::table_sort::text_sort_groups(*tracks, key));
    const std::lock_guard lock(m_mutex);
    ++m_builds;
    // Checked again because another caller may have switched lists during the build. Groups of the
    // previous list must all go, as its indices mean nothing here.
    if (!same_list()) {
        m_tracks = tracks;
        m_revision = revision;
        m_size = tracks->size();
        m_groups = {};
    }
    m_groups[slot] = built;
    return built;
}

std::size_t Cache::builds() const
{
    const std::lock_guard lock(m_mutex);
    return m_builds;
}

void sort(Cache& cache, std::span<std::size_t> indices, const std::shared_ptr<const library_state::Tracks>& tracks,
    std::uint64_t revision, local::table_sort::SortPreference preference)
{
    if (!tracks)
        return;
    if (const auto groups = cache.groups(tracks, revision, preference.key)) {
        local::table_sort::sort_indices_by_groups(indices, *groups, preference.descending());
        return;
    }
    local::table_sort::sort_remote_indices(indices, *tracks, preference);
}

} // namespace app::sort_keys
