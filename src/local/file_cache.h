#pragma once

#include "util/atomic_file.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The on-disk cache of whole files from the server (artwork, track analyses, audio), one folder per
// kind below "Caches" in the data folder, and the registry that admits at most four downloads.
//
// Threads: every operation that touches the disk blocks and belongs on the runtime's blocking pool;
// `item_path` and the download registry only compute or work in memory and are fine on the main
// thread. Copies of a FileCache share one pin registry and one operation lock.
namespace local::file_cache {

enum class CacheKind {
    Artwork,
    TrackAnalysis,
    Audio,
};

// "Artwork", "TrackAnalysis", "Audio": the kind as it prints in messages.
std::string_view kind_name(CacheKind kind);
// "artwork", "track-analysis", "audio".
std::string_view folder_name(CacheKind kind);
// The largest single item, and the most that one kind holds in total, in bytes.
std::uint64_t item_limit(CacheKind kind);
std::uint64_t category_limit(CacheKind kind);

// SHA-256 of the key's UTF-8 bytes as 64 lowercase hexadecimal digits, then ".blob".
std::string blob_name(std::string_view key);
// ".tmp-" and a fresh version-4 UUID (lowercase, hyphenated).
std::string temporary_name();

using Bytes = std::vector<std::uint8_t>;

namespace detail {
    struct PinRegistry;
    struct OperationLock;
    struct DownloadSet;
}

// Pins one cached file while it lives: eviction skips it, and storing or removing its key is
// refused. Movable, not copyable; may be released on any thread.
class CacheLease {
public:
    CacheLease(CacheLease&& other) noexcept;
    CacheLease& operator=(CacheLease&& other) noexcept;
    CacheLease(const CacheLease&) = delete;
    CacheLease& operator=(const CacheLease&) = delete;
    ~CacheLease();

    const std::filesystem::path& path() const { return m_path; }

private:
    friend class FileCache;
    CacheLease(std::filesystem::path path, std::shared_ptr<detail::PinRegistry> registry, bool counted);
    void release();

    std::filesystem::path m_path;
    std::shared_ptr<detail::PinRegistry> m_registry;
    bool m_counted = false;
};

class FileCache;

// A new item filled piece by piece (a download) in a temporary file of its kind's folder, locked
// by this writer until it is published with FileCache::publish or dropped (which removes it).
// Movable, not copyable; used by one thread at a time.
class CacheWriter {
public:
    CacheWriter(CacheWriter&&) noexcept;
    CacheWriter& operator=(CacheWriter&&) noexcept;
    ~CacheWriter();

    // Appends the bytes. A write that would pass the kind's item limit fails with "Cache item
    // exceeds the {} item limit" and writes none of them.
    util::Result<void> write(std::span<const std::uint8_t> bytes);
    util::Result<void> write(std::string_view bytes);
    std::uint64_t size() const { return m_size; }
    CacheKind kind() const { return m_kind; }
    const std::filesystem::path& path() const;

private:
    friend class FileCache;
    CacheWriter(CacheKind kind, std::unique_ptr<util::atomic_file::StagedFile> staged);

    CacheKind m_kind;
    std::unique_ptr<util::atomic_file::StagedFile> m_staged;
    std::uint64_t m_size = 0;
};

class FileCache {
public:
    // Runs on the temporary file once it is complete and flushed, before it is published. It may read
    // the file, never move or delete it; its error text fails the store unchanged.
    using ValidationHook = std::function<util::Result<void>(const std::filesystem::path& temporary_path)>;

    // A cache rooted at the data folder's "Caches", or the data folder's error. Creates nothing.
    static util::Result<FileCache> for_user();
    // A cache rooted at `root` (the folder that holds "artwork", "track-analysis", "audio").
    explicit FileCache(std::filesystem::path root);

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path folder(CacheKind kind) const;
    // Where the item of a key lives; no I/O.
    std::filesystem::path item_path(CacheKind kind, std::string_view key) const;

    // Stores the bytes atomically (temporary file, full sync, rename), evicts the least recently used
    // unpinned files of the kind down to its limit, and returns a lease on the stored file.
    util::Result<CacheLease> put(CacheKind kind, std::string_view key, std::span<const std::uint8_t> bytes) const;
    util::Result<CacheLease> put(CacheKind kind, std::string_view key, std::string_view bytes) const;
    util::Result<CacheLease> put_validated(
        CacheKind kind, std::string_view key, std::span<const std::uint8_t> bytes, ValidationHook hook) const;

    // A writer for a new item of the kind: creates the kind's folder and the temporary file. Takes
    // no lock, so a long download holds up no other store.
    util::Result<CacheWriter> begin_write(CacheKind kind) const;
    // Publishes what the writer holds under the key as `put_validated` does with its bytes (full
    // sync, hook, rename, eviction) and returns a lease on the stored file.
    util::Result<CacheLease> publish(CacheWriter writer, std::string_view key, ValidationHook hook = {}) const;

    // The item's bytes (and its times refreshed, which is what makes eviction least-recently-used),
    // none when absent. An audio file shorter or longer than what was stored is no item: it is
    // removed (unless pinned) and none is returned. Takes no lock.
    util::Result<std::optional<Bytes>> get(CacheKind kind, std::string_view key) const;
    // A lease on an existing item; none when no regular file is there or an audio file's length
    // differs from what was stored. Leaves the file's times alone.
    util::Result<std::optional<CacheLease>> lease(CacheKind kind, std::string_view key) const;
    // Deletes the item; an absent item counts as removed; a pinned one is refused.
    util::Result<void> remove(CacheKind kind, std::string_view key) const;
    // Pins a path; never fails.
    CacheLease lease_path(std::filesystem::path path) const;
    // Deletes stale temporary files (untouched for 300 s and held by no writer) and the oldest
    // unpinned items until the kind fits `limit` bytes. Temporary files never count toward it.
    util::Result<void> evict_to_limit(CacheKind kind, std::uint64_t limit) const;

private:
    util::Result<CacheLease> store(
        CacheKind kind, std::string_view key, std::span<const std::uint8_t> bytes, ValidationHook* hook) const;
    // The steps of a store from the full sync on; the caller holds the operation lock.
    util::Result<CacheLease> publish_locked(CacheWriter& writer, std::string_view key, ValidationHook* hook) const;
    util::Result<void> evict_locked(CacheKind kind, std::uint64_t limit) const;
    void discard_unless_pinned(const std::filesystem::path& path) const;

    std::filesystem::path m_root;
    std::shared_ptr<detail::PinRegistry> m_pins;
    std::shared_ptr<detail::OperationLock> m_lock;
};

class DownloadRegistry;

// The admission of one download; dropping it frees its slot. Movable, not copyable.
class DownloadPermit {
public:
    DownloadPermit(DownloadPermit&& other) noexcept;
    DownloadPermit& operator=(DownloadPermit&& other) noexcept;
    DownloadPermit(const DownloadPermit&) = delete;
    DownloadPermit& operator=(const DownloadPermit&) = delete;
    ~DownloadPermit();

    const std::string& key() const { return m_key; }

private:
    friend class DownloadRegistry;
    DownloadPermit(std::string key, std::shared_ptr<detail::DownloadSet> set);
    void release();

    std::string m_key;
    std::shared_ptr<detail::DownloadSet> m_set;
};

// At most four downloads at once and never one key twice; copies share the set. It only counts and
// excludes: it never waits and never starts anything.
class DownloadRegistry {
public:
    static constexpr std::size_t MAX_ACTIVE = 4;

    DownloadRegistry();

    std::optional<DownloadPermit> try_start(std::string key) const;
    bool is_active(std::string_view key) const;

private:
    std::shared_ptr<detail::DownloadSet> m_set;
};

} // namespace local::file_cache
