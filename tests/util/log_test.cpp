#include "util/log.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <thread>

namespace {

// Each test runs in its own process under ctest, so the environment does not leak between them.
TEST(Log, DefaultLevelAppliesToTargetLoggers)
{
    unsetenv("SPDLOG_LEVEL");
    util::log::init("warn");
    auto app = util::log::get("sorvane_talv::app");
    EXPECT_FALSE(app->should_log(spdlog::level::info));
    EXPECT_TRUE(app->should_log(spdlog::level::warn));
    EXPECT_EQ(util::log::get("sorvane_talv::app"), app);
}

TEST(Log, EnvironmentOverridesPerTarget)
{
    setenv("SPDLOG_LEVEL", "sorvane_talv::storage=debug", 1);
    util::log::init("warn");
    EXPECT_TRUE(util::log::get("sorvane_talv::storage")->should_log(spdlog::level::debug));
    EXPECT_FALSE(util::log::get("sorvane_talv::app")->should_log(spdlog::level::info));
}

TEST(Log, PatternCarriesUtcTimeLevelAndTarget)
{
    unsetenv("SPDLOG_LEVEL");
    util::log::init("info");
    auto logger = util::log::get("sorvane_talv::test");
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
    ring->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v");
    logger->sinks().push_back(ring);
    logger->warn("hello {}", 1);
    auto lines = ring->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Z warning sorvane_talv::test: hello 1"), std::string::npos) << lines[0];
}

// A thread that ends on its own may still log while the process exits and its statics go.
TEST(LogDeathTest, AThreadLoggingWhileTheProcessExitsFindsItsLogger)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            util::log::init("info");
            std::atomic<bool> started { false };
            std::thread([&started] {
                for (int i = 0;; ++i) {
                    util::log::get(i % 2 ? "sorvane_talv::a" : "sorvane_talv::b")->debug("still here {}", i);
                    started.store(true);
                }
            }).detach();
            while (!started.load())
                std::this_thread::yield();
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
}

} // namespace
