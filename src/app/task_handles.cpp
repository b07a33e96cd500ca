/*
 * Forwards to the shared runtime handle; an empty Handle ignores abort and counts as finished, so
 * HandleMap::drop_finished removes it.
 */
#include "app/task_handles.h"

#include "rt/runtime.h"

namespace app::task_handles {

Handle::Handle(rt::TaskHandle handle)
    : m_handle(std::make_shared<const rt::TaskHandle>(std::move(handle)))
{
}

void Handle::abort() const
{
    if (m_handle)
        m_handle->abort();
}

bool Handle::is_finished() const { return !m_handle || m_handle->is_finished(); }

} // namespace app::task_handles
