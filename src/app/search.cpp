/*
 * Walks the rows once in order, so the indices come out ascending without a sort; a cancelled scan
 * drops its partial matches, while a finished scan without a match gives an empty list.
 */
#include "app/search.h"

namespace app::search {

std::optional<std::vector<std::size_t>> matching_remote_display_indices(
    const app::library_state::Rows& rows, std::string_view query_lower, const std::atomic<bool>& cancel)
{
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Relaxed is enough: the flag carries no other data with it.
        if (cancel.load(std::memory_order_relaxed))
            return std::nullopt;
        const auto& row = *rows[i];
        if (query_lower.empty() || row.title_key().find(query_lower) != std::string::npos
            || row.artist_key().find(query_lower) != std::string::npos
            || row.album_key().find(query_lower) != std::string::npos)
            matches.push_back(i);
    }
    return matches;
}

} // namespace app::search
