#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

struct AVFormatContext;
struct AVStream;

// Seeking in raw MP3 without demuxing the file from its start. The library's exact seek in MP3
// reads every frame from the first one to the target, since only a scan tells where a frame starts
// in a variable bit rate file. In a constant bit rate file the frame arithmetic is exact: the frame
// that holds a time starts at a known byte. In any other the frame headers alone give each frame's
// size, so a walk over them finds the same frame far faster than the library's demuxing. Given an
// index entry there, the library's exact seek scans from that frame only, and lands where it would
// have landed after the whole scan.
namespace audio {
class ByteSource;
}

namespace audio::mp3_seek {

// One MPEG audio layer III frame header.
struct FrameHeader {
    int version = 1; // 1 (MPEG-1), 2 (MPEG-2) or 25 (MPEG-2.5)
    int bitrate_index = 0;
    int bitrate = 0; // bit/s
    int sample_rate = 0;
    int channel_mode = 0;
    int samples = 0; // per frame: 1152 or 576
    int size = 0; // bytes, padding included

    // Bytes per frame on average at this bit rate (frames differ by the padding byte).
    double mean_size() const { return double(samples) / 8.0 * bitrate / sample_rate; }
    // Whether `other` can follow in the same constant bit rate stream.
    bool same_stream(const FrameHeader& other) const
    {
        return version == other.version && sample_rate == other.sample_rate && channel_mode == other.channel_mode
            && bitrate_index == other.bitrate_index;
    }
};

// The header of the four bytes at `bytes`, when they are a layer III header with a bit rate (free
// format and reserved values are refused).
std::optional<FrameHeader> parse_header(std::span<const std::uint8_t> bytes);

// Whether the frame at the start of `frame` carries a Xing, Info or VBRI header frame's tag.
enum class Tag { None, Xing, Info, Vbri };
Tag frame_tag(std::span<const std::uint8_t> frame, const FrameHeader& header);

// Before an exact seek to `target` (in the track's time base): when the input is a raw MP3, adds the
// library's index entry for the frame two frames before the one that holds the target, so that the
// seek reads from there. In a constant bit rate stream (an Info tag, or no tag and the first frame's
// bit rate found where the arithmetic puts the frame) it reads the head and a few kilobytes near
// the target; otherwise it walks the frame headers from the first frame (reading the prefix, but
// demuxing none of it). False, with the index unchanged, for every other input and wherever the
// headers do not follow one another (then the seek scans from the start as before).
// `source`, the input's byte source when given, is told the stretch the walk will read.
bool index_before(AVFormatContext* format, AVStream* track, std::int64_t target, ByteSource* source = nullptr);

// The stretch [from, to) that index_before's walk will first ask for in a file of `length` bytes
// whose first block is `head`, for a seek to `target_seconds` of `duration_seconds`: from the end of
// `head` on, so that it can be asked for before the file is opened. Nothing unless `head` begins a
// variable bit rate MP3 (a Xing or VBRI tag) with its first frame inside it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> walk_stretch(
    std::span<const std::uint8_t> head, std::uint64_t length, double target_seconds, double duration_seconds);

} // namespace audio::mp3_seek
