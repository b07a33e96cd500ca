#pragma once

// The download slots of the file cache, one set per App: cover loads and audio-cache downloads take
// their permits from the same registry, so at most four of either kind run at once.

#include "local/file_cache.h"
#include "rt/runtime.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace app::download_registry {

using DownloadRegistry = local::file_cache::DownloadRegistry;
using DownloadPermit = local::file_cache::DownloadPermit;

inline constexpr std::size_t MAX_ACTIVE = DownloadRegistry::MAX_ACTIVE;

// A permit for the key; none while all slots are taken or the key already downloads. Never waits.
std::optional<DownloadPermit> try_start(const DownloadRegistry& registry, std::string key);

// What a streamed start sets off besides the stream (the cache download, the analysis, the range
// warm-up, a metadata refresh) sends its requests only once the stream's first output came, so
// that they never compete with the stream's first bytes. The work is asked for at once, in its
// order; only its network traffic waits, at most `bound`: a stream that is slow to begin (a server
// still transcoding) must not hold back the download, which may then play first through the
// hand-off. Open unless a streamed start is waiting.
class StreamGate {
public:
    static constexpr std::chrono::milliseconds DEFAULT_BOUND { 150 };

    explicit StreamGate(std::chrono::milliseconds bound = DEFAULT_BOUND)
        : m_bound(bound)
    {
    }

    // A streamed start is about to begin.
    void close();
    // Its first output came, or it failed, or something else plays now.
    void open();
    bool is_open() const { return m_open.load(std::memory_order_acquire); }

    // Completes once the gate is open, or after the bound from the call; abortable.
    static rt::Task<void> wait(std::shared_ptr<const StreamGate> gate);

private:
    std::chrono::milliseconds m_bound;
    std::atomic<bool> m_open { true };
};

} // namespace app::download_registry
