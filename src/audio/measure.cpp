/*
 * Opens a file, passes the packets of its default track to small accumulators, and turns their
 * totals into a duration, a bitrate or a count of damage. A duration comes from the packet sum
 * where that can be had and from a full decode where it can't; it is then compared with the length
 * the caller expects. The accumulators live for one call and follow one order: set up, fed packet
 * by packet, then asked once for their answer. The combined check feeds all of them from a single
 * read and goes back to the file only when the packets can't settle the duration.
 */
#include "audio/measure.h"

#include "audio/decoder.h"
#include "audio/media_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fmt/format.h>
#include <limits>
#include <string_view>

namespace audio {
namespace {

    __extension__ typedef unsigned __int128 u128;

    constexpr std::uint64_t TICKS = 10'000'000;
    constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
    constexpr u128 U128_MAX = ~u128(0);

    // The largest value doubles as the mark of an overflow, and multiplying it by any further
    // nonzero factor leaves it there, so products can be chained and tested once at the end.
    u128 mul_sat(u128 a, u128 b)
    {
        u128 out;
        return __builtin_mul_overflow(a, b, &out) ? U128_MAX : out;
    }

    u128 add_sat(u128 a, u128 b) { return a > U128_MAX - b ? U128_MAX : a + b; }

    std::uint64_t to_u64_sat(u128 v) { return v > U64_MAX ? U64_MAX : std::uint64_t(v); }

    bool has_time_base(AVRational tb) { return tb.num > 0 && tb.den > 0; }

    // `units` of the time base in ticks, rounded to the nearest (halves up), saturating.
    std::uint64_t units_to_ticks(u128 units, AVRational tb)
    {
        // Multiplying before dividing keeps the fraction for the rounding. One unit of 1/44100 is
        // 10,000,000 / 44100 = 226.76 ticks; with half the denominator added, the division gives
        // 227.
        const u128 scaled = mul_sat(mul_sat(units, u128(tb.num)), TICKS);
        // Adding half the denominator to the saturated value could wrap round to a tiny duration,
        // so it has to leave here.
        if (scaled == U128_MAX)
            return U64_MAX;
        return to_u64_sat((scaled + u128(tb.den) / 2) / u128(tb.den));
    }

    // Visits the default track's packets until the reader fails (`visit` answers false to stop early).
    // True when reading stopped at the end of the file; any other failure's text goes to `error`.
    template <typename Visit>
    bool read_packets(media::MediaInput& input, Visit visit, std::optional<std::string>& error)
    {
        AVPacket* packet = av_packet_alloc();
        if (!packet) {
            error = media::library_error_text(AVERROR(ENOMEM));
            return false;
        }
        bool at_end = false;
        for (;;) {
            const int ret = av_read_frame(input.format(), packet);
            if (ret < 0) {
                const auto& source_error = input.source_error();
                // An error recorded by the byte source outranks the library's code: UnexpectedEof
                // counts as the end of the file whatever `ret` says, and any other kind is a
                // failure even when `ret` is AVERROR_EOF.
                if (source_error)
                    at_end = source_error->kind == IoErrorKind::UnexpectedEof;
                else
                    at_end = ret == AVERROR_EOF;
                if (!at_end)
                    error = input.error_text(ret);
                break;
            }
            const bool ours = packet->stream_index == input.track_index();
            const bool go_on = !ours || visit(*packet);
            // Packets of other streams are released too, since the next read reuses the same
            // packet. A visitor that wants to keep data past its call must take its own reference.
            av_packet_unref(packet);
            if (!go_on)
                break;
        }
        av_packet_free(&packet);
        // An early stop by `visit` also gives false, but with `error` left empty. Callers that
        // care about failures therefore test `error` and not this result.
        return at_end;
    }

    // The duration the container declares (see decoder::file_duration_ticks).
    std::optional<std::uint64_t> declared_ticks(const media::MediaInput& input)
    {
        const AVFormatContext* format = input.format();
        const AVStream* track = input.track();
        // A duration the library only guessed from the bitrate is no declared duration.
        if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
            return std::nullopt;
        // Zero stands for "nothing declared" until the end. The track's own duration wins over the
        // container's, which is in microseconds: 180,000,000 there become 1,800,000,000 ticks.
        std::uint64_t ticks = 0;
        if (track->duration != AV_NOPTS_VALUE && track->duration > 0 && has_time_base(track->time_base))
            ticks = units_to_ticks(u128(track->duration), track->time_base);
        else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) // Matroska declares only this
            ticks = units_to_ticks(u128(format->duration), AVRational { 1, AV_TIME_BASE });
        if (ticks < 1)
            return std::nullopt;
        return ticks;
    }

    // The packet sum of decoder::file_packet_duration_ticks, added up packet by packet.
    struct PacketDurations {
        // Kept in time base units and converted once, so that rounding doesn't pile up. A packet
        // of 1024 units at 1/44100 is 232,199.55 ticks; rounded one by one, 10,000 of them would
        // come out about 4,500 ticks too long.
        std::uint64_t sum = 0;
        std::uint64_t counted = 0;
        // Once set it stays set. Callers may set it before the first packet to rule the sum out
        // from the start.
        bool undefined = false;

        // False once a packet without a duration makes the sum undefined.
        bool add(const AVPacket& packet)
        {
            if (undefined)
                return false;
            if (packet.duration <= 0) {
                undefined = true;
                return false;
            }
            ++counted;
            // The room left is compared first because the unsigned addition itself would wrap
            // without notice.
            sum = sum > U64_MAX - std::uint64_t(packet.duration) ? U64_MAX : sum + std::uint64_t(packet.duration);
            return true;
        }

        util::Result<std::optional<std::uint64_t>> answer(AVRational tb, const std::optional<std::string>& error) const
        {
            // The order matters: a sum that can't be formed is reported as absent even when the
            // read failed as well, and judge_duration then decodes the file instead of passing on
            // the read error.
            if (!has_time_base(tb) || undefined)
                return std::nullopt;
            if (error)
                return util::fail(*error);
            // No packets at all is a measured zero, not an absent answer, so judge_duration
            // rejects the file without decoding it.
            if (counted == 0)
                return std::uint64_t(0);
            return units_to_ticks(sum, tb);
        }
    };

    // The bytes and durations of decoder::file_audio_bitrate_bps.
    struct PacketRate {
        u128 bytes = 0;
        u128 duration = 0;

        void add(const AVPacket& packet)
        {
            // A packet without a duration still adds its bytes here, unlike in PacketDurations,
            // where it voids the whole sum.
            bytes = add_sat(bytes, u128(std::max(packet.size, 0)));
            duration = add_sat(duration, u128(std::max<std::int64_t>(packet.duration, 0)));
        }

        util::Result<std::uint64_t> answer(AVRational tb) const
        {
            if (!has_time_base(tb))
                return util::fail("Audio time base is unavailable");
            if (bytes == 0 || duration == 0)
                return util::fail("Could not measure encoded audio bitrate");
            // Bytes × 8 × den over duration × num, divided last and rounded down: 40,000 bytes
            // over 44,100 units of 1/44100 give 320,000 bits per second. The divisor can't be
            // zero, as the duration and the time base were checked above.
            const u128 bits = mul_sat(mul_sat(bytes, 8), u128(tb.den));
            const u128 time = mul_sat(duration, u128(tb.num));
            const u128 rate = bits / time;
            if (rate > U64_MAX)
                return util::fail("Measured audio bitrate is out of range");
            return std::uint64_t(rate);
        }
    };

    // The strict decode of decode_error_count, fed packet by packet.
    class StrictDecode {
    public:
        ~StrictDecode()
        {
            // Both calls accept a null pointer, so this also cleans up after an open() that failed
            // halfway.
            av_frame_free(&m_frame);
            avcodec_free_context(&m_codec);
        }

        // Call once, before the first packet is read.
        util::Result<void> open(const AVStream& track)
        {
            const AVCodec* codec = avcodec_find_decoder(track.codecpar->codec_id);
            if (!codec)
                return util::fail("Unsupported audio codec");
            m_codec = avcodec_alloc_context3(codec);
            m_frame = av_frame_alloc();
            if (!m_codec || !m_frame)
                return util::fail(media::library_error_text(AVERROR(ENOMEM)));
            int ret = avcodec_parameters_to_context(m_codec, track.codecpar);
            if (ret >= 0) {
                // The time base and the strict checks have to be in the context before
                // avcodec_open2 sets the decoder up with them.
                m_codec->pkt_timebase = track.time_base;
                media::use_strict_checks(*m_codec);
                ret = avcodec_open2(m_codec, codec, nullptr);
            }
            if (ret < 0)
                return util::fail(media::library_error_text(ret));
            // The starting point for finish(): whatever was logged up to here, opening the codec
            // included, is not counted as damage.
            m_logged_before = media::library_errors_logged();
            return {};
        }

        void add(const AVPacket& packet)
        {
            // A marked packet is still decoded and counts again if the decoder refuses it, so the
            // total is a number of signs of damage and not of damaged packets.
            if (packet.flags & AV_PKT_FLAG_CORRUPT)
                ++m_errors;
            const int sent = avcodec_send_packet(m_codec, &packet);
            // EAGAIN and AVERROR_EOF speak of the decoder's state and not of the packet, so they
            // are no damage.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF)
                ++m_errors;
            drain();
        }

        std::uint64_t finish()
        {
            // The empty packet makes the decoder hand out the frames it still holds back. It takes
            // no more packets after that, so this call comes last.
            if (avcodec_send_packet(m_codec, nullptr) >= 0)
                drain();
            // The demuxer drops some damage without a word to its caller (a page whose checksum fails).
            return std::max(m_errors, media::library_errors_logged() - m_logged_before);
        }

    private:
        void drain()
        {
            for (;;) {
                const int got = avcodec_receive_frame(m_codec, m_frame);
                if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                    return;
                // A failed frame counts once and ends this round; the next packet is still tried.
                if (got < 0) {
                    ++m_errors;
                    return;
                }
                if (media::frame_damaged(*m_frame))
                    ++m_errors;
                av_frame_unref(m_frame);
            }
        }

        AVCodecContext* m_codec = nullptr;
        AVFrame* m_frame = nullptr;
        std::uint64_t m_errors = 0;
        std::uint64_t m_logged_before = 0;
    };

    // Matroska's packet durations do not add up to the audio (Vorbis in Matroska comes out about 1 %
    // short, more than the tolerance): its length is decoded.
    bool packet_sum_unreliable(const media::MediaInput& input)
    {
        const AVInputFormat* container = input.format()->iformat;
        // The library names this demuxer with a list that covers WebM too, hence the test of the
        // prefix.
        return container && container->name && std::string_view(container->name).starts_with("matroska");
    }

    // validate_audio_file's judgement of a measured duration; `packets` absent decodes the file.
    util::Result<std::uint64_t> judge_duration(const std::filesystem::path& path,
        util::Result<std::optional<std::uint64_t>> packets, std::optional<std::uint64_t> declared,
        std::uint64_t expected_ticks)
    {
        if (!packets)
            return tl::unexpected(packets.error());
        // `packets` has three states: a failure is passed on, a value is used as it is, and an
        // absent one costs a full decode of the file.
        std::uint64_t measured = 0;
        if (*packets) {
            measured = **packets;
        } else {
            auto decoded = decoded_duration_ticks(path);
            if (!decoded)
                return tl::unexpected(decoded.error());
            measured = *decoded;
        }
        if (measured == 0)
            return util::fail("Audio file contains no decodable frames");
        // The declared duration only has to exist. Its value is never compared with the measured
        // one and appears just in the text of a mismatch.
        if (!declared)
            return util::fail("Audio file duration could not be determined");
        if (expected_ticks == 0)
            return util::fail("Cannot validate audio cache without an expected duration");
        if (auto mismatch = duration_mismatch(expected_ticks, measured, *declared))
            return util::fail(*mismatch);
        return measured;
    }

} // namespace

namespace decoder {

    util::Result<std::optional<std::uint64_t>> file_duration_ticks(const std::filesystem::path& path)
    {
        auto input = media::MediaInput::open_file(path);
        if (!input)
            return tl::unexpected(input.error());
        return declared_ticks(**input);
    }

    util::Result<std::optional<std::uint64_t>> file_packet_duration_ticks(const std::filesystem::path& path)
    {
        auto input = media::MediaInput::open_file(path);
        if (!input)
            return tl::unexpected(input.error());
        const AVRational tb = (*input)->track()->time_base;
        // answer() would come to the same result, but only after every packet had been read.
        if (!has_time_base(tb))
            return std::nullopt;
        PacketDurations durations;
        std::optional<std::string> error;
        // add() returns false at the first packet without a duration, which ends the read early,
        // as the answer is settled by then.
        read_packets(**input, [&](const AVPacket& packet) { return durations.add(packet); }, error);
        return durations.answer(tb, error);
    }

    util::Result<std::uint64_t> file_audio_bitrate_bps(const std::filesystem::path& path)
    {
        auto input = media::MediaInput::open_file(path);
        if (!input)
            return tl::unexpected(input.error());
        const AVRational tb = (*input)->track()->time_base;
        if (!has_time_base(tb))
            return util::fail("Audio time base is unavailable");
        PacketRate rate;
        std::optional<std::string> ignored; // the end or any error ends the measurement
        read_packets(
            **input,
            [&](const AVPacket& packet) {
                rate.add(packet);
                return true;
            },
            ignored);
        return rate.answer(tb);
    }

} // namespace decoder

util::Result<std::uint64_t> decoded_duration_ticks(const std::filesystem::path& path)
{
    std::atomic<bool> never { false };
    const decoder::FrameSink count_only;
    auto frames = decoder::decode_file_range(path, 48000, 0, decoder::NO_FRAME_LIMIT, never, count_only);
    if (!frames)
        return tl::unexpected(frames.error());
    // Multiplied first because one frame is 208.33 ticks: 1,000 frames give 208,333, where a whole
    // number of ticks per frame would give 208,000. This rounds down, unlike units_to_ticks.
    return to_u64_sat(mul_sat(*frames, TICKS) / 48000);
}

util::Result<std::uint64_t> decode_error_count(const std::filesystem::path& path)
{
    auto input = media::MediaInput::open_file(path);
    if (!input)
        return tl::unexpected(input.error());
    StrictDecode decode;
    // Has to come before the packets are read: it creates the decoder that add() feeds and notes
    // the log count that finish() subtracts.
    if (auto opened = decode.open(*(*input)->track()); !opened)
        return tl::unexpected(opened.error());
    std::optional<std::string> error;
    read_packets(
        **input,
        [&](const AVPacket& packet) {
            decode.add(packet);
            return true;
        },
        error);
    // After a failed read the count would cover only part of the file, so the error is returned in
    // its place.
    if (error)
        return util::fail(*error);
    return decode.finish();
}

FileCheck check_audio_file(const std::filesystem::path& path, std::uint64_t expected_ticks)
{
    auto input = media::MediaInput::open_file(path);
    if (!input)
        return FileCheck { tl::unexpected(input.error()), tl::unexpected(input.error()), tl::unexpected(input.error()) };
    const AVRational tb = (*input)->track()->time_base;
    StrictDecode decode;
    // A failure here is kept and not returned, since the duration and the bitrate can still come
    // from the packets without a decoder.
    const auto opened = decode.open(*(*input)->track());
    PacketDurations durations;
    durations.undefined = packet_sum_unreliable(**input);
    PacketRate rate;
    std::optional<std::string> error;
    read_packets(
        **input,
        [&](const AVPacket& packet) {
            // The result is ignored on purpose: the bitrate needs the remaining packets even after
            // the sum has become undefined.
            durations.add(packet);
            rate.add(packet);
            // Once the packets cannot give the length, one decode below gives both answers.
            if (opened && has_time_base(tb) && !durations.undefined)
                decode.add(packet);
            return true;
        },
        error);
    auto packets = durations.answer(tb, error);
    // A placeholder; each branch below replaces it.
    util::Result<std::uint64_t> damage = util::fail("");
    if (!opened) {
        damage = tl::unexpected(opened.error());
    } else if (error) {
        damage = util::fail(*error);
    } else if (!packets || *packets) {
        // The packet sum has a value only if it stayed defined to the end, and then the strict
        // decode was given every packet as well. Had the sum been lost midway, the decoder would
        // have missed the rest and its count would be too low.
        damage = decode.finish();
    } else {
        // The strict decode at 48 kHz delivers the frames decoded_duration_ticks counts when it finds
        // nothing to refuse; what it refuses is answered by the two calls themselves.
        std::uint64_t counted = 0;
        auto frames = decoder::count_file_frames_strictly(path, 48000, counted);
        if (frames && counted == 0) {
            // With the length filled in here, judge_duration has no need to decode the file again.
            packets = std::optional<std::uint64_t>(to_u64_sat(mul_sat(*frames, TICKS) / 48000));
            damage = std::uint64_t(0);
        } else {
            // `packets` stays absent on this path, so judge_duration below decodes the file once
            // more for the length.
            damage = decode_error_count(path);
        }
    }
    // The bitrate is answered even after a read error, from the packets that came before it.
    return FileCheck { judge_duration(path, std::move(packets), declared_ticks(**input), expected_ticks),
        std::move(damage), rate.answer(tb) };
}

std::uint64_t validation_tolerance_ticks(std::uint64_t expected_ticks)
{
    // The half second is the floor for anything up to 100 s (1,000,000,000 / 200 = 5,000,000). A
    // track of 180 s gets 9,000,000 ticks, or 0.9 s.
    return std::max<std::uint64_t>(expected_ticks / 200, 5'000'000);
}

std::optional<std::string> duration_mismatch(std::uint64_t expected, std::uint64_t measured, std::uint64_t advertised)
{
    const auto tolerance = validation_tolerance_ticks(expected);
    // The smaller is taken from the larger because the values are unsigned. A difference equal to
    // the tolerance still passes: for 1,800,000,000 expected ticks, 1,791,000,000 is accepted and
    // one tick less is not.
    const auto difference = measured > expected ? measured - expected : expected - measured;
    if (difference <= tolerance)
        return std::nullopt;
    return fmt::format("Audio cache decoded duration mismatch: expected_ticks={} decoded_ticks={} "
                       "advertised_ticks={} tolerance_ticks={}",
        expected, measured, advertised, tolerance);
}

util::Result<std::uint64_t> validate_audio_file(const std::filesystem::path& path, std::uint64_t expected_ticks)
{
    auto input = media::MediaInput::open_file(path);
    if (!input)
        return tl::unexpected(input.error());
    const AVRational tb = (*input)->track()->time_base;
    PacketDurations durations;
    durations.undefined = packet_sum_unreliable(**input);
    std::optional<std::string> error;
    // When the sum can't be used anyway the read is skipped; answer() then gives an absent value
    // and judge_duration decodes.
    if (has_time_base(tb) && !durations.undefined)
        read_packets(**input, [&](const AVPacket& packet) { return durations.add(packet); }, error);
    return judge_duration(path, durations.answer(tb, error), declared_ticks(**input), expected_ticks);
}

} // namespace audio
