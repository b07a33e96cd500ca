#include "app/app.h"

#include "local/file_cache.h"

#include <fmt/format.h>
#include <system_error>

namespace app {

std::optional<std::filesystem::path> App::cached_audio_path_for_track(std::string_view item_id) const
{
    if (!session || !file_cache)
        return std::nullopt;
    std::filesystem::path path
        = file_cache->item_path(local::file_cache::CacheKind::Audio, audio_cache_key(*session, item_id));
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
    if (!file_manager)
        file_manager = std::make_unique<platform::file_manager::FileManager>();
    if (auto shown = file_manager->show_item(*path); !shown)
        status_message = fmt::format("Could not show track in File Manager: {}", shown.error().text());
}

} // namespace app
