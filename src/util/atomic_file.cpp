/*
 * Replaces files by staging: write picks a fresh name beside the target, then a StagedFile is
 * created, filled, synced and renamed. A failure up to the rename returns early and the destructor
 * deletes the temporary, so the old target stays. A writer's flock marks its temporary as live;
 * the sweep tries the same lock without waiting and deletes only files it obtains. The lock
 * belongs to the open file, not to the process, so threads of one process are kept apart too.
 */
#include "util/atomic_file.h"

#include "util/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace util::atomic_file {
namespace {

    namespace fs = std::filesystem;

    // Call it right after the failing call: a later close may overwrite errno.
    std::error_code last_error() { return { errno, std::system_category() }; }

    std::error_code sync_folder(const fs::path& folder)
    {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return last_error();
        std::error_code failure;
        if (::fsync(fd) != 0 && errno != EINVAL) // some file systems cannot sync a folder
            failure = last_error();
        ::close(fd);
        return failure;
    }

} // namespace

std::string temporary_prefix(const fs::path& target) { return fmt::format(".{}.tmp-", target.filename().string()); }

// The counter separates writers inside the process, the process id those outside, and the random
// part covers an id used again after a crash. For /d/a.json a result looks like
// /d/.a.json.tmp-4211-0-00000000000000ff.
fs::path temporary_for(const fs::path& target)
{
    static std::atomic<unsigned> counter { 0 };
    thread_local std::mt19937_64 random { std::random_device {}() };
    return target.parent_path()
        / fmt::format("{}{}-{}-{:016x}", temporary_prefix(target), ::getpid(), counter.fetch_add(1), random());
}

bool is_abandoned(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // LOCK_NB fails at once instead of waiting for the writer. Closing drops the trial lock, so
    // the answer describes only this moment.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

std::size_t sweep(const fs::path& folder, std::string_view prefix)
{
    std::size_t removed = 0;
    std::error_code code;
    fs::directory_iterator entries(folder, code);
    if (code)
        return 0;
    for (; entries != fs::directory_iterator(); entries.increment(code)) {
        if (code)
            break;
        const auto& path = entries->path();
        if (!path.filename().string().starts_with(prefix) || !entries->is_regular_file(code))
            continue;
        // Held locked while it is removed, so a writer cannot be mid-way through it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

void sweep_once(const fs::path& folder, std::string_view prefix)
{
    // The pair is recorded under the mutex but swept outside it, so other callers do not wait for
    // the disk. Once recorded it is not tried again, even if the sweep fails.
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert((folder / std::string(prefix)).string()).second)
            return;
    }
    sweep(folder, prefix);
}

StagedFile::StagedFile(fs::path temporary_path)
    : m_path(std::move(temporary_path))
{
}

StagedFile::~StagedFile()
{
    // Only a name this object made is removed: when create fails because the path exists, that
    // file is someone else's. Unlinking comes before the close, so the name goes while the lock is
    // still held.
    if (m_created && !m_published)
        ::unlink(m_path.c_str());
    if (m_fd >= 0)
        ::close(m_fd);
}

std::error_code StagedFile::create()
{
    // Made without a name, locked, then given its name: another process's sweep never sees it
    // unlocked. Where the file system cannot make unnamed files, it is named first and locked at
    // once (a sweep may win that moment; the file cache's sweep also spares young files).
    const auto folder = m_path.parent_path();
    const int unnamed = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        if (::flock(unnamed, LOCK_EX) != 0) {
            const auto failure = last_error();
            ::close(unnamed);
            return failure;
        }
        // AT_EMPTY_PATH needs no /proc but older kernels refuse it to unprivileged callers.
        int linked = ::linkat(unnamed, "", AT_FDCWD, m_path.c_str(), AT_EMPTY_PATH);
        // EEXIST is final, since the name is taken whichever way it is linked; any other error
        // gets a second try through /proc.
        if (linked != 0 && errno != EEXIST) {
            const auto self = fmt::format("/proc/self/fd/{}", unnamed);
            linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, m_path.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (linked == 0) {
            m_fd = unnamed;
            m_created = true;
            return {};
        }
        const auto failure = last_error();
        ::close(unnamed);
        if (failure == std::errc::file_exists)
            return failure;
    }
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return last_error();
    // Set before locking, so that the destructor also removes the file when the lock fails.
    m_created = true;
    if (::flock(m_fd, LOCK_EX) != 0)
        return last_error();
    return {};
}

std::error_code StagedFile::write_all(std::span<const std::uint8_t> bytes)
{
    // One call may take only part of the bytes: if 4096 of 10000 are written, the next round
    // starts at offset 4096 with 5904 left. Empty input succeeds without a write.
    size_t written = 0;
    while (written < bytes.size()) {
        const auto count = ::write(m_fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        written += static_cast<size_t>(count);
    }
    return {};
}

std::error_code StagedFile::sync()
{
    if (::fsync(m_fd) != 0)
        return last_error();
    return {};
}

std::error_code StagedFile::publish(const fs::path& target)
{
    if (::rename(m_path.c_str(), target.c_str()) != 0)
        return last_error();
    m_published = true;
    // The file is in place from here on; what follows can only leave the rename less durable.
    m_folder_sync_error = sync_folder(target.parent_path());
    // close can report a delayed write error (NFS); the data was synced before the rename.
    const int fd = std::exchange(m_fd, -1);
    // A folder flush error is kept over a close error. m_fd is already -1, so the destructor
    // cannot close the descriptor twice.
    if (::close(fd) != 0 && !m_folder_sync_error)
        m_folder_sync_error = last_error();
    return {};
}

std::error_code write(const fs::path& target, std::span<const std::uint8_t> bytes)
{
    sweep_once(target.parent_path(), temporary_prefix(target));
    StagedFile staged(temporary_for(target));
    if (auto failed = staged.create())
        return failed;
    if (auto failed = staged.write_all(bytes))
        return failed;
    // Before the rename, or a power loss could leave the target's name on incomplete data.
    if (auto failed = staged.sync())
        return failed;
    if (auto failed = staged.publish(target))
        return failed;
    if (const auto& unsynced = staged.folder_sync_error())
        util::log::get("sorvane_talv::storage")
            ->warn("Saved {} but could not flush its folder: {}", target.string(), unsynced.message());
    return {};
}

std::error_code write(const fs::path& target, std::string_view text)
{
    return write(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace util::atomic_file
