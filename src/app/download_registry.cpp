/*
 * Hands out download permits and holds back requests behind an atomic flag that waiting coroutines
 * poll.
 */
#include "app/download_registry.h"

#include "audio/seek_trace.h"

namespace app::download_registry {

std::optional<DownloadPermit> try_start(const DownloadRegistry& registry, std::string key)
{
    return registry.try_start(std::move(key));
}

void StreamGate::close() { m_open.store(false, std::memory_order_release); }

void StreamGate::open()
{
    // The exchange returns the old value, so opening an open gate records nothing.
    if (!m_open.exchange(true, std::memory_order_acq_rel))
        audio::seek_trace::record("stream gate opened: requests after the start may go");
}

rt::Task<void> StreamGate::wait(std::shared_ptr<const StreamGate> gate)
{
    if (!gate)
        co_return;
    constexpr std::chrono::milliseconds STEP { 4 };
    const auto until = std::chrono::steady_clock::now() + gate->m_bound;
    // Looks again about every 4 ms; the coroutine's own shared pointer keeps the gate alive
    // meanwhile.
    while (!gate->is_open() && std::chrono::steady_clock::now() < until)
        co_await rt::sleep_for(STEP);
}

} // namespace app::download_registry
