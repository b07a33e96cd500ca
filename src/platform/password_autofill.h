#pragma once

// Password autofill of the login form: the bridge's request state machine over the system's password
// provider, and the application side's poll. This platform has no provider with saved credentials:
// the Linux provider answers every request with "none", so a poll reports Failed once.
// Main thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace platform::password_autofill {

// What a provider hands back: absent strings read as empty ones.
struct Credential {
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// The system's password provider. `request` starts one request and calls `done` exactly once, now or
// later, on the main thread: with the credential the user picked, or with none (cancelled, a
// credential of another kind, or an error).
class Provider {
public:
    using Done = std::function<void(std::optional<Credential>)>;
    virtual ~Provider() = default;
    virtual void request(Done done) = 0;
};

// This platform's provider: nothing is saved, every request fails at once.
std::unique_ptr<Provider> make_linux_provider();

// The request state of the bridge: idle, in flight, or holding an answer until it is polled.
class Bridge {
public:
    explicit Bridge(std::unique_ptr<Provider> provider);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // False while a request is in flight. Otherwise forgets any unpolled answer and starts a request.
    bool begin();

    // 0 while no answer is there. Otherwise the answer (1 credentials, −1 failed or cancelled); with
    // both buffers given (non-null, non-zero sizes) and credentials received, copies the user name and
    // password as NUL-terminated UTF-8 truncated to fit; then forgets the answer, so each is
    // reported once.
    int poll(char* user, std::size_t user_size, char* password, std::size_t password_size);

    bool in_flight() const { return m_in_flight; }

private:
    void complete(std::uint64_t request, std::optional<Credential> credential);
    void forget();

    std::unique_ptr<Provider> m_provider;
    std::shared_ptr<Bridge*> m_self; // completions that outlive the bridge find it gone
    std::uint64_t m_request = 0;
    bool m_in_flight = false;
    int m_state = 0;
    std::optional<std::string> m_user;
    std::optional<std::string> m_password;
};

// The process's bridge (the Linux provider unless one was installed).
Bridge& bridge();
// Replaces the process's bridge with one over `provider` (tests).
void install_provider(std::unique_ptr<Provider> provider);

} // namespace platform::password_autofill

// The bridge's entry points.
extern "C" bool sv_password_autofill_begin();
extern "C" int sv_password_autofill_poll(char* user, std::size_t user_size, char* password, std::size_t password_size);

// The application's side, polled by the per-frame driver while an answer is awaited.
namespace login_autofill {

struct Pending { };
struct Failed { };
struct Ready {
    std::string username;
    std::string password;
};
using AutofillPoll = std::variant<Pending, Failed, Ready>;

inline constexpr std::size_t USER_BUFFER = 1024;
inline constexpr std::size_t PASSWORD_BUFFER = 8192;

// Polls the bridge with buffers of 1024 (user name) and 8192 bytes (password); the texts are read up
// to their first NUL and decoded as UTF-8 with ill-formed bytes replaced by U+FFFD.
AutofillPoll poll();

} // namespace login_autofill
