#pragma once

// The task side of the result channel: every task that has a result ends with `report`, which sends
// its one ApiEvent and wakes the window. Asio inside: include only where tasks are written.

#include "app/api_event.h"
#include "app/task_handles.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "tk/repaint.h"

#include <cstddef>
#include <memory>

namespace app::background_tasks {

inline constexpr std::size_t CHANNEL_CAPACITY = 64;

using ApiChannel = rt::Channel<ApiEvent>;

// What a task keeps to wake the window: empty for tasks spawned before the first frame (their event
// is still sent and is applied at the next frame). Requests coalesce, so many finishing tasks cost
// one wake-up.
using RepaintHandle = std::shared_ptr<tk::RepaintSignal>;

std::shared_ptr<ApiChannel> make_channel(rt::Runtime& runtime);

// The last steps of a task: sends the event, waiting while the channel holds 64 (a closed channel
// drops it silently), then asks for a repaint when the task has a handle. Abortable while it waits.
rt::Task<void> report(std::shared_ptr<ApiChannel> channel, RepaintHandle repaint, ApiEvent event);

// Spawns the task on the runtime and returns a handle the application state can keep or drop.
app::task_handles::Handle spawn(rt::Runtime& runtime, rt::Task<void> task);

} // namespace app::background_tasks
