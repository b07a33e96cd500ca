/*
 * Keeps slow keyring access off the calling thread, for reads at start and for later writes. A
 * read runs on a detached thread, and the caller waits for it only until a deadline. Writes pass
 * through a queue to one detached thread, which runs them in order; poll then collects the answers
 * and calls the failure handlers on the caller's side. Both threads share ownership of the state
 * they use, so they can outlive whoever started them. The list of pending writes has no lock, so
 * submit and poll must not run at the same time.
 */
#include "app/saved_sign_in.h"

#include "jellyfin/session.h"
#include "util/log.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace app::saved_sign_in {
namespace {

    // Shared by the waiting start and the reading thread, which may outlive the wait.
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        // Guarded by mutex; empty means the reader hasn't answered yet.
        std::optional<Restored> result;
    };

    std::shared_ptr<spdlog::logger> logger() { return util::log::get("sorvane_talv::app"); }

    Restored timed_out()
    {
        const std::string detail = no_answer_detail(READ_TIME_OUT);
        return Restored { util::fail(fmt::format("Could not read saved session: {}", detail)),
            util::fail(fmt::format("Could not read last Jellyfin server URL: {}", detail)) };
    }

} // namespace

std::string no_answer_detail(std::chrono::seconds time_out)
{
    return fmt::format("Couldn't access platform secure storage: no answer within {} s", time_out.count());
}

Restored read_keyring()
{
    auto session = jellyfin::session::restore_session();
    auto server_url = jellyfin::session::restore_server_url();
    return Restored { std::move(session), std::move(server_url) };
}

Restored read_until(std::chrono::steady_clock::time_point deadline, Reader read)
{
    auto slot = std::make_shared<Slot>();
    // Detached because joining would wait for a stuck keyring and defeat the deadline. The
    // captured slot keeps the mutex and result alive for a late answer.
    std::thread([slot, read = std::move(read)] {
        pthread_setname_np(pthread_self(), "sv-keyring");
        // Runs before the lock is taken. Holding it during the read would keep the waiter from
        // reacquiring the mutex at its deadline.
        Restored restored = read();
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(restored);
        slot->done.notify_all();
    }).detach();
    std::unique_lock lock(slot->mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious wakeups.
    if (!slot->done.wait_until(lock, deadline, [&] { return slot->result.has_value(); }))
        return timed_out();
    return std::move(*slot->result);
}

// The queue between the frame and the writer's thread; the thread keeps it alive after the frame's
// side is gone.
struct KeyringWrites::Shared {
    std::mutex mutex;
    std::condition_variable work;
    mutable std::condition_variable answered;
    std::deque<std::pair<std::uint64_t, Write>> queue;
    std::map<std::uint64_t, util::Result<void>> answers; // not yet taken by poll
    std::size_t unanswered = 0; // queued or running
    bool closing = false;
    bool started = false;
    Runner runner;
    std::function<void()> wake;

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            // closing alone doesn't end the loop: the thread returns only once the queue is empty,
            // so writes already queued still run.
            work.wait(lock, [&] { return closing || !queue.empty(); });
            if (queue.empty())
                return;
            auto [id, write] = std::move(queue.front());
            queue.pop_front();
            // Unlocked during the write, so submit, poll and idle don't block on a slow keyring.
            lock.unlock();
            util::Result<void> result = runner ? runner(write) : write();
            lock.lock();
            // Stored before the wake, so a poll prompted by it finds the answer.
            answers.insert_or_assign(id, std::move(result));
            // The wake runs while the write still counts as unanswered: whoever waits for idle
            // (the owner's destructor) then knows the wake has returned before it lets go of it.
            if (auto notify = wake) {
                lock.unlock();
                notify();
                lock.lock();
            }
            --unanswered;
            answered.notify_all();
        }
    }
};

KeyringWrites::KeyringWrites(std::function<void()> wake, Runner runner, std::function<Clock::time_point()> now)
    : m_shared(std::make_shared<Shared>())
    , m_now(std::move(now))
{
    m_shared->runner = std::move(runner);
    m_shared->wake = std::move(wake);
}

KeyringWrites::~KeyringWrites()
{
    // Uses the real clock, not m_now, because the condition variable waits in real time. If the
    // wait runs out, the thread carries on with what is left.
    wait_idle(Clock::now() + WRITE_TIME_OUT);
    std::lock_guard lock(m_shared->mutex);
    m_shared->closing = true;
    m_shared->wake = nullptr; // what it would wake may be gone
    m_shared->work.notify_all();
}

void KeyringWrites::submit(Write write, std::string time_out, Failed failed)
{
    const std::uint64_t id = m_next_id++;
    // Time counts from submission, so waiting behind a slow write uses up the same allowance as
    // the write itself.
    m_pending.push_back(Pending { id, m_now(), std::move(time_out), std::move(failed) });
    std::lock_guard lock(m_shared->mutex);
    m_shared->queue.emplace_back(id, std::move(write));
    ++m_shared->unanswered;
    if (!m_shared->started) {
        m_shared->started = true;
        std::thread([shared = m_shared] {
            pthread_setname_np(pthread_self(), "sv-keyring-w");
            shared->run();
        }).detach();
    }
    m_shared->work.notify_one();
}

void KeyringWrites::poll()
{
    if (m_pending.empty())
        return;
    std::map<std::uint64_t, util::Result<void>> answers;
    {
        std::lock_guard lock(m_shared->mutex);
        answers.swap(m_shared->answers);
    }
    const Clock::time_point now = m_now();
    // Handlers may queue further writes: they run after the list is settled.
    std::vector<std::pair<Failed, std::string>> due;
    // An answered write leaves the list. One that timed out stays, marked reported, so its late
    // failure is logged instead of reaching the handler twice. If answer and timeout meet in one
    // poll, the answer wins.
    std::erase_if(m_pending, [&](Pending& pending) {
        if (auto answer = answers.find(pending.id); answer != answers.end()) {
            if (!answer->second && !pending.reported)
                due.emplace_back(std::move(pending.failed), answer->second.error().message);
            else if (!answer->second)
                logger()->warn("A keyring write answered late: {}", answer->second.error().message);
            return true;
        }
        if (!pending.reported && now - pending.queued >= WRITE_TIME_OUT) {
            pending.reported = true;
            // Copied, not moved as above, because this entry stays in the list.
            due.emplace_back(pending.failed, pending.time_out);
        }
        return false;
    });
    for (auto& [failed, text] : due)
        if (failed)
            failed(text);
}

// True once the writes have run and their wakes returned, even if poll hasn't yet taken the
// answers.
bool KeyringWrites::idle() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->unanswered == 0;
}

bool KeyringWrites::wait_idle(Clock::time_point deadline) const
{
    std::unique_lock lock(m_shared->mutex);
    return m_shared->answered.wait_until(lock, deadline, [&] { return m_shared->unanswered == 0; });
}

} // namespace app::saved_sign_in
