#pragma once

#include "rt/notifier.h"
#include "rt/runtime.h"
#include "util/result.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace rt {

class Semaphore;

// One permit of a semaphore, given back when the permit is destroyed. Movable; a moved-from or
// default permit holds nothing. The permit keeps its semaphore alive.
class Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : m_semaphore(std::move(other.m_semaphore))
    {
    }
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    bool holds() const { return m_semaphore != nullptr; }
    void release();

private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> semaphore)
        : m_semaphore(std::move(semaphore))
    {
    }
    std::shared_ptr<Semaphore> m_semaphore;
};

// A counting semaphore for tasks. Acquiring waits without blocking a thread and is abortable: a
// waiter aborted while waiting takes no permit. Waiters are served first come, first served: a
// permit given back goes straight to the oldest waiter, and a new acquire queues behind the waiters
// already there. Any thread.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
public:
    static std::shared_ptr<Semaphore> create(Executor executor, std::size_t permits);

    // A permit, or "semaphore closed" once the semaphore is closed (also for waiters already waiting).
    Task<util::Result<Permit>> acquire();
    // Never waits: a permit, or nothing when none is free or the semaphore is closed.
    std::optional<Permit> try_acquire();

    // Refuses every later acquire and wakes the waiters; permits held stay valid.
    void close();
    bool is_closed() const;
    std::size_t available() const;
    // Acquires waiting for a permit now.
    std::size_t waiting() const;

    struct Waiter;

private:
    friend class Permit;
    Semaphore(Executor executor, std::size_t permits);
    void give_back();
    void abandon(const std::shared_ptr<Waiter>& waiter);

    Executor m_executor;
    mutable std::mutex m_mutex;
    std::size_t m_available;
    bool m_closed = false;
    std::deque<std::shared_ptr<Waiter>> m_waiters;
};

} // namespace rt
