/*
 * Builds the inputs of the audio tests and measures what the decoder makes of them. A Format
 * becomes a file path through fixture(), decode_file() turns that path into a Decoded, and the
 * measuring functions read its samples by channel and frame index. Apart from the upper end in
 * rms(), callers must keep their sample ranges inside the decoded frames. MemorySource takes the
 * place of a file where a test needs short reads, a refused seek or a failure at a chosen byte,
 * and read_to_end() drains such a source.
 */
#pragma once

// Shared helpers of the audio tests: the fixture set and measurements of decoded audio.

#include "audio/byte_source.h"
#include "audio/decoder.h"
#include "support/audio_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace audio_test {

using test_support::AudioFixture;

// One container/codec pair of the 10 s fixture set, 44.1 kHz stereo.
struct Format {
    std::string label;
    std::string container;
    std::string codec;
    std::vector<std::string> extra = {};
};

// Built on the first call and kept until the program ends, so references into it, such as those
// format_named() returns, stay valid.
inline const std::vector<Format>& formats()
{
    static const std::vector<Format> all {
        { "mp3-vbr-lame-tag", "mp3", "mp3", { "-q:a", "4" } },
        { "mp3-cbr-no-xing", "mp3", "mp3", { "-b:a", "192k", "-write_xing", "0" } },
        { "m4a-faststart", "m4a", "aac", { "-movflags", "+faststart" } },
        { "m4a-moov-at-end", "m4a", "aac" },
        { "adts", "aac", "aac" },
        { "flac", "flac", "flac" },
        { "ogg-vorbis", "ogg", "vorbis" },
        { "mka-vorbis", "mka", "vorbis" },
        { "mka-aac", "mka", "aac" },
        { "mka-flac", "mka", "flac" },
        { "wav-s16", "wav", "pcm_s16le" },
        { "wav-f32", "wav", "pcm_f32le" },
        { "wav-adpcm-ima", "wav", "adpcm_ima_wav" },
        { "wav-adpcm-ms", "wav", "adpcm_ms" },
    };
    return all;
}

inline std::filesystem::path fixture(const Format& f, const std::string& signal = "sine:1000", double seconds = 10.0,
                                     int rate = 44100, int channels = 2)
{
    std::string sig = signal;
    std::replace(sig.begin(), sig.end(), ':', '-');
    // The name leaves out `extra`, so formats that differ only there need labels of their own, as
    // the two mp3 and the two m4a entries have.
    auto name = fmt::format("{}-{}-{}s-{}-{}ch", f.label, sig, seconds, rate, channels);
    return test_support::audio_fixture(
        AudioFixture { name, f.container, f.codec, seconds, rate, channels, signal, f.extra });
}

inline const Format& format_named(const std::string& label)
{
    for (const auto& f : formats())
        if (f.label == label)
            return f;
    throw std::runtime_error("no format " + label);
}

// A WAV with its header and no samples (data size 0).
inline std::filesystem::path header_only_wav()
{
    std::vector<std::uint8_t> h;
    auto text = [&](const char* t) { h.insert(h.end(), t, t + 4); };
    // Least significant byte first, as RIFF requires, whatever the host's byte order: 36 is stored
    // as 24 00 00 00 in hex.
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(std::uint8_t(v >> (8 * i))); };
    auto u16 = [&](std::uint16_t v) { h.push_back(std::uint8_t(v)); h.push_back(std::uint8_t(v >> 8)); };
    // 36 counts the bytes after this size field: 4 for "WAVE", 8 + 16 for the format chunk and 8
    // for the header of the data chunk.
    text("RIFF"); u32(36); text("WAVE");
    text("fmt "); u32(16); u16(1); u16(2); u32(44100); u32(44100 * 4); u16(4); u16(16);
    text("data"); u32(0);
    return test_support::write_fixture_bytes("header-only.wav", h);
}

// Interleaved stereo frames.
struct Decoded {
    std::vector<float> samples;
    std::size_t frames() const { return samples.size() / 2; }
    float left(std::size_t i) const { return samples[2 * i]; }
    float right(std::size_t i) const { return samples[2 * i + 1]; }
};

inline audio::decoder::FrameSink collect(Decoded& out)
{
    // The sink holds a reference, so `out` must outlive it. Two floats go in per call, which keeps
    // the sample count even, as frames() needs.
    return [&out](float l, float r) {
        out.samples.push_back(l);
        out.samples.push_back(r);
        return true;
    };
}

inline util::Result<Decoded> decode_file(const std::filesystem::path& path, std::uint32_t rate, double start = 0,
                                         std::uint64_t limit = audio::decoder::NO_FRAME_LIMIT)
{
    Decoded out;
    std::atomic<bool> cancel { false };
    auto r = audio::decoder::decode_file_range(path, rate, start, limit, cancel, collect(out));
    if (!r)
        return tl::unexpected(r.error());
    // The decoder's count must match what its sink received. A mismatch fails the calling test,
    // but the samples are still returned.
    EXPECT_EQ(*r, out.frames());
    return out;
}

inline double rms(const Decoded& d, int channel, std::size_t from, std::size_t to)
{
    double sum = 0;
    to = std::min(to, d.frames());
    for (std::size_t i = from; i < to; ++i) {
        const double v = d.samples[2 * i + std::size_t(channel)];
        sum += v * v;
    }
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

// Amplitude of the `freq` component of a channel over [from, to), by projection on sin and cos.
inline double tone_amplitude(const Decoded& d, int channel, double freq, double rate, std::size_t from, std::size_t to)
{
    // For A * sin(phase) over n frames, the sum with sin comes to about A * n / 2, hence the
    // factor 2 / n at the end. Using sin and cos together makes the result independent of the
    // tone's own phase. Whole periods give the cleanest value: 441 frames hold 10 periods of 1000
    // Hz at 44.1 kHz. An empty range would divide by zero.
    double s = 0, c = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double phase = 2 * std::numbers::pi * freq * double(i) / rate; // phase in double
        const double v = d.samples[2 * i + std::size_t(channel)];
        s += v * std::sin(phase);
        c += v * std::cos(phase);
    }
    const double n = double(to - from);
    return 2 * std::sqrt(s * s + c * c) / n;
}

// Signal-to-noise-and-distortion of a sine of known frequency: the best-fitting sine (least squares
// on sin, cos and offset) against everything else.
inline double sinad_db(const Decoded& d, int channel, double freq, double rate, std::size_t from, std::size_t to)
{
    double ss = 0, cc = 0, sc = 0, vs = 0, vc = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double phase = 2 * std::numbers::pi * freq * double(i) / rate;
        const double sn = std::sin(phase), cs = std::cos(phase);
        const double v = d.samples[2 * i + std::size_t(channel)];
        ss += sn * sn;
        cc += cs * cs;
        sc += sn * cs;
        vs += v * sn;
        vc += v * cs;
    }
    // Solves a * ss + b * sc = vs and a * sc + b * cc = vc by Cramer's rule. The sc terms correct
    // for ranges that are not whole periods, where sin and cos are not orthogonal. A single frame
    // makes `det` zero, so the range must be longer.
    const double det = ss * cc - sc * sc;
    const double a = (vs * cc - vc * sc) / det;
    const double b = (vc * ss - vs * sc) / det;
    double signal = 0, noise = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double phase = 2 * std::numbers::pi * freq * double(i) / rate;
        const double fit = a * std::sin(phase) + b * std::cos(phase);
        const double v = d.samples[2 * i + std::size_t(channel)];
        signal += fit * fit;
        noise += (v - fit) * (v - fit);
    }
    // The floor keeps a perfect fit from dividing by zero. A signal with 1000 times the energy of
    // the residue gives 30 dB.
    return 10 * std::log10(signal / std::max(noise, 1e-300));
}

// Where `window` (left channel) sits in `reference`, searched in [expected - span, expected + span]:
// the offset of the best normalised correlation.
inline long locate(const Decoded& reference, const Decoded& window, std::size_t window_from, std::size_t length,
                   long expected, long span, double* best_score = nullptr)
{
    long best = -1;
    // Below the lowest possible correlation of -1, so the first lag tried becomes the best. If no
    // lag fits into `reference`, the function returns -1 and this score.
    double best_value = -2;
    double wnorm = 0;
    for (std::size_t i = 0; i < length; ++i)
        wnorm += double(window.left(window_from + i)) * window.left(window_from + i);
    for (long lag = std::max(0L, expected - span); lag <= expected + span; ++lag) {
        if (std::size_t(lag) + length > reference.frames())
            break;
        double dot = 0, rnorm = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const double r = reference.left(std::size_t(lag) + i);
            dot += r * window.left(window_from + i);
            rnorm += r * r;
        }
        // Dividing by both norms removes loudness: a window at half level still scores 1 at its
        // true place. The floor makes silence score 0 instead of dividing by zero.
        const double value = dot / std::sqrt(std::max(wnorm * rnorm, 1e-300));
        if (value > best_value) {
            best_value = value;
            best = lag;
        }
    }
    if (best_score)
        *best_score = best_value;
    return best;
}

// Reads the source to its end, appending to `into`; the failure text, or nothing at the end.
inline std::optional<std::string> read_to_end(audio::ByteSource& source, std::vector<std::uint8_t>& into,
                                              std::size_t piece = 65536)
{
    // `piece` must not be 0, since an empty buffer can read 0 bytes, which the loop takes for the
    // end. Bytes read before a failure stay in `into`.
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
        auto n = source.read(buffer);
        if (!n)
            return n.error().message;
        if (*n == 0)
            return std::nullopt;
        into.insert(into.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*n));
    }
}

// A source over bytes in memory, unseekable or seekable, that hands out at most `piece` bytes per
// read (as a network would) and can fail after `fail_at` bytes with an error of its own.
class MemorySource final : public audio::ByteSource {
public:
    MemorySource(std::vector<std::uint8_t> bytes, bool seekable, std::size_t piece = 1024)
        : m_bytes(std::move(bytes))
        , m_seekable(seekable)
        , m_piece(piece)
    {
    }

    // Reads are cut to stop exactly here, and the next one fails: with pieces of 1024 and a value
    // of 1500, reads give 1024, then 476, then the failure. If it equals the length of the data,
    // the failure replaces the normal end.
    std::optional<std::uint64_t> fail_at;
    audio::IoError failure { audio::IoErrorKind::Other, "source failed" };
    // Called on each failing read, so a caller that tries again triggers it again.
    std::function<void()> on_failure;
    // Shared so that a test can still read it after the decoder destroyed the source.
    std::shared_ptr<std::uint64_t> bytes_read = std::make_shared<std::uint64_t>(0);
    // Includes seeks refused for a negative position, but not those refused because the source is
    // unseekable.
    std::size_t seeks = 0;

    audio::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override
    {
        if (buffer.empty())
            return 0;
        if (fail_at && m_position >= *fail_at) {
            if (on_failure)
                on_failure();
            return tl::unexpected(failure);
        }
        // A seek may have left the position past the end. The inner minimum then makes the
        // remainder 0 instead of letting the subtraction wrap around.
        std::size_t n = std::min({ buffer.size(), m_piece, m_bytes.size() - std::min<std::size_t>(m_position, m_bytes.size()) });
        if (fail_at)
            n = std::min<std::size_t>(n, std::size_t(*fail_at - m_position));
        if (n)
            std::memcpy(buffer.data(), m_bytes.data() + m_position, n);
        m_position += n;
        *bytes_read += n;
        return n;
    }
    bool seekable() const override { return m_seekable; }
    audio::IoResult<std::uint64_t> seek(audio::SeekFrom from, std::int64_t offset) override
    {
        if (!m_seekable)
            return audio::io_fail(audio::IoErrorKind::Unsupported, "cannot seek");
        ++seeks;
        const std::int64_t base = from == audio::SeekFrom::Start ? 0
            : from == audio::SeekFrom::End                       ? std::int64_t(m_bytes.size())
                                                                 : std::int64_t(m_position);
        if (base + offset < 0)
            return audio::io_fail(audio::IoErrorKind::Other, "negative position");
        m_position = std::size_t(base + offset);
        return std::uint64_t(m_position);
    }
    std::optional<std::uint64_t> length() const override
    {
        if (!m_seekable)
            return std::nullopt;
        return m_bytes.size();
    }

private:
    std::vector<std::uint8_t> m_bytes;
    bool m_seekable;
    std::size_t m_piece;
    std::size_t m_position = 0;
};

} // namespace audio_test
