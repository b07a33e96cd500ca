#pragma once

// Task handles that the application state can hold without pulling the runtime's Asio headers in:
// one optional handle per single-flight family, and handle maps for per-key families. Main thread.

#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace rt {
class TaskHandle;
}

namespace app::task_handles {

// A handle of one spawned task. Dropping it leaves the task running; `abort` cancels it at its
// next suspension point.
class Handle {
public:
    Handle() = default;
    explicit Handle(rt::TaskHandle handle);

    void abort() const;
    bool is_finished() const;
    bool empty() const { return !m_handle; }

private:
    std::shared_ptr<const rt::TaskHandle> m_handle;
};

// The handle slot of a single-flight family.
class Slot {
public:
    // Stores the handle of a newer request; the older task runs on (its result fails the staleness
    // check when it arrives).
    void replace(Handle handle) { m_handle = std::move(handle); }
    // Aborts the task held, if any, and empties the slot.
    void abort()
    {
        if (m_handle)
            m_handle->abort();
        m_handle.reset();
    }
    // Empties the slot without aborting.
    void drop() { m_handle.reset(); }
    bool holds() const { return m_handle.has_value(); }
    const std::optional<Handle>& handle() const { return m_handle; }

private:
    std::optional<Handle> m_handle;
};

// The handles of a per-key family.
template <class Key> class HandleMap {
public:
    // A newer request for the same key drops the older handle without aborting it.
    void replace(Key key, Handle handle) { m_handles.insert_or_assign(std::move(key), std::move(handle)); }
    void drop(const Key& key) { m_handles.erase(key); }
    // Forgets the handles of tasks that have ended.
    void drop_finished()
    {
        std::erase_if(m_handles, [](const auto& entry) { return entry.second.is_finished(); });
    }
    void abort_all()
    {
        for (auto& [key, handle] : m_handles)
            handle.abort();
        m_handles.clear();
    }
    bool contains(const Key& key) const { return m_handles.contains(key); }
    std::size_t size() const { return m_handles.size(); }
    bool empty() const { return m_handles.empty(); }

private:
    std::map<Key, Handle> m_handles;
};

} // namespace app::task_handles
