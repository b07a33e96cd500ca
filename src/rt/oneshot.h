#pragma once

// A one-shot reply channel. No Asio here: plain threads (storage, controller) hold the sender or
// block on the receiver; tasks await the receiver through rt/oneshot_async.h.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

namespace detail {
    template <typename T>
    struct OneshotState {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool sender_done = false; // sent, or dropped unsent
        bool receiver_alive = true;
        std::function<void()> wake; // set by an awaiting task; called after every change

        void finish_sender()
        {
            std::function<void()> to_call;
            {
                std::lock_guard lock(mutex);
                sender_done = true;
                to_call = wake;
            }
            ready.notify_all();
            if (to_call)
                to_call();
        }
    };
}

template <typename T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Delivers the value; false when the receiver is gone (or the value was sent already). Any thread.
    bool send(T value)
    {
        if (!m_state)
            return false;
        auto state = std::move(m_state);
        bool delivered = false;
        {
            std::lock_guard lock(state->mutex);
            if (state->receiver_alive) {
                state->value.emplace(std::move(value));
                delivered = true;
            }
        }
        state->finish_sender();
        return delivered;
    }

    bool is_receiver_alive() const
    {
        if (!m_state)
            return false;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_alive;
    }

private:
    void drop()
    {
        if (auto state = std::move(m_state))
            state->finish_sender();
    }
    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // Blocks the calling thread until the value arrives; nullopt when the sender was dropped unsent.
    std::optional<T> blocking_receive()
    {
        if (!m_state)
            return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return m_state->sender_done; });
        return take_locked();
    }

    // Never waits: the value when it has arrived. `is_closed()` tells a dropped sender apart.
    std::optional<T> try_receive()
    {
        if (!m_state)
            return std::nullopt;
        std::lock_guard lock(m_state->mutex);
        return take_locked();
    }

    // True once the sender has sent or was dropped.
    bool is_ready() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->sender_done;
    }

    // For rt/oneshot_async.h.
    const std::shared_ptr<detail::OneshotState<T>>& state() const { return m_state; }

private:
    std::optional<T> take_locked()
    {
        std::optional<T> value = std::move(m_state->value);
        m_state->value.reset();
        return value;
    }
    void drop()
    {
        if (auto state = std::move(m_state)) {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            state->value.reset();
            state->wake = nullptr;
        }
    }
    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot()
{
    auto state = std::make_shared<detail::OneshotState<T>>();
    return { OneshotSender<T>(state), OneshotReceiver<T>(state) };
}

} // namespace rt
