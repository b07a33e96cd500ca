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
// A temporary file is locked (flock) by its writer from creation to publication; one nobody holds
// locked was left by a writer that died, and a sweep removes it. Blocking; any thread.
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

    // Creates the file exclusively, write-only, mode 0666 before the creation mask, and locks it.
    std::error_code create();
    // Writes every byte (short writes and interruptions are retried).
    std::error_code write_all(std::span<const std::uint8_t> bytes);
    // Flushes the file to stable storage (the lock stays until publish or destruction).
    std::error_code sync();
    // Renames the file onto `target`, replacing what is there, and flushes the folder so that the
    // rename itself survives a power loss.
    std::error_code publish(const std::filesystem::path& target);

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_created = false;
    bool m_published = false;
};

// Replaces `target` with `bytes` through a staged file; the first write to a target in this
// process first sweeps that target's abandoned temporaries.
std::error_code write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
std::error_code write(const std::filesystem::path& target, std::string_view text);

} // namespace util::atomic_file
