#pragma once

#include "audio/byte_source.h"
#include "util/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace audio::network {
class StreamReceiver;
}
namespace audio::range_source {
class Prefetch;
}

// Decoding one audio source into stereo frames of 32-bit floats at the output rate, from a start
// position, handed one by one to the caller's frame sink. Every entry point runs synchronously on
// the calling thread and starts no threads; it returns when the source ends, the sink answers
// false, the cancel flag is raised (all three count as success) or an error occurs (a text ready
// to show). The conversion to the output rate is band-limited (libswresample); channel 0 goes left,
// channel 1 right, a mono source feeds both, further channels are dropped.
namespace audio::decoder {

// One output frame (left, right); answers true for more, false to stop. May block. An empty sink
// takes every frame: they are only counted.
using FrameSink = std::function<bool(float left, float right)>;

inline constexpr std::uint64_t NO_FRAME_LIMIT = std::numeric_limits<std::uint64_t>::max();
inline constexpr double TICKS_PER_SECOND = 10'000'000.0;

// A network stream from its first byte, through the download queue of audio::network::spawn_stream.
// Frames before `start_ticks` are decoded and discarded. Blocks until the response headers arrive.
util::Result<void> decode_stream(std::string_view url, network::StreamReceiver receiver, std::uint32_t output_rate,
                                 std::uint64_t start_ticks, const std::atomic<bool>& cancel, const FrameSink& sink);

// A cached file from `start_seconds` to its end; answers the frames delivered.
util::Result<std::uint64_t> decode_playback_file(const std::filesystem::path& path, std::uint32_t output_rate,
                                                 double start_seconds, const std::atomic<bool>& cancel,
                                                 const FrameSink& sink);

// A local file from `start_seconds`, delivering at most `frame_limit` frames (NO_FRAME_LIMIT: all).
util::Result<std::uint64_t> decode_file_range(const std::filesystem::path& path, std::uint32_t output_rate,
                                              double start_seconds, std::uint64_t frame_limit,
                                              const std::atomic<bool>& cancel, const FrameSink& sink);

// decode_file_range from the start of a local file, with no frame limit and an empty sink,
// under the decoder's strict error checks: `damage` counts the packets the demuxer marks corrupt, the
// packets and buffers the decoder refuses or conceals, and at least the errors the library logged.
util::Result<std::uint64_t> count_file_frames_strictly(const std::filesystem::path& path, std::uint32_t output_rate,
                                                       std::uint64_t& damage);

// A remote file read in HTTP ranges (audio::range_source). `delivered_any` is set just before each
// call of the sink, so afterwards it tells whether any frame reached it. Reads inside `prefetch`'s
// stretch, where given, take its bytes.
util::Result<std::uint64_t> decode_http_range(std::string_view url, std::string_view token,
                                              std::uint32_t output_rate, double start_seconds,
                                              const std::atomic<bool>& cancel, bool& delivered_any,
                                              const FrameSink& sink,
                                              std::shared_ptr<range_source::Prefetch> prefetch = nullptr);

// The shared core over sources built by the caller.
//
// A seekable source (a file or a range source): seeks to `start_seconds` (at or before it) and
// discards the rest. `label` names the source in trace lines; `hint` is a file extension or empty.
// `delivered_any` may be null.
util::Result<std::uint64_t> decode_seekable(std::unique_ptr<ByteSource> source, std::string_view label,
                                            std::string_view hint, std::uint32_t output_rate, double start_seconds,
                                            std::uint64_t frame_limit, const std::atomic<bool>& cancel,
                                            bool* delivered_any, const FrameSink& sink);

// An unseekable stream whose reader reports through `signal` why it ended. `url` gives the trace
// label and the format hint (the extension of its path when it has one of at most 5 bytes).
util::Result<void> decode_unseekable(std::unique_ptr<ByteSource> source, std::shared_ptr<StreamSignal> signal,
                                     std::string_view url, std::uint32_t output_rate, std::uint64_t start_ticks,
                                     const std::atomic<bool>& cancel, const FrameSink& sink);

// The format hint of a stream URL: the text after the last "." of the part before the first "?",
// when it holds no "/" and is at most 5 bytes long (".../stream.mp3?x" hints "mp3").
std::optional<std::string> stream_url_hint(std::string_view url);

} // namespace audio::decoder
