#include "audio/flac_seek.h"

#include "audio/media_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace audio::flac_seek {
namespace {

    constexpr std::size_t STREAMINFO_SIZE = 34;
    // The bytes read around an estimate: a frame of 4,608 stereo 16-bit samples stays under 19 KiB
    // even when nothing compresses, so the window holds a few frames on either side.
    constexpr std::int64_t WINDOW = 65'536;
    // What the library reads past a seek's frame before it gives the first packet (about ten frames).
    constexpr std::int64_t READ_ON = 131'072;
    // Estimates, each nearer than the last, before the library's search takes over.
    constexpr int ATTEMPTS = 4;
    // The longest header: sync, two bytes, a 7-byte number, 2 + 2 bytes of sizes, the CRC-8.
    constexpr std::size_t MAX_HEADER = 16;

    struct StreamInfo {
        int min_block = 0;
        int max_block = 0;
        int sample_rate = 0;
        int channels = 0;
        int bits = 0;
        std::uint64_t total_samples = 0;
    };

    // From STREAMINFO's 34 bytes, or from the stream marker and the block header before them.
    std::optional<StreamInfo> stream_info(const std::uint8_t* p, std::size_t size)
    {
        if (size >= STREAMINFO_SIZE + 8 && std::memcmp(p, "fLaC", 4) == 0) {
            p += 8; // the stream marker and the block header before it
            size -= 8;
        }
        if (!p || size < STREAMINFO_SIZE)
            return std::nullopt;
        StreamInfo info;
        info.min_block = (p[0] << 8) | p[1];
        info.max_block = (p[2] << 8) | p[3];
        info.sample_rate = (p[10] << 12) | (p[11] << 4) | (p[12] >> 4);
        info.channels = ((p[12] >> 1) & 7) + 1;
        info.bits = (((p[12] & 1) << 4) | (p[13] >> 4)) + 1;
        info.total_samples = (std::uint64_t(p[13] & 0x0F) << 32) | (std::uint64_t(p[14]) << 24)
            | (std::uint64_t(p[15]) << 16) | (std::uint64_t(p[16]) << 8) | p[17];
        if (info.sample_rate <= 0 || info.max_block < 16 || info.min_block > info.max_block)
            return std::nullopt;
        return info;
    }

    // A byte-at-a-time table: bit by bit the header checks of a window took over a millisecond a seek.
    constexpr auto CRC8_TABLE = [] {
        std::array<std::uint8_t, 256> table {};
        for (int value = 0; value < 256; ++value) {
            auto crc = std::uint8_t(value);
            for (int bit = 0; bit < 8; ++bit)
                crc = std::uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
            table[std::size_t(value)] = crc;
        }
        return table;
    }();

    std::uint8_t crc8(std::span<const std::uint8_t> bytes)
    {
        std::uint8_t crc = 0;
        for (std::uint8_t byte : bytes)
            crc = CRC8_TABLE[crc ^ byte];
        return crc;
    }

    // Where the first frame starts: after any ID3v2 tags, the stream marker and the metadata blocks.
    // `read(at, count, bytes)` reads up to `count` bytes at `at`; `marker`, where given, is set to
    // the stream marker's byte.
    template <typename Read>
    std::optional<std::int64_t> audio_start(Read read, std::int64_t* marker = nullptr)
    {
        std::vector<std::uint8_t> bytes;
        std::int64_t at = 0;
        for (;;) {
            if (!read(at, 10, bytes) || bytes.size() < 10)
                return std::nullopt;
            if (std::memcmp(bytes.data(), "ID3", 3) != 0)
                break;
            const std::int64_t size = (std::int64_t(bytes[6] & 0x7F) << 21) | (std::int64_t(bytes[7] & 0x7F) << 14)
                | (std::int64_t(bytes[8] & 0x7F) << 7) | std::int64_t(bytes[9] & 0x7F);
            at += 10 + size + ((bytes[5] & 0x10) ? 10 : 0);
        }
        if (std::memcmp(bytes.data(), "fLaC", 4) != 0)
            return std::nullopt;
        if (marker)
            *marker = at;
        at += 4;
        for (int blocks = 0; blocks < 1024; ++blocks) {
            if (!read(at, 4, bytes) || bytes.size() < 4)
                return std::nullopt;
            at += 4 + ((std::int64_t(bytes[1]) << 16) | (std::int64_t(bytes[2]) << 8) | bytes[3]);
            if (bytes[0] & 0x80)
                return at;
        }
        return std::nullopt;
    }

    // A frame start known to be one, and the sample it starts with.
    struct Anchor {
        std::int64_t position = 0;
        std::uint64_t sample = 0;
    };

    // The window [start, end) read for `wanted` between `below` and `above`, where the share of
    // samples puts it.
    std::pair<std::int64_t, std::int64_t> window(const Anchor& below, const Anchor& above, std::uint64_t wanted)
    {
        const long double share = (long double)(wanted - below.sample) / (long double)(above.sample - below.sample);
        const auto estimate = below.position + std::int64_t(share * (long double)(above.position - below.position));
        const std::int64_t start = std::max(below.position, estimate - WINDOW / 2);
        const std::int64_t end = std::min(above.position + std::int64_t(MAX_HEADER), start + WINDOW);
        return { start, end };
    }

    // A frame whose CRC-16 holds up to the header that follows it, which starts the next sample.
    struct Checked {
        Anchor frame;
        Anchor next;
    };

    std::vector<Checked> checked_frames(
        const std::vector<std::uint8_t>& bytes, std::int64_t base, const StreamInfo& info)
    {
        const int fixed = info.min_block == info.max_block ? info.max_block : 0;
        struct Candidate {
            std::size_t offset;
            FrameHeader header;
        };
        std::vector<Candidate> candidates;
        const std::uint8_t* data = bytes.data();
        for (std::size_t i = 0; i + 2 <= bytes.size(); ++i) {
            const void* sync = std::memchr(data + i, 0xFF, bytes.size() - 1 - i);
            if (!sync)
                break;
            i = std::size_t(static_cast<const std::uint8_t*>(sync) - data);
            if ((bytes[i + 1] & 0xFE) != 0xF8)
                continue;
            auto header = parse_header(std::span(bytes).subspan(i), fixed, info.sample_rate, info.channels, info.bits);
            if (header && header->block_size <= info.max_block)
                candidates.push_back({ i, *header });
        }
        std::vector<Checked> checked;
        for (std::size_t a = 0; a < candidates.size(); ++a) {
            const auto& first = candidates[a];
            for (std::size_t b = a + 1; b < candidates.size(); ++b) {
                const auto& next = candidates[b];
                if (next.header.first_sample != first.header.first_sample + std::uint64_t(first.header.block_size))
                    continue;
                const std::size_t end = next.offset - 2;
                if (end < first.offset + std::size_t(first.header.size))
                    continue;
                // A frame followed by its own CRC leaves 0.
                if (crc16(std::span(bytes).subspan(first.offset, end + 2 - first.offset)) != 0)
                    continue;
                checked.push_back({ { base + std::int64_t(first.offset), first.header.first_sample },
                    { base + std::int64_t(next.offset), next.header.first_sample } });
                break;
            }
        }
        return checked;
    }

} // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes)
{
    // The library's table of this polynomial takes four bytes a step; it keeps the CRC byte-swapped.
    // It must not see a null buffer, even an empty one.
    if (bytes.empty())
        return 0;
    return av_bswap16(std::uint16_t(av_crc(av_crc_get_table(AV_CRC_16_ANSI), 0, bytes.data(), bytes.size())));
}

std::optional<FrameHeader> parse_header(
    std::span<const std::uint8_t> bytes, int fixed_block_size, int sample_rate, int channels, int bits)
{
    if (bytes.size() < 6 || bytes[0] != 0xFF || (bytes[1] & 0xFE) != 0xF8)
        return std::nullopt;
    const bool variable = bytes[1] & 1;
    const int block_code = bytes[2] >> 4;
    const int rate_code = bytes[2] & 0x0F;
    const int channel_code = bytes[3] >> 4;
    const int size_code = (bytes[3] >> 1) & 7;
    if (block_code == 0 || rate_code == 15 || channel_code >= 11 || size_code == 3 || (bytes[3] & 1))
        return std::nullopt;

    std::size_t at = 4;
    // The frame or sample number, coded like UTF-8 up to seven bytes.
    const std::uint8_t lead = bytes[at++];
    int extra = 0;
    std::uint64_t number = 0;
    if (lead < 0x80) {
        number = lead;
    } else {
        int ones = 0;
        while (ones < 8 && (lead & (0x80 >> ones)))
            ++ones;
        if (ones < 2 || ones > 7 || (ones == 7 && !variable))
            return std::nullopt;
        extra = ones - 1;
        number = ones == 7 ? 0 : lead & (0x7F >> ones);
    }
    for (int i = 0; i < extra; ++i) {
        if (at >= bytes.size() || (bytes[at] & 0xC0) != 0x80)
            return std::nullopt;
        number = (number << 6) | (bytes[at++] & 0x3F);
    }

    int block = 0;
    if (block_code == 1)
        block = 192;
    else if (block_code <= 5)
        block = 576 << (block_code - 2);
    else if (block_code == 6 || block_code == 7) {
        const std::size_t width = block_code == 6 ? 1 : 2;
        if (at + width > bytes.size())
            return std::nullopt;
        block = (width == 1 ? bytes[at] : (bytes[at] << 8) | bytes[at + 1]) + 1;
        at += width;
    } else
        block = 256 << (block_code - 8);

    constexpr int RATES[12]
        = { 0, 88'200, 176'400, 192'000, 8'000, 16'000, 22'050, 24'000, 32'000, 44'100, 48'000, 96'000 };
    int rate = sample_rate;
    if (rate_code >= 1 && rate_code <= 11) {
        rate = RATES[rate_code];
    } else if (rate_code >= 12) {
        const std::size_t width = rate_code == 12 ? 1 : 2;
        if (at + width > bytes.size())
            return std::nullopt;
        const int value = width == 1 ? bytes[at] : (bytes[at] << 8) | bytes[at + 1];
        rate = rate_code == 12 ? value * 1000 : rate_code == 13 ? value : value * 10;
        at += width;
    }
    constexpr int SIZES[8] = { 0, 8, 12, 0, 16, 20, 24, 32 };
    const int frame_bits = size_code == 0 ? bits : SIZES[size_code];
    const int frame_channels = channel_code < 8 ? channel_code + 1 : 2;
    if (rate != sample_rate || frame_bits != bits || frame_channels != channels)
        return std::nullopt;

    if (at >= bytes.size() || crc8(bytes.first(at)) != bytes[at])
        return std::nullopt;
    if (!variable && fixed_block_size <= 0)
        return std::nullopt; // a frame number without a fixed block size to count in
    FrameHeader header;
    header.first_sample = variable ? number : number * std::uint64_t(fixed_block_size);
    header.block_size = block;
    header.size = int(at + 1);
    return header;
}

namespace {
    // STREAMINFO of a raw FLAC input whose index times are samples (the demuxer counts in
    // 1 / sample rate from 0), when a seek to `target` can be prepared in it.
    std::optional<StreamInfo> seekable_info(AVFormatContext* format, AVStream* track, std::int64_t target)
    {
        if (!format || !track || !format->iformat || std::strcmp(format->iformat->name, "flac") != 0
            || track->codecpar->codec_id != AV_CODEC_ID_FLAC || !format->pb || target <= 0)
            return std::nullopt;
        const auto info = stream_info(track->codecpar->extradata,
            track->codecpar->extradata_size > 0 ? std::size_t(track->codecpar->extradata_size) : 0);
        if (!info || info->total_samples == 0 || track->time_base.num != 1
            || track->time_base.den != info->sample_rate
            || (track->start_time != AV_NOPTS_VALUE && track->start_time != 0))
            return std::nullopt;
        return info;
    }
} // namespace

bool index_around(AVFormatContext* format, AVStream* track, std::int64_t target, ByteSource* source)
{
    const auto info = seekable_info(format, track, target);
    if (!info)
        return false;
    const auto wanted = std::uint64_t(target);
    if (wanted >= info->total_samples)
        return false;

    AVIOContext* io = format->pb;
    const std::int64_t resume = avio_tell(io);
    const std::int64_t length = avio_size(io);
    const auto first = audio_start(
        [io](std::int64_t at, std::size_t count, std::vector<std::uint8_t>& out) { return media::read_at(io, at, count, out); });
    if (length <= 0 || !first || *first >= length) {
        avio_seek(io, resume, SEEK_SET);
        return false;
    }

    // The search narrows [below, above): a frame start at or before the target, and one after it.
    Anchor below { *first, 0 };
    Anchor above { length, info->total_samples };
    bool below_found = false;
    bool above_found = false;
    std::vector<std::uint8_t> bytes;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const auto [start, end] = window(below, above, wanted);
        // The library's parser reads on past the frame it lands on before its first packet: that
        // stretch comes with the window, in one request where it crosses a block.
        if (source && end > start)
            source->will_read(std::uint64_t(start), std::uint64_t(std::min(length, end + READ_ON)));
        if (end <= start || !media::read_at(io, start, std::size_t(end - start), bytes))
            break;
        const auto frames = checked_frames(bytes, start, *info);
        if (frames.empty())
            break;
        bool narrowed = false;
        for (const auto& frame : frames) {
            if (frame.frame.sample <= wanted && wanted < frame.next.sample) {
                // The frame that holds the target: the library's search starts and ends there.
                avio_seek(io, resume, SEEK_SET);
                if (av_add_index_entry(
                        track, frame.frame.position, std::int64_t(frame.frame.sample), 0, 0, AVINDEX_KEYFRAME)
                        < 0
                    || av_add_index_entry(track, frame.next.position, std::int64_t(frame.next.sample), 0,
                           int(frame.next.position - frame.frame.position), AVINDEX_KEYFRAME)
                        < 0)
                    return below_found || above_found;
                return true;
            }
            if (frame.next.sample <= wanted && frame.next.position > below.position) {
                below = frame.next;
                below_found = narrowed = true;
            } else if (frame.frame.sample > wanted && frame.frame.position < above.position) {
                above = frame.frame;
                above_found = narrowed = true;
            }
        }
        if (!narrowed)
            break;
    }
    avio_seek(io, resume, SEEK_SET);
    // Bounds on either side still spare the library the probes outside them.
    bool added = false;
    if (below_found)
        added |= av_add_index_entry(track, below.position, std::int64_t(below.sample), 0, 0, AVINDEX_KEYFRAME) >= 0;
    if (above_found)
        added |= av_add_index_entry(track, above.position, std::int64_t(above.sample), 0, 0, AVINDEX_KEYFRAME) >= 0;
    return added;
}

std::optional<LeadIn> lead_in(AVFormatContext* format, AVStream* track, std::int64_t target, std::size_t max_bytes)
{
    const auto info = seekable_info(format, track, target);
    if (!info || std::uint64_t(target) >= info->total_samples)
        return std::nullopt;
    const int index = av_index_search_timestamp(track, target, AVSEEK_FLAG_BACKWARD);
    const AVIndexEntry* entry = index >= 0 ? avformat_index_get_entry(track, index) : nullptr;
    if (!entry || entry->pos < 0 || entry->timestamp < 0)
        return std::nullopt;
    const std::int64_t start = entry->pos;
    const auto sample = std::uint64_t(entry->timestamp);

    AVIOContext* io = format->pb;
    const std::int64_t resume = avio_tell(io);
    std::vector<std::uint8_t> bytes;
    const bool read = media::read_at(io, start, max_bytes, bytes);
    avio_seek(io, resume, SEEK_SET);
    if (!read)
        return std::nullopt;

    LeadIn lead;
    std::int64_t at = start;
    std::uint64_t at_sample = sample;
    for (const auto& frame : checked_frames(bytes, start, *info)) {
        if (frame.frame.position != at || frame.frame.sample != at_sample)
            continue;
        const auto from = std::size_t(frame.frame.position - start);
        const auto to = std::size_t(frame.next.position - start);
        lead.frames.push_back({ std::vector<std::uint8_t>(bytes.begin() + std::ptrdiff_t(from),
                                    bytes.begin() + std::ptrdiff_t(to)),
            frame.frame.sample, int(frame.next.sample - frame.frame.sample) });
        at = frame.next.position;
        at_sample = frame.next.sample;
    }
    // The frames read must reach past the target.
    if (lead.frames.empty() || std::uint64_t(target) >= at_sample
        || av_add_index_entry(track, at, std::int64_t(at_sample), 0, 0, AVINDEX_KEYFRAME) < 0)
        return std::nullopt;
    lead.next_position = at;
    lead.next_sample = at_sample;
    return lead;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> window_stretch(
    std::span<const std::uint8_t> head, std::uint64_t length, double target_seconds)
{
    if (!(target_seconds > 0) || length <= head.size() || length > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    std::int64_t marker = 0;
    const auto first = audio_start(
        [head](std::int64_t at, std::size_t count, std::vector<std::uint8_t>& out) {
            if (at < 0 || std::uint64_t(at) + count > head.size())
                return false;
            out.assign(head.begin() + at, head.begin() + at + std::int64_t(count));
            return true;
        },
        &marker);
    const auto total = std::int64_t(length);
    if (!first || *first >= total)
        return std::nullopt;
    // STREAMINFO must be the first metadata block.
    const std::size_t at = std::size_t(marker);
    if (at + 8 > head.size() || (head[at + 4] & 0x7F) != 0)
        return std::nullopt;
    const auto info = stream_info(head.data() + at, head.size() - at);
    if (!info || info->total_samples == 0)
        return std::nullopt;
    const auto wanted = std::uint64_t(std::llround(target_seconds * info->sample_rate));
    if (wanted >= info->total_samples)
        return std::nullopt;
    const auto [start, end] = window(Anchor { *first, 0 }, Anchor { total, info->total_samples }, wanted);
    if (end <= start)
        return std::nullopt;
    return std::pair { std::uint64_t(start), std::uint64_t(std::min(total, end + READ_ON)) };
}

} // namespace audio::flac_seek
