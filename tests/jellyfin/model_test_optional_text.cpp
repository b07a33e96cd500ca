/*
 * Compares an optional text type with std::optional<std::string>, state by state, and then checks
 * what it adds: copies that share one block of characters. The sharing tests follow that block
 * through copying, moving, reassigning and concurrent use. The last test reads tracks from JSON to
 * show that the type behaves there like an ordinary optional string.
 */
#include "jellyfin/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using jellyfin::model::OptionalText;
using jellyfin::model::RemoteTrack;

TEST(OptionalText, HoldsWhatAStdOptionalStringHolds)
{
    struct Case {
        std::optional<std::string> given;
    };
    // The samples include an embedded zero byte, which would cut the text short if its length were
    // found by scanning, and a text of 100,000 characters.
    for (const Case& c : std::vector<Case> { { std::nullopt }, { "" }, { "a" }, { std::string("x\0y", 3) },
             { std::string(100'000, 'z') }, { "Ünder the Sea" } }) {
        const OptionalText text(c.given);
        EXPECT_EQ(text.has_value(), c.given.has_value());
        EXPECT_EQ(static_cast<bool>(text), c.given.has_value());
        EXPECT_EQ(text.optional(), c.given);
        EXPECT_EQ(text, c.given);
        EXPECT_EQ(c.given, text);
        EXPECT_EQ(text.value_or("fallback"), c.given.value_or("fallback"));
        EXPECT_EQ(text.view(), c.given ? std::optional<std::string_view>(*c.given) : std::nullopt);
        EXPECT_EQ(text == std::nullopt, !c.given);
        if (c.given) {
            EXPECT_EQ(*text, *c.given);
            EXPECT_EQ(text, *c.given);
            EXPECT_EQ(text, std::string_view(*c.given));
            EXPECT_NE(text, *c.given + "!");
            EXPECT_NE(text, std::nullopt);
        } else {
            // Reading an absent text is allowed and gives an empty one, whereas with std::optional
            // it is undefined. Callers must therefore test for presence to tell absent from empty.
            EXPECT_EQ(*text, "");
            EXPECT_NE(text, "") << "absent is not the empty text";
            EXPECT_NE(text, OptionalText(""));
        }
    }
}

TEST(OptionalText, CopiesShareTheTextAndOutliveTheOriginal)
{
    // The outer optional lets the test destroy the original while its copies live on.
    std::optional<OptionalText> original(std::in_place, std::string(40, 'a'));
    OptionalText copy = *original;
    OptionalText assigned;
    assigned = copy;
    // Self-assignment must not release the shared characters before taking them again.
    assigned = assigned;
    EXPECT_EQ((*copy).data(), (**original).data()) << "no copy of the characters";
    original.reset();
    EXPECT_EQ(copy, std::string(40, 'a'));
    EXPECT_EQ(assigned, copy);
    OptionalText moved = std::move(assigned);
    EXPECT_EQ(moved, copy);
    // A moved-from std::optional would still hold a value; this type gives up its text.
    EXPECT_FALSE(assigned.has_value()); // NOLINT(bugprone-use-after-move): a moved text is absent
    // Assigning replaces the text of this object alone; the copy checked below keeps the old
    // characters.
    moved = "other";
    EXPECT_EQ(moved, "other");
    EXPECT_EQ(copy, std::string(40, 'a'));
    moved.reset();
    EXPECT_FALSE(moved);
    moved = std::optional<std::string>("back");
    EXPECT_EQ(moved, "back");
    moved = std::nullopt;
    EXPECT_FALSE(moved);

    // Copies made and dropped on many threads at once leave the text whole.
    const OptionalText shared(std::string(64, 's'));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            // Each round takes and drops one share while the other threads do the same, 80,000
            // times in total.
            for (int i = 0; i < 20'000; ++i) {
                OptionalText local = shared;
                ASSERT_EQ((*local).size(), 64u);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(shared, std::string(64, 's'));

    // Quotes in the output keep an empty text distinguishable from an absent one.
    std::ostringstream printed;
    printed << OptionalText("a") << ' ' << OptionalText();
    EXPECT_EQ(printed.str(), "\"a\" (absent)");
}

TEST(OptionalText, ATrackReadsAndComparesItsTextsPresentAndAbsent)
{
    auto full = jellyfin::model::parse<RemoteTrack>(
        R"({"Id":"a","PlaylistItemId":"e1","Name":"n","Album":"Ünder","DateCreated":"2024-01-01T00:00:00Z"})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->playlist_item_id, "e1");
    EXPECT_EQ(full->album, "Ünder");
    EXPECT_EQ(full->date_created, "2024-01-01T00:00:00Z");
    // Three spellings of absence: keys left out, explicit nulls, and nulls in the array form.
    for (std::string_view text :
        { R"({"Id":"a","Name":"n"})", R"({"Id":"a","PlaylistItemId":null,"Name":"n","Album":null,"DateCreated":null})",
            R"(["a",null,"n",null,[],[],[],null,null,null])" }) {
        auto bare = jellyfin::model::parse<RemoteTrack>(text);
        ASSERT_TRUE(bare) << bare.error().message;
        EXPECT_FALSE(bare->playlist_item_id) << text;
        EXPECT_FALSE(bare->album) << text;
        EXPECT_FALSE(bare->date_created) << text;
        EXPECT_NE(*bare, *full);
        RemoteTrack filled = *bare;
        // Assigns from a literal, a string and an optional string; the result must equal the
        // parsed track.
        filled.playlist_item_id = "e1";
        filled.album = std::string("Ünder");
        filled.date_created = std::optional<std::string>("2024-01-01T00:00:00Z");
        EXPECT_EQ(filled, *full);
    }
    auto wrong = jellyfin::model::parse<RemoteTrack>(R"({"Id":"a","Name":"n","Album":5})");
    ASSERT_FALSE(wrong);
    // The value 5 is column 30, and the error names the place after it.
    EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected a string at line 1 column 31");
}

} // namespace
