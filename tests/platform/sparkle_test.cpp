/*
 * Checks the updater's start-up and its menu callback mostly through what they log. The fixture
 * hangs a ring buffer on the updater's logger, and the tests compare the captured lines. start()
 * takes the ordinary path, while start_with() accepts a factory and a menu installer, which lets a
 * test inject a failure at either stage. The updater lives in a shared slot that is emptied after
 * each test.
 */
#include "platform/sparkle.h"
#include "util/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <thread>

namespace {

class Sparkle : public ::testing::Test {
protected:
    void SetUp() override { util::log::get("sorvane_talv::sparkle")->sinks().push_back(sink); }
    void TearDown() override
    {
        auto& sinks = util::log::get("sorvane_talv::sparkle")->sinks();
        // Sinks are compared by pointer, so only the one this test added goes. Left in place, it
        // would go on collecting the lines of later tests.
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink));
        platform::sparkle::updater().reset();
    }
    std::vector<std::string> lines() { return sink->last_formatted(); }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

// Compares only the end, since the formatter puts its own prefix before the message and a line
// ending after it. The size check must come first: with a tail longer than the line, the
// subtraction would wrap round and compare would throw.
bool ends_with(const std::string& line, const std::string& tail)
{
    std::string trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
        trimmed.pop_back();
    return trimmed.size() >= tail.size() && trimmed.compare(trimmed.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(Sparkle, OutsideABundleTheUpdaterIsInertAndTheMenuItemMissing)
{
    platform::sparkle::start();
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(ends_with(logged[0],
        "Sparkle updater disabled: not running inside a valid macOS bundle. Bundle the application before enabling "
        "updates."))
        << logged[0];
    EXPECT_NE(logged[0].find("warn"), std::string::npos);
    EXPECT_TRUE(ends_with(logged[1], "Could not add Check for Updates… to the app menu")) << logged[1];
    // An updater is stored even when disabled, so the silent check below runs with one present,
    // unlike the check after a failed start.
    ASSERT_TRUE(platform::sparkle::updater());
    platform::sparkle::check_for_updates_from_menu(); // inert: nothing happens, nothing is logged
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(Sparkle, AnotherThreadStartsNothing)
{
    // Starts as true so that the test fails unless the thread really stores false. The join comes
    // before the read, so there is no race on it.
    bool stored = true;
    std::thread([&] {
        platform::sparkle::start();
        stored = platform::sparkle::updater() != nullptr;
    }).join();
    EXPECT_FALSE(stored);
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(platform::sparkle::updater());
}

TEST_F(Sparkle, AFailingWrapperIsLoggedAndAddsNoMenuItem)
{
    int installs = 0;
    platform::sparkle::start_with(
        []() -> util::Result<std::unique_ptr<platform::sparkle::Updater>> { return util::fail("feed missing"); },
        [&](void (*)(void)) {
            ++installs;
            return true;
        });
    EXPECT_EQ(installs, 0);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(ends_with(logged[0], "Could not start Sparkle updater: feed missing")) << logged[0];
    EXPECT_FALSE(platform::sparkle::updater());
    platform::sparkle::check_for_updates_from_menu(); // no updater: nothing
}

TEST_F(Sparkle, AFailedCheckIsLogged)
{
    struct Failing final : platform::sparkle::Updater {
        util::Result<void> check_for_updates() override { return util::fail("offline"); }
    };
    // The callback is a plain function pointer and carries no state, so it has to reach the
    // updater through the shared slot. Calling it by hand stands in for choosing the menu item.
    void (*installed)(void) = nullptr;
    platform::sparkle::start_with(
        []() -> util::Result<std::unique_ptr<platform::sparkle::Updater>> {
            return std::unique_ptr<platform::sparkle::Updater>(std::make_unique<Failing>());
        },
        [&](void (*callback)(void)) {
            installed = callback;
            return true;
        });
    ASSERT_NE(installed, nullptr);
    installed();
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(ends_with(logged[0], "Could not check for updates: offline")) << logged[0];
}

} // namespace
