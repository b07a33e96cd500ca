#include "audio/mp3_seek.h"

#include "audio/byte_source.h"
#include "audio/media_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace audio::mp3_seek {
namespace {

    constexpr int MPEG1_BITRATES[16] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
    constexpr int MPEG2_BITRATES[16] = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 };
    constexpr int MPEG1_RATES[3] = { 44'100, 48'000, 32'000 };

    // The largest layer III frame: 320 kbit/s at 32 kHz, with padding.
    constexpr int MAX_FRAME = 1441;
    // Frames after the landing whose headers must follow one another for the landing to count.
    constexpr int CHAIN = 3;
    // How far from the arithmetic's byte a frame start is looked for (frames differ by one byte).
    constexpr int SLACK = 16;
    // Frames between the index entry and the frame that holds the target, against a rounding either way.
    constexpr std::int64_t LEAD_FRAMES = 2;
    // Targets this close to the start are left to the library's scan.
    constexpr std::int64_t MIN_FRAMES = 8;
    // How far after the ID3v2 tags the first frame is looked for.
    constexpr std::size_t HEAD_SEARCH = 16'384;
    // The bytes read at once while walking frame headers.
    constexpr std::size_t WALK_WINDOW = 65'536;
    // The share of the file asked for beyond an estimated end of the walk, against an uneven bit rate.
    constexpr double WALK_MARGIN = 0.01;

    // The header at `offset` of `bytes` and the headers of CHAIN frames after it, all of one stream like
    // `first` (of its bit rate too when `same_rate`).
    bool frames_follow(
        std::span<const std::uint8_t> bytes, std::size_t offset, const FrameHeader& first, bool same_rate)
    {
        for (int i = 0; i <= CHAIN; ++i) {
            if (offset + 4 > bytes.size())
                return false;
            const auto header = parse_header(std::span(bytes).subspan(offset, 4));
            if (!header || header->version != first.version || header->sample_rate != first.sample_rate
                || (same_rate && !header->same_stream(first)))
                return false;
            offset += std::size_t(header->size);
        }
        return true;
    }

    // The bytes an ID3v2 tag takes when the ten bytes at the start of `bytes` begin one.
    std::optional<std::int64_t> id3v2_size(std::span<const std::uint8_t> bytes)
    {
        if (bytes.size() < 10 || std::memcmp(bytes.data(), "ID3", 3) != 0)
            return std::nullopt;
        const std::int64_t size = (std::int64_t(bytes[6] & 0x7F) << 21) | (std::int64_t(bytes[7] & 0x7F) << 14)
            | (std::int64_t(bytes[8] & 0x7F) << 7) | std::int64_t(bytes[9] & 0x7F);
        return 10 + size + ((bytes[5] & 0x10) ? 10 : 0);
    }

    // The bytes read after the ID3v2 tags to find the first frame.
    constexpr std::size_t HEAD_BYTES = HEAD_SEARCH + (CHAIN + 2) * MAX_FRAME + 4;

    struct AudioStart {
        std::size_t at = 0; // of the first audio frame, after a header frame
        FrameHeader head; // the first frame's (a header frame may have a bit rate of its own)
        FrameHeader audio; // the first audio frame's
        Tag tag = Tag::None;
    };

    // In `bytes`, read from just after the ID3v2 tags: the first run of frames that follow one
    // another with one version and sample rate, and the first audio frame in it.
    std::optional<AudioStart> find_audio_start(std::span<const std::uint8_t> bytes)
    {
        AudioStart start;
        std::optional<FrameHeader> head;
        for (; start.at < HEAD_SEARCH && start.at + 4 <= bytes.size(); ++start.at) {
            head = parse_header(bytes.subspan(start.at, 4));
            if (head && frames_follow(bytes, start.at, *head, false))
                break;
            head.reset();
        }
        if (!head)
            return std::nullopt;
        start.head = *head;
        start.tag = frame_tag(bytes.subspan(start.at), *head);
        if (start.tag != Tag::None)
            start.at += std::size_t(head->size);
        if (start.at + 4 > bytes.size())
            return std::nullopt;
        const auto audio = parse_header(bytes.subspan(start.at, 4));
        if (!audio || audio->version != head->version || audio->sample_rate != head->sample_rate)
            return std::nullopt;
        start.audio = *audio;
        return start;
    }

    // Where the walk to `share` of the duration first expects to end: that share of the audio bytes.
    std::int64_t walk_estimate(std::int64_t first, std::int64_t length, double share)
    {
        return first + std::int64_t(std::min(1.0, share) * double(length - first));
    }

    std::int64_t walk_margin(std::int64_t length)
    {
        return std::int64_t(WALK_MARGIN * double(std::max<std::int64_t>(length, 0)));
    }

} // namespace

std::optional<FrameHeader> parse_header(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 4 || bytes[0] != 0xFF || (bytes[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const int version_bits = (bytes[1] >> 3) & 3;
    const int layer_bits = (bytes[1] >> 1) & 3;
    const int bitrate_index = bytes[2] >> 4;
    const int rate_index = (bytes[2] >> 2) & 3;
    if (version_bits == 1 || layer_bits != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;
    FrameHeader h;
    h.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
    h.bitrate_index = bitrate_index;
    h.bitrate = (h.version == 1 ? MPEG1_BITRATES : MPEG2_BITRATES)[bitrate_index] * 1000;
    h.sample_rate = MPEG1_RATES[rate_index] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
    h.channel_mode = bytes[3] >> 6;
    h.samples = h.version == 1 ? 1152 : 576;
    const int padding = (bytes[2] >> 1) & 1;
    h.size = h.samples / 8 * h.bitrate / h.sample_rate + padding;
    return h;
}

Tag frame_tag(std::span<const std::uint8_t> frame, const FrameHeader& header)
{
    const auto text = [&](std::size_t at) {
        return at + 4 <= frame.size() ? std::string_view(reinterpret_cast<const char*>(frame.data() + at), 4)
                                      : std::string_view();
    };
    // The Xing tag follows the side information, whose size depends on the version and the channels.
    const bool mono = header.channel_mode == 3;
    const std::size_t side = header.version == 1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    for (std::size_t at : { 4 + side, 4 + side + 2 }) { // + 2 behind a checksum
        if (text(at) == "Xing")
            return Tag::Xing;
        if (text(at) == "Info")
            return Tag::Info;
    }
    if (text(36) == "VBRI")
        return Tag::Vbri;
    return Tag::None;
}

namespace {

    // The frame `frame` frames after the first audio frame at `first` in a constant bit rate stream
    // of `rate`'s frames: the frame there must have that bit rate and sit where the arithmetic puts
    // it (a file of variable rate without a tag fails this). Reads a few kilobytes.
    std::optional<std::int64_t> constant_rate_frame(AVIOContext* io, std::int64_t first, std::int64_t frame,
        const FrameHeader& rate, std::vector<std::uint8_t>& bytes)
    {
        const double mean = rate.mean_size();
        const auto estimate = first + std::int64_t(std::floor(double(frame) * mean));
        const std::int64_t window = estimate - SLACK;
        if (!media::read_at(io, window, std::size_t(2 * SLACK + (CHAIN + 1) * MAX_FRAME + 4), bytes))
            return std::nullopt;
        for (int distance = 0; distance <= SLACK; ++distance) {
            for (int sign : { -1, 1 }) {
                if (distance == 0 && sign > 0)
                    continue;
                const std::int64_t offset = SLACK + sign * distance;
                if (!frames_follow(bytes, std::size_t(offset), rate, true))
                    continue;
                const std::int64_t position = window + offset;
                if (std::llround(double(position - first) / mean) == frame)
                    return position;
            }
        }
        return std::nullopt;
    }

    // The frame `frame` frames after the first audio frame at `first`, found by walking the headers:
    // each frame's header gives its size, so every header of the prefix is read, but nothing is
    // demuxed. Its byte, or nothing when a header does not follow the one before it with the same
    // version and sample rate (damage, a tag, a change of stream: the library's scan handles those).
    // `source` is told the stretch ahead: first to `estimate`, then, past that, to where the frames
    // left at the mean size so far end.
    std::optional<std::int64_t> walk_frames(AVIOContext* io, ByteSource* source, std::int64_t first, std::int64_t frame,
        std::int64_t estimate, const FrameHeader& format, std::vector<std::uint8_t>& bytes)
    {
        const std::int64_t length = avio_size(io);
        const auto margin = walk_margin(length);
        std::int64_t announced = first;
        const auto announce = [&](std::int64_t from, std::int64_t to) {
            to = length > 0 ? std::min(to + margin, length) : to + margin;
            if (source && to > from)
                source->will_read(std::uint64_t(from), std::uint64_t(to));
            announced = to;
        };
        announce(first, estimate);

        std::int64_t position = first;
        std::int64_t window = first;
        bytes.clear();
        for (std::int64_t n = 0;; ++n) {
            if (position + 4 > window + std::int64_t(bytes.size())) {
                if (position + 4 > announced && n > 0)
                    announce(position, position + (frame - n) * (position - first) / n);
                window = position;
                if (!media::read_some_at(io, window, 4, WALK_WINDOW, bytes) || bytes.size() < 4)
                    return std::nullopt;
            }
            const auto header = parse_header(std::span(bytes).subspan(std::size_t(position - window), 4));
            if (!header || header->version != format.version || header->sample_rate != format.sample_rate)
                return std::nullopt;
            if (n == frame)
                return position;
            position += header->size;
        }
    }

} // namespace

bool index_before(AVFormatContext* format, AVStream* track, std::int64_t target, ByteSource* source)
{
    if (!format || !track || !format->iformat || std::strcmp(format->iformat->name, "mp3") != 0
        || track->codecpar->codec_id != AV_CODEC_ID_MP3 || !format->pb)
        return false;
    const AVRational tb = track->time_base;
    if (tb.num <= 0 || tb.den <= 0 || target <= 0)
        return false;

    AVIOContext* io = format->pb;
    const std::int64_t resume = avio_tell(io);
    std::vector<std::uint8_t> bytes;
    const auto give_up = [&] {
        avio_seek(io, resume, SEEK_SET);
        return false;
    };

    // The first frame: after the ID3v2 tags, the first run of frames that follow one another with
    // one version and sample rate (a header frame may have a bit rate of its own).
    std::int64_t first = 0;
    for (;;) {
        if (!media::read_at(io, first, 10, bytes))
            return give_up();
        const auto tag_size = id3v2_size(bytes);
        if (!tag_size)
            break;
        first += *tag_size;
    }
    if (!media::read_at(io, first, HEAD_BYTES, bytes))
        return give_up();
    const auto start = find_audio_start(bytes);
    if (!start)
        return give_up();
    // The library counts time from the first audio frame, after a header frame (its first packet
    // has time 0). Frame arithmetic needs a constant bit rate: an Info tag, or no tag and the first
    // frame's rate found where the arithmetic puts the frame.
    const bool constant = start->tag == Tag::Info || start->tag == Tag::None;
    first += std::int64_t(start->at);
    const std::optional<FrameHeader> audio = start->audio;

    // Frame times must be whole ticks of the time base for the index entry to be exact.
    const std::int64_t scaled = std::int64_t(audio->samples) * tb.den;
    const std::int64_t per_tick = std::int64_t(audio->sample_rate) * tb.num;
    if (scaled % per_tick != 0)
        return give_up();
    const std::int64_t frame_ticks = scaled / per_tick;
    const std::int64_t frame = target / frame_ticks - LEAD_FRAMES;
    if (frame < MIN_FRAMES)
        return give_up(); // the library's own scan is as short

    const auto enter = [&](std::int64_t position) {
        if (av_add_index_entry(track, position, frame * frame_ticks, 0, 0, AVINDEX_KEYFRAME) < 0)
            return give_up();
        // The seek starts at the new entry with a fresh parser and no packets left from the probe.
        avformat_flush(format);
        return true;
    };

    if (constant) {
        if (const auto position = constant_rate_frame(io, first, frame, *audio, bytes))
            return enter(*position);
    }
    // Otherwise only the headers tell where a frame starts. They are read from the first frame on,
    // to about where the target's share of the duration puts it first.
    const std::int64_t length = avio_size(io);
    std::int64_t estimate = first;
    if (length > first && track->duration > 0)
        estimate = walk_estimate(first, length, double(target) / double(track->duration));
    if (const auto position = walk_frames(io, source, first, frame, estimate, *audio, bytes))
        return enter(*position);
    return give_up();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> walk_stretch(
    std::span<const std::uint8_t> head, std::uint64_t length, double target_seconds, double duration_seconds)
{
    if (!(target_seconds > 0) || !(duration_seconds > 0) || length <= head.size()
        || length > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    std::size_t first = 0;
    while (const auto tag_size = id3v2_size(head.subspan(std::min(first, head.size())))) {
        if (*tag_size > std::int64_t(head.size() - first))
            return std::nullopt;
        first += std::size_t(*tag_size);
    }
    const auto start = find_audio_start(head.subspan(first, std::min(HEAD_BYTES, head.size() - first)));
    // A constant bit rate file (or one that may be) reads near the target only.
    if (!start || (start->tag != Tag::Xing && start->tag != Tag::Vbri))
        return std::nullopt;
    const auto audio_first = std::int64_t(first + start->at);
    const auto total = std::int64_t(length);
    const std::int64_t to = std::min(
        walk_estimate(audio_first, total, target_seconds / duration_seconds) + walk_margin(total), total);
    if (to <= std::int64_t(head.size()))
        return std::nullopt;
    return std::pair { std::uint64_t(head.size()), std::uint64_t(to) };
}

} // namespace audio::mp3_seek
