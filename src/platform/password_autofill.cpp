/*
 * Runs one credential request at a time and keeps its answer until somebody polls for it. begin()
 * hands the provider a callback, the callback stores the credential and a state of 1 or −1, and
 * poll() copies the texts out and forgets them. The C entry points work on a single process-wide
 * bridge, created on first use. The application's poll at the end goes through those entry points
 * and turns the integer state into Pending, Failed or Ready.
 */
#include "platform/password_autofill.h"

#include "platform/bridge.h"

#include <algorithm>
#include <cstring>
#include <string.h>
#include <unicode/unistr.h>
#include <vector>

namespace platform::password_autofill {
namespace {

    class LinuxProvider final : public Provider {
    public:
        // The callback runs inside request(), so the answer is already stored when begin()
        // returns, and the next poll gives −1.
        void request(Done done) override { done(std::nullopt); }
    };

    void wipe(std::optional<std::string>& secret)
    {
        // explicit_bzero is not optimised away, as a plain memset before a release could be. It
        // has to come before reset(), which gives up the string's storage.
        if (secret && !secret->empty())
            explicit_bzero(secret->data(), secret->size());
        secret.reset();
    }

    // A view of the secret, so that no copy of it is made.
    std::string_view view(const std::optional<std::string>& text)
    {
        return text ? std::string_view(*text) : std::string_view {};
    }

    std::unique_ptr<Bridge>& process_bridge()
    {
        static std::unique_ptr<Bridge> b;
        return b;
    }

} // namespace

std::unique_ptr<Provider> make_linux_provider() { return std::make_unique<LinuxProvider>(); }

Bridge::Bridge(std::unique_ptr<Provider> provider)
    : m_provider(std::move(provider))
    , m_self(std::make_shared<Bridge*>(this))
{
}

// Callbacks hold only a weak reference to the shared pointer cell, so one that arrives after this
// finds the cell gone or null and does nothing.
Bridge::~Bridge()
{
    *m_self = nullptr;
    forget();
}

bool Bridge::begin()
{
    if (m_in_flight)
        return false;
    forget();
    // Set before the provider is called, because a provider may answer at once and complete()
    // drops an answer when nothing is in flight.
    m_in_flight = true;
    const std::uint64_t request = ++m_request;
    std::weak_ptr<Bridge*> self = m_self;
    m_provider->request([self, request](std::optional<Credential> credential) {
        if (auto bridge = self.lock(); bridge && *bridge)
            (*bridge)->complete(request, std::move(credential));
    });
    return true;
}

void Bridge::complete(std::uint64_t request, std::optional<Credential> credential)
{
    // Drops an answer to an earlier request and a second answer to the current one.
    if (request != m_request || !m_in_flight)
        return;
    m_in_flight = false;
    if (credential) {
        m_user = std::move(credential->user);
        m_password = std::move(credential->password);
        m_state = 1;
    } else {
        m_state = -1;
    }
}

int Bridge::poll(char* user, std::size_t user_size, char* password, std::size_t password_size)
{
    // Read before forget(), which resets the state to 0.
    const int state = m_state;
    if (state == 0)
        return 0;
    if (state == 1 && user && password && user_size > 0 && password_size > 0) {
        bridge::copy_text(view(m_user), user, user_size);
        bridge::copy_text(view(m_password), password, password_size);
    }
    // The answer is used up even when the buffers were missing and nothing was copied.
    forget();
    return state;
}

void Bridge::forget()
{
    m_state = 0;
    wipe(m_user);
    wipe(m_password);
}

Bridge& bridge()
{
    auto& b = process_bridge();
    if (!b)
        b = std::make_unique<Bridge>(make_linux_provider());
    return *b;
}

// Destroys the previous bridge, so a reference obtained from bridge() earlier must not be used
// afterwards.
void install_provider(std::unique_ptr<Provider> provider)
{
    process_bridge() = std::make_unique<Bridge>(std::move(provider));
}

} // namespace platform::password_autofill

extern "C" bool sv_password_autofill_begin() { return platform::password_autofill::bridge().begin(); }

extern "C" int sv_password_autofill_poll(char* user, std::size_t user_size, char* password, std::size_t password_size)
{
    return platform::password_autofill::bridge().poll(user, user_size, password, password_size);
}

namespace login_autofill {
namespace {

    std::string decode(const char* buffer, std::size_t size)
    {
        // Bounded by the buffer size, so the read stays inside the buffer even without a NUL.
        const std::size_t n = ::strnlen(buffer, size);
        std::string out;
        icu::UnicodeString::fromUTF8(icu::StringPiece(buffer, static_cast<std::int32_t>(n))).toUTF8String(out);
        return out;
    }

} // namespace

AutofillPoll poll()
{
    std::vector<char> user(USER_BUFFER, '\0');
    std::vector<char> password(PASSWORD_BUFFER, '\0');
    const int state = sv_password_autofill_poll(user.data(), user.size(), password.data(), password.size());
    if (state == 0)
        return Pending {};
    if (state < 0)
        return Failed {};
    Ready ready { decode(user.data(), user.size()), decode(password.data(), password.size()) };
    // Comes after decode() has made its own copy; the password in the returned Ready is then the
    // caller's to look after.
    explicit_bzero(password.data(), password.size());
    return ready;
}

} // namespace login_autofill
