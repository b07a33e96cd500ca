#include "util/app_paths.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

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
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home == '/')
        return std::filesystem::path(data_home) / "SorvaneTalv";
    const char* home = std::getenv("HOME");
    if (!home || *home == '\0')
        return util::fail("HOME is unavailable");
    return std::filesystem::path(home) / ".local" / "share" / "SorvaneTalv";
}

util::Result<std::filesystem::path> ensure_data_root()
{
    auto root = data_root();
    if (!root)
        return root;
    const auto failure = [&](const char* reason) {
        return util::fail(fmt::format("Could not create the data folder {}: {}", root->string(), reason));
    };
    // Component by component, so that parents made here get 0700 too (create_directories would
    // give them the umask's default).
    std::filesystem::path partial;
    for (const auto& part : *root) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0)
            continue;
        const int error = errno;
        struct stat info { };
        if (::stat(partial.c_str(), &info) != 0)
            return failure(std::strerror(error));
        if (!S_ISDIR(info.st_mode))
            return failure("a file is in the way");
    }
    // At every start: a folder made open to others (by an older version, another program, a copy)
    // holds the database and cached audio. Only the user's own folder is changed.
    struct stat info { };
    if (::stat(root->c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        if (::chmod(root->c_str(), 0700) != 0)
            return failure(std::strerror(errno));
    return root;
}

} // namespace util::app_paths
