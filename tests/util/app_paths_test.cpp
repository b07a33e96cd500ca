#include "util/app_paths.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Each test runs in its own process under ctest: the once-only override and the environment are fresh.
struct Env {
    const char* data_dir;
    const char* home;
};

void apply(const Env& env)
{
    env.data_dir ? setenv("SORVANE_TALV_DATA_DIR", env.data_dir, 1) : unsetenv("SORVANE_TALV_DATA_DIR");
    env.home ? setenv("HOME", env.home, 1) : unsetenv("HOME");
}

TEST(AppPaths, PrecedenceWithoutOverride)
{
    struct Case {
        Env env;
        std::string expected; // a path, or "error: …"
    };
    const Case cases[] = {
        { { "/data/x", "/home/u" }, "/data/x" },
        { { "", "/home/u" }, "error: SORVANE_TALV_DATA_DIR cannot be empty" },
        { { nullptr, "/home/u" }, "/home/u/Library/Application Support/SorvaneTalv" },
        { { nullptr, nullptr }, "error: HOME is unavailable" },
        { { nullptr, "" }, "error: HOME is unavailable" },
    };
    for (const auto& c : cases) {
        apply(c.env);
        auto root = util::app_paths::data_root();
        std::string got = root ? root->string() : "error: " + root.error().text();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(AppPaths, OverrideWinsAndIsFixedOnce)
{
    apply({ "", nullptr });
    util::app_paths::set_data_root_override("/first");
    util::app_paths::set_data_root_override("/second");
    auto root = util::app_paths::data_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->string(), "/first");
}

} // namespace
