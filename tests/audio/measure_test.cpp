/*
 * Checks how an audio file's length, decode errors and bitrate are measured, using fixture files
 * of known length plus copies that are cut, damaged or left without packets. Three sources of
 * length are compared: what the container declares, what its packets add up to, and what a full
 * decode yields. Validation weighs the measured length against an expected one and falls back to
 * decoding when there is no usable packet sum. The combined check must then agree with the
 * separate calls for duration, damage and bitrate. Lengths are in ticks of 100 ns, so one second
 * is 10,000,000.
 */
#include "audio/measure.h"

#include "audio_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace audio_test;
namespace decoder = audio::decoder;

constexpr std::uint64_t TEN_SECONDS = 100'000'000;

// Folds the three possible outcomes into one string, so a single comparison tells a failed call
// from a successful one that found no duration, and both from a real 0.
std::string show(const util::Result<std::optional<std::uint64_t>>& r)
{
    if (!r)
        return "error: " + r.error().message;
    return *r ? std::to_string(**r) : "absent";
}

// Files of a known 10 s: what each container declares, what its packets add up to, what decodes.
TEST(Measure, DurationsOfFilesOfKnownLength)
{
    struct Case {
        std::string label;
        std::optional<std::uint64_t> declared_near; // ±60 ms
        std::optional<std::uint64_t> packets_near; // ±120 ms
        // True allows about 208 ticks of error, one sample at 48 kHz; false allows 500,000 ticks,
        // or 50 ms.
        bool decodes_exactly;
    };
    const Case cases[] = {
        { "flac", TEN_SECONDS, TEN_SECONDS, true },
        { "wav-s16", TEN_SECONDS, TEN_SECONDS, true },
        { "ogg-vorbis", TEN_SECONDS, TEN_SECONDS, true },
        { "m4a-faststart", TEN_SECONDS, TEN_SECONDS, false },
        { "mp3-vbr-lame-tag", TEN_SECONDS, TEN_SECONDS, true },
        { "mka-flac", TEN_SECONDS, TEN_SECONDS, true },
        // Only a bitrate estimate: no declared duration.
        { "mp3-cbr-no-xing", std::nullopt, TEN_SECONDS, false },
        { "adts", std::nullopt, TEN_SECONDS, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = fixture(format_named(c.label));
        auto declared = decoder::file_duration_ticks(path);
        // Two layers are tested: the call must succeed here, and only then is the optional inside
        // it looked at. A missing declaration is a success holding nullopt, not an error.
        ASSERT_TRUE(declared) << declared.error().message;
        if (c.declared_near) {
            ASSERT_TRUE(*declared);
            EXPECT_NEAR(double(**declared), double(*c.declared_near), 600'000);
        } else {
            EXPECT_EQ(*declared, std::nullopt);
        }
        auto packets = decoder::file_packet_duration_ticks(path);
        ASSERT_TRUE(packets && *packets) << show(packets);
        // The expected value is dereferenced without a test, so each row has to supply
        // packets_near even where declared_near is nullopt.
        EXPECT_NEAR(double(**packets), double(*c.packets_near), 1'200'000);
        auto decoded = audio::decoded_duration_ticks(path);
        ASSERT_TRUE(decoded);
        if (c.decodes_exactly)
            EXPECT_NEAR(double(*decoded), double(TEN_SECONDS), 10'000'000.0 / 48000);
        else
            EXPECT_NEAR(double(*decoded), double(TEN_SECONDS), 500'000);
    }
    // Lossless PCM and FLAC: exact to the tick.
    EXPECT_EQ(show(decoder::file_packet_duration_ticks(fixture(format_named("flac")))), "100000000");
    EXPECT_EQ(show(decoder::file_duration_ticks(fixture(format_named("wav-s16")))), "100000000");
    // 300 s, as the cache validates whole tracks.
    auto long_flac = audio::validate_audio_file(fixture(format_named("flac"), "pink", 300), 3'000'000'000);
    ASSERT_TRUE(long_flac) << long_flac.error().message;
    // The tolerance at 300 s is 15,000,000 ticks, yet the result must match to the tick. The MP3
    // below only has to pass.
    EXPECT_EQ(*long_flac, 3'000'000'000u);
    auto long_mp3 = audio::validate_audio_file(fixture(format_named("mp3-vbr-lame-tag"), "pink", 300), 3'000'000'000);
    ASSERT_TRUE(long_mp3) << long_mp3.error().message;
}

TEST(Measure, ValidationRules)
{
    // Within tolerance: the packet sum is the measured duration.
    auto ok = audio::validate_audio_file(fixture(format_named("flac")), 104'000'000);
    ASSERT_TRUE(ok) << ok.error().message;
    // The expected length is 4,000,000 ticks off. Half a percent of it is just 520,000, so the
    // 5,000,000 floor is what lets it pass. The result is the measured length, not the expected
    // one passed in.
    EXPECT_EQ(*ok, TEN_SECONDS);

    // Returns "ok" on success, so a file that passes when it should be refused shows up as a text
    // mismatch.
    auto error_of = [](const std::filesystem::path& path, std::uint64_t expected) {
        auto r = audio::validate_audio_file(path, expected);
        return r ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(error_of(fixture(format_named("flac")), 200'000'000),
        "Audio cache decoded duration mismatch: expected_ticks=200000000 decoded_ticks=100000000 "
        "advertised_ticks=100000000 tolerance_ticks=5000000");
    EXPECT_EQ(error_of(fixture(format_named("flac")), 0), "Cannot validate audio cache without an expected duration");
    // The measured length matches, but nothing declares one.
    EXPECT_EQ(
        error_of(fixture(format_named("mp3-cbr-no-xing")), 100'310'204), "Audio file duration could not be determined");
    // A track without packets.
    EXPECT_EQ(error_of(header_only_wav(), TEN_SECONDS), "Audio file contains no decodable frames");
    // The packet sum is known and is 0, whereas the declared duration is absent: the two calls
    // report an empty track differently.
    EXPECT_EQ(show(decoder::file_packet_duration_ticks(header_only_wav())), "0");
    EXPECT_EQ(show(decoder::file_duration_ticks(header_only_wav())), "absent");

    // AAC in Matroska has a packet of duration 0: no packet sum, so the file is decoded instead.
    const auto mka = fixture(format_named("mka-aac"));
    EXPECT_EQ(show(decoder::file_packet_duration_ticks(mka)), "absent");
    auto decoded = audio::decoded_duration_ticks(mka);
    ASSERT_TRUE(decoded);
    auto validated = audio::validate_audio_file(mka, TEN_SECONDS);
    ASSERT_TRUE(validated) << validated.error().message;
    // Equality with the full decode shows which measurement was used; being within tolerance of
    // ten seconds would not.
    EXPECT_EQ(*validated, *decoded);

    test_support::TempDir dir;
    EXPECT_EQ(error_of(dir / "gone.flac", TEN_SECONDS), "No such file or directory");
}

// Vorbis in Matroska: the library's packet durations add up about 1 % short, beyond the tolerance of a
// two-minute track, so an intact copy is measured by decoding it.
TEST(Measure, AnIntactVorbisInMatroskaCopyPassesAtItsDecodedLength)
{
    // The tolerance here is 0.5 %, or 6,000,000 ticks, while a packet sum 1 % short misses by
    // about 12,000,000.
    constexpr std::uint64_t TWO_MINUTES = 1'200'000'000;
    const auto path = fixture(format_named("mka-vorbis"), "pink", 120.0);
    auto decoded = audio::decoded_duration_ticks(path);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_NEAR(double(*decoded), double(TWO_MINUTES), 1e5);

    auto validated = audio::validate_audio_file(path, TWO_MINUTES);
    ASSERT_TRUE(validated) << validated.error().message;
    EXPECT_EQ(*validated, *decoded);
    const auto check = audio::check_audio_file(path, TWO_MINUTES);
    ASSERT_TRUE(check.duration) << check.duration.error().message;
    EXPECT_EQ(*check.duration, *decoded);
    ASSERT_TRUE(check.damage) << check.damage.error().message;
    // Falling back to a decode for the length must not itself count as damage.
    EXPECT_EQ(*check.damage, 0u);
}

// Damage in the middle of a file: the decoder's errors are counted, where an intact copy has none.
TEST(Measure, DecodeErrorsOfADamagedCopy)
{
    for (const std::string label : { "flac", "ogg-vorbis", "mp3-vbr-lame-tag", "m4a-faststart", "mka-flac" }) {
        SCOPED_TRACE(label);
        const auto path = fixture(format_named(label), "pink");
        auto intact = audio::decode_error_count(path);
        ASSERT_TRUE(intact) << intact.error().message;
        EXPECT_EQ(*intact, 0u);

        auto bytes = test_support::read_file_bytes(path);
        // Overwrites up to 2048 bytes from the midpoint and stops at the end of a shorter file.
        // The start of the file stays as it was, and the pattern depends only on the index, so
        // each run damages the file identically.
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2048 && i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 37);
        // Written under another name, so the intact fixture is kept. The extension comes with its
        // dot, which substr(1) drops because one is already added.
        const auto damaged_path
            = test_support::write_fixture_bytes("damaged-" + label + "." + path.extension().string().substr(1), bytes);
        auto damaged = audio::decode_error_count(damaged_path);
        // Decode errors are returned as a count; the call itself still succeeds on a damaged file.
        ASSERT_TRUE(damaged) << damaged.error().message;
        EXPECT_GT(*damaged, 0u);
    }
}

// The downloaded copy's check reads the file once: each of its answers is what the call it stands for gives.
TEST(Measure, TheOneReadCheckAnswersAsItsThreeCalls)
{
    // Turns values and errors alike into text, so rows that are meant to fail are compared by
    // message too.
    const auto answer = [](const util::Result<std::uint64_t>& r) {
        return r ? std::to_string(*r) : "error: " + r.error().message;
    };
    auto damaged = [](const std::string& label) {
        const auto path = fixture(format_named(label), "pink");
        auto bytes = test_support::read_file_bytes(path);
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2048 && i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 37);
        return test_support::write_fixture_bytes("check-damaged-" + label + path.extension().string(), bytes);
    };
    const auto cbr = fixture(format_named("mp3-cbr-no-xing"));
    test_support::TempDir dir;
    // Rows 0, 7, 10 and 12 are picked by index after the loop, so a row inserted or moved above
    // them means changing those indices.
    const struct Case {
        std::string label;
        std::filesystem::path path;
        // 0 means no expected length, which makes validation fail. 100,310,204 ticks equals 384
        // frames of 1152 samples at 44.1 kHz, so that row passes the length comparison and reaches
        // the missing declaration.
        std::uint64_t expected;
    } cases[] = {
        { "flac", fixture(format_named("flac")), TEN_SECONDS },
        { "flac, another length", fixture(format_named("flac")), 200'000'000 },
        { "flac, no expected length", fixture(format_named("flac")), 0 },
        { "mp3 vbr", fixture(format_named("mp3-vbr-lame-tag")), TEN_SECONDS },
        { "mp3 without a declared length", cbr, 100'310'204 },
        { "aac in matroska, decoded for its length", fixture(format_named("mka-aac")), TEN_SECONDS },
        { "aac in matroska, another length", fixture(format_named("mka-aac")), 200'000'000 },
        { "damaged aac in matroska", damaged("mka-aac"), TEN_SECONDS },
        { "ogg vorbis", fixture(format_named("ogg-vorbis")), TEN_SECONDS },
        { "wav", fixture(format_named("wav-s16")), TEN_SECONDS },
        { "no packets", header_only_wav(), TEN_SECONDS },
        { "cut mp3", test_support::truncated_copy(cbr, std::filesystem::file_size(cbr) / 3, "check-cut.mp3"),
            TEN_SECONDS },
        { "damaged flac", damaged("flac"), TEN_SECONDS },
        { "damaged mp3", damaged("mp3-vbr-lame-tag"), TEN_SECONDS },
        { "damaged m4a", damaged("m4a-faststart"), TEN_SECONDS },
        { "gone", dir / "gone.flac", TEN_SECONDS },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto check = audio::check_audio_file(c.path, c.expected);
        // Duration, damage and bitrate are separate results, so one may hold an error while the
        // others hold values; each is matched on its own.
        EXPECT_EQ(answer(check.duration), answer(audio::validate_audio_file(c.path, c.expected)));
        EXPECT_EQ(answer(check.damage), answer(audio::decode_error_count(c.path)));
        EXPECT_EQ(answer(check.bitrate), answer(decoder::file_audio_bitrate_bps(c.path)));
    }
    // The table reaches each kind of answer.
    EXPECT_EQ(answer(audio::check_audio_file(cases[0].path, TEN_SECONDS).duration), "100000000");
    EXPECT_NE(answer(audio::check_audio_file(cases[12].path, TEN_SECONDS).damage), "0");
    EXPECT_NE(answer(audio::check_audio_file(cases[7].path, TEN_SECONDS).damage), "0");
    EXPECT_EQ(answer(audio::check_audio_file(cases[10].path, TEN_SECONDS).bitrate),
        "error: Could not measure encoded audio bitrate");
}

TEST(Measure, ToleranceIsHalfAPercentWithAHalfSecondFloor)
{
    EXPECT_EQ(audio::validation_tolerance_ticks(1'800'000'000), 9'000'000u);
    // Half a percent of 60 s is 3,000,000 ticks, so the floor applies; the two rules meet at 100
    // s.
    EXPECT_EQ(audio::validation_tolerance_ticks(600'000'000), 5'000'000u);
    EXPECT_EQ(audio::validation_tolerance_ticks(0), 5'000'000u);
    // The limit is inclusive on both sides: exactly 9,000,000 ticks off passes, and one tick more
    // fails below. An advertised length of 1 changes nothing here, and one equal to the expected
    // length does not prevent the mismatch.
    EXPECT_EQ(audio::duration_mismatch(1'800'000'000, 1'791'000'000, 1), std::nullopt);
    EXPECT_EQ(audio::duration_mismatch(1'800'000'000, 1'809'000'000, 1), std::nullopt);
    EXPECT_EQ(audio::duration_mismatch(1'800'000'000, 1'790'999'999, 1'800'000'000),
        "Audio cache decoded duration mismatch: expected_ticks=1800000000 decoded_ticks=1790999999 "
        "advertised_ticks=1800000000 tolerance_ticks=9000000");
}

TEST(Measure, EncodedBitrate)
{
    auto cbr = decoder::file_audio_bitrate_bps(fixture(format_named("mp3-cbr-no-xing")));
    ASSERT_TRUE(cbr) << cbr.error().message;
    EXPECT_NEAR(double(*cbr), 192000, 1);
    auto pcm = decoder::file_audio_bitrate_bps(fixture(format_named("wav-s16")));
    ASSERT_TRUE(pcm);
    // Uncompressed PCM gives an exact figure: 44,100 samples x 2 channels x 16 bits = 1,411,200
    // bits per second.
    EXPECT_EQ(*pcm, 44100u * 2 * 16);
    // A cut file is measured over what is there, without an error.
    const auto path = fixture(format_named("mp3-cbr-no-xing"));
    auto cut = decoder::file_audio_bitrate_bps(
        test_support::truncated_copy(path, std::filesystem::file_size(path) / 3, "mp3-cbr-third.mp3"));
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_NEAR(double(*cut), 192000, 200); // the last packet is cut short

    auto empty = decoder::file_audio_bitrate_bps(header_only_wav());
    // Without packets the call has to fail rather than report a rate of 0.
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Could not measure encoded audio bitrate");
}

} // namespace
