#include "local/file_cache.h"

#include "util/app_paths.h"
#include "util/log.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

namespace local::file_cache {

namespace fs = std::filesystem;

namespace detail {

    // A mutex that becomes unusable for good once an exception escaped while it was held: the state it
    // guards may be half-changed.
    class BreakableMutex {
    public:
        class Guard {
        public:
            explicit Guard(BreakableMutex& owner)
                : m_owner(&owner)
                , m_lock(owner.m_mutex)
                , m_exceptions(std::uncaught_exceptions())
            {
            }
            Guard(Guard&&) noexcept = default;
            Guard& operator=(Guard&&) = delete;
            ~Guard()
            {
                if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions)
                    m_owner->m_broken.store(true);
            }

        private:
            BreakableMutex* m_owner;
            std::unique_lock<std::mutex> m_lock;
            int m_exceptions;
        };

        // The held lock, or none when the lock is broken.
        std::optional<Guard> lock()
        {
            Guard guard(*this);
            if (m_broken.load())
                return std::nullopt;
            return std::optional<Guard>(std::move(guard));
        }

    private:
        std::mutex m_mutex;
        std::atomic<bool> m_broken { false };
    };

    struct PinRegistry {
        BreakableMutex mutex;
        std::unordered_map<std::string, std::uint64_t> counts; // path → pins, never 0
    };

    struct OperationLock {
        BreakableMutex mutex;
    };

    struct DownloadSet {
        BreakableMutex mutex;
        std::set<std::string, std::less<>> keys;
    };

} // namespace detail

namespace {

    constexpr std::string_view OPERATION_LOCK_UNAVAILABLE = "Cache operation lock is unavailable";
    constexpr std::string_view PIN_REGISTRY_UNAVAILABLE = "Cache pin registry is unavailable";
    constexpr std::string_view ITEM_IN_USE = "Cache item is currently in use";
    constexpr std::string_view TEMPORARY_PREFIX = ".tmp-";
    // The length an audio item had when it was stored, beside the file, so that a file cut short
    // later (a full disk, a copy, a damaged sector) is not taken for the whole track.
    constexpr const char* LENGTH_ATTRIBUTE = "user.sorvane.length";

    // The stored length, when the file carries one.
    std::optional<std::uint64_t> stored_length(int fd)
    {
        char text[32] = {};
        const auto got = ::fgetxattr(fd, LENGTH_ATTRIBUTE, text, sizeof text - 1);
        if (got <= 0)
            return std::nullopt;
        std::uint64_t value = 0;
        for (ssize_t i = 0; i < got; ++i) {
            if (text[i] < '0' || text[i] > '9' || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
                return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        return value;
    }

    // Reads exactly `size` bytes at `offset`; false when the file ends first.
    bool read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t size)
    {
        std::size_t done = 0;
        while (done < size) {
            const auto got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    std::uint64_t big_endian(const unsigned char* bytes, std::size_t count)
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value = value << 8 | bytes[i];
        return value;
    }

    // The file length the container itself declares, where it declares one: a RIFF file's chunk
    // size, the end of an MP4 file's last top-level box, the byte count of an MP3 file's Xing or
    // Info frame (a lower bound: it may leave out tags). None for containers that declare none.
    std::optional<std::uint64_t> declared_length(int fd, std::uint64_t file_size)
    {
        unsigned char head[16] = {};
        if (!read_at(fd, 0, head, sizeof head))
            return std::nullopt;
        if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
            const std::uint64_t size = head[4] | head[5] << 8 | head[6] << 16 | std::uint64_t(head[7]) << 24;
            // 0 and all ones are what streaming writers leave when they cannot know.
            if (size == 0 || size == 0xffffffffu)
                return std::nullopt;
            return size + 8;
        }
        if (std::memcmp(head + 4, "ftyp", 4) == 0) {
            std::uint64_t offset = 0;
            for (int boxes = 0; offset < file_size && boxes < 100000; ++boxes) {
                unsigned char box[16] = {};
                if (!read_at(fd, offset, box, 8))
                    return offset + 8; // a box header cut in two
                std::uint64_t size = big_endian(box, 4);
                if (size == 1) {
                    if (!read_at(fd, offset + 8, box + 8, 8))
                        return offset + 16;
                    size = big_endian(box + 8, 8);
                    if (size < 16)
                        return std::nullopt;
                } else if (size == 0) {
                    return std::nullopt; // the last box runs to the end of the file
                } else if (size < 8) {
                    return std::nullopt;
                }
                if (size > std::numeric_limits<std::uint64_t>::max() - offset)
                    return std::nullopt;
                offset += size;
            }
            return offset;
        }
        // MP3: an ID3v2 tag, then the first frame, whose Xing or Info header may count the bytes.
        std::uint64_t frame = 0;
        if (std::memcmp(head, "ID3", 3) == 0)
            frame = 10
                + (std::uint64_t(head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7
                    | (head[9] & 0x7f))
                + ((head[5] & 0x10) ? 10 : 0);
        unsigned char header[4] = {};
        if (!read_at(fd, frame, header, 4) || header[0] != 0xff || (header[1] & 0xe0) != 0xe0)
            return std::nullopt;
        const bool mpeg1 = (header[1] & 0x18) == 0x18;
        const bool mono = (header[3] & 0xc0) == 0xc0;
        const std::uint64_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        unsigned char xing[16] = {};
        if (!read_at(fd, frame + 4 + side, xing, sizeof xing))
            return std::nullopt;
        if (std::memcmp(xing, "Xing", 4) != 0 && std::memcmp(xing, "Info", 4) != 0)
            return std::nullopt;
        const auto flags = big_endian(xing + 4, 4);
        if (!(flags & 0x2))
            return std::nullopt;
        const std::size_t at = (flags & 0x1) ? 12 : 8;
        const auto bytes = big_endian(xing + at, 4);
        return bytes > 0 ? std::optional<std::uint64_t>(bytes) : std::nullopt;
    }

    // The stored length when the item carries the record; else, for an item stored by an older
    // version or where attributes are refused, the length its container declares.
    bool has_stored_length(int fd, const struct stat& info)
    {
        if (info.st_size < 0)
            return false;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (auto length = stored_length(fd))
            return size == *length;
        const auto declared = declared_length(fd, size);
        return !declared || size >= *declared;
    }

    std::error_code last_error() { return { errno, std::system_category() }; }

    util::Error error(std::string_view text, const std::error_code& code)
    {
        return util::Error(fmt::format("{}: {}", text, code.message()));
    }

    bool is_pinned(const detail::PinRegistry& pins, const fs::path& path)
    {
        return pins.counts.find(path.string()) != pins.counts.end();
    }

    struct Candidate {
        fs::path path;
        std::uint64_t size = 0;
        timespec modified {};
    };

    bool older(const timespec& a, const timespec& b)
    {
        return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
    }

    std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
    {
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    }

    // A temporary file untouched for at least 300 whole seconds; one whose time lies ahead is not.
    bool is_stale_temporary(const struct stat& info, const timespec& now)
    {
        constexpr time_t STALE_SECONDS = 300;
        const auto& modified = info.st_mtim;
        if (now.tv_sec < modified.tv_sec || (now.tv_sec == modified.tv_sec && now.tv_nsec < modified.tv_nsec))
            return false;
        time_t elapsed = now.tv_sec - modified.tv_sec;
        if (now.tv_nsec < modified.tv_nsec)
            elapsed -= 1;
        return elapsed >= STALE_SECONDS;
    }

    // The kind's folder and missing parents, private to the user.
    util::Result<void> make_folder(const fs::path& directory)
    {
        std::error_code code;
        if (fs::is_directory(directory, code))
            return {};
        fs::path partial;
        for (const auto& part : directory) {
            partial /= part;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return tl::unexpected(error("Could not create cache directory", last_error()));
        }
        if (!fs::is_directory(directory, code))
            return tl::unexpected(
                error("Could not create cache directory", std::make_error_code(std::errc::not_a_directory)));
        return {};
    }

    std::span<const std::uint8_t> as_bytes(std::string_view text)
    {
        return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
    }

} // namespace

namespace {

    struct KindInfo {
        std::string_view name;
        std::string_view folder;
        std::uint64_t item_limit;
        std::uint64_t category_limit;
    };

    constexpr std::uint64_t MiB = 1024 * 1024;

    // Indexed by CacheKind.
    constexpr KindInfo KINDS[] = {
        { "Artwork", "artwork", 16 * MiB, 256 * MiB },
        { "TrackAnalysis", "track-analysis", 8 * MiB, 64 * MiB },
        { "Audio", "audio", 512 * MiB, 2048 * MiB },
    };

    const KindInfo& kind_info(CacheKind kind) { return KINDS[static_cast<size_t>(kind)]; }

} // namespace

std::string_view kind_name(CacheKind kind) { return kind_info(kind).name; }
std::string_view folder_name(CacheKind kind) { return kind_info(kind).folder; }
std::uint64_t item_limit(CacheKind kind) { return kind_info(kind).item_limit; }
std::uint64_t category_limit(CacheKind kind) { return kind_info(kind).category_limit; }

std::string blob_name(std::string_view key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest only fails on allocation failure inside OpenSSL; the name must still be unique per
    // key, so that is treated as fatal rather than answered with a shared name.
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    std::string name;
    name.reserve(length * 2 + 5);
    constexpr char HEX[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        name += HEX[digest[i] >> 4];
        name += HEX[digest[i] & 0x0f];
    }
    name += ".blob";
    return name;
}

std::string temporary_name()
{
    thread_local boost::uuids::random_generator generator;
    return fmt::format("{}{}", TEMPORARY_PREFIX, boost::uuids::to_string(generator()));
}

// --- CacheLease

CacheLease::CacheLease(fs::path path, std::shared_ptr<detail::PinRegistry> registry, bool counted)
    : m_path(std::move(path))
    , m_registry(std::move(registry))
    , m_counted(counted)
{
}

CacheLease::CacheLease(CacheLease&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_registry(std::move(other.m_registry))
    , m_counted(std::exchange(other.m_counted, false))
{
}

CacheLease& CacheLease::operator=(CacheLease&& other) noexcept
{
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        m_registry = std::move(other.m_registry);
        m_counted = std::exchange(other.m_counted, false);
    }
    return *this;
}

CacheLease::~CacheLease() { release(); }

void CacheLease::release()
{
    if (!m_counted || !m_registry)
        return;
    m_counted = false;
    auto guard = m_registry->mutex.lock();
    if (!guard)
        return;
    const auto found = m_registry->counts.find(m_path.string());
    if (found == m_registry->counts.end())
        return;
    if (found->second <= 1)
        m_registry->counts.erase(found);
    else
        --found->second;
}

// --- CacheWriter

CacheWriter::CacheWriter(CacheKind kind, std::unique_ptr<util::atomic_file::StagedFile> staged)
    : m_kind(kind)
    , m_staged(std::move(staged))
{
}

CacheWriter::CacheWriter(CacheWriter&&) noexcept = default;
CacheWriter& CacheWriter::operator=(CacheWriter&&) noexcept = default;
CacheWriter::~CacheWriter() = default;

const fs::path& CacheWriter::path() const
{
    static const fs::path none;
    return m_staged ? m_staged->path() : none;
}

util::Result<void> CacheWriter::write(std::span<const std::uint8_t> bytes)
{
    if (!m_staged)
        return util::fail("Could not write temporary cache file: the writer was moved");
    if (bytes.size() > item_limit(m_kind) - std::min(m_size, item_limit(m_kind)))
        return util::fail(fmt::format("Cache item exceeds the {} item limit", kind_name(m_kind)));
    if (auto failed = m_staged->write_all(bytes))
        return tl::unexpected(error("Could not write temporary cache file", failed));
    m_size += bytes.size();
    return {};
}

util::Result<void> CacheWriter::write(std::string_view bytes) { return write(as_bytes(bytes)); }

// --- FileCache

util::Result<FileCache> FileCache::for_user()
{
    auto root = util::app_paths::data_root();
    if (!root)
        return tl::unexpected(root.error());
    return FileCache(*root / "Caches");
}

FileCache::FileCache(fs::path root)
    : m_root(std::move(root))
    , m_pins(std::make_shared<detail::PinRegistry>())
    , m_lock(std::make_shared<detail::OperationLock>())
{
}

fs::path FileCache::folder(CacheKind kind) const { return m_root / folder_name(kind); }

fs::path FileCache::item_path(CacheKind kind, std::string_view key) const { return folder(kind) / blob_name(key); }

util::Result<CacheLease> FileCache::put(CacheKind kind, std::string_view key, std::span<const std::uint8_t> bytes) const
{
    return store(kind, key, bytes, nullptr);
}

util::Result<CacheLease> FileCache::put(CacheKind kind, std::string_view key, std::string_view bytes) const
{
    return store(kind, key, as_bytes(bytes), nullptr);
}

util::Result<CacheLease> FileCache::put_validated(
    CacheKind kind, std::string_view key, std::span<const std::uint8_t> bytes, ValidationHook hook) const
{
    return store(kind, key, bytes, &hook);
}

util::Result<CacheLease> FileCache::store(
    CacheKind kind, std::string_view key, std::span<const std::uint8_t> bytes, ValidationHook* hook) const
{
    auto operation = m_lock->mutex.lock();
    if (!operation)
        return util::fail(std::string(OPERATION_LOCK_UNAVAILABLE));

    if (bytes.size() > item_limit(kind))
        return util::fail(fmt::format("Cache item exceeds the {} item limit", kind_name(kind)));

    if (auto made = make_folder(folder(kind)); !made)
        return tl::unexpected(made.error());
    const auto target = item_path(kind, key);
    {
        auto pins = m_pins->mutex.lock();
        if (!pins)
            return util::fail(std::string(PIN_REGISTRY_UNAVAILABLE));
        if (is_pinned(*m_pins, target))
            return util::fail(std::string(ITEM_IN_USE));
    }

    auto writer = begin_write(kind);
    if (!writer)
        return tl::unexpected(writer.error());
    if (auto written = writer->write(bytes); !written)
        return tl::unexpected(written.error());
    return publish_locked(*writer, key, hook);
}

util::Result<CacheWriter> FileCache::begin_write(CacheKind kind) const
{
    const auto directory = folder(kind);
    if (auto made = make_folder(directory); !made)
        return tl::unexpected(made.error());
    auto staged = std::make_unique<util::atomic_file::StagedFile>(directory / temporary_name());
    if (auto failed = staged->create())
        return tl::unexpected(error("Could not create temporary cache file", failed));
    return CacheWriter(kind, std::move(staged));
}

util::Result<CacheLease> FileCache::publish(CacheWriter writer, std::string_view key, ValidationHook hook) const
{
    auto operation = m_lock->mutex.lock();
    if (!operation)
        return util::fail(std::string(OPERATION_LOCK_UNAVAILABLE));
    return publish_locked(writer, key, &hook);
}

util::Result<CacheLease> FileCache::publish_locked(
    CacheWriter& writer, std::string_view key, ValidationHook* hook) const
{
    if (!writer.m_staged)
        return util::fail("Could not write temporary cache file: nothing was written");
    const CacheKind kind = writer.kind();
    const auto target = item_path(kind, key);
    {
        auto pins = m_pins->mutex.lock();
        if (!pins)
            return util::fail(std::string(PIN_REGISTRY_UNAVAILABLE));
        if (is_pinned(*m_pins, target))
            return util::fail(std::string(ITEM_IN_USE));
    }
    auto& staged = *writer.m_staged;
    if (kind == CacheKind::Audio) {
        // Best effort: a file system without user attributes stores the item without the check.
        const auto length = std::to_string(writer.size());
        (void)::setxattr(staged.path().c_str(), LENGTH_ATTRIBUTE, length.data(), length.size(), 0);
    }
    if (auto failed = staged.sync())
        return tl::unexpected(error("Could not write temporary cache file", failed));

    if (hook && *hook) {
        auto checked = (*hook)(staged.path());
        if (!checked)
            return tl::unexpected(checked.error());
    }

    if (auto failed = staged.publish(target))
        return tl::unexpected(error("Could not atomically publish cache file", failed));
    // In place and readable; only its survival of a power cut is in doubt.
    if (const auto& unsynced = staged.folder_sync_error())
        util::log::get("sorvane_talv::storage")
            ->warn("Stored cache file {} but could not flush its folder: {}", target.filename().string(),
                unsynced.message());

    if (auto evicted = evict_locked(kind, category_limit(kind)); !evicted) {
        ::unlink(target.c_str());
        return tl::unexpected(evicted.error());
    }
    return lease_path(target);
}

void FileCache::discard_unless_pinned(const fs::path& path) const
{
    auto pins = m_pins->mutex.lock();
    if (pins && !is_pinned(*m_pins, path))
        ::unlink(path.c_str());
}

util::Result<std::optional<Bytes>> FileCache::get(CacheKind kind, std::string_view key) const
{
    const auto path = item_path(kind, key);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<Bytes>();
        return tl::unexpected(error("Could not read cache file", last_error()));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };

    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return tl::unexpected(error("Could not inspect cache file", last_error()));
    const auto limit = item_limit(kind);
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit)
        return util::fail("Cache file exceeds its category limit");
    if (kind == CacheKind::Audio && !has_stored_length(fd, info)) {
        discard_unless_pinned(path);
        return std::optional<Bytes>();
    }

    // Read to the end rather than trusting the size: the file may be replaced meanwhile, and a
    // growing file must not run past the item limit.
    Bytes bytes(static_cast<size_t>(info.st_size) + 1);
    size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit)
                return util::fail("Cache file exceeds its category limit");
            bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() * 2 + 4096));
        }
        const auto got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(error("Could not read cache file", last_error()));
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    if (filled > limit)
        return util::fail("Cache file exceeds its category limit");
    bytes.resize(filled);

    // Every read counts as a use for the eviction order; a failure to record it changes nothing else.
    (void)::futimens(fd, nullptr);
    return std::optional<Bytes>(std::move(bytes));
}

util::Result<std::optional<CacheLease>> FileCache::lease(CacheKind kind, std::string_view key) const
{
    auto operation = m_lock->mutex.lock();
    if (!operation)
        return util::fail(std::string(OPERATION_LOCK_UNAVAILABLE));
    auto path = item_path(kind, key);
    std::error_code code;
    if (!fs::is_regular_file(path, code))
        return std::optional<CacheLease>();
    if (kind == CacheKind::Audio) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::optional<CacheLease>();
        struct stat info { };
        const bool whole = ::fstat(fd, &info) == 0 && has_stored_length(fd, info);
        ::close(fd);
        if (!whole) {
            discard_unless_pinned(path);
            return std::optional<CacheLease>();
        }
    }
    return std::optional<CacheLease>(lease_path(std::move(path)));
}

util::Result<void> FileCache::remove(CacheKind kind, std::string_view key) const
{
    auto operation = m_lock->mutex.lock();
    if (!operation)
        return util::fail(std::string(OPERATION_LOCK_UNAVAILABLE));
    const auto path = item_path(kind, key);
    {
        auto pins = m_pins->mutex.lock();
        if (!pins)
            return util::fail(std::string(PIN_REGISTRY_UNAVAILABLE));
        if (is_pinned(*m_pins, path))
            return util::fail(std::string(ITEM_IN_USE));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return tl::unexpected(error("Could not remove cache file", last_error()));
    return {};
}

CacheLease FileCache::lease_path(fs::path path) const
{
    auto pins = m_pins->mutex.lock();
    if (!pins)
        return CacheLease(std::move(path), m_pins, false);
    ++m_pins->counts[path.string()];
    return CacheLease(std::move(path), m_pins, true);
}

util::Result<void> FileCache::evict_to_limit(CacheKind kind, std::uint64_t limit) const
{
    auto operation = m_lock->mutex.lock();
    if (!operation)
        return util::fail(std::string(OPERATION_LOCK_UNAVAILABLE));
    return evict_locked(kind, limit);
}

util::Result<void> FileCache::evict_locked(CacheKind kind, std::uint64_t limit) const
{
    const auto directory = folder(kind);
    std::error_code code;
    fs::directory_iterator entries(directory, code);
    if (code)
        return tl::unexpected(error("Could not inspect cache directory", code));

    std::vector<Candidate> candidates;
    std::uint64_t total = 0;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (; entries != fs::directory_iterator(); entries.increment(code)) {
        if (code)
            return tl::unexpected(error("Could not inspect cache entry", code));
        const auto& path = entries->path();
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0)
            return tl::unexpected(error("Could not inspect cache metadata", last_error()));
        if (!S_ISREG(info.st_mode))
            continue;
        if (path.filename().string().starts_with(TEMPORARY_PREFIX)) {
            // Never counted: it is published (and then counted) or swept. Swept only when it is old
            // and no writer holds it locked: a writer locks its file from the start and touches it
            // with every write, so an old unlocked one was left by a writer that died.
            if (is_stale_temporary(info, now) && util::atomic_file::is_abandoned(path)) {
                if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                    return tl::unexpected(error("Could not remove stale cache temp file", last_error()));
            }
            continue;
        }
        const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
        candidates.push_back({ path, size, info.st_mtim });
        total = saturating_add(total, size);
    }
    if (code)
        return tl::unexpected(error("Could not inspect cache entry", code));

    std::stable_sort(candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return older(a.modified, b.modified); });

    auto pins = m_pins->mutex.lock();
    if (!pins)
        return util::fail(std::string(PIN_REGISTRY_UNAVAILABLE));
    for (const auto& candidate : candidates) {
        if (total <= limit)
            break;
        if (is_pinned(*m_pins, candidate.path))
            continue;
        if (::unlink(candidate.path.c_str()) != 0 && errno != ENOENT)
            return tl::unexpected(error("Could not evict cache file", last_error()));
        total -= std::min(total, candidate.size);
    }
    if (total > limit)
        return util::fail("Cache quota is occupied by files currently in use");
    return {};
}

// --- Downloads

DownloadPermit::DownloadPermit(std::string key, std::shared_ptr<detail::DownloadSet> set)
    : m_key(std::move(key))
    , m_set(std::move(set))
{
}

DownloadPermit::DownloadPermit(DownloadPermit&& other) noexcept
    : m_key(std::move(other.m_key))
    , m_set(std::move(other.m_set))
{
    other.m_key.clear();
}

DownloadPermit& DownloadPermit::operator=(DownloadPermit&& other) noexcept
{
    if (this != &other) {
        release();
        m_key = std::move(other.m_key);
        m_set = std::move(other.m_set);
        other.m_key.clear();
    }
    return *this;
}

DownloadPermit::~DownloadPermit() { release(); }

void DownloadPermit::release()
{
    if (!m_set)
        return;
    const auto set = std::move(m_set);
    const auto key = std::move(m_key);
    m_key.clear();
    auto guard = set->mutex.lock();
    if (guard)
        set->keys.erase(key);
}

DownloadRegistry::DownloadRegistry()
    : m_set(std::make_shared<detail::DownloadSet>())
{
}

std::optional<DownloadPermit> DownloadRegistry::try_start(std::string key) const
{
    auto guard = m_set->mutex.lock();
    if (!guard || m_set->keys.size() >= MAX_ACTIVE || m_set->keys.contains(key))
        return std::nullopt;
    m_set->keys.insert(key);
    return DownloadPermit(std::move(key), m_set);
}

bool DownloadRegistry::is_active(std::string_view key) const
{
    auto guard = m_set->mutex.lock();
    return guard && m_set->keys.find(key) != m_set->keys.end();
}

} // namespace local::file_cache
