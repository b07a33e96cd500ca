/*
 * Parks awaiting tasks in a list and completes them through their own executors. A wait joins the
 * list only while the epoch still equals the value its caller read; notify_all raises the epoch
 * and takes the whole list, while cancel takes out one waiter by id. Whoever removes a waiter from
 * the list under m_mutex owns it and completes it after releasing that lock.
 */
#include "rt/notifier.h"

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace rt::detail {

namespace asio = boost::asio;

// A pending wait: the task's completion handler behind a small virtual interface.
struct Notifier::Waiter {
    virtual ~Waiter() = default;
    // Completion always goes through the handler's executor, never inline: the notifying thread may
    // be the HTTP engine's or a plain thread, and may hold locks of its own.
    virtual void complete(boost::system::error_code ec) = 0;
    std::uint64_t id = 0;
};

namespace {

    template <class Handler>
    struct WaiterFor final : Notifier::Waiter {
        explicit WaiterFor(Handler h)
            : handler(std::move(h))
        {
        }
        void complete(boost::system::error_code ec) override
        {
            // Fetched before the handler is moved into the posted function, since a moved-from
            // handler may no longer give its executor.
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, asio::detail::bind_handler(std::move(handler), ec));
        }
        Handler handler;
    };

    void complete(std::unique_ptr<Notifier::Waiter> waiter, boost::system::error_code ec)
    {
        waiter->complete(ec);
    }

} // namespace

std::shared_ptr<Notifier> Notifier::create() { return std::shared_ptr<Notifier>(new Notifier()); }

std::uint64_t Notifier::epoch() const
{
    std::lock_guard lock(m_mutex);
    return m_epoch;
}

void Notifier::notify_all()
{
    std::list<std::unique_ptr<Waiter>> woken;
    std::lock_guard waking(m_waking);
    {
        std::lock_guard lock(m_mutex);
        ++m_epoch;
        // The swap empties the list under the lock, so a cancel arriving now finds none of these
        // waiters and cannot complete one twice.
        woken.swap(m_waiters);
    }
    for (auto& waiter : woken)
        complete(std::move(waiter), {});
}

void Notifier::cancel(std::uint64_t id)
{
    std::unique_ptr<Waiter> found;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
            if ((*it)->id == id) {
                found = std::move(*it);
                m_waiters.erase(it);
                break;
            }
        }
    }
    // Nothing is found when a notify_all took the waiter first; the wait then ends as a normal
    // wake-up.
    if (found)
        complete(std::move(found), asio::error::operation_aborted);
}

Task<void> Notifier::wait(std::uint64_t seen)
{
    auto self = shared_from_this();
    auto initiation = [self, seen](auto handler) {
        // Read before the handler is moved into the waiter below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_ptr<Waiter> waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
        std::unique_lock lock(self->m_mutex);
        // Compared under the lock that guards the increment: if seen is 4 and the epoch is already
        // 5, the wait completes at once instead of joining the list after its wake-up has passed.
        if (self->m_epoch != seen) {
            lock.unlock();
            complete(std::move(waiter), {});
            return;
        }
        waiter->id = self->m_next_id++;
        if (slot.is_connected()) {
            // The weak pointer keeps the slot from prolonging the notifier's life, and the id
            // stays harmless after the waiter is gone.
            slot.assign([weak = std::weak_ptr<Notifier>(self), id = waiter->id](asio::cancellation_type) {
                if (auto notifier = weak.lock())
                    notifier->cancel(id);
            });
        }
        self->m_waiters.push_back(std::move(waiter));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
    // Reached only after a normal wake-up, as an aborted wait throws above.
    std::lock_guard woken(self->m_waking);
}

} // namespace rt::detail
