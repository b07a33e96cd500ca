#pragma once

#include "rt/runtime.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace rt::detail {

// A wake-up signal for tasks, usable from any thread: the building block of the channel, the
// semaphore, the one-shot receiver and the HTTP engine's transfers.
//
// The waiting side reads `epoch()`, checks its condition, and when that does not hold awaits
// `wait(seen)`, which completes as soon as the epoch differs from `seen`. The changing side changes
// the state first and calls `notify_all()` afterwards, so no wake-up is lost between the check and
// the wait. A wait is abortable: cancelling the awaiting task completes it with operation_aborted.
class Notifier : public std::enable_shared_from_this<Notifier> {
public:
    static std::shared_ptr<Notifier> create();

    std::uint64_t epoch() const;
    void notify_all();
    // Completes when the epoch is no longer `seen`; throws boost::system::system_error when cancelled.
    Task<void> wait(std::uint64_t seen);

    struct Waiter;

private:
    Notifier() = default;
    void cancel(std::uint64_t id);

    mutable std::mutex m_mutex;
    // Held while notify_all hands the woken waiters to their executors. A waiter takes it once resumed:
    // a plain thread still returning from the post that resumed it is then done with the executor's
    // io_context before the task can end and the runtime go.
    std::mutex m_waking;
    std::uint64_t m_epoch = 0;
    std::uint64_t m_next_id = 0;
    std::list<std::unique_ptr<Waiter>> m_waiters;
};

} // namespace rt::detail
