// The one-pointer list: vector behaviour (growth, erase, copies, moves, self-references), the
// comparison with std::vector and the JSON sequence form.
#include "util/compact_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>

namespace {

using util::CompactList;
using Strings = std::vector<std::string>;

TEST(CompactList, BehavesAsAVectorOfItsElements)
{
    // With only one pointer in the object, the size and capacity have to live in the heap block
    // beside the elements.
    static_assert(sizeof(CompactList<std::string>) == sizeof(void*));
    CompactList<std::string> list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.capacity(), 0u) << "an empty list holds no block";
    // Forty appends starting from no block force the list to grow, and the long texts make each
    // string own heap memory, so a faulty move or copy would show.
    for (int i = 0; i < 40; ++i)
        list.push_back("a fairly long text, past the short-string size " + std::to_string(i));
    ASSERT_EQ(list.size(), 40u);
    EXPECT_EQ(list.front(), "a fairly long text, past the short-string size 0");
    EXPECT_EQ(list.back(), "a fairly long text, past the short-string size 39");
    // The argument refers into the list's own block, so growth must not destroy that element
    // before it has been copied.
    list.push_back(list.front()); // an element of the list itself, while it grows
    EXPECT_EQ(list.back(), list.front());
    // The list now holds 41 elements, so 41 is the first index out of range.
    EXPECT_THROW((void)list.at(41), std::out_of_range);

    // Removes everything between the first and last of the 41 elements. Those two are equal
    // because of the self-append above.
    list.erase(list.begin() + 1, list.end() - 1);
    EXPECT_THAT(list, ::testing::ElementsAre(list.front(), list.front()));
    list.erase(list.begin());
    EXPECT_EQ(list.size(), 1u);

    CompactList<std::string> copy = list;
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_GT(list.capacity(), 0u) << "a clear keeps the block, as a vector's does";
    EXPECT_EQ(copy.size(), 1u);
    CompactList<std::string> moved = std::move(copy);
    // Moving hands over the block itself, which leaves the source without any.
    EXPECT_EQ(copy.capacity(), 0u);
    EXPECT_EQ(moved[0], "a fairly long text, past the short-string size 0");
    list = {};
    EXPECT_EQ(list.capacity(), 0u) << "assigning an empty list lets the block go";
}

TEST(CompactList, ComparesAndConvertsWithVectors)
{
    const Strings plain { "x", "y" };
    CompactList<std::string> list = plain;
    EXPECT_EQ(list, plain);
    EXPECT_EQ(plain, list);
    EXPECT_NE(list, (Strings { "x" }));
    EXPECT_NE(list, (CompactList<std::string> { "x", "z" }));
    // Converts back to a std::vector, so both directions are covered.
    const Strings back = list;
    EXPECT_EQ(back, plain);
    const std::span<const std::string> view(list);
    EXPECT_EQ(view.size(), 2u);
    list = Strings { "only" };
    EXPECT_THAT(list, ::testing::ElementsAre("only"));
}

TEST(CompactList, ReadsAJsonSequence)
{
    auto read = util::json::read<CompactList<std::string>>(R"(["a", "b", "c"])");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (Strings { "a", "b", "c" }));
    auto wrong = util::json::read<CompactList<std::string>>(R"("a")");
    ASSERT_FALSE(wrong);
    // Only the start is compared, which leaves the position out of this test.
    EXPECT_THAT(wrong.error().message, ::testing::StartsWith("invalid type: string \"a\", expected a sequence at"));
}

} // namespace
