#include "app/download_registry.h"

namespace app::download_registry {

std::optional<DownloadPermit> try_start(const DownloadRegistry& registry, std::string key)
{
    return registry.try_start(std::move(key));
}

} // namespace app::download_registry
