#include "audio/decoder.h"

#include "audio/flac_seek.h"

#include "audio/seek_trace.h"
#include "audio_test_util.h"
#include "support/temp_dir.h"
#include "support/trace_window.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

using namespace audio_test;
namespace decoder = audio::decoder;

constexpr double SOURCE_FRAMES = 441000; // 10 s at 44.1 kHz

// Every format decodes to the full length at the output rate, at the level it was written, with the
// same signal on both sides. Encoders that pad (no gapless header) add at most two blocks.
TEST(Decoder, EveryFormatDecodesToItsLengthAndLevel)
{
    struct Expect {
        long max_extra_source_frames; // beyond 441,000 (priming and padding the container keeps)
        double min_sinad_db;
    };
    const std::map<std::string, Expect> expect {
        { "mp3-vbr-lame-tag", { 0, 35 } }, { "mp3-cbr-no-xing", { 2304, 35 } }, { "m4a-faststart", { 1024, 50 } },
        { "m4a-moov-at-end", { 1024, 50 } }, { "adts", { 2048, 50 } }, { "flac", { 0, 100 } },
        { "ogg-vorbis", { 0, 35 } }, { "mka-vorbis", { 1024, 35 } }, { "mka-aac", { 2048, 50 } },
        { "mka-flac", { 0, 100 } }, { "wav-s16", { 0, 90 } }, { "wav-f32", { 0, 100 } },
        { "wav-adpcm-ima", { 1024, 35 } }, { "wav-adpcm-ms", { 1024, 35 } },
    };
    for (const auto& f : formats()) {
        SCOPED_TRACE(f.label);
        const auto& e = expect.at(f.label);
        auto d = decode_file(fixture(f), 48000);
        ASSERT_TRUE(d) << d.error().message;
        const double expected = SOURCE_FRAMES * 48000 / 44100;
        EXPECT_GE(double(d->frames()), expected - 1);
        EXPECT_LE(double(d->frames()), expected + 1 + e.max_extra_source_frames * 48000.0 / 44100);
        // 0.5 amplitude sine on both channels, identical sides.
        EXPECT_NEAR(tone_amplitude(*d, 0, 1000, 48000, 48000, 432000), 0.5, 0.02);
        EXPECT_GE(sinad_db(*d, 0, 1000, 48000, 48000, 432000), e.min_sinad_db);
        double side_difference = 0;
        for (std::size_t i = 0; i < d->frames(); ++i)
            side_difference = std::max(side_difference, double(std::abs(d->left(i) - d->right(i))));
        EXPECT_LT(side_difference, 0.005); // joint stereo coding may differ slightly
    }
}

TEST(Decoder, ChannelsMapFirstTwoAndMonoFeedsBoth)
{
    const Format wav { "wav-s16", "wav", "pcm_s16le" };
    const Format flac { "flac", "flac", "flac" };
    struct Case {
        Format format;
        int rate;
        int channels;
        std::uint32_t output_rate;
    };
    const Case cases[] = {
        { wav, 96000, 6, 48000 }, // 5.1 at 96 kHz: channel 0 (0.1, 200 Hz) left, channel 1 (0.2, 300 Hz) right
        { flac, 48000, 6, 48000 }, // the same without rate conversion
        { wav, 44100, 1, 48000 }, // mono: 0.1 at 200 Hz on both sides, not -3 dB
        { flac, 96000, 1, 44100 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} Hz {} ch", c.format.label, c.rate, c.channels));
        auto d = decode_file(fixture(c.format, "channels", 10, c.rate, c.channels), c.output_rate);
        ASSERT_TRUE(d) << d.error().message;
        const auto rate = double(c.output_rate);
        EXPECT_NEAR(double(d->frames()), 10 * rate, 1);
        const std::size_t from = std::size_t(rate), to = std::size_t(9 * rate);
        EXPECT_NEAR(tone_amplitude(*d, 0, 200, rate, from, to), 0.1, 0.001);
        if (c.channels == 1) {
            for (std::size_t i = 0; i < d->frames(); ++i)
                ASSERT_EQ(d->left(i), d->right(i)) << i;
            continue;
        }
        EXPECT_NEAR(tone_amplitude(*d, 1, 300, rate, from, to), 0.2, 0.001);
        // No trace of the dropped channels (400 to 700 Hz) or of a downmix.
        for (int ch = 0; ch < 2; ++ch)
            for (double hz : { 400.0, 500.0, 600.0, 700.0 })
                EXPECT_LT(tone_amplitude(*d, ch, hz, rate, from, to), 1e-4) << ch << " " << hz;
        EXPECT_LT(tone_amplitude(*d, 0, 300, rate, from, to), 1e-4);
        EXPECT_LT(tone_amplitude(*d, 1, 200, rate, from, to), 1e-4);
    }
}

// The rate conversion is band-limited: a clean sine stays clean at 44.1 -> 48 kHz, nothing above the
// output's Nyquist folds into the audible band, and an equal rate passes the samples through unchanged.
TEST(Decoder, RateConversionQuality)
{
    const Format f32 { "wav-f32", "wav", "pcm_f32le" };
    for (double hz : { 1000.0, 10000.0 }) {
        auto d = decode_file(fixture(f32, fmt::format("sine:{}", hz), 10, 44100, 2), 48000);
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_NEAR(double(d->frames()), 480000, 1);
        const double sinad = sinad_db(*d, 0, hz, 48000, 4800, 475200);
        EXPECT_GE(sinad, 95.0) << hz << " Hz";
    }
    // A 30 kHz tone at 96 kHz has no place at 48 kHz: it must vanish, not fold to 18 kHz.
    auto ultrasonic = decode_file(fixture(f32, "sine:30000", 10, 96000, 2), 48000);
    ASSERT_TRUE(ultrasonic);
    EXPECT_NEAR(double(ultrasonic->frames()), 480000, 1);
    EXPECT_LT(rms(*ultrasonic, 0, 4800, 475200), 0.5 * 1e-4); // at least 80 dB down
    EXPECT_LT(tone_amplitude(*ultrasonic, 0, 18000, 48000, 4800, 475200), 1e-5);

    // 48 kHz in, 48 kHz out: every 16-bit sample exactly, none repeated or dropped.
    const auto path = fixture({ "wav-s16", "wav", "pcm_s16le" }, "pink", 2, 48000, 2);
    auto d = decode_file(path, 48000);
    ASSERT_TRUE(d);
    const auto bytes = test_support::read_file_bytes(path);
    const std::size_t data = bytes.size() - 2 * 2 * 96000; // the samples are the file's tail
    ASSERT_EQ(d->frames(), 96000u);
    for (std::size_t i = 0; i < 2 * 96000; ++i) {
        const auto sample = std::int16_t(bytes[data + 2 * i] | (bytes[data + 2 * i + 1] << 8));
        ASSERT_EQ(d->samples[i], float(sample) / 32768.0f) << i;
    }
}

// Starts land at the target (at or before it, within the timestamp precision of the container):
// the window from 200 ms after the start is found at its place in a full decode of the same file.
TEST(Decoder, StartPositionsLandAtTheTarget)
{
    struct Tolerance {
        long early;
        long late;
    };
    const std::map<std::string, Tolerance> tolerance {
        { "mka-vorbis", { 220, 0 } }, // millisecond block times and Vorbis' overlap
        { "mka-aac", { 0, 44 } }, { "mka-flac", { 0, 44 } }, // millisecond timestamps
        { "wav-adpcm-ima", { 0, 132 } }, { "wav-adpcm-ms", { 0, 132 } }, // a rounded byte rate
    };
    auto check = [&](const Format& f, double seconds, std::initializer_list<double> targets) {
        SCOPED_TRACE(fmt::format("{} {} s", f.label, seconds));
        const auto path = fixture(f, "pink", seconds);
        auto full = decode_file(path, 44100);
        ASSERT_TRUE(full) << full.error().message;
        const auto tol = tolerance.contains(f.label) ? tolerance.at(f.label) : Tolerance { 0, 0 };
        for (double t : targets) {
            auto from = decode_file(path, 44100, t, 20000);
            ASSERT_TRUE(from) << from.error().message;
            ASSERT_EQ(from->frames(), 20000u);
            // Timelines with priming (no gapless header) hold it before the target as well.
            const long target = std::lround(t * 44100);
            double score = 0;
            const long found = locate(*full, *from, 8820, 4096, target + 8820, 3000, &score) - 8820;
            EXPECT_GT(score, 0.9) << t;
            EXPECT_GE(found, target - tol.early) << t;
            EXPECT_LE(found, target + tol.late) << t;
        }
    };
    for (const auto& f : formats())
        check(f, 10, { 0.5, 3.3, 7.77 });
    check(format_named("flac"), 300, { 0.5, 150.25, 299 });
    check(format_named("mp3-vbr-lame-tag"), 300, { 0.5, 150.25, 299 });
}

// MP3 starts: constant bit rate files (with an Info tag, without any tag, MPEG-2 at 22.05 kHz) are
// entered near the target by frame arithmetic and read only a little of the file; variable ones are
// scanned from the start. Both land where a full decode has the target, to the frame.
TEST(Decoder, Mp3StartsLandExactlyAndConstantRatesSkipThePrefix)
{
    struct Case {
        Format format;
        int rate;
        bool skips_prefix;
    };
    const Case cases[] = {
        { { "mp3-cbr320-info", "mp3", "mp3", { "-b:a", "320k" } }, 44100, true },
        { { "mp3-cbr128-no-tag", "mp3", "mp3", { "-b:a", "128k", "-write_xing", "0" } }, 44100, true },
        { { "mp3-cbr48-mpeg2", "mp3", "mp3", { "-b:a", "48k" } }, 22050, true },
        { { "mp3-vbr-xing", "mp3", "mp3", { "-q:a", "4" } }, 44100, false },
        { { "mp3-vbr-no-tag", "mp3", "mp3", { "-q:a", "4", "-write_xing", "0" } }, 44100, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format.label);
        const auto path = fixture(c.format, "pink", 300, c.rate);
        const auto bytes = test_support::read_file_bytes(path);
        auto full = decode_file(path, 44100);
        ASSERT_TRUE(full) << full.error().message;
        for (double t : { 0.5, 12.0, 150.25, 200.0, 299.0 }) {
            SCOPED_TRACE(t);
            auto source = std::make_unique<MemorySource>(bytes, true, 65536);
            const auto bytes_read = source->bytes_read;
            Decoded from;
            std::atomic<bool> cancel { false };
            auto r = decoder::decode_seekable(
                std::move(source), "m.mp3", "", 44100, t, 20000, cancel, nullptr, collect(from));
            ASSERT_TRUE(r) << r.error().message;
            ASSERT_EQ(from.frames(), 20000u);
            const long target = std::lround(t * 44100);
            double score = 0;
            const long found = locate(*full, from, 8820, 4096, target + 8820, 3000, &score) - 8820;
            EXPECT_GT(score, 0.9);
            // A 22.05 kHz source lands to its own sample, half an output frame either way.
            EXPECT_GE(found, target);
            EXPECT_LE(found, target + (c.rate == 44100 ? 0 : 1));
            if (t >= 150) {
                const double share = double(*bytes_read) / double(bytes.size());
                if (c.skips_prefix)
                    EXPECT_LT(share, 0.1);
                else
                    EXPECT_GT(share, t / 300 - 0.05);
            }
        }
    }
}

// A source that notes where each read started, for the regions a seek touched.
class ReadLog final : public audio::ByteSource {
public:
    explicit ReadLog(std::unique_ptr<audio::ByteSource> inner, std::shared_ptr<std::vector<std::uint64_t>> starts)
        : m_inner(std::move(inner))
        , m_starts(std::move(starts))
    {
    }
    audio::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override
    {
        m_starts->push_back(m_position);
        auto n = m_inner->read(buffer);
        if (n)
            m_position += *n;
        return n;
    }
    bool seekable() const override { return true; }
    audio::IoResult<std::uint64_t> seek(audio::SeekFrom from, std::int64_t offset) override
    {
        auto at = m_inner->seek(from, offset);
        if (at)
            m_position = *at;
        return at;
    }
    std::optional<std::uint64_t> length() const override { return m_inner->length(); }

private:
    std::unique_ptr<audio::ByteSource> m_inner;
    std::shared_ptr<std::vector<std::uint64_t>> m_starts;
    std::uint64_t m_position = 0;
};

// The frame check's CRC-16 (FLAC's: polynomial 0x8005, initial 0, not reflected): the standard
// check value, and any bytes followed by their own CRC (high byte first, as in a frame's footer)
// leave 0, which fails when the table is indexed or shifted the wrong way.
TEST(Decoder, FlacFrameCrcMatchesTheStandard)
{
    const std::string check = "123456789";
    EXPECT_EQ(
        audio::flac_seek::crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xFEE8);
    EXPECT_EQ(audio::flac_seek::crc16({}), 0);
    std::mt19937 random(7);
    for (std::size_t size : { 1u, 2u, 17u, 4096u }) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& byte : bytes)
            byte = std::uint8_t(random());
        const auto crc = audio::flac_seek::crc16(bytes);
        bytes.push_back(std::uint8_t(crc >> 8));
        bytes.push_back(std::uint8_t(crc & 0xFF));
        EXPECT_EQ(audio::flac_seek::crc16(bytes), 0) << size;
    }
}

// FLAC starts are entered at the frame that holds the target, found where the file's length puts
// it: they land where a full decode has the target, to the sample, without reading the end of the
// file (the library's own search reads backwards from it) and, where the bit rate is even, within
// a few hundred kilobytes of the target. A file whose first half is near silence compresses unevenly,
// so the first estimate misses and later ones narrow in.
TEST(Decoder, FlacStartsLandExactlyWithoutReadingTheEnd)
{
    struct Case {
        Format format;
        int rate;
        int channels;
        bool even; // an even bit rate: the first estimate holds the target
    };
    const Case cases[] = {
        { { "flac", "flac", "flac" }, 44100, 2, true },
        { { "flac-quiet-half", "flac", "flac", { "-af", "volume='if(lt(t,150),0.003,1)':eval=frame" } }, 44100, 2,
            false },
        { { "flac-1152-mono", "flac", "flac", { "-frame_size", "1152" } }, 48000, 1, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format.label);
        const auto path = fixture(c.format, "pink", 300, c.rate, c.channels);
        const auto bytes = test_support::read_file_bytes(path);
        auto full = decode_file(path, 44100);
        ASSERT_TRUE(full) << full.error().message;
        for (double t : { 0.5, 12.0, 100.0, 150.25, 200.0, 299.0 }) {
            SCOPED_TRACE(t);
            auto starts = std::make_shared<std::vector<std::uint64_t>>();
            auto source = std::make_unique<ReadLog>(std::make_unique<MemorySource>(bytes, true, 65536), starts);
            Decoded from;
            std::atomic<bool> cancel { false };
            auto r = decoder::decode_seekable(
                std::move(source), "m.flac", "", 44100, t, 20000, cancel, nullptr, collect(from));
            ASSERT_TRUE(r) << r.error().message;
            ASSERT_EQ(from.frames(), 20000u);
            const long target = std::lround(t * 44100);
            double score = 0;
            const long found = locate(*full, from, 8820, 4096, target + 8820, 3000, &score) - 8820;
            EXPECT_GT(score, 0.9);
            EXPECT_GE(found, target);
            EXPECT_LE(found, target + (c.rate == 44100 ? 0 : 1));
            if (t >= 12 && t < 299) {
                const std::uint64_t tail = bytes.size() - 65536;
                const std::uint64_t near = std::uint64_t(double(bytes.size()) * t / 300);
                std::uint64_t far = 0;
                for (std::uint64_t at : *starts) {
                    EXPECT_LT(at, tail) << "a read at the end of the file";
                    if (at > 262'144)
                        far = std::max(far, at > near ? at - near : near - at);
                }
                if (c.even) {
                    EXPECT_LT(far, 400'000u);
                }
            }
        }
    }
}

// A FLAC seek hands over its first frames once their own bytes are read, before the library's parser
// has read on about ten frames (over 100 KB of stereo frames of 4,608 samples), and the library's frames then follow without a
// gap: three seconds from the target equal a full decode's, sample for sample, across the hand-over.
TEST(Decoder, FlacSeeksDeliverBeforeTheParsersReadOnAndContinueSeamlessly)
{
    for (const char* label : { "flac", "flac-1152-mono" }) {
        SCOPED_TRACE(label);
        const auto path = std::string_view(label) == "flac"
            ? fixture(format_named("flac"), "pink", 300, 44100, 2)
            : fixture({ "flac-1152-mono-44k", "flac", "flac", { "-frame_size", "1152" } }, "pink", 300, 44100, 1);
        const auto bytes = test_support::read_file_bytes(path);
        auto full = decode_file(path, 44100);
        ASSERT_TRUE(full) << full.error().message;
        for (double t : { 12.0, 200.0 }) {
            SCOPED_TRACE(t);
            auto starts = std::make_shared<std::vector<std::uint64_t>>();
            auto source = std::make_unique<ReadLog>(std::make_unique<MemorySource>(bytes, true, 65536), starts);
            Decoded from;
            std::uint64_t span_at_first = 0;
            auto sink = [&](float l, float r) {
                if (from.samples.empty()) {
                    std::uint64_t low = UINT64_MAX, high = 0;
                    for (std::uint64_t at : *starts)
                        if (at > 262'144) {
                            low = std::min(low, at);
                            high = std::max(high, at);
                        }
                    span_at_first = high >= low ? high - low : 0;
                }
                from.samples.push_back(l);
                from.samples.push_back(r);
                return true;
            };
            std::atomic<bool> cancel { false };
            const std::uint64_t frames = 3 * 44100;
            auto r = decoder::decode_seekable(std::move(source), "m.flac", "", 44100, t, frames, cancel, nullptr, sink);
            ASSERT_TRUE(r) << r.error().message;
            ASSERT_EQ(from.frames(), frames);
            EXPECT_LT(span_at_first, 60'000u);
            const auto target = std::size_t(std::lround(t * 44100));
            ASSERT_LE(2 * (target + frames), full->samples.size());
            std::size_t differing = 0;
            for (std::size_t i = 0; i < from.samples.size(); ++i)
                differing += from.samples[i] != full->samples[2 * target + i];
            EXPECT_EQ(differing, 0u);
        }
    }
}

// A start of 0 or below plays from the first frame; a limit delivers exactly that many frames.
TEST(Decoder, StartsAndFrameLimits)
{
    const auto path = fixture(format_named("flac"), "pink");
    auto full = decode_file(path, 44100);
    ASSERT_TRUE(full);
    for (double start : { 0.0, -3.0 }) {
        auto d = decode_file(path, 44100, start, 1000);
        ASSERT_TRUE(d);
        ASSERT_EQ(d->frames(), 1000u);
        EXPECT_TRUE(std::equal(d->samples.begin(), d->samples.end(), full->samples.begin())) << start;
    }
    for (std::uint64_t limit : { 0u, 1u, 5u, 4097u }) {
        auto d = decode_file(path, 48000, 1.0, limit);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->frames(), limit);
    }
    // A start beyond the end delivers nothing and is no error.
    auto beyond = decode_file(path, 48000, 12.0);
    ASSERT_TRUE(beyond) << beyond.error().message;
    EXPECT_EQ(beyond->frames(), 0u);
}

TEST(Decoder, SinkStopAndCancelEndWithSuccess)
{
    const auto path = fixture(format_named("ogg-vorbis"));
    std::atomic<bool> cancel { false };
    std::uint64_t calls = 0;
    auto stopped = decoder::decode_playback_file(path, 48000, 0, cancel, [&](float, float) { return ++calls < 100; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(calls, 100u);
    EXPECT_EQ(*stopped, 99u); // the refused frame is not counted

    calls = 0;
    auto cancelled = decoder::decode_playback_file(path, 48000, 2.0, cancel, [&](float, float) {
        if (++calls == 5000)
            cancel.store(true);
        return true;
    });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(calls, 5000u);
    EXPECT_EQ(*cancelled, 5000u);

    // Raised before the call: no frame at all.
    calls = 0;
    auto early = decoder::decode_playback_file(path, 48000, 0, cancel, [&](float, float) { return ++calls, true; });
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, 0u);
    EXPECT_EQ(calls, 0u);
}

TEST(Decoder, FailuresGiveReadyTexts)
{
    test_support::TempDir dir;
    std::atomic<bool> cancel { false };
    auto none = [](float, float) { return true; };
    auto text_of = [&](const std::filesystem::path& path, std::uint32_t rate = 48000) {
        auto r = decoder::decode_file_range(path, rate, 0, decoder::NO_FRAME_LIMIT, cancel, none);
        return r ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(text_of(dir / "missing.mp3"), "No such file or directory");
    EXPECT_EQ(text_of(dir.path()), "Is a directory");
    std::vector<std::uint8_t> noise(1 << 20);
    std::uint32_t seed = 1;
    for (auto& b : noise)
        b = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    EXPECT_EQ(text_of(test_support::write_fixture_bytes("noise.dat", noise)), "Invalid data found when processing input");
    std::ofstream(dir / "cue.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n";
    EXPECT_EQ(text_of(dir / "cue.srt"), "No audio track");
    EXPECT_EQ(text_of(fixture(format_named("flac")), 0), "Invalid audio format");
}

// Damage: a corrupt packet in the middle is skipped, a cut file decodes up to the cut, a header-only
// WAV has no frames, and a moov-at-end M4A without its index cannot be opened.
TEST(Decoder, DamagedFiles)
{
    for (const auto& label : { "mp3-vbr-lame-tag", "flac", "ogg-vorbis", "m4a-faststart", "wav-s16" }) {
        SCOPED_TRACE(label);
        const auto path = fixture(format_named(label));
        auto bytes = test_support::read_file_bytes(path);
        // Corrupt 600 bytes in the middle.
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 600; ++i)
            bytes[i] = std::uint8_t(i * 131 + 7);
        auto corrupt = decode_file(test_support::write_fixture_bytes(std::string(label) + "-corrupt." + path.extension().string().substr(1), bytes), 48000);
        ASSERT_TRUE(corrupt) << corrupt.error().message;
        EXPECT_GT(double(corrupt->frames()), 0.75 * 480000);
        // It goes on after the damage, to the end.
        ASSERT_GT(corrupt->frames(), 100000u);
        EXPECT_NEAR(tone_amplitude(*corrupt, 0, 1000, 48000, corrupt->frames() - 70000, corrupt->frames() - 1000), 0.5, 0.02);
    }
    for (const auto& label : { "mp3-vbr-lame-tag", "flac", "ogg-vorbis", "m4a-faststart", "mka-aac", "mka-vorbis", "wav-s16" }) {
        SCOPED_TRACE(label);
        const auto path = fixture(format_named(label));

        const auto size = std::filesystem::file_size(path);
        auto half = decode_file(test_support::truncated_copy(path, size / 2, std::string(label) + "-half" + path.extension().string()), 48000);
        ASSERT_TRUE(half) << half.error().message;
        // Headers come first, so half the bytes hold a little less than half the time.
        EXPECT_GT(double(half->frames()), 0.38 * 480000);
        EXPECT_LT(double(half->frames()), 0.55 * 480000);
    }
    // AAC damage: the decoder reports it with several codes, not only invalid data. 2 KiB of random
    // bytes at several places of each file, away from the index of the M4A files.
    for (const auto& label : { "adts", "m4a-faststart", "m4a-moov-at-end" }) {
        const auto path = fixture(format_named(label));
        const auto clean = test_support::read_file_bytes(path);
        std::mt19937 random(20261216);
        for (const double at : { 0.15, 0.3, 0.45, 0.5, 0.6, 0.75 }) {
            for (int round = 0; round < 3; ++round) {
                const auto offset = std::size_t(at * double(clean.size())) + std::size_t(round) * 4099;
                SCOPED_TRACE(fmt::format("{} damaged at byte {}", label, offset));
                auto bytes = clean;
                for (std::size_t i = offset; i < offset + 2048 && i < bytes.size(); ++i)
                    bytes[i] = std::uint8_t(random());
                auto damaged = decode_file(
                    test_support::write_fixture_bytes(
                        fmt::format("{}-damaged-{}.{}", label, offset, path.extension().string().substr(1)), bytes),
                    48000);
                ASSERT_TRUE(damaged) << damaged.error().message;
                // The damaged frames are lost (a damaged ADTS length can swallow a second of them, as
                // with the ffmpeg command line), the rest of the track plays to the end.
                EXPECT_GT(double(damaged->frames()), 0.8 * 480000);
                EXPECT_NEAR(
                    tone_amplitude(*damaged, 0, 1000, 48000, damaged->frames() - 70000, damaged->frames() - 1000), 0.5,
                    0.02);
            }
        }
    }

    const auto moov_at_end = fixture(format_named("m4a-moov-at-end"));
    auto cut = decode_file(test_support::truncated_copy(moov_at_end, std::filesystem::file_size(moov_at_end) / 2, "m4a-moov-at-end-half.m4a"), 48000);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "Invalid data found when processing input");

    auto header_only = decode_file(header_only_wav(), 48000);
    ASSERT_TRUE(header_only) << header_only.error().message;
    EXPECT_EQ(header_only->frames(), 0u);
}

// The core over an unseekable source, as the network stream feeds it.
util::Result<Decoded> decode_unseekable(std::vector<std::uint8_t> bytes, std::string url, std::uint64_t start_ticks,
                                        std::function<void(MemorySource&)> setup = {},
                                        std::shared_ptr<audio::StreamSignal> signal = std::make_shared<audio::StreamSignal>(),
                                        std::uint32_t rate = 44100)
{
    auto source = std::make_unique<MemorySource>(std::move(bytes), false);
    if (setup)
        setup(*source);
    Decoded out;
    std::atomic<bool> cancel { false };
    auto r = decoder::decode_unseekable(std::move(source), signal, url, rate, start_ticks, cancel, collect(out));
    if (!r)
        return tl::unexpected(r.error());
    return out;
}

TEST(Decoder, StreamSkipsToTheStartFrameExactly)
{
    // 0.5 s into an MP3 of 1,152-frame buffers: 19 buffers go whole, output starts at frame 162 of the
    // 20th, that is at source frame 22,050.
    const auto path = fixture(format_named("mp3-vbr-lame-tag"), "pink");
    auto full = decode_file(path, 44100);
    ASSERT_TRUE(full);
    auto bytes = test_support::read_file_bytes(path);
    auto d = decode_unseekable(bytes, "http://host/Audio/1/stream.mp3?api_key=x", 5'000'000);
    ASSERT_TRUE(d) << d.error().message;
    // Unseekable, the decoder cannot learn the end padding of the gapless header: up to a block more.
    ASSERT_GE(d->frames(), full->frames() - 22050);
    ASSERT_LE(d->frames(), full->frames() - 22050 + 1152);
    EXPECT_TRUE(std::equal(d->samples.begin(), d->samples.begin() + 8192, full->samples.begin() + 2 * 22050));

    // Started beyond its end: everything is discarded, and that is no error.
    auto beyond = decode_unseekable(bytes, "http://host/Audio/1/stream", 200'000'000);
    ASSERT_TRUE(beyond) << beyond.error().message;
    EXPECT_EQ(beyond->frames(), 0u);
}

TEST(Decoder, StreamEndsWithTheSourcesOwnText)
{
    auto bytes = test_support::read_file_bytes(fixture(format_named("ogg-vorbis")));
    const auto cut_at = bytes.size() / 2;

    // The reader recorded why the stream ended: that text is the result, whatever the library saw.
    auto signal = std::make_shared<audio::StreamSignal>();
    auto recorded = decode_unseekable(bytes, "http://h/stream", 0, [&](MemorySource& s) {
        s.fail_at = cut_at;
        s.failure = { audio::IoErrorKind::UnexpectedEof, "Audio response ended before its declared length" };
        s.on_failure = [&] { signal->record_error("Audio response ended before its declared length"); };
    }, signal);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().message, "Audio response ended before its declared length");

    // An I/O error without a recorded text gives the source's own text, not the library's code.
    auto plain = decode_unseekable(bytes, "http://h/stream", 0, [&](MemorySource& s) {
        s.fail_at = cut_at;
        s.failure = { audio::IoErrorKind::Other, "connection reset by peer" };
    });
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "connection reset by peer");

    // Failing while the container is probed reports the source as well.
    auto early = decode_unseekable(bytes, "http://h/stream", 0, [&](MemorySource& s) {
        s.fail_at = 100;
        s.failure = { audio::IoErrorKind::Other, "Playback cancelled" };
    });
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "Playback cancelled");

    // A clean end of a body whose length was not declared is success.
    auto whole = decode_unseekable(bytes, "http://h/stream", 0);
    ASSERT_TRUE(whole);
    EXPECT_NEAR(double(whole->frames()), 441000, 1);

    // An index at the end of the file cannot be reached without seeking.
    auto m4a = decode_unseekable(test_support::read_file_bytes(fixture(format_named("m4a-moov-at-end"))), "http://h/stream", 0);
    ASSERT_FALSE(m4a);
    EXPECT_EQ(m4a.error().message, "Invalid data found when processing input");
}

TEST(Decoder, StreamHintsComeFromTheUrlPath)
{
    EXPECT_EQ(decoder::stream_url_hint("http://h/Audio/1/stream.mp3?static=false&x=a.b"), "mp3");
    EXPECT_EQ(decoder::stream_url_hint("http://h/Audio/1/stream?static=true"), std::nullopt);
    EXPECT_EQ(decoder::stream_url_hint("http://h/Audio/1/stream.opus67"), std::nullopt);
    EXPECT_EQ(decoder::stream_url_hint("http://h/radio."), "");
    EXPECT_EQ(decoder::stream_url_hint("radio"), "radio");
    // Every format decodes from a stream without any hint (the static stream address gives none).
    for (const auto& label : { "mp3-cbr-no-xing", "adts", "flac", "ogg-vorbis", "mka-vorbis", "m4a-faststart", "wav-adpcm-ms" }) {
        auto d = decode_unseekable(test_support::read_file_bytes(fixture(format_named(label))), "http://h/Audio/1/stream?static=true", 0);
        ASSERT_TRUE(d) << label << ": " << d.error().message;
        EXPECT_GT(d->frames(), 440000u) << label;
    }
}

// Over a seekable source of its own (as the range source is), the source's failures reach the
// caller as its own texts, and `delivered_any` tells whether a frame got through first.
TEST(Decoder, SeekableSourceFailuresAndDeliveredAny)
{
    const auto bytes = test_support::read_file_bytes(fixture(format_named("flac"), "pink"));
    auto run = [&](std::optional<std::uint64_t> fail_at, double start, bool& delivered) {
        auto source = std::make_unique<MemorySource>(bytes, true, 65536);
        source->fail_at = fail_at;
        source->failure = { audio::IoErrorKind::Other, "Seek cancelled" };
        std::atomic<bool> cancel { false };
        return decoder::decode_seekable(std::move(source), "jellyfin-static-range", "", 44100, start,
                                        decoder::NO_FRAME_LIMIT, cancel, &delivered, [](float, float) { return true; });
    };
    bool delivered = false;
    auto early = run(2000, 5.0, delivered);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "Seek cancelled");
    EXPECT_FALSE(delivered);

    delivered = false;
    auto late = run(bytes.size() / 2, 1.0, delivered);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "Seek cancelled");
    EXPECT_TRUE(delivered);

    delivered = false;
    auto whole = run(std::nullopt, 9.0, delivered);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, 44100u);
    EXPECT_TRUE(delivered);
}

TEST(Decoder, TraceLinesOfAFileDecode)
{
    const test_support::TraceWindow trace; // the process's trace, from now on
    const auto path = fixture(format_named("flac"), "pink");
    std::atomic<bool> cancel { false };
    auto r = decoder::decode_file_range(path, 48000, 1.5, 10, cancel, [](float, float) { return true; });
    ASSERT_TRUE(r && *r == 10);
    std::string all;
    for (const auto& line : trace.lines())
        all += line + "\n";
    const auto name = path.filename().string();
    EXPECT_NE(all.find(fmt::format("decoder file_begin source=\"{}\" requested_start_seconds=1.500000 output_rate=48000", name)),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(fmt::format("decoder file_first_packet source=\"{}\" pts=", name)), std::string::npos) << all;
    EXPECT_NE(all.find("requested_start_seconds=1.500000 actual_seek_seconds="), std::string::npos) << all;
    EXPECT_NE(all.find(fmt::format("decoder file_first_pcm source=\"{}\" source_seconds=Some(1.5) packet_pts=", name)),
              std::string::npos)
        << all;
}

// A header that declares a rate far past any real audio is refused, not converted.
TEST(Decoder, AnAbsurdSampleRateIsRefused)
{
    auto le = [](std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::uint32_t rate = 142'000'000;
    const std::uint32_t data_bytes = 8192;
    std::vector<std::uint8_t> wav { 'R', 'I', 'F', 'F' };
    le(wav, 36 + data_bytes, 4);
    wav.insert(wav.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    le(wav, 16, 4);
    le(wav, 1, 2); // PCM
    le(wav, 2, 2);
    le(wav, rate, 4);
    le(wav, rate * 4, 4);
    le(wav, 4, 2);
    le(wav, 16, 2);
    wav.insert(wav.end(), { 'd', 'a', 't', 'a' });
    le(wav, data_bytes, 4);
    for (std::uint32_t i = 0; i < data_bytes; ++i)
        wav.push_back(static_cast<std::uint8_t>(i * 31));
    auto d = decode_unseekable(wav, "http://host/Audio/1/stream.wav", 0);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message.find("Unsupported sample rate: 142000000 Hz"), std::string::npos) << d.error().message;
}

} // namespace
