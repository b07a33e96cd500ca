/*
 * Connects finished tasks to the window: an event goes through a bounded channel first, then a
 * repaint is requested.
 */
#include "app/background_tasks.h"

#include "util/log.h"

namespace app::background_tasks {

std::shared_ptr<ApiChannel> make_channel(rt::Runtime& runtime)
{
    return std::make_shared<ApiChannel>(runtime.executor(), CHANNEL_CAPACITY);
}

rt::Task<void> report(std::shared_ptr<ApiChannel> channel, RepaintHandle repaint, ApiEvent event)
{
    // Taken before the event is moved into the channel, for the log line.
    const char* kind = app::api_event::name(event);
    const bool sent = co_await channel->send(std::move(event));
    if (!sent) {
        util::log::get("sorvane_talv::app")->debug("{} dropped: the result channel is closed", kind);
        co_return;
    }
    // Comes after the send, so the woken frame can find the event.
    if (repaint)
        repaint->request();
}

app::task_handles::Handle spawn(rt::Runtime& runtime, rt::Task<void> task)
{
    return app::task_handles::Handle(runtime.spawn(std::move(task)));
}

} // namespace app::background_tasks
