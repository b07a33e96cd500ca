/*
 * Takes command codes from the platform queue and offers them to the playback controller one at a
 * time, until the queue is empty or the controller refuses one as full. The frame and the bridge's
 * wake run the same drain under one mutex. The controller handle has a separate lock, released
 * before the drain starts, so replacing the handle does not wait for a drain.
 */
#include "app/media_controls.h"

#include "platform/mpris.h"
#include "tk/repaint.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace app::media_controls {
namespace {

    using playback::controller::PlaybackRemoteHandle;
    using playback::controller::SendResult;

    struct ControllerCell {
        std::mutex lock; // held only to clone or replace the handle
        std::optional<PlaybackRemoteHandle> handle;
    };

    struct Dispatch {
        std::mutex lock; // serialises the drains of the frame and of the bus thread
        std::optional<std::int32_t> held; // refused by a full queue; goes before anything queued later
    };

    struct ContextCell {
        std::once_flag once;
        std::shared_ptr<tk::RepaintSignal> repaint; // written once, then only read
        std::atomic<bool> set { false };
    };

    std::atomic<ControllerCell*> g_controller { nullptr };
    Dispatch g_dispatch;
    ContextCell g_context;

    ControllerCell& controller_cell()
    {
        // Built by the first set_controller; the release store publishes the finished cell, so a
        // drain that reads null knows that no handle was set yet.
        static ControllerCell cell;
        g_controller.store(&cell, std::memory_order_release);
        return cell;
    }

    void repaint_after(std::chrono::milliseconds delay)
    {
        if (g_context.set.load(std::memory_order_acquire))
            g_context.repaint->request_after(delay);
    }

} // namespace

void set_controller(std::optional<PlaybackRemoteHandle> handle)
{
    ControllerCell& cell = controller_cell();
    std::lock_guard lock(cell.lock);
    cell.handle = std::move(handle);
}

void set_context(std::shared_ptr<tk::RepaintSignal> repaint)
{
    if (!repaint)
        return;
    std::call_once(g_context.once, [&] {
        g_context.repaint = std::move(repaint);
        // Stored after the pointer: a reader that sees true with acquire also sees the pointer and
        // needs no lock.
        g_context.set.store(true, std::memory_order_release);
    });
}

void dispatch_pending_commands()
{
    ControllerCell* cell = g_controller.load(std::memory_order_acquire);
    if (!cell)
        return;
    std::optional<PlaybackRemoteHandle> handle;
    {
        std::lock_guard lock(cell->lock);
        handle = cell->handle;
    }
    if (!handle)
        return;
    // Covers taking and sending together. If only the take were locked, one thread could take code
    // A, another code B, and B might arrive first.
    std::lock_guard lock(g_dispatch.lock);
    for (;;) {
        std::int32_t code = 0;
        if (g_dispatch.held)
            code = *std::exchange(g_dispatch.held, std::nullopt);
        else
            code = static_cast<std::int32_t>(sv_media_take());
        if (code == 0)
            return;
        if (handle->try_dispatch(code) == SendResult::Full) {
            g_dispatch.held = code;
            repaint_after(std::chrono::milliseconds(16));
            return;
        }
    }
}

void wake()
{
    dispatch_pending_commands();
    if (g_context.set.load(std::memory_order_acquire))
        g_context.repaint->request();
}

} // namespace app::media_controls
