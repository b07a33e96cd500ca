#include "rt/semaphore.h"

namespace rt {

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

Task<util::Result<Permit>> Semaphore::acquire()
{
    for (;;) {
        std::uint64_t seen = m_notifier->epoch();
        if (auto permit = try_acquire())
            co_return std::move(*permit);
        if (is_closed())
            co_return util::fail("semaphore closed");
        co_await m_notifier->wait(seen);
    }
}

std::optional<Permit> Semaphore::try_acquire()
{
    std::lock_guard lock(m_mutex);
    if (m_closed || m_available == 0)
        return std::nullopt;
    --m_available;
    return Permit(shared_from_this());
}

void Semaphore::give_back()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_available;
    }
    m_notifier->notify_all();
}

void Semaphore::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_notifier->notify_all();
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

} // namespace rt
