#pragma once

#include "rt/notifier.h"
#include "rt/runtime.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace rt {

// A bounded multi-producer, multi-consumer channel. Every member is safe from any thread; the
// awaiting members are abortable. Closing keeps the buffered values: receivers get them first and
// then nullopt.
template <typename T>
class Channel {
public:
    Channel(Executor executor, std::size_t capacity)
        : m_executor(std::move(executor))
        , m_capacity(capacity == 0 ? 1 : capacity)
    {
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // False when the channel is full or closed.
    bool try_send(T value)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_items.size() >= m_capacity)
                return false;
            m_items.push_back(std::move(value));
        }
        m_readable->notify_all();
        return true;
    }

    // Waits for space; false when the channel is (or becomes) closed.
    Task<bool> send(T value)
    {
        for (;;) {
            std::uint64_t seen = m_writable->epoch();
            {
                std::lock_guard lock(m_mutex);
                if (m_closed)
                    co_return false;
                if (m_items.size() < m_capacity) {
                    m_items.push_back(std::move(value));
                    break;
                }
            }
            co_await m_writable->wait(seen);
        }
        m_readable->notify_all();
        co_return true;
    }

    // Never waits: the next value, or nullopt when none is buffered.
    std::optional<T> try_receive()
    {
        std::optional<T> value;
        {
            std::lock_guard lock(m_mutex);
            if (m_items.empty())
                return std::nullopt;
            value.emplace(std::move(m_items.front()));
            m_items.pop_front();
        }
        m_writable->notify_all();
        return value;
    }

    // Waits for the next value; nullopt once the channel is closed and drained.
    Task<std::optional<T>> receive()
    {
        for (;;) {
            std::uint64_t seen = m_readable->epoch();
            if (auto value = try_receive())
                co_return value;
            {
                std::lock_guard lock(m_mutex);
                if (m_closed && m_items.empty())
                    co_return std::nullopt;
            }
            co_await m_readable->wait(seen);
        }
    }

    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_readable->notify_all();
        m_writable->notify_all();
    }

    bool is_closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }
    std::size_t capacity() const { return m_capacity; }
    const Executor& executor() const { return m_executor; }

private:
    Executor m_executor;
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    bool m_closed = false;
    std::shared_ptr<detail::Notifier> m_readable = detail::Notifier::create();
    std::shared_ptr<detail::Notifier> m_writable = detail::Notifier::create();
};

} // namespace rt
