// The running player as a screen reader sees it: the application on the accessibility bus, read and
// driven through pyatspi (the library Orca uses) by tests/ui/accessibility_probe.py
// (scripts/with-services; the session bus starts the accessibility bus on demand).
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "ui/program_support.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace program_support;

// One object of the accessibility tree, as printed by the probe on one line; states is a
// comma-separated list.
struct Row {
    int depth = 0;
    std::string role, name, states, value;
    bool has(std::string_view state) const
    {
        // Commas around both the list and the wanted state make the match a whole word: "select"
        // is not found in "selected,enabled".
        return ("," + states + ",").find("," + std::string(state) + ",") != std::string::npos;
    }
};

std::string probe_command(const std::string& args)
{
    // Error output is merged into the result, so a probe call expected to print nothing fails with
    // the probe's own message when something goes wrong.
    return "/usr/bin/python3 " + std::string(SORVANE_SOURCE_DIR) + "/tests/ui/accessibility_probe.py " + args + " 2>&1";
}

std::vector<Row> read_tree(pid_t pid)
{
    std::vector<Row> rows;
    std::istringstream lines(run(probe_command("tree " + std::to_string(pid))));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Cuts the line at each tab. When the loop ends, start is just past the last tab, so the
        // remainder still has to be added.
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        // Added even when empty: a row without a value ends in a tab and must still count five
        // fields.
        fields.push_back(line.substr(start));
        // Anything that is not a tree line, such as a Python error message, is skipped instead of
        // being read as a row.
        if (fields.size() != 5)
            continue;
        rows.push_back({ std::atoi(fields[0].c_str()), fields[1], fields[2], fields[3], fields[4] });
    }
    return rows;
}

// Returns the first match in tree order, or null; an empty role matches any role. The pointer
// refers into rows and is valid only until that vector is changed or replaced.
const Row* named(const std::vector<Row>& rows, std::string_view name, std::string_view role = {})
{
    for (const Row& r : rows)
        if (r.name == name && (role.empty() || r.role == role))
            return &r;
    return nullptr;
}

// Prints the tree indented by depth, two spaces a level, for failure messages.
std::string describe(const std::vector<Row>& rows)
{
    std::string out;
    for (const Row& r : rows)
        out += std::string(static_cast<std::size_t>(r.depth) * 2, ' ') + r.role + " \"" + r.name + "\" [" + r.states
            + "] " + r.value + "\n";
    return out;
}

// Reads the tree until `condition` holds for it (the window applies a request in its next frame).
std::vector<Row> tree_until(pid_t pid, const std::function<bool(const std::vector<Row>&)>& condition)
{
    // Kept outside the lambda so that the last tree read is returned even after a timeout. Callers
    // therefore check their condition again, and a failure can show what the tree looked like.
    std::vector<Row> rows;
    poll_until(
        [&] {
            rows = read_tree(pid);
            return condition(rows);
        },
        20s);
    return rows;
}

// Gives each test its own fake server with one account, and an environment to start the player
// with.
class AccessibilityProgram : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        // A skip in the base SetUp ends only that function, so it has to be checked for here
        // before going on.
        if (IsSkipped())
            return;
        ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null"), 0)
            << "python3-pyatspi (scripts/packages.txt) is needed";
        server = std::make_unique<test_support::FakeJellyfin>(test_support::FakeJellyfinOptions {});
        server->add_user("ana", "right");
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep this run's keychain entries apart from those of other
        // tests and of runs at the same time.
        env = { { "SORVANE_TALV_KEYCHAIN_SERVICE",
            "org.sorvane.test.accessibility." + std::to_string(::getpid()) + "." + test->name() } };
    }

    std::unique_ptr<test_support::FakeJellyfin> server;
    std::map<std::string, std::optional<std::string>> env;
};

TEST_F(AccessibilityProgram, AReaderFindsTheWindowFollowsTheFocusAndDrivesRowsAndKnobs)
{
    Program player({}, env);
    const std::string window = player.window();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(first_frame_drawn(window));

    // The sign-in form, its server field focused.
    auto rows = tree_until(player.pid(), [](const auto& r) { return named(r, "Sign In", "push button"); });
    // tree_until also returns when its time is up, so the button is looked up again, with the tree
    // and the player's error output in the message.
    ASSERT_TRUE(named(rows, "Sign In", "push button")) << describe(rows) << player.stderr_text();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].role, "application");
    EXPECT_EQ(rows[0].name, "Sorvane");
    const Row* server_field = named(rows, "Jellyfin server URL", "entry");
    ASSERT_TRUE(server_field) << describe(rows);
    EXPECT_TRUE(server_field->has("focused")) << describe(rows);
    EXPECT_TRUE(named(rows, "Password", "password text")) << describe(rows);
    EXPECT_TRUE(named(rows, "Remember me", "check box")) << describe(rows);

    // Tab moves the focus to the user field, and the reader is told.
    {
        // The probe runs in the background, since it must be listening while the key is pressed.
        FILE* focus = ::popen(probe_command("focus " + std::to_string(player.pid()) + " 15").c_str(), "r");
        ASSERT_TRUE(focus);
        std::array<char, 512> line {};
        // fgets returns null when the probe ends without output; the empty string then fails the
        // comparison below instead of being read as text.
        std::string ready = std::fgets(line.data(), line.size(), focus) ? line.data() : "";
        // Waiting for this line before sending Tab matters: a focus change made earlier could pass
        // unseen.
        EXPECT_EQ(ready, "ready\n");
        run("xdotool key --window " + window + " Tab");
        // Blocks until the probe reports a line or closes its output.
        std::string seen = std::fgets(line.data(), line.size(), focus) ? line.data() : "";
        ::pclose(focus);
        EXPECT_EQ(seen, "focused\tUsername\n");
    }

    submit_sign_in(window, { server->url(), "ana", "right", false }, 300ms);
    // A failed ASSERT inside a helper ends only the helper, so the test itself has to stop here.
    ASSERT_FALSE(HasFatalFailure());

    // The sidebar's rows, the knobs and the transport buttons.
    rows = tree_until(player.pid(), [](const auto& r) { return named(r, "Volume", "slider") && named(r, "Radio"); });
    // These pointers refer into the present rows and are good only until the tree is read again.
    const Row* all_songs = named(rows, "All Songs", "push button");
    const Row* favorites = named(rows, "Favorites", "push button");
    ASSERT_TRUE(all_songs && favorites) << describe(rows);
    EXPECT_TRUE(all_songs->has("selected") && all_songs->has("enabled")) << describe(rows);
    EXPECT_FALSE(favorites->has("selected")) << describe(rows);
    EXPECT_TRUE(named(rows, "Radio", "push button")) << describe(rows);
    for (const char* knob : { "Volume", "Echo Wet Dry Mix", "Playback Speed and Pitch" })
        EXPECT_TRUE(named(rows, knob, "slider")) << knob << "\n" << describe(rows);
    const Row* volume = named(rows, "Volume", "slider");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->value, "100") << describe(rows);
    EXPECT_EQ(named(rows, "Playback Speed and Pitch", "slider")->value, "0");
    EXPECT_TRUE(named(rows, "Play", "push button")) << describe(rows);
    const Row* next = named(rows, "Next Track", "push button");
    ASSERT_TRUE(next) << describe(rows);
    EXPECT_FALSE(next->has("enabled")) << "nothing is queued";

    // "Favorites" through its action: the view changes.
    EXPECT_EQ(run(probe_command("activate " + std::to_string(player.pid()) + " Favorites")), "");
    // Replacing rows invalidates all_songs, favorites, volume and next, so the checks from here on
    // look their rows up anew.
    rows = tree_until(player.pid(), [](const auto& r) {
        const Row* f = named(r, "Favorites", "push button");
        // The row may be absent from a tree read during the change, hence the null check before
        // its state.
        return f && f->has("selected");
    });
    ASSERT_TRUE(named(rows, "Favorites", "push button")) << describe(rows);
    EXPECT_TRUE(named(rows, "Favorites", "push button")->has("selected")) << describe(rows);
    // Checked along with Favorites to show that the selection moved and was not merely added to.
    EXPECT_FALSE(named(rows, "All Songs", "push button")->has("selected")) << describe(rows);

    // The volume through its value: the knob moves there.
    EXPECT_EQ(run(probe_command("set-value " + std::to_string(player.pid()) + " Volume 40")), "");
    rows = tree_until(player.pid(), [](const auto& r) {
        const Row* v = named(r, "Volume", "slider");
        // Values are compared as the text the probe printed, so "40" must match exactly.
        return v && v->value == "40";
    });
    ASSERT_TRUE(named(rows, "Volume", "slider"));
    EXPECT_EQ(named(rows, "Volume", "slider")->value, "40") << describe(rows);
}

} // namespace
