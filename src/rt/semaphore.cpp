/*
 * Hands out permits to coroutines in arrival order. acquire takes a free permit at once or queues
 * a Waiter and suspends on its notifier; releasing a Permit leads to give_back, which grants the
 * oldest waiter or raises the free count. One mutex guards the count, the queue and the waiters'
 * flags, and notifiers are called after it is unlocked. An acquire that ends early goes through
 * abandon.
 */
#include "rt/semaphore.h"

#include <algorithm>

namespace rt {

// One queued acquire. `granted` means a permit was handed to it; `closed` that the semaphore closed
// before it was served. Both are guarded by the semaphore's mutex.
struct Semaphore::Waiter {
    std::shared_ptr<detail::Notifier> notifier = detail::Notifier::create();
    bool granted = false;
    bool closed = false;
};

Permit& Permit::operator=(Permit&& other) noexcept
{
    if (this != &other) {
        release();
        m_semaphore = std::move(other.m_semaphore);
    }
    return *this;
}

void Permit::release()
{
    // The move empties the member, so a second release does nothing, and the local pointer keeps
    // the semaphore alive through give_back.
    if (auto semaphore = std::move(m_semaphore))
        semaphore->give_back();
}

std::shared_ptr<Semaphore> Semaphore::create(Executor executor, std::size_t permits)
{
    return std::shared_ptr<Semaphore>(new Semaphore(std::move(executor), permits));
}

Semaphore::Semaphore(Executor executor, std::size_t permits)
    : m_executor(std::move(executor))
    , m_available(permits)
{
}

namespace {

    // Leaves the queue when the acquire ends without taking its permit (aborted, or its frame
    // destroyed); a permit already handed to it goes on to the next waiter.
    struct QueuedGuard {
        std::shared_ptr<Semaphore> semaphore;
        std::shared_ptr<Semaphore::Waiter> waiter;
        void (*leave)(Semaphore&, const std::shared_ptr<Semaphore::Waiter>&);
        bool settled = false;
        ~QueuedGuard()
        {
            if (!settled)
                leave(*semaphore, waiter);
        }
    };

} // namespace

Task<util::Result<Permit>> Semaphore::acquire()
{
    auto self = shared_from_this();
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            co_return util::fail("semaphore closed");
        if (m_waiters.empty() && m_available > 0) {
            --m_available;
            co_return Permit(self);
        }
        // Waiters exist only while m_available is 0: none queues past a free permit, and give_back
        // raises the count only when the queue is empty.
        m_waiters.push_back(waiter);
    }
    QueuedGuard guard { self, waiter,
        [](Semaphore& semaphore, const std::shared_ptr<Waiter>& w) { semaphore.abandon(w); } };
    for (;;) {
        // Read before the flags: a notify that falls between the check and the wait then moves the
        // epoch past `seen` and is not missed.
        std::uint64_t seen = waiter->notifier->epoch();
        bool granted = false;
        bool closed = false;
        {
            std::lock_guard lock(m_mutex);
            granted = waiter->granted;
            closed = waiter->closed;
        }
        if (granted || closed) {
            // From here the returned Permit owns the grant; an unsettled guard would give the same
            // permit back a second time.
            guard.settled = true;
            if (granted)
                co_return Permit(self);
            co_return util::fail("semaphore closed");
        }
        co_await waiter->notifier->wait(seen);
    }
}

std::optional<Permit> Semaphore::try_acquire()
{
    std::lock_guard lock(m_mutex);
    if (m_closed || m_available == 0 || !m_waiters.empty())
        return std::nullopt;
    --m_available;
    return Permit(shared_from_this());
}

void Semaphore::give_back()
{
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiters.empty()) {
            ++m_available;
            return;
        }
        next = std::move(m_waiters.front());
        m_waiters.pop_front();
        // The permit passes on without touching m_available. With one permit held by A while B and
        // C wait, A's release grants B and the count stays 0, so a newcomer cannot slip in.
        next->granted = true;
    }
    next->notifier->notify_all();
}

void Semaphore::abandon(const std::shared_ptr<Waiter>& waiter)
{
    bool pass_on = false;
    {
        std::lock_guard lock(m_mutex);
        // A granted waiter is already off the queue. Its permit is passed on after the unlock,
        // because give_back locks the same mutex.
        if (waiter->granted)
            pass_on = true;
        else
            m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), waiter), m_waiters.end());
    }
    if (pass_on)
        give_back();
}

void Semaphore::close()
{
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        // Waiters granted earlier have left the queue, so they still get their permit.
        waiters.swap(m_waiters);
        for (auto& waiter : waiters)
            waiter->closed = true;
    }
    for (auto& waiter : waiters)
        waiter->notifier->notify_all();
}

bool Semaphore::is_closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

std::size_t Semaphore::available() const
{
    std::lock_guard lock(m_mutex);
    return m_closed ? 0 : m_available;
}

std::size_t Semaphore::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

} // namespace rt
