#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// Files replaced whole: written beside their final place and renamed onto it, so that a reader (or
// the next start after a kill) sees the old file or the whole new one, never a part.
//
// A temporary file is locked (flock) by its writer from before it has a name to its publication;
// one nobody holds locked was left by a writer that died, and a sweep removes it. Files are made
// 0600: they sit in the user's private data folder. Blocking; any thread.
namespace util::atomic_file {

// ".{name}.tmp-" for the target's file name: the prefix of the target's temporaries.
std::string temporary_prefix(const std::filesystem::path& target);
// A fresh temporary path for the target, in the same folder.
std::filesystem::path temporary_for(const std::filesystem::path& target);

// Removes the files in `folder` whose names start with `prefix` and that no writer holds locked.
// Returns how many went; files that cannot be inspected are left alone.
std::size_t sweep(const std::filesystem::path& folder, std::string_view prefix);
// The same, once per process and folder/prefix pair: later calls do nothing.
void sweep_once(const std::filesystem::path& folder, std::string_view prefix);
// True when the file exists and no writer holds it locked.
bool is_abandoned(const std::filesystem::path& path);

// One staged file: create, write, sync, publish. Removed on destruction unless published. Each
// step answers the system error.
class StagedFile {
public:
    explicit StagedFile(std::filesystem::path temporary_path);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    const std::filesystem::path& path() const { return m_path; }

    // Creates the file exclusively, write-only, mode 0600, already locked when its name appears.
    std::error_code create();
    // Writes every byte (short writes and interruptions are retried).
    std::error_code write_all(std::span<const std::uint8_t> bytes);
    // Flushes the file to stable storage (the lock stays until publish or destruction).
    std::error_code sync();
    // Renames the file onto `target`, replacing what is there, and flushes the folder so that the
    // rename itself survives a power loss. Only a failed rename fails: once renamed the file is
    // published, and a failure of the flush that follows is kept in folder_sync_error().
    std::error_code publish(const std::filesystem::path& target);
    const std::error_code& folder_sync_error() const { return m_folder_sync_error; }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_created = false;
    bool m_published = false;
    std::error_code m_folder_sync_error;
};

// Replaces `target` with `bytes` through a staged file; the first write to a target in this
// process first sweeps that target's abandoned temporaries. A folder flush that fails after the
// rename is logged as a warning, not answered: the new content is in place.
std::error_code write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
std::error_code write(const std::filesystem::path& target, std::string_view text);

} // namespace util::atomic_file
