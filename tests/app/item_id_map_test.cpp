// The compact item-id map: server ids and other texts side by side, compared byte for byte, through
// growth and copies.
#include "app/item_id_map.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using app::item_id_map::ItemIdMap;

// Gives 32 lower-case hex digits, the shape of a server id: n = 1 is 24 zeros and then 9e3779b1.
// The product does not overflow for the numbers used here, so different n give different ids.
std::string server_id(std::size_t n) { return fmt::format("{:032x}", n * 2654435761u); }

TEST(ItemIdMap, ServerIdsAndOtherTextsAreDistinctKeys)
{
    const std::string lower = "0123456789abcdef0123456789abcdef";
    std::string upper = lower;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Keys that an encoding of 32 hex digits could mix up: the same digits in upper case, the id
    // without its first digit, a short text and the empty text.
    ItemIdMap<std::uint64_t> map { { lower, 1 }, { upper, 2 }, { "t1", 3 }, { "", 4 }, { lower.substr(1), 5 } };
    EXPECT_EQ(map.size(), 5u);
    EXPECT_EQ(map.at(lower), 1u);
    EXPECT_EQ(map.at(upper), 2u) << "upper-case digits are another id";
    EXPECT_EQ(map.at("t1"), 3u);
    EXPECT_EQ(map.at(""), 4u);
    EXPECT_EQ(map.at(lower.substr(1)), 5u);
    // Differs from the stored id only in its last character, which is not a hex digit.
    EXPECT_FALSE(map.contains("0123456789abcdef0123456789abcdeg"));
    EXPECT_THROW((void)map.at("t2"), std::out_of_range);

    map[lower] = 10;
    auto [value, inserted] = map.try_emplace(lower, 99);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(*value, 10u) << "an existing entry keeps its value";
    EXPECT_TRUE(map.try_emplace("t2", 7).second);
    EXPECT_EQ(map.size(), 6u);
}

TEST(ItemIdMap, ManyEntriesSurviveGrowthCopyAndClear)
{
    for (const bool reserved : { false, true }) {
        SCOPED_TRACE(reserved ? "room reserved first" : "grown on the way");
        ItemIdMap<bool> map;
        constexpr std::size_t N = 50'000;
        // Room for half the entries only, so the map has to grow in this round too.
        if (reserved)
            map.reserve(N / 2);
        for (std::size_t i = 0; i < N; ++i)
            map[server_id(i)] = i % 3 == 0;
        // Ids counted up in order (as a test server makes them) must not pile into one run of slots.
        for (std::size_t i = 0; i < 4'000; ++i)
            map[fmt::format("ffff{:028x}", i)] = true;
        EXPECT_EQ(map.size(), N + 4'000);
        auto copy = map;
        for (std::size_t i = 0; i < N; ++i) {
            ASSERT_TRUE(copy.contains(server_id(i))) << i;
            ASSERT_EQ(copy.at(server_id(i)), i % 3 == 0) << i;
        }
        EXPECT_FALSE(copy.contains(server_id(N)));
        map.clear();
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(map.find(server_id(1)), nullptr);
        EXPECT_EQ(copy.size(), N + 4'000) << "the copy is its own";
        // A cleared map must take entries again.
        map["t"] = true;
        EXPECT_TRUE(map.at("t"));
    }
}

} // namespace
