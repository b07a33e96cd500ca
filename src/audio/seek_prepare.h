#pragma once

#include "audio/range_source.h"
#include "audio/transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Seek preparation: AudioEngine::request_seek_url (defined in this module) starts a thread that
// decodes the track from at or just before the target into a second ring while the old source
// plays on, and hands that ring to the render callback in a CommitSeek. The helpers below are the
// protocol's arithmetic.
namespace audio::seek_prepare {

// A network seek's range path that has neither delivered a frame nor received a byte for this long
// gets the fallback stream started beside it (the stream starts at once when the range path fails
// first).
inline constexpr std::chrono::milliseconds FALLBACK_DEADLINE { 1'000 };

// The static stream address for range reads: a path ending in "/stream.mp3" gets "/stream" and the
// query "static=true"; any other address (or one that does not parse) has none.
std::optional<std::string> static_stream_address(std::string_view url);

// The stretch a range seek from `start_ticks` will read first, asked for now: the frame walk of a
// variable bit rate MP3 or the window of a FLAC file, found from the file's cached first block (its
// first frames and length) and `duration_ticks`. Null for any other file or without that block.
std::shared_ptr<range_source::Prefetch> prefetch_stretch(
    const std::string& static_url, const std::string& token, std::uint64_t start_ticks, std::uint64_t duration_ticks);

// Where the prepared ring starts: the estimate itself, or 2 s before it (not below 0) when the
// target is resolved again at the switch (FollowPlayback, or any beat grid).
std::uint64_t prepared_start_ticks(std::uint64_t estimate_ticks, transport::SeekMode mode, bool has_beat_grid);

// Frames to prepare before the commit: enough for the switch check's tail of 8,192 frames at any
// rate, plus the skip from the prepared start to the estimate, plus one second when the target
// moves at the switch; at most the ring's capacity.
std::uint64_t commit_threshold_frames(std::uint32_t sample_rate, std::uint64_t estimate_ticks,
                                      std::uint64_t prepared_start_ticks, bool target_moves,
                                      std::uint64_t ring_capacity);

} // namespace audio::seek_prepare
