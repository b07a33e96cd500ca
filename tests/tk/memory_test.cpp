/*
 * Checks the toolkit's keyed memory: temporary entries that live by id and type, the hashing that
 * makes those ids, and persisted values that are written to a settings file and read back. The
 * persistence tests write with one headless host, let it go at the end of a block, and open a
 * second one on the same options, so a value can reach the second host through the file alone. The
 * id tests compare hashes directly and need no file.
 */
#include "support/temp_dir.h"
#include "tk/headless.h"

#include <fstream>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sstream>
#include <unordered_set>

namespace {

// Returns the whole file as text, or an empty string if it can't be opened, so a missing file
// makes the later searches fail rather than crash.
std::string read(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Memory, TemporaryEntriesAreTypedAndKeyedById)
{
    tk::Headless h;
    tk::Memory& memory = h.context().memory();
    const ImGuiID flag = tk::id("knob-drag-active");
    EXPECT_FALSE(memory.get_or(flag, false));
    memory.insert(flag, true);
    EXPECT_TRUE(memory.get_or(flag, false));
    EXPECT_EQ(memory.get<int>(flag), nullptr) << "a different type is no entry";
    memory.insert(tk::id_pair("sidebar", "scroll"), std::string("x"));
    ASSERT_NE(memory.get<std::string>(tk::id_pair("sidebar", "scroll")), nullptr);
    memory.remove(flag);
    EXPECT_FALSE(memory.contains(flag));

    // Made once and kept; an entry of another type is made afresh.
    const ImGuiID counter = tk::id("counter");
    memory.get_or_insert<int>(counter) += 2;
    // Equal addresses prove that the second call returned the stored entry and not a new one.
    EXPECT_EQ(&memory.get_or_insert<int>(counter), memory.get<int>(counter));
    EXPECT_EQ(memory.get_or_insert<int>(counter), 2);
    EXPECT_TRUE(memory.get_or_insert<std::string>(counter).empty());
    // An id holds one entry, whatever its type: making the string replaced the int.
    EXPECT_EQ(memory.get<int>(counter), nullptr);
}

TEST(Memory, IdsOfTextsAndPairsAreDistinctAndFollowImGuisIdStack)
{
    tk::Headless h;
    h.frame([](tk::Context&) {
        ImGui::Begin("panel");
        // The window's id is the bottom of ImGui's id stack, so seeding with it must give what
        // GetID gives inside the window.
        EXPECT_EQ(ImGui::GetID("row"), tk::id_with(ImGui::GetCurrentWindow()->ID, "row"));
        ImGui::End();
    });
    EXPECT_EQ(tk::id("a"), tk::id("a"));
    EXPECT_NE(tk::id_pair("a", "b"), tk::id_pair("b", "a"));
    EXPECT_EQ(tk::id_pair("a", "b"), tk::id_with(tk::id("a"), "b"));
}

// The row ids of a table of 200,000 rows: none is 0 and no two are alike; another table's differ.
TEST(Memory, IndexIdsAreDistinctAndNeverZero)
{
    EXPECT_NE(tk::id_with_index(tk::id("track-table"), 7), tk::id_with_index(tk::id("sticky-header"), 7));
    // Base 0 is included because base 0 with index 0 is the likeliest way to get the id 0, which
    // ImGui takes to mean no item.
    for (const ImGuiID base : { tk::id("track-table"), tk::id("sticky-header"), ImGuiID { 0 } }) {
        std::unordered_set<ImGuiID> seen;
        // If 200,000 ids were spread at random over 32 bits, about 4.7 equal pairs would be
        // expected, so the ids of one base must be kept apart by construction and not by luck.
        for (std::uint64_t i = 0; i < 200'000; ++i) {
            const ImGuiID id = tk::id_with_index(base, i);
            EXPECT_NE(id, 0u);
            ASSERT_TRUE(seen.insert(id).second) << "row " << i;
        }
    }
}

// A window's name from its id: printf's "%08X" after the prefix, and a prefix too long for the
// buffer cut so the digits still fit.
TEST(Memory, IdNamesAreTheIdInEightHexDigits)
{
    for (const ImGuiID id : { 0u, 1u, 0xAu, 0x0F00BA12u, 0xDEADBEEFu, 0xFFFFFFFFu, tk::id("track-table") }) {
        char name[24];
        EXPECT_EQ(std::string(tk::id_name(name, "##area-", id)), fmt::format("##area-{:08X}", id));
    }
    char name[24];
    // The buffer of 24 keeps 8 places for digits and 1 for the terminator, which leaves 15 for the
    // prefix: "##a-prefix-of-t".
    EXPECT_EQ(std::string(tk::id_name(name, "##a-prefix-of-twenty-chars", 0xABCu)), "##a-prefix-of-t00000ABC");
}

// Every byte counts, in the whole words and in the tail after them.
TEST(Memory, TextKeysTellEveryByteApart)
{
    // Sizes on both sides of multiples of 8, so texts with no tail, a short tail and a nearly full
    // tail are all tried.
    for (const std::size_t size : { 0, 1, 7, 8, 9, 15, 16, 31, 32, 33, 40 }) {
        SCOPED_TRACE(size);
        const std::string text(size, 'a');
        const ImGuiID key = tk::text_key(text);
        EXPECT_NE(key, 0u);
        // A copy at another address has the same key: the bytes count, not the pointer.
        EXPECT_EQ(tk::text_key(std::string(text)), key);
        // The added byte is zero, so a tail merely padded with zeros would look the same unless
        // the length counts too.
        EXPECT_NE(tk::text_key(text + '\0'), key) << "a longer text";
        for (std::size_t at = 0; at < size; ++at) {
            std::string other = text;
            other[at] = 'b';
            EXPECT_NE(tk::text_key(other), key) << "byte " << at;
        }
    }
    // The largest number, 4999, is 1387 in hex, so these 32-digit texts differ in their last four
    // characters at most.
    std::unordered_set<ImGuiID> seen;
    // Item ids that differ in their last hex digits only.
    for (std::size_t i = 0; i < 5'000; ++i)
        ASSERT_TRUE(seen.insert(tk::text_key(fmt::format("{:032x}", i))).second) << "item " << i;
}

TEST(Memory, PersistedEntriesAreSavedAfterTheAutoSaveIntervalOfFrameTime)
{
    test_support::TempDir dir;
    const auto file = dir / "Sorvane.ini";
    tk::Headless::Options options;
    options.settings_file = file;
    // Half a second a frame makes the interval a matter of counting frames, with no real waiting.
    options.frame_seconds = 0.5f;
    {
        tk::Headless h(options);
        h.frame(
            [&](tk::Context& ctx) { ctx.memory().set_persisted("playlist-visible-columns-v2", "1,1,0,0,0,0,1,1,0"); });
        // With the frame above these make 59 frames, or 29.5 s. The two after the check bring the
        // time to 30.5 s, past the interval.
        for (int i = 0; i < 58; ++i)
            h.frame([](tk::Context&) {});
        EXPECT_FALSE(std::filesystem::exists(file)) << "29.5 s of frames is not yet the interval";
        h.frame([](tk::Context&) {});
        h.frame([](tk::Context&) {});
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_NE(
            read(file).find("[Sorvane][playlist-visible-columns-v2]\nvalue=1,1,0,0,0,0,1,1,0"), std::string::npos);
        // ImGui leaves this flag for the application to clear, so a flag still set would mean a
        // save still owed.
        EXPECT_FALSE(ImGui::GetIO().WantSaveIniSettings);
        for (auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename(), "Sorvane.ini") << "no temporary file is left behind";
    }
    tk::Headless again(options);
    EXPECT_EQ(again.context().memory().persisted("playlist-visible-columns-v2"), "1,1,0,0,0,0,1,1,0");
}

TEST(Memory, SavedTextKeepsOrdinaryWindowsAndEscapesValues)
{
    test_support::TempDir dir;
    tk::Headless::Options options;
    options.settings_file = dir / "Sorvane.ini";
    {
        tk::Headless h(options);
        h.frame([&](tk::Context& ctx) {
            // The file is read line by line, so a raw line break would end the value early; the
            // backslash and the bracket must survive the trip as well.
            ctx.memory().set_persisted("odd", "two\nlines \\ and ]");
            ImGui::Begin("Remembered");
            ImGui::End();
            ImGui::Begin("Forgotten", nullptr, ImGuiWindowFlags_NoSavedSettings);
            ImGui::End();
        });
        // Saves at once, without waiting for the interval.
        ASSERT_TRUE(h.settings().save());
        const std::string text = read(dir / "Sorvane.ini");
        EXPECT_NE(text.find("[Window][Remembered]"), std::string::npos);
        EXPECT_EQ(text.find("Forgotten"), std::string::npos);
    }
    tk::Headless again(options);
    EXPECT_EQ(again.context().memory().persisted("odd"), "two\nlines \\ and ]");
}

TEST(Memory, WithoutAFileSettingsStayInMemory)
{
    tk::Headless h;
    h.context().memory().set_persisted("k", "v");
    // Having no file is not a failure: the save succeeds and the text can still be read from the
    // settings.
    EXPECT_TRUE(h.settings().save());
    EXPECT_NE(h.settings().text().find("[Sorvane][k]"), std::string::npos);
}

TEST(Memory, AnUnwritableFolderFailsTheSaveWithoutLosingMemory)
{
    test_support::TempDir dir;
    // A plain file stands where the path below needs a folder, so the save fails whatever rights
    // the user has. The temporary stream closes at the end of this statement.
    std::ofstream(dir / "file") << "not a folder";
    tk::Headless::Options options;
    options.settings_file = dir / "file" / "Sorvane.ini";
    tk::Headless h(options);
    h.context().memory().set_persisted("k", "v");
    EXPECT_FALSE(h.settings().save());
    EXPECT_EQ(h.context().memory().persisted("k"), "v");
}

} // namespace
