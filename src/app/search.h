#pragma once

// The remote search matcher: pure, run on the blocking pool over a shared copy of the rows.

#include "app/library_state.h"

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace app::search {

// The ascending indices of the rows whose title, artist or album key contains `query_lower` (bytes;
// an empty query matches every row). The cancel flag is read before every row: none once it is set.
std::optional<std::vector<std::size_t>> matching_remote_display_indices(
    const app::library_state::Rows& rows, std::string_view query_lower, const std::atomic<bool>& cancel);

} // namespace app::search
