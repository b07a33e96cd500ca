#pragma once

#include "jellyfin/model.h"
#include "util/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The keyring reads of start-up: the saved session and the last server address. A keyring that does
// not answer (no Secret Service on the bus, a daemon waiting for an unlock prompt) holds each D-Bus
// call for its 25 s time-out, so the reads run on a thread of their own and the start waits for them
// a short while only.
namespace app::saved_sign_in {

// How long the start waits for the keyring.
inline constexpr std::chrono::seconds READ_TIME_OUT { 1 };
// How long a keyring write may go unanswered before the frame reports it.
inline constexpr std::chrono::seconds WRITE_TIME_OUT = READ_TIME_OUT;

// The keyring's access failure after a time-out: "Couldn't access platform secure storage: no answer
// within 1 s".
std::string no_answer_detail(std::chrono::seconds time_out);

struct Restored {
    util::Result<std::optional<jellyfin::model::Session>> session;
    util::Result<std::optional<std::string>> server_url;
};

using Reader = std::function<Restored()>;

// Both reads from the keyring, in that order (blocking).
Restored read_keyring();

// Runs `read` on a thread of its own and waits for its result until `deadline`. A read still running
// then gives both failures in the keyring's own terms ("Could not read saved session: Couldn't access
// platform secure storage: no answer within 1 s", and the same for the server address), and is left
// to finish alone: its thread owns what it uses.
Restored read_until(std::chrono::steady_clock::time_point deadline, Reader read = read_keyring);

// The keyring writes of sign-in and sign-out (the remembered address, clearing the saved session).
// They run on a thread of their own, one after another in the order given, so that a keyring that
// does not answer never holds the frame; the frame learns of a failure, or of a write still
// unanswered after WRITE_TIME_OUT, in `poll`.
class KeyringWrites {
public:
    using Clock = std::chrono::steady_clock;
    using Write = std::function<util::Result<void>()>;
    // Runs one write on the writer's thread; tests hold writes back with it.
    using Runner = std::function<util::Result<void>(const Write&)>;
    using Failed = std::function<void(const std::string&)>;

    // `wake` is called on the writer's thread after each write (a repaint request).
    explicit KeyringWrites(
        std::function<void()> wake = {}, Runner runner = {},
        std::function<Clock::time_point()> now = [] { return Clock::now(); });
    // Waits up to WRITE_TIME_OUT for the writes still queued, then leaves them to the writer's
    // thread, which owns what it uses.
    ~KeyringWrites();
    KeyringWrites(const KeyringWrites&) = delete;
    KeyringWrites& operator=(const KeyringWrites&) = delete;

    // Queues a write. `failed` runs later in `poll`, once: with the write's failure text, or with
    // `time_out` when the write has not answered WRITE_TIME_OUT after it was queued (its answer is
    // then only logged).
    void submit(Write write, std::string time_out, Failed failed);
    // The caller's thread: runs the handlers that are due.
    void poll();
    // Whether every write queued so far has answered.
    bool idle() const;
    // Waits until every write queued so far has answered, or until the deadline; any thread.
    bool wait_idle(Clock::time_point deadline) const;

private:
    struct Shared;
    struct Pending {
        std::uint64_t id;
        Clock::time_point queued;
        std::string time_out;
        Failed failed;
        bool reported = false;
    };
    std::shared_ptr<Shared> m_shared;
    std::function<Clock::time_point()> m_now;
    std::vector<Pending> m_pending;
    std::uint64_t m_next_id = 1;
};

} // namespace app::saved_sign_in
