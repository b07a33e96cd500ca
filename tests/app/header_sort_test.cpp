/*
 * Checks the way of a table header click: the click is queued in the UI context, poll_api takes it
 * out, sorts the rows, saves the preference as JSON and publishes it for the header to read back.
 * Queue and published preference both live in the context, so the app must be given the same
 * context that the test queues into. The first test covers the queue by itself, the second the
 * whole path with an app and a temporary data directory.
 */
#include "app/app.h"
#include "app/table_sort_memory.h"
#include "support/temp_dir.h"
#include "tk/headless.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using local::table_sort::SortKey;
using local::table_sort::SortOrder;
using local::table_sort::SortPreference;
namespace memory = app::table_sort_memory;

// A file that cannot be opened gives an empty text, not an error.
std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TableSortMemory, QueuedKeyIsTakenOnceAndTheLastClickWins)
{
    tk::Headless h;
    tk::Context& ctx = h.context();
    EXPECT_EQ(memory::take_header_sort(ctx), std::nullopt);
    EXPECT_EQ(memory::header_preference(ctx), std::nullopt);
    memory::queue_header_sort(ctx, SortKey::Artist);
    memory::queue_header_sort(ctx, SortKey::Title);
    EXPECT_EQ(memory::take_header_sort(ctx), SortKey::Title);
    EXPECT_EQ(memory::take_header_sort(ctx), std::nullopt);
    memory::publish_header_preference(ctx, { SortKey::Bpm, SortOrder::Descending });
    EXPECT_EQ(memory::header_preference(ctx), (SortPreference { SortKey::Bpm, SortOrder::Descending }));
}

TEST(HeaderSort, AClickSortsTheOfflineLibrarySavesAndPublishesEveryFrame)
{
    test_support::TempDir data;
    // Set before the app is built, so that the preferences are looked up and saved in the
    // temporary directory.
    setenv("SORVANE_TALV_DATA_DIR", data.path().c_str(), 1);
    tk::Headless h;
    app::App app;
    app.fixture_tracks = { { "b", "x", "", 0 }, { "c", "y", "", 1 }, { "a", "z", "", 2 } };
    app.fixture_order = { 0, 1, 2 };
    app.ui_context = h.context();

    app.poll_api(); // no click: natural order published, nothing saved
    EXPECT_EQ(memory::header_preference(h.context()), SortPreference {});
    EXPECT_FALSE(std::filesystem::exists(data / "track-sort-preferences.json"));

    memory::queue_header_sort(h.context(), SortKey::Title);
    app.poll_api();
    // The order holds indices into fixture_tracks: the titles are b, c, a, so ascending is 2, 0,
    // 1.
    EXPECT_EQ(app.fixture_order, (std::vector<std::size_t> { 2, 0, 1 }));
    EXPECT_EQ(file_text(data / "track-sort-preferences.json"), R"({"local:AllSongs":{"key":"title","order":"ascending"}})");
    EXPECT_EQ(memory::header_preference(h.context()), (SortPreference { SortKey::Title, SortOrder::Ascending }));

    // A second click on the same key turns the direction round, to 1, 0, 2.
    memory::queue_header_sort(h.context(), SortKey::Title);
    app.poll_api();
    EXPECT_EQ(app.fixture_order, (std::vector<std::size_t> { 1, 0, 2 }));
    EXPECT_EQ(file_text(data / "track-sort-preferences.json"), R"({"local:AllSongs":{"key":"title","order":"descending"}})");

    // "#" returns to the natural order; the radio table keeps its own entry and leaves the rows.
    memory::queue_header_sort(h.context(), SortKey::Natural);
    app.poll_api();
    EXPECT_EQ(app.fixture_order, (std::vector<std::size_t> { 0, 1, 2 }));
    // With the radio page shown, a click goes to the entry "radio", and that entry is the one
    // published.
    app.radio_page_shown = true;
    memory::queue_header_sort(h.context(), SortKey::Artist);
    app.poll_api();
    EXPECT_EQ(app.fixture_order, (std::vector<std::size_t> { 0, 1, 2 }));
    EXPECT_EQ(app.sort_preferences.at("radio"), (SortPreference { SortKey::Artist, SortOrder::Ascending }));
    EXPECT_EQ(memory::header_preference(h.context()), (SortPreference { SortKey::Artist, SortOrder::Ascending }));
    // The environment belongs to the process and would otherwise point later tests at a removed
    // directory.
    unsetenv("SORVANE_TALV_DATA_DIR");
}

} // namespace
