// The keyring reads of start-up, waited for until a deadline only.
#include "app/saved_sign_in.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace std::chrono_literals;
namespace saved_sign_in = app::saved_sign_in;

saved_sign_in::Restored answer()
{
    return { std::optional(jellyfin::model::Session { "http://s", "ana", "u1", "t" }),
        util::fail("Could not read last Jellyfin server URL: Data is not UTF-8 encoded") };
}

TEST(SavedSignIn, AnAnswerBeforeTheDeadlinePassesThrough)
{
    auto restored = saved_sign_in::read_until(std::chrono::steady_clock::now() + 60s, answer);
    ASSERT_TRUE(restored.session);
    ASSERT_TRUE(restored.session->has_value());
    EXPECT_EQ((*restored.session)->username, "ana");
    ASSERT_FALSE(restored.server_url);
    EXPECT_EQ(
        restored.server_url.error().message, "Could not read last Jellyfin server URL: Data is not UTF-8 encoded");
}

// A keyring that does not answer: the wait ends at the deadline with the keyring's access failure,
// and the read, answering later, writes into nothing that is gone.
TEST(SavedSignIn, AReadStillRunningAtTheDeadlineIsAnAccessFailure)
{
    std::promise<void> release;
    auto finished = std::make_shared<std::promise<void>>();
    auto released = release.get_future().share();
    auto restored = saved_sign_in::read_until(std::chrono::steady_clock::now(), [released, finished] {
        released.wait();
        auto result = answer();
        finished->set_value();
        return result;
    });
    ASSERT_FALSE(restored.session);
    EXPECT_EQ(restored.session.error().message,
        "Could not read saved session: Couldn't access platform secure storage: no answer within 1 s");
    ASSERT_FALSE(restored.server_url);
    EXPECT_EQ(restored.server_url.error().message,
        "Could not read last Jellyfin server URL: Couldn't access platform secure storage: no answer within 1 s");
    release.set_value();
    finished->get_future().wait();
}

} // namespace
