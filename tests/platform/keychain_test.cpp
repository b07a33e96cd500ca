/*
 * Tests the keychain entry, which keeps a password in the Secret Service under a service and an
 * account attribute. The keyring tests work on the session's live keyring and cross-check it with
 * secret-tool, started through `run`. For the cases without a usable keyring the test binary
 * starts itself again with a changed environment; that child performs its three operations before
 * any test, prints the outcomes and exits, and `probe_lines` splits them for comparison. The
 * keyring tests need a default collection that can be written to, while the others set up their
 * own surroundings.
 */
#include "platform/keychain.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using platform::keychain::Entry;
using testing::HasSubstr;
using testing::StartsWith;

// Folds success and error into one string, so a failed comparison prints the error message itself.
std::string outcome(const util::Result<void>& r) { return r ? "ok" : r.error().message; }

std::string outcome(const util::Result<std::optional<std::string>>& r)
{
    if (!r)
        return r.error().message;
    // The prefix keeps a stored empty password ("value ") apart from a missing item ("none").
    return *r ? "value " + **r : "none";
}

// Probe mode: when the test binary is started with SV_KEYCHAIN_PROBE=<service>, it runs one set, get
// and delete against whatever bus its environment names, prints the outcomes and exits before any
// test runs. The tests below start it in environments without a usable Secret Service.
const bool g_probe_mode = [] {
    // Runs while the globals of the binary are initialised, ahead of main, so this code must not
    // rely on globals that are set up later.
    const char* service = std::getenv("SV_KEYCHAIN_PROBE");
    if (!service)
        return false;
    auto entry = Entry::create(service, "probe");
    std::printf("set: %s\n", outcome(entry->set_password("x")).c_str());
    std::printf("get: %s\n", outcome(entry->get_password()).c_str());
    std::printf("delete: %s\n", outcome(entry->delete_password()).c_str());
    // `_Exit` does not flush stdio, and output to a pipe is buffered, so without this the parent
    // would read nothing.
    std::fflush(stdout);
    std::_Exit(0);
}();

struct Run {
    int status = -1; // exit status, or -1 when the process did not exit normally
    std::string out;
};

// Runs a program with the given environment (changes applied to ours: a null value removes the
// variable), feeding `input` on its standard input and collecting its standard output.
Run run(const std::vector<std::string>& argv, const std::map<std::string, const char*>& env_changes = {},
    const std::string& input = {})
{
    // Owns the strings that `envp` points into. Variables named in `env_changes` are left out here
    // and added below if they have a value, so no name occurs twice.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (!env_changes.contains(name))
            env_store.push_back(entry);
    }
    for (const auto& [name, value] : env_changes)
        if (value)
            env_store.push_back(name + "=" + value);
    // The pointers are taken only once `env_store` is complete, as adding to it could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // A copy, because the spawn call wants pointers to mutable characters and `argv` is const.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0)
        return {};
    // The child gets the pipes as descriptors 0 and 1 and closes the parent's ends. If it kept the
    // write end of its own input, it would never see that input end.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent lets go of the child's ends; with out_pipe[1] still open here the read loop below
    // would not end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    Run result;
    if (rc == 0) {
        // All input is written before any output is read, which suits the short passwords used
        // here; an input larger than the pipe could block. The `!` quiets the warning about the
        // unused result.
        if (!input.empty())
            (void)!write(in_pipe[1], input.data(), input.size());
    }
    // Gives the child the end of its input, also when there was none to write.
    close(in_pipe[1]);
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting for the child, since a child stuck on a full pipe would
    // never exit. An interrupted read is tried again.
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            result.out.append(buf, static_cast<size_t>(n));
    close(out_pipe[0]);
    // The program could not be started: the status stays -1 and the output empty.
    if (rc != 0)
        return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A service name of this test alone, so that tests can share the one keyring.
std::string test_service()
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps items left behind by an earlier run out of the way. Calls within one
    // test give the same name.
    return fmt::format("org.sorvane.test.{}.{}.{}", info->test_suite_name(), info->name(), getpid());
}

int count_items(const std::string& service, const std::string& account)
{
    // secret-tool search prints one "[/org/freedesktop/secrets/…]" header line per item.
    auto r = run({ "secret-tool", "search", "--all", "service", service, "account", account });
    int count = 0;
    // `pos` moves from line start to line start. The break below is needed when the last line has
    // no newline: npos + 1 wraps to 0 and the count would start over.
    for (size_t pos = 0; pos < r.out.size(); pos = r.out.find('\n', pos) + 1) {
        if (r.out.compare(pos, 2, "[/") == 0)
            ++count;
        if (r.out.find('\n', pos) == std::string::npos)
            break;
    }
    return count;
}

TEST(Keychain, RoundTripThroughTheKeyring)
{
    auto entry = Entry::create(test_service(), "active-session");
    ASSERT_TRUE(entry);
    EXPECT_EQ(outcome(entry->get_password()), "none");
    EXPECT_EQ(outcome(entry->delete_password()), "ok") << "deleting a missing item is no error";

    // The values cover an empty password, text outside ASCII, and quotes and backslashes; each
    // must come back unchanged and replace the one before.
    for (std::string value : { "first", "", "ünïcødé “quoted” {\"json\":\"\\\\\"}", "second" }) {
        EXPECT_EQ(outcome(entry->set_password(value)), "ok");
        EXPECT_EQ(outcome(entry->get_password()), "value " + value);
    }
    EXPECT_EQ(count_items(entry->service(), entry->account()), 1) << "a set replaces the item";

    // Same service, another account: a separate item.
    auto other = Entry::create(entry->service(), "last-server-url");
    ASSERT_TRUE(other);
    EXPECT_EQ(outcome(other->get_password()), "none");

    EXPECT_EQ(outcome(entry->delete_password()), "ok");
    EXPECT_EQ(outcome(entry->get_password()), "none");
}

TEST(Keychain, EmptyAttributesCannotFormAHandle)
{
    // Each attribute is left empty on its own, as the message names the one at fault.
    auto no_service = Entry::create("", "active-session");
    ASSERT_FALSE(no_service);
    EXPECT_EQ(no_service.error().message, "Attribute service is invalid: cannot be empty");
    auto no_account = Entry::create("svc", "");
    ASSERT_FALSE(no_account);
    EXPECT_EQ(no_account.error().message, "Attribute account is invalid: cannot be empty");
}

TEST(Keychain, SecretToolSeesOurItems)
{
    auto entry = Entry::create(test_service(), "last-server-url");
    ASSERT_TRUE(entry);
    ASSERT_EQ(outcome(entry->set_password("https://jellyfin.example/")), "ok");
    // Looks the item up by the two attributes alone, so this also pins down the attribute names
    // that the entry writes.
    auto lookup = run({ "secret-tool", "lookup", "service", entry->service(), "account", "last-server-url" });
    EXPECT_EQ(lookup.status, 0);
    EXPECT_EQ(lookup.out, "https://jellyfin.example/");

    ASSERT_EQ(outcome(entry->delete_password()), "ok");
    lookup = run({ "secret-tool", "lookup", "service", entry->service(), "account", "last-server-url" });
    EXPECT_NE(lookup.status, 0) << "the item is gone";
}

TEST(Keychain, ItemPlantedBySecretToolIsReadReplacedAndDeleted)
{
    auto entry = Entry::create(test_service(), "active-session");
    ASSERT_TRUE(entry);
    // secret-tool takes the password from its standard input, which is what the last argument of
    // `run` feeds.
    auto store = run({ "secret-tool", "store", "--label=planted", "service", entry->service(), "account",
                         "active-session" },
        {}, "planted");
    ASSERT_EQ(store.status, 0);
    EXPECT_EQ(outcome(entry->get_password()), "value planted");

    // secret-tool's item has another schema name; a plain store would leave it beside ours.
    ASSERT_EQ(outcome(entry->set_password("ours")), "ok");
    EXPECT_EQ(count_items(entry->service(), "active-session"), 1);
    auto lookup = run({ "secret-tool", "lookup", "service", entry->service(), "account", "active-session" });
    EXPECT_EQ(lookup.out, "ours");
    EXPECT_EQ(outcome(entry->get_password()), "value ours");

    // Planted beside our own item this time, so the delete has two matches to remove.
    store = run({ "secret-tool", "store", "--label=planted", "service", entry->service(), "account",
                    "active-session" },
        {}, "again");
    ASSERT_EQ(store.status, 0);
    ASSERT_EQ(outcome(entry->delete_password()), "ok");
    EXPECT_EQ(count_items(entry->service(), "active-session"), 0) << "a delete removes every match";
}

// The item's object path stays the same across sets: the value is replaced in place, never
// deleted and added again, so a kill at any moment leaves a complete item.
TEST(Keychain, SetStoresBeforeItRemovesAndReplacesOurItemInPlace)
{
    auto entry = Entry::create(test_service(), "last-server-url");
    ASSERT_TRUE(entry);
    // Collects the header lines, which hold the object path of each item; equal lists therefore
    // mean that the same item is still there.
    auto paths = [&] {
        auto r = run({ "secret-tool", "search", "--all", "service", entry->service(), "account", entry->account() });
        std::vector<std::string> out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("[/"))
                out.push_back(line);
        return out;
    };
    auto planted
        = run({ "secret-tool", "store", "--label=planted", "service", entry->service(), "account", entry->account() },
            {}, "planted");
    ASSERT_EQ(planted.status, 0);
    const auto planted_path = paths();
    ASSERT_EQ(planted_path.size(), 1u);

    ASSERT_EQ(outcome(entry->set_password("http://first.example")), "ok");
    const auto first = paths();
    // One path that differs from the planted one shows that a new item was made and the foreign
    // one removed.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first, planted_path) << "ours stored beside the planted one, which is then removed";
    ASSERT_EQ(outcome(entry->set_password("http://second.example")), "ok");
    // The second set met an item of our own and changed its value, so the path is the same as
    // before.
    EXPECT_EQ(paths(), first);
    EXPECT_EQ(outcome(entry->get_password()), "value http://second.example");
    ASSERT_EQ(outcome(entry->delete_password()), "ok");
}

TEST(Keychain, DataThatIsNotUtf8FailsToRead)
{
    auto entry = Entry::create(test_service(), "active-session");
    ASSERT_TRUE(entry);
    // Another schema name, but the same two attributes: the entry finds the item by these, just as
    // it finds those of secret-tool.
    const SecretSchema schema = {
        "org.sorvane.test.Binary",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        { { "service", SECRET_SCHEMA_ATTRIBUTE_STRING }, { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    // 0xFF and 0xFE occur nowhere in valid UTF-8. The bytes are stored through libsecret directly
    // and not through the entry under test.
    const char bytes[] = { 'o', 'k', '\xff', '\xfe', 'x' };
    SecretValue* value = secret_value_new(bytes, sizeof bytes, "application/octet-stream");
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "binary", value, nullptr,
        &error, "service", entry->service().c_str(), "account", "active-session", nullptr);
    secret_value_unref(value);
    ASSERT_TRUE(stored) << (error ? error->message : "");

    EXPECT_EQ(outcome(entry->get_password()), "Data is not UTF-8 encoded");
    // An item whose value cannot be read can still be deleted.
    EXPECT_EQ(outcome(entry->delete_password()), "ok");
    EXPECT_EQ(outcome(entry->get_password()), "none");
}

// The outcomes of the probe started in an environment without a usable Secret Service.
std::map<std::string, std::string> probe_lines(const std::string& out)
{
    std::map<std::string, std::string> lines;
    // A last line without a newline is taken too, and lines without ": " are skipped.
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(start, end - start);
        // Splits at the first ": " only, so an error text with a colon of its own stays whole:
        // "set: Couldn't access platform secure storage: ..." gives the key "set" and all the rest
        // as value.
        if (auto colon = line.find(": "); colon != std::string::npos)
            lines[line.substr(0, colon)] = line.substr(colon + 2);
        start = end + 1;
    }
    return lines;
}

// The link names the running binary whatever the working directory or the name it was started by.
std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(KeychainUnavailable, NoSessionBus)
{
    // An empty runtime folder, because without an address D-Bus looks for a socket named `bus` in
    // XDG_RUNTIME_DIR. DISPLAY is removed below so that no bus is found or launched through X11.
    test_support::TempDir runtime;
    auto r = run({ self_exe() },
        { { "SV_KEYCHAIN_PROBE", "org.sorvane.test.nobus" }, { "DBUS_SESSION_BUS_ADDRESS", nullptr },
            { "DISPLAY", nullptr }, { "XDG_RUNTIME_DIR", runtime.path().c_str() } });
    ASSERT_EQ(r.status, 0) << r.out;
    auto lines = probe_lines(r.out);
    for (const char* op : { "set", "get", "delete" })
        EXPECT_THAT(lines[op], StartsWith("Couldn't access platform secure storage: ")) << op;
}

// A private bus whose configuration names no service folders: nothing can provide the Secret Service.
class PrivateBus {
public:
    // Starts the daemon and blocks until it has printed its address, so a client may connect once
    // the constructor returns. If the pipe or the spawn fails the address stays empty, which the
    // caller has to check.
    explicit PrivateBus(const std::filesystem::path& dir)
    {
        auto config = dir / "bus.conf";
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir.string()
                              << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        int out[2];
        if (pipe(out) != 0)
            return;
        std::string conf_arg = "--config-file=" + config.string();
        // `--nofork` keeps the started process the daemon itself, so that `m_pid` is the one to
        // end. The address goes to descriptor 1, which is the pipe below.
        std::vector<std::string> args = { "dbus-daemon", "--nofork", "--print-address=1", conf_arg };
        std::vector<char*> argp;
        for (auto& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argp.data(), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        // With the write end closed here, a daemon that dies early ends the read below instead of
        // hanging it.
        close(out[1]);
        char c;
        // Stops at the newline, since the daemon keeps running with its output open and the end of
        // the pipe would not come.
        while (m_pid && read(out[0], &c, 1) == 1 && c != '\n')
            m_address.push_back(c);
        close(out[0]);
    }
    ~PrivateBus()
    {
        // Zero means that no daemon runs, and kill with process id 0 would signal our own process
        // group.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status;
            // Collects the ended child, so that no daemon outlives the object.
            waitpid(m_pid, &status, 0);
        }
    }
    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = 0;
    std::string m_address;
};

TEST(KeychainUnavailable, BusWithoutSecretService)
{
    // Declared before the bus, so the folder with its socket and configuration is removed only
    // after the daemon has ended.
    test_support::TempDir dir;
    PrivateBus bus(dir.path());
    ASSERT_FALSE(bus.address().empty());
    auto r = run({ self_exe() },
        { { "SV_KEYCHAIN_PROBE", "org.sorvane.test.noservice" }, { "DBUS_SESSION_BUS_ADDRESS", bus.address().c_str() },
            { "DISPLAY", nullptr }, { "XDG_RUNTIME_DIR", dir.path().c_str() } });
    ASSERT_EQ(r.status, 0) << r.out;
    auto lines = probe_lines(r.out);
    // Here the connection succeeds, and the error is the bus's own answer about a name that it
    // cannot start.
    for (const char* op : { "set", "get", "delete" })
        EXPECT_EQ(lines[op],
            "Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided by any "
            ".service files")
            << op;
}

// A keyring daemon that was started but never unlocked has no collection to store into (the
// macOS "keychain missing"); reading and deleting find nothing.
TEST(KeychainUnavailable, KeyringNeverUnlocked)
{
    // A fresh home has no keyrings on disk, so the daemon finds nothing of the user's to offer.
    test_support::TempDir home, runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    // The shell starts the daemon and then replaces itself with the probe, whose path it gets as
    // $0, so the status seen here is the probe's. What the daemon prints is discarded, as it would
    // mix with the outcome lines.
    auto r = run({ "dbus-run-session", "--", "sh", "-c",
                     "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1; exec \"$0\"", self_exe() },
        { { "SV_KEYCHAIN_PROBE", "org.sorvane.test.locked" }, { "DBUS_SESSION_BUS_ADDRESS", nullptr },
            { "DISPLAY", nullptr }, { "HOME", home.path().c_str() }, { "XDG_RUNTIME_DIR", runtime.path().c_str() } });
    ASSERT_EQ(r.status, 0) << r.out;
    auto lines = probe_lines(r.out);
    // Only the set needs a collection to write to, so it alone fails; the service itself answers,
    // and a search without matches is no error.
    EXPECT_THAT(lines["set"], StartsWith("Couldn't access platform secure storage: "));
    EXPECT_EQ(lines["get"], "none");
    EXPECT_EQ(lines["delete"], "ok");
}

} // namespace
