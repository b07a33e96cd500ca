#include "audio/range_source.h"

#include "audio/decoder.h"
#include "audio/seek_prepare.h"
#include "audio_test_util.h"
#include "engine_harness.h"
#include "support/fake_jellyfin/fake_jellyfin.h"

#include <gtest/gtest.h>
#include <fmt/ranges.h>
#include <set>
#include <thread>

namespace {

using namespace audio_test;
namespace range = audio::range_source;
using engine_test::wait_until;
using test_support::FakeJellyfin;
namespace fault = test_support::fault;

TEST(ContentRange, ParsingRules)
{
    struct Case {
        std::string value;
        std::string expected; // "first-last/total" or the failure text
    };
    const Case cases[] = {
        { "bytes 0-99999/100000", "0-99999/100000" },
        { "bytes 262144-524287/9000000", "262144-524287/9000000" },
        { "bytes 0-262143/*", "invalid digit found in string" },
        { "bytes 0-1/2\x01", "Missing Content-Range" },
        { "bytes 0-1/2\xc3\xa9", "Missing Content-Range" },
        { "items 0-1/2", "Invalid Content-Range" },
        { "bytes 0-1", "Invalid Content-Range" },
        { "bytes 0/100", "Invalid range bounds" },
        { "bytes -5/100", "cannot parse integer from empty string" },
        { "bytes 0-99999999999999999999/1", "number too large to fit in target type" },
        { "bytes 0-1/2/3", "invalid digit found in string" },
        { "bytes 0-1/ 2", "invalid digit found in string" },
    };
    for (const auto& c : cases) {
        auto r = range::parse_content_range(c.value);
        EXPECT_EQ(r ? fmt::format("{}-{}/{}", r->first, r->last, r->total) : r.error().message, c.expected) << c.value;
    }
}

class RangeFromServer : public ::testing::Test {
protected:
    void SetUp() override { m_token = m_server.token_for(m_server.add_user("alice", "secret")); }
    // A track of its own per test, so that the process-wide cache of another test does not answer.
    std::string url_for(const std::filesystem::path& file)
    {
        test_support::FakeTrack t;
        t.file = file;
        return m_server.url() + "/Audio/" + m_server.add_track(t) + "/stream?static=true";
    }
    std::size_t gets() const { return m_server.count("GET /Audio/*/stream"); }
    // The track's address, its first block cached and the requests so far forgotten.
    std::string warmed_url_for(const std::filesystem::path& file)
    {
        auto url = url_for(file);
        range::warm_range_source(url, m_token);
        m_server.clear_requests();
        return url;
    }
    std::string open_error(const std::string& url, const std::string& token)
    {
        auto r = range::RangeSource::open(url, token, m_cancel);
        return r ? std::string("ok") : r.error().message;
    }

    FakeJellyfin m_server;
    std::string m_token;
    std::atomic<bool> m_cancel { false };
};

TEST_F(RangeFromServer, ReadsTheWholeFileInBlocksWithTheRightHeaders)
{
    const auto file = fixture(format_named("wav-s16")); // 1.7 MB: seven blocks
    const auto url = url_for(file);
    auto source = range::RangeSource::open(url, m_token, m_cancel);
    ASSERT_TRUE(source) << source.error().message;
    const auto expected = test_support::read_file_bytes(file);
    EXPECT_EQ((*source)->total_len(), expected.size());
    auto first = m_server.last("GET /Audio/*/stream");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("Range"), "bytes=0-262143");
    EXPECT_EQ(first->header("Accept-Encoding"), "identity");
    EXPECT_EQ(first->header("X-Emby-Token"), m_token);
    ASSERT_TRUE(first->header("Authorization"));
    EXPECT_NE(first->header("Authorization")->find("Token=\"" + m_token + "\""), std::string::npos);

    std::vector<std::uint8_t> all;
    EXPECT_EQ(read_to_end(**source, all, 100'000), std::nullopt);
    EXPECT_TRUE(all == expected);
    EXPECT_EQ(gets(), (expected.size() + range::BLOCK_SIZE - 1) / range::BLOCK_SIZE);
    EXPECT_EQ(m_server.last("GET /Audio/*/stream")->header("Range"), "bytes=1572864-1835007");
}

TEST_F(RangeFromServer, ShortFileSeeksAndCancel)
{
    const auto file = test_support::truncated_copy(fixture(format_named("flac")), 100'000, "short-100000.flac");
    auto source = range::RangeSource::open(url_for(file), m_token, m_cancel);
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ((*source)->total_len(), 100'000u);
    std::uint8_t buffer[16];
    ASSERT_EQ((*source)->seek(audio::SeekFrom::Start, 100'000).value(), 100'000u);
    EXPECT_EQ((*source)->read(buffer).value(), 0u);
    ASSERT_EQ((*source)->seek(audio::SeekFrom::End, 10).value(), 100'010u); // beyond the end is allowed
    EXPECT_EQ((*source)->read(buffer).value(), 0u);
    ASSERT_EQ((*source)->seek(audio::SeekFrom::End, -16).value(), 99'984u);
    ASSERT_EQ((*source)->seek(audio::SeekFrom::Current, -4).value(), 99'980u);
    EXPECT_EQ((*source)->read(buffer).value(), 16u);
    EXPECT_EQ((*source)->read(buffer).value(), 4u);
    auto negative = (*source)->seek(audio::SeekFrom::Start, -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message, "out of range integral type conversion attempted");
    EXPECT_EQ((*source)->position(), 99'996u + 4);
    EXPECT_EQ(gets(), 1u); // seeking never asks the server

    ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, 0));
    m_cancel = true; // the data is at hand, but the read fails anyway
    auto cancelled = (*source)->read(buffer);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "Seek cancelled");
    EXPECT_EQ(open_error(url_for(file), m_token), "Seek cancelled");
}

TEST_F(RangeFromServer, StrictReplyChecks)
{
    const auto url = url_for(fixture(format_named("wav-s16")));
    struct Case {
        test_support::Fault fault;
        std::string expected;
    };
    auto without = test_support::Fault {}.without_header("Content-Range");
    const Case cases[] = {
        { fault::ignore_range(), "Server did not honour HTTP Range" },
        { fault::status(200, "whole"), "Server did not honour HTTP Range" },
        { fault::content_range("bytes 5-262148/1764044"), "Inconsistent HTTP Range response" },
        { fault::content_range("bytes 0-262144/1764044"), "Inconsistent HTTP Range response" }, // beyond the asked end
        { fault::content_range("bytes 0-262143/262143"), "Inconsistent HTTP Range response" }, // last >= total
        { fault::content_range("bytes 0-262143/*"), "invalid digit found in string" },
        { fault::content_range("bytes 0-1000/1764044"), "Incomplete range response" }, // 262,144 bytes follow
        { without, "Missing Content-Range" },
        { fault::truncate_after(1000), "Incomplete range response" },
    };
    for (const auto& c : cases) {
        m_server.script("GET /Audio/*/stream", { c.fault });
        const auto text = open_error(url, m_token);
        EXPECT_TRUE(text == c.expected || (c.expected == "Incomplete range response" && text.find("body error") != std::string::npos))
            << text << " / " << c.expected;
    }
    // A token that would inject a header is refused before any request.
    m_server.clear_requests();
    EXPECT_EQ(open_error(url, m_token + "\nX-Injected: yes"), "Access token contains a control character");
    EXPECT_EQ(m_server.count("**"), 0u);
    EXPECT_EQ(open_error(url, "not-a-token"), "Server did not honour HTTP Range"); // the server's 401
}

TEST_F(RangeFromServer, BlockCacheHitsAndEviction)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto url = url_for(file);
    range::warm_range_source(url, m_token);
    EXPECT_EQ(gets(), 1u);
    // Block 0 is cached: opening again asks nothing, another token asks again.
    ASSERT_EQ(open_error(url, m_token), "ok");
    EXPECT_EQ(gets(), 1u);
    const auto other = m_server.token_for(m_server.add_user("bob", "pw"));
    ASSERT_EQ(open_error(url, other), "ok");
    EXPECT_EQ(gets(), 2u);

    // Eight more blocks (1..8) push the oldest out, but not the two newest files' block 0.
    auto source = range::RangeSource::open(url, m_token, m_cancel);
    ASSERT_TRUE(source);
    EXPECT_EQ(gets(), 2u);
    std::uint8_t byte;
    for (std::uint64_t block = 1; block <= 8; ++block) {
        ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(block * range::BLOCK_SIZE)));
        ASSERT_TRUE((*source)->read({ &byte, 1 }));
    }
    EXPECT_EQ(gets(), 10u);
    EXPECT_EQ(range::cached_blocks(), range::CACHED_BLOCKS);
    ASSERT_EQ(open_error(url, m_token), "ok");
    ASSERT_EQ(open_error(url, other), "ok");
    EXPECT_EQ(gets(), 10u);
    // Block 8 is still there, block 2 is not.
    for (const auto& [block, asks] : { std::pair { 8, 0u }, std::pair { 2, 1u } }) {
        SCOPED_TRACE(block);
        const auto before = gets();
        auto again = range::RangeSource::open(url, m_token, m_cancel);
        ASSERT_TRUE(again);
        ASSERT_TRUE((*again)->seek(audio::SeekFrom::Start, std::int64_t(block * range::BLOCK_SIZE + 5)));
        ASSERT_TRUE((*again)->read({ &byte, 1 }));
        EXPECT_EQ(gets(), before + asks);
    }
    // A third file's block 0 lets the oldest first block go.
    range::warm_range_source(url_for(file), m_token);
    const auto before_third = gets();
    ASSERT_EQ(open_error(url, other), "ok");
    EXPECT_EQ(gets(), before_third);
    ASSERT_EQ(open_error(url, m_token), "ok");
    EXPECT_EQ(gets(), before_third + 1);

    // Warming an unreachable server returns quietly and caches nothing.
    const auto before = range::cached_blocks();
    range::warm_range_source("http://127.0.0.1:1/Audio/x/stream?static=true", m_token);
    EXPECT_EQ(range::cached_blocks(), before);
}

// Blocks start at multiples of the block size; a jump into the last block fetches the whole tail,
// so that backward probes from the end (1, 3, 7, 15, 31 KiB before it) cost one request.
TEST_F(RangeFromServer, BlocksAlignAndTailProbesShareOneRequest)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto size = std::filesystem::file_size(file);
    const auto expected = test_support::read_file_bytes(file);
    auto source = range::RangeSource::open(url_for(file), m_token, m_cancel);
    ASSERT_TRUE(source);
    const auto read_at = [&](std::uint64_t at) {
        std::uint8_t byte = 0;
        EXPECT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(at)));
        auto n = (*source)->read({ &byte, 1 });
        EXPECT_TRUE(n && *n == 1) << at;
        EXPECT_EQ(byte, expected[at]) << at;
    };
    for (std::uint64_t back = 1025; back < 40'000; back = 2 * back + 1023)
        read_at(size - back);
    EXPECT_EQ(gets(), 2u);
    EXPECT_EQ(m_server.last("GET /Audio/*/stream")->header("Range"),
        fmt::format("bytes={}-{}", size - range::BLOCK_SIZE, size - 1));

    // Elsewhere a read falls into the block of its multiple, also just before a cached block.
    const std::uint64_t b = range::BLOCK_SIZE;
    read_at(5 * b + 10);
    EXPECT_EQ(m_server.last("GET /Audio/*/stream")->header("Range"), fmt::format("bytes={}-{}", 5 * b, 6 * b - 1));
    read_at(5 * b - 3);
    EXPECT_EQ(m_server.last("GET /Audio/*/stream")->header("Range"), fmt::format("bytes={}-{}", 4 * b, 5 * b - 1));
    read_at(4 * b + 7);
    read_at(5 * b + 100'000);
    EXPECT_EQ(gets(), 4u);
}

TEST_F(RangeFromServer, DecodesFromAStartReadingOnlyTheBlocksItNeeds)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto url = url_for(file);
    bool delivered = false;
    std::uint64_t frames = 0;
    auto r = audio::decoder::decode_http_range(url, m_token, 44100, 200.0, m_cancel, delivered, [&](float, float) {
        return ++frames < 44100; // one second
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(delivered);
    EXPECT_EQ(*r, 44099u);
    // The seek read a few blocks, not the 200 s before the target.
    EXPECT_LT(gets() * range::BLOCK_SIZE, std::filesystem::file_size(file) / 4);

    // The same window as a local decode from 200 s.
    auto local = decode_file(file, 44100, 200.0, 4096);
    Decoded remote;
    auto again = audio::decoder::decode_http_range(url, m_token, 44100, 200.0, m_cancel, delivered, [&](float l, float rr) {
        remote.samples.push_back(l);
        remote.samples.push_back(rr);
        return remote.frames() < 4096;
    });
    ASSERT_TRUE(again && local);
    EXPECT_TRUE(remote.samples == local->samples);

    // A failure before the first frame leaves delivered_any false.
    delivered = false;
    auto missing = audio::decoder::decode_http_range(m_server.url() + "/Audio/0123456789abcdef0123456789abcdef/stream?static=true",
                                                     m_token, 44100, 0, m_cancel, delivered, [](float, float) { return true; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Server did not honour HTTP Range");
    EXPECT_FALSE(delivered);
}

// A FLAC seek after the player's warm-up asks only for the blocks at the target: never the tail
// (the library's own search starts there), one request when the target's frames fit in one block.
TEST_F(RangeFromServer, FlacSeeksAskOnlyForTheBlocksAtTheTarget)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto size = std::filesystem::file_size(file);
    const auto url = url_for(file);
    range::warm_range_source(url, m_token);
    // The last two land in the last 40 KB of a block: what the library reads after the target's
    // frame comes with the window, in the same request.
    const double b = double(range::BLOCK_SIZE);
    const double crossing = 300 * (40 * b - 40'000) / double(size);
    const double crossing_late = 300 * (80 * b - 20'000) / double(size);
    for (double target : { 100.0, 200.0, crossing, crossing_late }) {
        SCOPED_TRACE(target);
        m_server.clear_requests();
        bool delivered = false;
        std::uint64_t frames = 0;
        auto r = audio::decoder::decode_http_range(
            url, m_token, 44100, target, m_cancel, delivered, [&](float, float) { return ++frames < 8192; });
        ASSERT_TRUE(r) << r.error().message;
        const std::uint64_t near = std::uint64_t(double(size) * target / 300);
        const auto requests = m_server.requests("GET /Audio/*/stream");
        EXPECT_EQ(requests.size(), 1u);
        for (const auto& request : requests) {
            const auto range = request.header("Range").value_or("");
            const auto first = std::stoull(range.substr(6));
            EXPECT_GE(first + 2 * range::BLOCK_SIZE, near) << range;
            EXPECT_LE(first, near + range::BLOCK_SIZE) << range;
        }
    }
}

// A stretch the reader announced is fetched in one request from the position to its end (no
// rounding to blocks: on a slow link each extra byte is waited for), at most MAX_REQUEST, and goes
// into the cache as blocks; outside it, reads ask for single blocks as before.
TEST_F(RangeFromServer, AnAnnouncedStretchIsFetchedAtOnceAndCachedAsBlocks)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto expected = test_support::read_file_bytes(file);
    const auto url = url_for(file);
    const std::uint64_t b = range::BLOCK_SIZE;
    auto source = range::RangeSource::open(url, m_token, m_cancel);
    ASSERT_TRUE(source);
    (*source)->will_read(b + 100, 3 * b + 5);
    std::vector<std::uint8_t> buffer(50'000);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(b + 100)));
    while (read.size() < 3 * b) {
        auto n = (*source)->read(buffer);
        ASSERT_TRUE(n && *n > 0);
        read.insert(read.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*n));
    }
    EXPECT_TRUE(std::equal(read.begin(), read.end(), expected.begin() + std::ptrdiff_t(b + 100)));
    const auto requests = m_server.requests("GET /Audio/*/stream");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].header("Range"), fmt::format("bytes={}-{}", b + 100, 3 * b + 4));
    // Beyond it, blocks again.
    EXPECT_EQ(requests[2].header("Range"), fmt::format("bytes={}-{}", 3 * b, 4 * b - 1));
    EXPECT_EQ(requests[3].header("Range"), fmt::format("bytes={}-{}", 4 * b, 5 * b - 1));

    // Its blocks answer a later source without a request.
    auto again = range::RangeSource::open(url, m_token, m_cancel);
    ASSERT_TRUE(again);
    std::uint8_t byte = 0;
    for (std::uint64_t at : { b + 100, 2 * b + 7, 3 * b + 4, 4 * b - 1 }) {
        ASSERT_TRUE((*again)->seek(audio::SeekFrom::Start, std::int64_t(at)));
        ASSERT_EQ((*again)->read({ &byte, 1 }).value(), 1u);
        EXPECT_EQ(byte, expected[at]);
    }
    EXPECT_EQ(m_server.count("GET /Audio/*/stream"), 4u);

    // A long stretch is asked for in requests of at most MAX_REQUEST.
    m_server.clear_requests();
    auto long_read = range::RangeSource::open(url_for(file), m_token, m_cancel);
    ASSERT_TRUE(long_read);
    (*long_read)->will_read(0, expected.size());
    ASSERT_TRUE((*long_read)->seek(audio::SeekFrom::Start, std::int64_t(b)));
    std::vector<std::uint8_t> all;
    EXPECT_EQ(read_to_end(**long_read, all, 100'000), std::nullopt);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), expected.begin() + std::ptrdiff_t(b)));
    const auto ranges = m_server.requests("GET /Audio/*/stream");
    ASSERT_GE(ranges.size(), 3u);
    // Two parts are on their way at a time: they may reach the server in either order.
    const auto first_part = fmt::format("bytes={}-{}", b, b + range::MAX_REQUEST - 1);
    EXPECT_TRUE(ranges[1].header("Range") == first_part || ranges[2].header("Range") == first_part);
    EXPECT_EQ(ranges.size(), 1 + (expected.size() - b + range::MAX_REQUEST - 1) / range::MAX_REQUEST);
}

// The next request of a long announced stretch goes out beside the one before, before the reader
// gets to it, and the one after as soon as one has arrived; a source dropped with one on its way
// leaves nothing behind.
TEST_F(RangeFromServer, ALongStretchAsksForItsNextPartBeforeTheReaderGetsThere)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto expected = test_support::read_file_bytes(file);
    const std::uint64_t b = range::BLOCK_SIZE;
    auto source = range::RangeSource::open(url_for(file), m_token, m_cancel);
    ASSERT_TRUE(source);
    (*source)->will_read(b, 3 * range::MAX_REQUEST);
    ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(b)));
    std::uint8_t byte = 0;
    ASSERT_EQ((*source)->read({ &byte, 1 }).value(), 1u);
    EXPECT_EQ(byte, expected[b]);
    // The two requests on their way may reach the server in either order.
    const auto ranges = [&] {
        std::set<std::string> out;
        for (const auto& request : m_server.requests("GET /Audio/*/stream"))
            out.insert(request.header("Range").value_or(""));
        return out;
    };
    const auto part = [&](std::uint64_t i) {
        return fmt::format("bytes={}-{}", b + i * range::MAX_REQUEST,
            std::min(b + (i + 1) * range::MAX_REQUEST, 3 * range::MAX_REQUEST) - 1);
    };
    ASSERT_TRUE(m_server.wait_for_requests("GET /Audio/*/stream", 3));
    // The third part may already be on its way too, once the first has arrived.
    const auto sent = ranges();
    EXPECT_TRUE(sent.count(part(0)) && sent.count(part(1))) << fmt::format("{}", fmt::join(sent, ", "));

    // Read on across it: no other request for those bytes.
    ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(b + range::MAX_REQUEST + 10)));
    ASSERT_EQ((*source)->read({ &byte, 1 }).value(), 1u);
    EXPECT_EQ(byte, expected[b + range::MAX_REQUEST + 10]);
    ASSERT_TRUE(m_server.wait_for_requests("GET /Audio/*/stream", 4));
    source->reset(); // the last part is still on its way
    EXPECT_EQ(m_server.requests("GET /Audio/*/stream").size(), 4u);
    EXPECT_EQ(ranges(), (std::set<std::string> { "bytes=0-262143", part(0), part(1), part(2) }));
}

// A cancel stops a long request while its body arrives, not after the whole of it.
TEST_F(RangeFromServer, ACancelStopsALongRequestWhileItsBodyArrives)
{
    const auto url = url_for(fixture(format_named("flac"), "pink", 300));
    auto source = range::RangeSource::open(url, m_token, m_cancel);
    ASSERT_TRUE(source);
    test_support::Fault slow;
    slow.chunk_delay = std::chrono::milliseconds(40); // 2 MiB in 16-KiB writes: over 5 s
    m_server.script("GET /Audio/*/stream", { slow });
    (*source)->will_read(0, range::MAX_REQUEST + range::BLOCK_SIZE);
    ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(range::BLOCK_SIZE)));
    std::thread canceller([&] {
        m_server.wait_until(
            [](const auto& log) { return log.size() == 2 && log[1].body_bytes_sent > 0; }, std::chrono::seconds(10));
        m_cancel = true;
    });
    std::uint8_t byte = 0;
    auto read = (*source)->read({ &byte, 1 });
    canceller.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Seek cancelled");
    const auto requests = m_server.requests("GET /Audio/*/stream");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"),
        fmt::format("bytes={}-{}", range::BLOCK_SIZE, range::BLOCK_SIZE + range::MAX_REQUEST - 1));
    EXPECT_LT(requests[1].body_bytes_sent, range::MAX_REQUEST / 2);
}

// A stretch's bytes are read as they arrive: the reader does not wait for the end of a request's
// body, and what it reads matches the file.
TEST_F(RangeFromServer, AStretchIsReadWhileItsBodyIsStillArriving)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto expected = test_support::read_file_bytes(file);
    const auto url = url_for(file);
    auto source = range::RangeSource::open(url, m_token, m_cancel);
    ASSERT_TRUE(source);
    test_support::Fault slow;
    slow.chunk_delay = std::chrono::milliseconds(20); // 2 MiB in 16-KiB writes: over 2.5 s
    m_server.script("GET /Audio/*/stream", { slow });
    const std::uint64_t from = range::BLOCK_SIZE + 3;
    (*source)->will_read(from, from + range::MAX_REQUEST);
    ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(from)));
    std::vector<std::uint8_t> read;
    std::vector<std::uint8_t> buffer(10'000);
    while (read.size() < 3 * range::READ_AHEAD) {
        auto n = (*source)->read(buffer);
        ASSERT_TRUE(n && *n > 0);
        read.insert(read.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*n));
    }
    const auto requests = m_server.requests("GET /Audio/*/stream");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), fmt::format("bytes={}-{}", from, from + range::MAX_REQUEST - 1));
    EXPECT_LT(requests[1].body_bytes_sent, range::MAX_REQUEST / 2);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), expected.begin() + std::ptrdiff_t(from)));
}

// A stretch whose body breaks off serves what arrived, then fails at the break (no hang, no bytes
// made up); the next request for the same bytes goes out anew.
TEST_F(RangeFromServer, AStretchCutShortServesWhatArrivedThenFails)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto expected = test_support::read_file_bytes(file);
    for (const auto cut : { test_support::Fault::Cut::Close, test_support::Fault::Cut::Reset }) {
        SCOPED_TRACE(static_cast<int>(cut));
        auto source = range::RangeSource::open(url_for(file), m_token, m_cancel);
        ASSERT_TRUE(source);
        test_support::Fault broken;
        broken.cut = cut;
        broken.cut_after = 300'000;
        m_server.script("GET /Audio/*/stream", { broken });
        const std::uint64_t from = range::BLOCK_SIZE;
        (*source)->will_read(from, from + range::MAX_REQUEST);
        ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(from)));
        std::vector<std::uint8_t> read;
        const auto error = read_to_end(**source, read, 10'000);
        ASSERT_TRUE(error.has_value());
        EXPECT_LE(read.size(), broken.cut_after);
        EXPECT_TRUE(std::equal(read.begin(), read.end(), expected.begin() + std::ptrdiff_t(from)));
        // Read again from where it broke: a request of its own, served whole this time.
        ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(from + read.size())));
        std::uint8_t byte = 0;
        ASSERT_EQ((*source)->read({ &byte, 1 }).value(), 1u);
        EXPECT_EQ(byte, expected[from + read.size()]);
    }
}

// A stretch's reply is checked as strictly as a block's, before any of its bytes reach the reader:
// a wrong one fails the read with the block's text and gives no byte.
TEST_F(RangeFromServer, AStretchsWrongReplyGivesNoByte)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto url = url_for(file);
    const std::uint64_t from = range::BLOCK_SIZE;
    const std::uint64_t to = from + range::MAX_REQUEST; // one part
    const auto asked = fmt::format("bytes {}-{}/{}", from, to - 1, test_support::read_file_bytes(file).size());
    struct Case {
        test_support::Fault fault;
        std::string expected;
    };
    const Case cases[] = {
        { fault::ignore_range(), "Server did not honour HTTP Range" },
        { fault::status(200, std::string(range::MAX_REQUEST, 'x')), "Server did not honour HTTP Range" },
        { fault::content_range(fmt::format("bytes {}-{}/{}", from + 1, to, to + 1)), "Inconsistent HTTP Range response" },
        { test_support::Fault {}.without_header("Content-Range"), "Missing Content-Range" },
        { fault::content_range(asked.substr(0, asked.find('/')) + "/*"), "invalid digit found in string" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto source = range::RangeSource::open(url, m_token, m_cancel);
        ASSERT_TRUE(source);
        m_server.script("GET /Audio/*/stream", { c.fault });
        (*source)->will_read(from, to);
        ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(from)));
        std::uint8_t byte = 0;
        auto read = (*source)->read({ &byte, 1 });
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.expected);
    }
}

// Variable bit rate MP3 starts through ranges land where a local decode from the same start lands,
// sample for sample, and read the prefix in a few requests rather than block by block.
TEST_F(RangeFromServer, VariableRateMp3StartsLandAsLocallyInAFewRequests)
{
    const Format cases[] = {
        { "mp3-vbr-xing", "mp3", "mp3", { "-q:a", "4" } },
        { "mp3-vbr-no-tag", "mp3", "mp3", { "-q:a", "4", "-write_xing", "0" } },
    };
    for (const auto& format : cases) {
        const auto file = fixture(format, "pink", 300);
        const auto url = url_for(file);
        for (double target : { 12.0, 100.5, 200.0, 299.0 }) {
            SCOPED_TRACE(fmt::format("{} {}", format.label, target));
            auto local = decode_file(file, 44100, target, 4096);
            ASSERT_TRUE(local) << local.error().message;
            m_server.clear_requests();
            bool delivered = false;
            Decoded remote;
            auto r = audio::decoder::decode_http_range(
                url, m_token, 44100, target, m_cancel, delivered, [&](float l, float rr) {
                    remote.samples.push_back(l);
                    remote.samples.push_back(rr);
                    return remote.frames() < 4096;
                });
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(remote.samples == local->samples);
            EXPECT_LE(m_server.count("GET /Audio/*/stream"), 5u);
        }
    }
}

// A seek asks for what it will read first before its thread opens the file: a variable bit rate
// MP3's frame walk or a FLAC file's window, found from the cached first block. The source takes
// that stretch over: it lands as a local decode does, and asks for nothing beyond the stretch.
// Files whose seek reads little near the target, and files whose first block is not cached, get
// no stretch.
TEST_F(RangeFromServer, AStretchAskedForBeforeTheOpenServesTheSeek)
{
    struct Case {
        Format format;
        bool prefetched;
    };
    const Case cases[] = {
        { { "mp3-vbr-xing", "mp3", "mp3", { "-q:a", "4" } }, true },
        { format_named("flac"), true },
        { { "mp3-vbr-no-tag", "mp3", "mp3", { "-q:a", "4", "-write_xing", "0" } }, false },
        { { "mp3-cbr320-info", "mp3", "mp3", { "-b:a", "320k" } }, false },
    };
    constexpr std::uint64_t S = 10'000'000;
    for (const auto& c : cases) {
        const auto file = fixture(c.format, "pink", 300);
        const auto url = url_for(file);
        EXPECT_EQ(audio::seek_prepare::prefetch_stretch(url, m_token, 200 * S, 300 * S), nullptr) << "not warmed";
        range::warm_range_source(url, m_token);
        for (double target : { 100.5, 200.0 }) {
            SCOPED_TRACE(fmt::format("{} {}", c.format.label, target));
            auto local = decode_file(file, 44100, target, 4096);
            ASSERT_TRUE(local) << local.error().message;
            m_server.clear_requests();
            auto prefetch = audio::seek_prepare::prefetch_stretch(
                url, m_token, std::uint64_t(target * double(S)), 300 * S);
            ASSERT_EQ(prefetch != nullptr, c.prefetched);
            if (!prefetch)
                continue;
            ASSERT_TRUE(wait_until([&] { return m_server.count("GET /Audio/*/stream") > 0; }));
            const auto asked = m_server.requests("GET /Audio/*/stream");
            bool delivered = false;
            Decoded remote;
            auto r = audio::decoder::decode_http_range(
                url, m_token, 44100, target, m_cancel, delivered,
                [&](float l, float rr) {
                    remote.samples.push_back(l);
                    remote.samples.push_back(rr);
                    return remote.frames() < 4096;
                },
                prefetch);
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(remote.samples == local->samples);
            // Only the stretch's own parts (two at most are on their way before any read).
            const auto after = m_server.requests("GET /Audio/*/stream");
            EXPECT_LE(after.size(), 2u);
            EXPECT_EQ(after.front().header("Range"), asked.front().header("Range"));
        }
    }
}

// A file's own stretch that fills the cache leaves the file's first block there; pushed out by
// newer files' first blocks, the block is still kept by the stretch: a source opened after it arrived,
// and one that reads the start again after the stretch, ask for nothing more.
TEST_F(RangeFromServer, AStretchThatFillsTheCacheKeepsTheFirstBlock)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto url = warmed_url_for(file);
    const std::uint64_t from = range::BLOCK_SIZE;
    const std::uint64_t to = (range::CACHED_BLOCKS + 2) * range::BLOCK_SIZE;
    const auto all_sent = [&](std::uint64_t bytes) {
        return wait_until([&] {
            std::uint64_t sent = 0;
            for (const auto& r : m_server.requests("GET /Audio/*/stream"))
                sent += r.body_bytes_sent;
            return sent == bytes;
        });
    };
    auto prefetch = range::Prefetch::start(url, m_token, from, to);
    ASSERT_NE(prefetch, nullptr);
    ASSERT_TRUE(all_sent(to - from));
    // The last part is cached once its reply has ended, a moment after its last byte was sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(range::cached_head(url, m_token)) << "the file's own stretch pushed its first block out";

    // Two files warmed since push it out.
    (void)warmed_url_for(file);
    (void)warmed_url_for(file);
    ASSERT_FALSE(range::cached_head(url, m_token)) << "two newer files left the first block cached";
    const std::size_t asked = gets();

    auto source = range::RangeSource::open(url, m_token, m_cancel, prefetch);
    ASSERT_TRUE(source) << source.error().message;
    const auto bytes = test_support::read_file_bytes(file);
    std::vector<std::uint8_t> got(4096);
    for (const std::uint64_t at : { std::uint64_t { 0 }, from + 10, std::uint64_t { 100 } }) {
        SCOPED_TRACE(at);
        ASSERT_TRUE((*source)->seek(audio::SeekFrom::Start, std::int64_t(at)));
        auto n = (*source)->read(got);
        ASSERT_TRUE(n) << n.error().message;
        ASSERT_GT(*n, 0u);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(*n), bytes.begin() + std::ptrdiff_t(at)));
    }
    EXPECT_EQ(gets(), asked);
}

// A stretch longer than one request but within the two sent at once is asked for in two even
// halves, both on their way at the start.
TEST_F(RangeFromServer, AStretchOfTwoRequestsIsSplitEvenly)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto url = warmed_url_for(file);
    const std::uint64_t from = range::BLOCK_SIZE;
    const std::uint64_t to = from + range::MAX_REQUEST + range::MAX_REQUEST / 2 + 1;
    auto prefetch = range::Prefetch::start(url, m_token, from, to);
    ASSERT_NE(prefetch, nullptr);
    ASSERT_TRUE(wait_until([&] { return gets() == 2; }));
    std::set<std::string> ranges;
    for (const auto& r : m_server.requests("GET /Audio/*/stream"))
        ranges.insert(r.header("Range").value_or(""));
    const std::uint64_t half = (to - from + 1) / 2;
    EXPECT_EQ(ranges,
        (std::set<std::string> { fmt::format("bytes={}-{}", from, from + half - 1),
            fmt::format("bytes={}-{}", from + half, to - 1) }));
}

// A stretch no source takes stops its requests when its last holder lets go of it.
TEST_F(RangeFromServer, AStretchNobodyTookStopsWhenDropped)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto url = warmed_url_for(file);
    m_server.set_link_rate(1'000'000);
    auto prefetch = range::Prefetch::start(url, m_token, range::BLOCK_SIZE, 3 * range::BLOCK_SIZE);
    ASSERT_NE(prefetch, nullptr);
    ASSERT_TRUE(wait_until([&] { return m_server.count("GET /Audio/*/stream") == 1; }));
    prefetch.reset();
    EXPECT_TRUE(wait_until([&] {
        const auto requests = m_server.requests("GET /Audio/*/stream");
        return requests.size() == 1 && requests[0].client_closed;
    }));
    m_server.set_link_rate(0);
}

} // namespace
