#pragma once

// The download slots of the file cache, one set per App: cover loads and audio-cache downloads take
// their permits from the same registry, so at most four of either kind run at once.

#include "local/file_cache.h"

#include <optional>
#include <string>

namespace app::download_registry {

using DownloadRegistry = local::file_cache::DownloadRegistry;
using DownloadPermit = local::file_cache::DownloadPermit;

inline constexpr std::size_t MAX_ACTIVE = DownloadRegistry::MAX_ACTIVE;

// A permit for the key; none while all slots are taken or the key already downloads. Never waits.
std::optional<DownloadPermit> try_start(const DownloadRegistry& registry, std::string key);

} // namespace app::download_registry
