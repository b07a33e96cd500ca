#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVStream;

namespace audio {
class ByteSource;
}

// Seeking in raw FLAC with few reads. Without a seek table the library's seek looks for the end of
// the file first (reads backwards from its last byte) and then probes positions between its bounds,
// each probe a read elsewhere in the file. A FLAC frame header names its own first sample, and
// STREAMINFO gives the total of samples, so the byte that holds a time can be estimated from the
// file's length and checked at the place itself: the frame that holds the target and the one after
// it, both found and checked there, become index entries that leave the library's search nothing to
// probe. Its seek then lands on the same frame as after a full search.
namespace audio::flac_seek {

// One frame header, as far as the seek needs it.
struct FrameHeader {
    std::uint64_t first_sample = 0; // the frame's first sample (from its frame or sample number)
    int block_size = 0; // samples per channel
    int size = 0; // header bytes, its CRC-8 included
};

// The header at the start of `bytes` when it is one: the sync code, no reserved value, a coded
// number of valid form and a matching CRC-8. `fixed_block_size` (STREAMINFO's block size when it is
// fixed, else 0) turns a frame number into a sample; `sample_rate`, `channels` and `bits` (STREAMINFO)
// must agree with what the header states.
std::optional<FrameHeader> parse_header(
    std::span<const std::uint8_t> bytes, int fixed_block_size, int sample_rate, int channels, int bits);

// CRC-16 (polynomial 0x8005, initial 0) of a frame's bytes before its footer.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// Before a seek to `target` (in the track's time base): when the input is raw FLAC and STREAMINFO
// gives the total of samples, finds the frame that holds the target near the place the file's length
// puts it (a few reads there, none at the end) and adds index entries for it and the frame after it.
// Where the frames found there do not hold the target, the nearest found on either side still become
// entries: the library's search then runs between them. False, with the index unchanged, when nothing
// was added. `source`, where given, is told each stretch read (the window and what the library reads
// after it).
bool index_around(AVFormatContext* format, AVStream* track, std::int64_t target, ByteSource* source = nullptr);

// One frame read and checked at its place: its bytes and its first sample.
struct LeadFrame {
    std::vector<std::uint8_t> bytes;
    std::uint64_t first_sample = 0;
    int block_size = 0;
};

// The frames a decoder can take before the library's parser, which buffers about ten frames before
// its first packet: consecutive, each checked by its CRC-16 and the valid header that follows it,
// and the place of the frame after the last (`next_position`, `next_sample`).
struct LeadIn {
    std::vector<LeadFrame> frames;
    std::int64_t next_position = 0;
    std::uint64_t next_sample = 0;
};

// For a seek to `target` in raw FLAC: the frames from the one that holds the target (as the index
// places it, which index_around prepares) within `max_bytes` of its start, with an index entry added
// for the frame after them so that a seek to `next_sample` lands there without a search. Nothing when
// the input is not raw FLAC or the frame that holds the target is not found and checked at its
// indexed place. The read position is left as it was.
std::optional<LeadIn> lead_in(AVFormatContext* format, AVStream* track, std::int64_t target, std::size_t max_bytes);

// The window [from, to) that index_around first reads (with what the library reads after it) in a
// file of `length` bytes whose first block is `head`, for a seek to `target_seconds`: it can be
// asked for before the file is opened. Nothing unless `head` holds a FLAC stream's metadata whole.
std::optional<std::pair<std::uint64_t, std::uint64_t>> window_stretch(
    std::span<const std::uint8_t> head, std::uint64_t length, double target_seconds);

} // namespace audio::flac_seek
