#include "rt/runtime.h"

#include "rt/thread_class.h"

#include "util/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <pthread.h>
#include <string>

namespace rt {

namespace asio = boost::asio;

namespace detail {
    struct TaskState {
        explicit TaskState(asio::strand<asio::io_context::executor_type> s)
            : strand(std::move(s))
        {
        }
        // Guarded by `mutex`. Reset by ~Runtime before the io_context goes (with the signal's handler):
        // a handle may outlive the runtime, and a strand posts into (and on destruction unlinks
        // itself from) the io_context's strand service.
        std::optional<asio::strand<asio::io_context::executor_type>> strand;
        // Lives as long as the task: the completion handler holds this state (destroying the signal
        // while the task is suspended would leave the task's slot dangling).
        asio::cancellation_signal signal;
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        // Set when the runtime begins shutting down: from then on only ~Runtime cancels the task.
        bool closed = false;
    };

    // Posts the cancellation onto the task's strand unless the task has finished or its runtime is
    // going (`force`: the runtime's own cancellation while it still runs).
    void post_abort(const std::shared_ptr<TaskState>& state, bool force)
    {
        std::lock_guard lock(state->mutex);
        if (state->finished || !state->strand || (state->closed && !force))
            return;
        // Under the lock so that ~Runtime cannot drop the strand in between; post never runs inline.
        asio::post(*state->strand, [state] {
            bool finished;
            {
                std::lock_guard inner(state->mutex);
                finished = state->finished;
            }
            if (!finished)
                state->signal.emit(asio::cancellation_type::terminal);
        });
    }
}

namespace {

    thread_local Runtime* t_current = nullptr;

    // A cancelled wait fails with operation_aborted; `a || b` whose branches were both cancelled
    // throws multiple_exceptions holding the first branch's.
    bool is_abort(std::exception_ptr error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            return e.code() == asio::error::operation_aborted;
        } catch (const asio::multiple_exceptions& e) {
            return e.first_exception() && is_abort(e.first_exception());
        } catch (...) {
            return false;
        }
    }

    void log_task_failure(std::exception_ptr error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            util::log::get("sorvane_talv::rt")->error("task failed: {}", e.what());
        } catch (...) {
            util::log::get("sorvane_talv::rt")->error("task failed with an unknown exception");
        }
    }

} // namespace

void TaskHandle::abort() const
{
    if (m_state)
        detail::post_abort(m_state, false);
}

bool TaskHandle::is_finished() const
{
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

bool TaskHandle::wait_for(std::chrono::steady_clock::duration timeout) const
{
    if (!m_state)
        return true;
    std::unique_lock lock(m_state->mutex);
    return m_state->done.wait_for(lock, timeout, [&] { return m_state->finished; });
}

namespace {

    // Runs `io` on the calling thread until it is stopped; a handler's exception is logged and the
    // loop goes on. The thread is a background one: the frame thread that posts to it keeps its core.
    void run_named(boost::asio::io_context& io, const std::string& name)
    {
        // Linux keeps at most 15 bytes of a thread's name.
        pthread_setname_np(pthread_self(), name.c_str());
        enter_batch_class();
        for (;;) {
            try {
                io.run();
                break;
            } catch (const std::exception& e) {
                util::log::get("sorvane_talv::rt")->error("runtime handler failed: {}", e.what());
            }
        }
    }

} // namespace

Runtime::Runtime()
    : m_work(asio::make_work_guard(m_io))
    , m_pool_work(asio::make_work_guard(m_pool))
{
    for (int i = 0; i < WORKER_THREADS; ++i) {
        m_workers.emplace_back([this, i] {
            t_current = this;
            run_named(m_io, "sv-rt-" + std::to_string(i));
            t_current = nullptr;
        });
    }
    for (int i = 0; i < BLOCKING_THREADS; ++i)
        m_pool_threads.emplace_back([this, i] { run_named(m_pool, "sv-pool-" + std::to_string(i)); });
}

Runtime::~Runtime()
{
    // Every state that can still be reached through a handle is in the list (only expired ones are
    // erased), and spawn is not called any more.
    std::vector<std::shared_ptr<detail::TaskState>> live;
    {
        std::lock_guard lock(m_tasks_mutex);
        for (auto& weak : m_tasks)
            if (auto state = weak.lock())
                live.push_back(std::move(state));
        m_tasks.clear();
    }
    for (auto& state : live) {
        std::lock_guard lock(state->mutex);
        state->closed = true;
    }
    for (auto& state : live)
        detail::post_abort(state, true);
    // Tasks unwind on the workers; one that ignores its cancellation is dropped with the io_context.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& state : live)
        TaskHandle(state).wait_for(deadline - std::chrono::steady_clock::now());
    m_work.reset();
    m_io.stop();
    for (auto& worker : m_workers)
        worker.join();
    // Jobs still queued on the pool are dropped unrun, as a stopped pool does.
    m_pool_work.reset();
    m_pool.stop();
    for (auto& thread : m_pool_threads)
        thread.join();
    // What a state still holds of the io_context goes now: its strand, and the cancellation handler
    // co_spawn left in the signal of a finished task (it keeps a copy of the strand). A task that
    // ignored its cancellation still has a frame tied to that handler: it goes with the io_context.
    for (auto& state : live) {
        std::lock_guard lock(state->mutex);
        state->strand.reset();
        if (state->finished)
            state->signal.slot().clear();
    }
    live.clear();
}

TaskHandle Runtime::spawn(Task<void> task)
{
    auto state = std::make_shared<detail::TaskState>(asio::make_strand(m_io));
    {
        std::lock_guard lock(m_tasks_mutex);
        std::erase_if(m_tasks, [](const std::weak_ptr<detail::TaskState>& w) { return w.expired(); });
        m_tasks.push_back(state);
    }
    asio::co_spawn(*state->strand, std::move(task),
        asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
            if (error && !is_abort(error))
                log_task_failure(error);
            {
                std::lock_guard lock(state->mutex);
                state->finished = true;
            }
            state->done.notify_all();
        }));
    return TaskHandle(state);
}

Executor Runtime::executor() { return m_io.get_executor(); }

Runtime* Runtime::current() { return t_current; }

Task<void> sleep_for(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace rt
