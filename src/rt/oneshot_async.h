#pragma once

#include "rt/notifier.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"

namespace rt {

// Awaits the reply from a task; nullopt when the sender was dropped unsent. Abortable: an aborted
// wait drops the receiver, so a later send returns false.
template <typename T>
Task<std::optional<T>> receive(OneshotReceiver<T> receiver)
{
    auto state = receiver.state();
    if (!state)
        co_return std::nullopt;
    auto notifier = detail::Notifier::create();
    {
        std::lock_guard lock(state->mutex);
        state->wake = [notifier] { notifier->notify_all(); };
    }
    for (;;) {
        std::uint64_t seen = notifier->epoch();
        {
            std::lock_guard lock(state->mutex);
            if (state->sender_done) {
                std::optional<T> value = std::move(state->value);
                state->value.reset();
                state->wake = nullptr;
                co_return value;
            }
        }
        co_await notifier->wait(seen);
    }
}

} // namespace rt
