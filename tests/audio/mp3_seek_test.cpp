#include "audio/mp3_seek.h"

#include "audio/flac_seek.h"

#include "audio/media_input.h"
#include "audio_test_util.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

namespace {

using namespace audio_test;

// The index entry for a start at `seconds` of `bytes` read as MP3: whether one was added.
bool indexes(const std::vector<std::uint8_t>& bytes, double seconds)
{
    auto input = audio::media::MediaInput::open(std::make_unique<MemorySource>(bytes, true, 65536), "mp3");
    EXPECT_TRUE(input) << input.error().message;
    if (!input)
        return false;
    AVStream* track = (*input)->track();
    const auto ts
        = av_rescale(std::int64_t(seconds * 1000), track->time_base.den, std::int64_t(track->time_base.num) * 1000);
    return audio::mp3_seek::index_before((*input)->format(), track, ts);
}

// Where a start at `seconds` of the file at `path` lands in `full`, its whole decode, in output
// frames less the target's frame (negative: early).
long landing_error(const std::filesystem::path& path, const Decoded& full, double seconds)
{
    auto from = decode_file(path, 44100, seconds, 20000);
    EXPECT_TRUE(from) << from.error().message;
    if (!from)
        return 1'000'000;
    const long target = std::lround(seconds * 44100);
    double score = 0;
    const long found = locate(full, *from, 8820, 4096, target + 8820, 3000, &score) - 8820;
    EXPECT_GT(score, 0.9);
    return found - target;
}

// Every clean MP3 gets its entry, variable rates (with a Xing tag or none) by the walk over the
// headers. Where a header in the prefix is damaged the walk stops and the library's own scan takes
// over: before the damage the start lands to the frame; after it the scan's timeline and a full
// decode's differ by the damaged frame, and the start lands at most that frame early.
TEST(Mp3Seek, CleanFilesAreEnteredNearTheTargetAndDamagedOnesAreLeftToTheScan)
{
    const Format vbr_xing { "mp3-vbr-xing", "mp3", "mp3", { "-q:a", "4" } };
    const Format cases[] = {
        vbr_xing,
        { "mp3-vbr-no-tag", "mp3", "mp3", { "-q:a", "4", "-write_xing", "0" } },
        { "mp3-cbr320-info", "mp3", "mp3", { "-b:a", "320k" } },
        { "mp3-cbr128-no-tag", "mp3", "mp3", { "-b:a", "128k", "-write_xing", "0" } },
    };
    for (const auto& format : cases) {
        SCOPED_TRACE(format.label);
        const auto bytes = test_support::read_file_bytes(fixture(format, "pink", 300));
        for (double t : { 12.0, 200.0, 299.0 })
            EXPECT_TRUE(indexes(bytes, t)) << t;
        EXPECT_FALSE(indexes(bytes, 0.1)); // as short as the scan
        EXPECT_FALSE(indexes(bytes, 400.0)); // beyond the end
    }

    // The four bytes of a frame header a third into the file (a header that two more follow),
    // overwritten with zeros.
    auto damaged = test_support::read_file_bytes(fixture(vbr_xing, "pink", 300));
    const auto frame_at = [&](std::size_t at) {
        for (int i = 0; i < 3; ++i) {
            const auto header = audio::mp3_seek::parse_header(std::span(damaged).subspan(at, 4));
            if (!header)
                return false;
            at += std::size_t(header->size);
        }
        return true;
    };
    std::size_t at = damaged.size() / 3;
    while (!frame_at(at))
        ++at;
    std::fill_n(damaged.begin() + std::ptrdiff_t(at), 4, 0);
    EXPECT_TRUE(indexes(damaged, 50.0)); // before the damage
    EXPECT_FALSE(indexes(damaged, 200.0));

    const auto path = test_support::write_fixture_bytes("mp3-vbr-damaged-header.mp3", damaged);
    auto full = decode_file(path, 44100);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(landing_error(path, *full, 50.0), 0);
    const long late = landing_error(path, *full, 200.0);
    EXPECT_LE(late, 0);
    EXPECT_GE(late, -1152);
}

// Bytes between the tags and a header frame: the library still reads that frame as the header, not
// as audio, and so do the arithmetic and the walk. The start lands to the frame.
TEST(Mp3Seek, AHeaderFrameAfterOtherBytesIsStillTheHeader)
{
    const Format cases[] = {
        { "mp3-vbr-xing", "mp3", "mp3", { "-q:a", "4" } },
        { "mp3-cbr320-info", "mp3", "mp3", { "-b:a", "320k" } },
    };
    for (const auto& format : cases) {
        SCOPED_TRACE(format.label);
        auto bytes = test_support::read_file_bytes(fixture(format, "pink", 300));
        ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "ID3");
        const std::size_t tags = 10
            + ((std::size_t(bytes[6]) << 21) | (std::size_t(bytes[7]) << 14) | (std::size_t(bytes[8]) << 7) | bytes[9]);
        bytes.insert(bytes.begin() + std::ptrdiff_t(tags), 300, std::uint8_t(0));
        const auto path = test_support::write_fixture_bytes(format.label + "-zeros-after-tags.mp3", bytes);
        auto full = decode_file(path, 44100);
        ASSERT_TRUE(full) << full.error().message;
        for (double t : { 12.0, 200.0 }) {
            EXPECT_TRUE(indexes(bytes, t)) << t;
            EXPECT_EQ(landing_error(path, *full, t), 0) << t;
        }
    }
}

// A first block that does not begin a stream the seek can plan for, or whose tags or metadata run
// past it, gives no stretch to ask for early; neither does a target outside the track.
TEST(Mp3Seek, FirstBlocksThatPlanNothingGiveNoStretch)
{
    const auto vbr = test_support::read_file_bytes(fixture({ "mp3-vbr-xing", "mp3", "mp3", { "-q:a", "4" } }, "pink", 300));
    const auto flac = test_support::read_file_bytes(fixture(format_named("flac"), "pink", 300));
    const std::size_t block = 262'144;
    const std::vector<std::uint8_t> vbr_head(vbr.begin(), vbr.begin() + block);
    const std::vector<std::uint8_t> flac_head(flac.begin(), flac.begin() + block);
    ASSERT_TRUE(audio::mp3_seek::walk_stretch(vbr_head, vbr.size(), 200, 300));
    ASSERT_TRUE(audio::flac_seek::window_stretch(flac_head, flac.size(), 200));

    auto huge_tag = vbr_head;
    huge_tag[6] = huge_tag[7] = huge_tag[8] = huge_tag[9] = 0x7F; // an ID3v2 tag of 256 MB
    auto no_streaminfo = flac_head;
    no_streaminfo[4] = 4; // the first metadata block a comment
    std::vector<std::uint8_t> noise(block);
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = std::uint8_t((i * 2654435761u) >> 13);
    const std::vector<std::uint8_t> empty;
    using Bytes = const std::vector<std::uint8_t>*;
    for (Bytes head : std::initializer_list<Bytes> { &huge_tag, &no_streaminfo, &noise, &empty, &flac_head }) {
        EXPECT_FALSE(audio::mp3_seek::walk_stretch(*head, vbr.size(), 200, 300));
        if (head != &flac_head) {
            EXPECT_FALSE(audio::flac_seek::window_stretch(*head, flac.size(), 200));
        }
    }
    EXPECT_FALSE(audio::flac_seek::window_stretch(vbr_head, vbr.size(), 200));
    EXPECT_FALSE(audio::mp3_seek::walk_stretch(vbr_head, vbr.size(), 0, 300));
    EXPECT_FALSE(audio::mp3_seek::walk_stretch(vbr_head, block, 200, 300)); // nothing past the block
    EXPECT_FALSE(audio::flac_seek::window_stretch(flac_head, flac.size(), 400));
}

} // namespace
