#pragma once

// A remote audio file read and sought in HTTP ranges of 256 KiB, with the last eight blocks fetched
// by any range source kept in a process-wide cache. Blocks start at multiples of 256 KiB, except
// that a jump into the last 256 KiB of the file fetches exactly those. Inside a stretch the reader
// announced (`will_read`), the stretch from the position on streams in requests of up to 2 MiB, two
// on their way at a time, and reads take its bytes as they arrive. No Asio in this header.

#include "audio/byte_source.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace audio::range_source {

namespace detail {
    struct Stretch;
}

inline constexpr std::uint64_t BLOCK_SIZE = 262'144;
inline constexpr std::size_t CACHED_BLOCKS = 8;
// The most one request asks for inside an announced stretch: 2 MiB, within the time-out at 2 Mbit/s.
inline constexpr std::uint64_t MAX_REQUEST = 8 * BLOCK_SIZE;
// The most one streamed stretch holds; a reader that goes on past it starts the next.
inline constexpr std::uint64_t MAX_STRETCH = 64 * BLOCK_SIZE;
// What a read of a streamed stretch waits for at least (the stretch's end when nearer).
inline constexpr std::uint64_t READ_AHEAD = 65'536;
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT { 10'000 };

// The cached first block of a file: its bytes (shared with the cache) and the file's length.
struct Head {
    std::shared_ptr<const char[]> owner;
    std::span<const std::uint8_t> bytes;
    std::uint64_t total = 0;
};
std::optional<Head> cached_head(const std::string& url, const std::string& token);

// A stretch of a file asked for before any range source reads it (a seek starts it while its
// thread starts and the library opens the file). The first range source given it whose reads enter
// the stretch takes it over; the last holder drops it (its requests stop) if none did.
class Prefetch {
public:
    // Starts streaming [from, to) of `url` when the cache holds the file's first block (which gives
    // its length); null when it does not or nothing could be started.
    static std::shared_ptr<Prefetch> start(const std::string& url, const std::string& token, std::uint64_t from,
        std::uint64_t to);
    ~Prefetch();

    // The stretch, once, when it is of `url` and `token` and holds `position`.
    std::shared_ptr<detail::Stretch> take(const std::string& url, const std::string& token, std::uint64_t position);
    // The file's first block it started from, when it is of `url` and `token`: the stretch may push
    // it out of the cache before the seek opens the file.
    std::optional<Head> head(const std::string& url, const std::string& token) const;

private:
    std::mutex m_lock;
    std::shared_ptr<detail::Stretch> m_stretch;
    // Set before it is shared, never changed.
    std::string m_url;
    std::string m_token;
    Head m_head;
};

// One reader on one thread (a seek preparation, or the warm-up task). Blocking.
class RangeSource final : public ByteSource {
public:
    // Positioned at 0 with the first block loaded (from the cache when it holds it). `cancel` must
    // outlive the source. Every failure is of the kind Other with a ready text. Reads inside
    // `prefetch`'s stretch take its bytes.
    static IoResult<std::unique_ptr<RangeSource>> open(std::string url, std::string token, const std::atomic<bool>& cancel,
        std::shared_ptr<Prefetch> prefetch = nullptr);
    ~RangeSource() override;

    // 0 at or beyond the end. "Seek cancelled" once the cancel flag is up, even with data at hand.
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
    bool seekable() const override { return true; }
    // Makes no request; beyond the end is allowed. A negative target fails.
    IoResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset) override;
    std::optional<std::uint64_t> length() const override { return m_total_len; }
    // Makes no request: a later fetch inside [from, to) asks for the bytes up to `to` at once.
    void will_read(std::uint64_t from, std::uint64_t to) override;

    std::uint64_t position() const { return m_position; }
    std::uint64_t total_len() const { return m_total_len; }
    std::uint64_t block_start() const { return m_block_start; }

private:
    RangeSource(std::string url, std::string token, const std::atomic<bool>& cancel);
    // Makes the block holding the position current: from the cache, else with one request.
    IoResult<void> fetch();
    // Makes what has arrived of the streamed stretch at the position current, waiting for it.
    IoResult<void> take_from_stretch();
    // Keeps the current block when it is the file's first.
    void keep_head();

    std::string m_url;
    std::string m_token;
    std::shared_ptr<const char[]> m_block; // owns m_block_data
    const char* m_block_data = nullptr;
    std::size_t m_block_len = 0; // the bytes that may be read (a stretch's part fills up)
    const std::atomic<bool>& m_cancel;
    std::uint64_t m_total_len = 0;
    std::uint64_t m_position = 0;
    std::uint64_t m_block_start = 0;
    std::uint64_t m_ahead_from = 0;
    std::uint64_t m_ahead_to = 0;
    std::shared_ptr<detail::Stretch> m_stretch; // the announced stretch being streamed
    std::shared_ptr<Prefetch> m_prefetch;
    std::optional<Head> m_head; // kept: a container's reads return to the start
};

// Fetches the file's first block into the cache (unless it is there) so that a later range source
// starts without a request. Errors are ignored.
void warm_range_source(const std::string& url, const std::string& token);

// The parsed value of a Content-Range header "bytes FIRST-LAST/TOTAL", or the failure text.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};
IoResult<ContentRange> parse_content_range(std::string_view value);

// Blocks currently cached (for tests and diagnostics).
std::size_t cached_blocks();

// Body bytes all range sources of the process have received so far: a waiting reader can tell a
// slow answer from none.
std::uint64_t received_bytes();

} // namespace audio::range_source

namespace audio {
using range_source::warm_range_source;
}
