#include "util/app_paths.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The variables data_root reads, put back at the end of each test. The override is fixed once per
// process, so the test that sets it runs in a child process (a death-test fork).
struct Env {
    const char* data_dir;
    const char* home;
    const char* data_home = nullptr; // XDG_DATA_HOME
};

std::optional<std::string> value_of(const char* value)
{
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void apply(test_support::ScopedEnv& scope, const Env& env)
{
    scope.set("SORVANE_TALV_DATA_DIR", value_of(env.data_dir));
    scope.set("HOME", value_of(env.home));
    scope.set("XDG_DATA_HOME", value_of(env.data_home));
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
        { { "/data/x", "/home/u", "/xdg" }, "/data/x" },
        { { nullptr, "/home/u" }, "/home/u/.local/share/SorvaneTalv" },
        { { nullptr, "/home/u", "/xdg/data" }, "/xdg/data/SorvaneTalv" },
        { { nullptr, "/home/u", "" }, "/home/u/.local/share/SorvaneTalv" },
        { { nullptr, "/home/u", "relative/data" }, "/home/u/.local/share/SorvaneTalv" },
        { { nullptr, nullptr, "/xdg" }, "/xdg/SorvaneTalv" },
        { { nullptr, nullptr }, "error: HOME is unavailable" },
        { { nullptr, "" }, "error: HOME is unavailable" },
    };
    test_support::ScopedEnv scope;
    for (const auto& c : cases) {
        apply(scope, c.env);
        auto root = util::app_paths::data_root();
        std::string got = root ? root->string() : "error: " + root.error().text();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(AppPaths, OverrideWinsAndIsFixedOnce)
{
    EXPECT_EXIT(
        {
            test_support::ScopedEnv scope;
            apply(scope, { "", nullptr });
            util::app_paths::set_data_root_override("/first");
            util::app_paths::set_data_root_override("/second");
            auto root = util::app_paths::data_root();
            std::_Exit(root && root->string() == "/first" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The override went with the child: this process still answers from the environment.
    test_support::ScopedEnv scope;
    apply(scope, { "/data/x", nullptr });
    auto root = util::app_paths::data_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->string(), "/data/x");
}

mode_t mode_of(const std::filesystem::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(AppPaths, EnsureCreatesTheFolderAndMissingParentsPrivate)
{
    test_support::TempDir home;
    std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all);
    test_support::ScopedEnv scope;
    apply(scope, { nullptr, home.path().c_str() });
    const mode_t old_mask = ::umask(022);
    auto root = util::app_paths::ensure_data_root();
    ::umask(old_mask);
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ(*root, home.path() / ".local/share/SorvaneTalv");
    for (const char* folder : { ".local", ".local/share", ".local/share/SorvaneTalv" })
        EXPECT_EQ(mode_of(home.path() / folder), 0700u) << folder;

    // An existing folder of the user's is made private again at every start (its parents are
    // left alone); one of another owner keeps its mode. A file in the way is a failure with the
    // path in its text.
    for (const char* folder : { ".local", ".local/share/SorvaneTalv" })
        std::filesystem::permissions(home.path() / folder, static_cast<std::filesystem::perms>(0755));
    ASSERT_TRUE(util::app_paths::ensure_data_root());
    EXPECT_EQ(mode_of(*root), 0700u);
    EXPECT_EQ(mode_of(home.path() / ".local"), 0755u);
    std::filesystem::permissions(*root, static_cast<std::filesystem::perms>(0755));
    ASSERT_EQ(::chown(root->c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    ASSERT_TRUE(util::app_paths::ensure_data_root());
    EXPECT_EQ(mode_of(*root), 0755u) << "not the user's own";
    std::ofstream(home.path() / "file") << "x";
    scope.set("XDG_DATA_HOME", (home.path() / "file").string());
    auto blocked = util::app_paths::ensure_data_root();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(),
        "Could not create the data folder " + (home.path() / "file/SorvaneTalv").string() + ": a file is in the way");
}

} // namespace
