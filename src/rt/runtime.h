#pragma once

// The asynchronous runtime: tasks are Asio coroutines on one io_context run by two worker threads
// ("sv-rt-0", "sv-rt-1"), plus a pool for blocking work (its own io_context on "sv-pool-0" to
// "sv-pool-3"). Asio is inside: include this header only where tasks are written.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

namespace detail {
    struct TaskState;
}

// The handle of a spawned task. Copyable; dropping every handle leaves the task running.
class TaskHandle {
public:
    TaskHandle() = default;

    // Cancels the task at its next suspension point: the awaited operation fails with
    // operation_aborted. Code of the task between the cancelled wait and its next suspension still
    // runs. Safe from any thread; a no-op once the task has finished.
    void abort() const;
    bool is_finished() const;
    // Blocks the calling (non-worker) thread until the task has finished or the time has passed;
    // true when it finished.
    bool wait_for(std::chrono::steady_clock::duration timeout) const;

private:
    friend class Runtime;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<detail::TaskState> m_state;
};

class Runtime {
public:
    static constexpr int WORKER_THREADS = 2;
    static constexpr int BLOCKING_THREADS = 4;

    Runtime();
    // Cancels the pending tasks, gives them a moment to unwind, then stops and joins the workers and
    // the blocking pool. Services attached to the io_context (the HTTP engine) stop after that.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the task on a strand of its own. An exception escaping the task is logged.
    TaskHandle spawn(Task<void> task);

    Executor executor();
    boost::asio::io_context& io_context() { return m_io; }
    boost::asio::io_context::executor_type blocking_executor() { return m_pool.get_executor(); }

    // Runs a task from a plain thread (never a worker of this runtime) and waits for its result;
    // an exception of the task is rethrown here.
    template <typename T>
    T block_on(Task<T> task)
    {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr error) {
                if (error)
                    promise->set_exception(error);
                else
                    promise->set_value();
            });
        } else {
            boost::asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr error, T value) {
                if (error)
                    promise->set_exception(error);
                else
                    promise->set_value(std::move(value));
            });
        }
        return future.get();
    }

    // The runtime whose worker thread is calling, or nullptr.
    static Runtime* current();

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::io_context m_pool;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_pool_work;
    std::mutex m_tasks_mutex;
    std::vector<std::jthread> m_pool_threads;
    std::vector<std::weak_ptr<detail::TaskState>> m_tasks;
    std::vector<std::jthread> m_workers;
};

// Waits on a steady-clock timer without blocking a thread; abortable.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {
    // The awaited result of a blocking job: its value (none for void) or its exception.
    template <class R> struct BlockingOutcome {
        std::exception_ptr error;
        std::optional<R> value;
    };
    template <> struct BlockingOutcome<void> {
        std::exception_ptr error;
    };
}

// Runs `f` on the blocking pool of the runtime that runs the calling task and resumes the task with
// its result (or its exception). Awaited from a task on a runtime worker.
// The wait takes no cancellation: the job always runs to its end, and an abort that came meanwhile
// stops the task at its next suspension. (Asio's co_spawn onto the pool would forward the abort
// through a pointer that can outlive the job: a use-after-free under Boost 1.81.)
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F f)
{
    using R = std::invoke_result_t<F>;
    using Outcome = detail::BlockingOutcome<R>;
    Runtime* runtime = Runtime::current();
    if (!runtime)
        throw std::logic_error("spawn_blocking outside a runtime worker");
    auto initiate = [pool = runtime->blocking_executor()](auto handler, F job) mutable {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(pool, [handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
            Outcome outcome;
            try {
                if constexpr (std::is_void_v<R>)
                    job();
                else
                    outcome.value.emplace(job());
            } catch (...) {
                outcome.error = std::current_exception();
            }
            auto resume = work.get_executor();
            boost::asio::post(std::move(resume),
                [handler = std::move(handler), outcome = std::move(outcome), work = std::move(work)]() mutable {
                    std::move(handler)(std::move(outcome));
                });
        });
    };
    Outcome outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(f));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
}

} // namespace rt
