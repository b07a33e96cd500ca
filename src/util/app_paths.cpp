#include "util/app_paths.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace util::app_paths {
namespace {

    std::once_flag g_override_once;
    std::filesystem::path g_override;
    std::atomic<bool> g_override_set { false };

} // namespace

void set_data_root_override(std::filesystem::path path)
{
    std::call_once(g_override_once, [&] {
        g_override = std::move(path);
        g_override_set.store(true, std::memory_order_release);
    });
}

util::Result<std::filesystem::path> data_root()
{
    if (g_override_set.load(std::memory_order_acquire))
        return g_override;
    if (const char* dir = std::getenv("SORVANE_TALV_DATA_DIR")) {
        if (*dir == '\0')
            return util::fail("SORVANE_TALV_DATA_DIR cannot be empty");
        return std::filesystem::path(dir);
    }
    const char* home = std::getenv("HOME");
    if (!home || *home == '\0')
        return util::fail("HOME is unavailable");
    return std::filesystem::path(home) / "Library" / "Application Support" / "SorvaneTalv";
}

} // namespace util::app_paths
