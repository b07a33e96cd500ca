/*
 * Drives the autofill bridge through both of its surfaces: the C functions that begin and poll a
 * request, and login_autofill::poll, which turns the result into Pending, Ready or Failed. A fake
 * provider holds each request open until the test answers it, so a test decides whether completion
 * falls before or after a begin or a poll. The bridge behind the free functions is shared state
 * that outlives a single test, so tests using the fake install it for their own scope and then put
 * the Linux provider back.
 */
#include "platform/password_autofill.h"

#include <gtest/gtest.h>

namespace {

using platform::password_autofill::Credential;
using platform::password_autofill::Provider;

// Keeps the completion of the last request so that a test answers it when it chooses.
class FakeProvider final : public Provider {
public:
    // Storing done without calling it is what keeps the request in flight. There is room for one
    // completion, which is enough because the bridge refuses a begin while a request is open.
    void request(Done done) override
    {
        ++requests;
        pending = std::move(done);
    }
    void answer(std::optional<Credential> credential)
    {
        // The member is emptied before the call, so a completion that led to another request()
        // would not have its new Done wiped afterwards. A request must be pending.
        auto done = std::move(pending);
        pending = nullptr;
        done(std::move(credential));
    }
    int requests = 0;
    Done pending;
};

// Ownership of the fake passes to the bridge; the raw pointer is taken before the move and is good
// only while this provider stays installed.
struct Installed {
    FakeProvider* fake;
    Installed()
    {
        auto provider = std::make_unique<FakeProvider>();
        fake = provider.get();
        platform::password_autofill::install_provider(std::move(provider));
    }
    ~Installed() { platform::password_autofill::install_provider(platform::password_autofill::make_linux_provider()); }
};

template <class T> bool is(const login_autofill::AutofillPoll& poll) { return std::holds_alternative<T>(poll); }

TEST(PasswordAutofill, OneRequestAtATimeAndEachAnswerIsReportedOnce)
{
    Installed installed;
    // Pending stands for two states, nothing requested and a request still open, so callers cannot
    // tell them apart by polling.
    EXPECT_TRUE(is<login_autofill::Pending>(login_autofill::poll())) << "idle";
    EXPECT_TRUE(sv_password_autofill_begin());
    EXPECT_FALSE(sv_password_autofill_begin()) << "focusing the field again while the sheet is open";
    EXPECT_EQ(installed.fake->requests, 1);
    EXPECT_TRUE(is<login_autofill::Pending>(login_autofill::poll()));

    installed.fake->answer(Credential { std::string("ana"), std::string("s3cret") });
    const auto ready = login_autofill::poll();
    ASSERT_TRUE(is<login_autofill::Ready>(ready));
    EXPECT_EQ(std::get<login_autofill::Ready>(ready).username, "ana");
    EXPECT_EQ(std::get<login_autofill::Ready>(ready).password, "s3cret");
    EXPECT_TRUE(is<login_autofill::Pending>(login_autofill::poll()));

    ASSERT_TRUE(sv_password_autofill_begin());
    installed.fake->answer(std::nullopt); // cancelled, an error, or a credential of another kind
    EXPECT_TRUE(is<login_autofill::Failed>(login_autofill::poll()));
    EXPECT_TRUE(is<login_autofill::Pending>(login_autofill::poll()));
}

TEST(PasswordAutofill, ABeginAfterCompletionDiscardsTheUnpolledAnswer)
{
    Installed installed;
    ASSERT_TRUE(sv_password_autofill_begin());
    installed.fake->answer(Credential { std::string("ana"), std::string("pw") });
    // The first answer is complete but unread, so this begin is accepted and replaces it; the next
    // poll sees the new open request, not "ana".
    ASSERT_TRUE(sv_password_autofill_begin());
    EXPECT_TRUE(is<login_autofill::Pending>(login_autofill::poll()));
    installed.fake->answer(Credential { std::nullopt, std::string("pw") });
    const auto ready = login_autofill::poll();
    ASSERT_TRUE(is<login_autofill::Ready>(ready));
    EXPECT_EQ(std::get<login_autofill::Ready>(ready).username, "") << "an absent user name reads as empty";
}

TEST(PasswordAutofill, LongTextsAreTruncatedToTheBuffersAndDecodedWithReplacement)
{
    Installed installed;
    // 1,022 × "a" + "é" is 1,024 bytes: cut at 1,023 it ends in a lone 0xC3.
    const std::string user = std::string(1022, 'a') + "\xc3\xa9";
    // Of these 9,001 bytes the first 8,191 are kept, so the trailing 0xFF is cut off before
    // decoding and leaves no replacement character.
    const std::string password = std::string(9000, 'p') + "\xff";
    ASSERT_TRUE(sv_password_autofill_begin());
    installed.fake->answer(Credential { user, password });
    const auto ready = login_autofill::poll();
    ASSERT_TRUE(is<login_autofill::Ready>(ready));
    EXPECT_EQ(std::get<login_autofill::Ready>(ready).username, std::string(1022, 'a') + "\xef\xbf\xbd");
    EXPECT_EQ(std::get<login_autofill::Ready>(ready).password, std::string(8191, 'p'));

    ASSERT_TRUE(sv_password_autofill_begin());
    // 0xC3 opens a two-byte sequence, but "(" cannot continue it: only the 0xC3 is replaced and
    // the "(" survives.
    installed.fake->answer(Credential { std::string("x\xc3("), std::string("ok") });
    EXPECT_EQ(std::get<login_autofill::Ready>(login_autofill::poll()).username, "x\xef\xbf\xbd(")
        << "ill-formed bytes become U+FFFD";
}

TEST(PasswordAutofill, ZeroSizeBuffersConsumeAReadyAnswerWithoutCopying)
{
    Installed installed;
    ASSERT_TRUE(sv_password_autofill_begin());
    installed.fake->answer(Credential { std::string("ana"), std::string("pw") });
    char user[4] = "zzz";
    // A size of 0 permits a null buffer, and the 1 still reports a ready answer, which this call
    // uses up.
    EXPECT_EQ(sv_password_autofill_poll(user, 0, nullptr, 0), 1);
    EXPECT_STREQ(user, "zzz");
    EXPECT_EQ(sv_password_autofill_poll(user, sizeof user, user, sizeof user), 0) << "consumed";
}

TEST(PasswordAutofill, TheLinuxProviderOffersNothing)
{
    platform::password_autofill::install_provider(platform::password_autofill::make_linux_provider());
    EXPECT_TRUE(sv_password_autofill_begin()) << "the request starts";
    EXPECT_TRUE(is<login_autofill::Failed>(login_autofill::poll())) << "and fails at the next poll";
    EXPECT_TRUE(is<login_autofill::Pending>(login_autofill::poll()));
    EXPECT_TRUE(sv_password_autofill_begin()) << "nothing stays in flight";
}

TEST(PasswordAutofill, AnAnswerAfterTheBridgeIsGoneIsIgnored)
{
    auto provider = std::make_unique<FakeProvider>();
    FakeProvider* fake = provider.get();
    Provider::Done late;
    {
        platform::password_autofill::Bridge bridge(std::move(provider));
        ASSERT_TRUE(bridge.begin());
        // Taken out before the block ends, because the bridge owns the provider and the fake
        // pointer must not be used after it.
        late = std::move(fake->pending);
    }
    late(Credential { std::string("ana"), std::string("pw") }); // must not touch the destroyed bridge
    SUCCEED();
}

} // namespace
