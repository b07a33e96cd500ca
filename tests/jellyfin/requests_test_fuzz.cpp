// Seeded mutations of page replies through the strict reader: every outcome is a page or a failure
// text with its position, never a crash (the sanitizer builds catch what a crash would hide).

#include "jellyfin/model.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace model = jellyfin::model;

namespace {

// Applies one to four random edits to a copy of the seed text. The generator is taken by
// reference, so each call continues one random sequence instead of repeating the same edits.
std::string mutate(const std::string& seed, std::mt19937& rng)
{
    // 1e999 is beyond the range of a double, the long number is 2^64, one more than an unsigned
    // 64-bit integer holds, and the byte 0xff never occurs in valid UTF-8.
    static const std::string TOKENS[] = { "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "-", "1e999",
        "18446744073709551616", "\"Id\"", "\"Items\"", "\"TotalRecordCount\"", "\\u0000", "\xff", " " };
    std::string out = seed;
    // Gives an index from 0 to n - 1. n must be at least 1, since 0 - 1 would wrap around to the
    // largest size.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (std::size_t n = 1 + pick(4); n > 0; --n) {
        switch (pick(4)) {
        case 0:
            if (!out.empty())
                out[pick(out.size())] = char(pick(256));
            break;
        case 1:
            // The cut can leave nothing, which is why the replacing and erasing cases test for an
            // empty string first.
            out.resize(pick(out.size() + 1));
            break;
        case 2:
            out.insert(pick(out.size() + 1), TOKENS[pick(std::size(TOKENS))]);
            break;
        default:
            if (!out.empty()) {
                auto at = pick(out.size());
                // Erases one to eight characters without passing the end: with two left, the count
                // is 1 or 2.
                out.erase(at, 1 + pick(std::min<std::size_t>(8, out.size() - at)));
            }
            break;
        }
    }
    return out;
}

TEST(PageReaderFuzz, SeededMutationsNeverCrash)
{
    const std::string track = R"({"Id":"0123456789abcdef0123456789abcdef","PlaylistItemId":"e1","Name":"Song",)"
                              R"("Album":"LP","Artists":["A","B"],"MediaSources":[{"Bitrate":320000,"MediaStreams":)"
                              R"([{"Type":"Audio","BitRate":320000}]}],"RunTimeTicks":2400000000,)"
                              R"("DateCreated":"2024-01-02T03:04:05.0000000Z","UserData":{"IsFavorite":true,"PlayCount":2}})";
    const std::string page = R"({"Items":[)" + track + "," + track + R"(],"TotalRecordCount":2,"StartIndex":0})";
    const std::string entries = R"({"Items":[{"Id":"a","PlaylistItemId":"e"},{"Id":"b"}],"TotalRecordCount":9})";
    // Both seeds must parse unchanged, or refusals in the loop would prove nothing about the
    // edits.
    ASSERT_TRUE(model::parse<model::TrackPage>(page));
    ASSERT_TRUE(model::parse<model::playlist_membership::Page>(entries));
    std::mt19937 rng(7);
    std::size_t read = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        auto tracks = model::parse<model::TrackPage>(mutate(page, rng));
        auto members = model::parse<model::playlist_membership::Page>(mutate(entries, rng));
        for (bool ok : { bool(tracks), bool(members) })
            ok ? ++read : ++refused;
        if (!tracks)
            ASSERT_NE(tracks.error().message.find(" at line "), std::string::npos) << tracks.error().message;
        else
            ASSERT_LE(tracks->items.size(), 3u);
    }
    // Both outcomes have to occur, otherwise the rounds exercised just one path of the reader.
    EXPECT_GT(read, 0u);
    EXPECT_GT(refused, 0u);
}

} // namespace
