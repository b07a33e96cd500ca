#pragma once

#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>

// Measurements of a local audio file (in practice a track downloaded into the file cache) and the
// check that it is a complete, playable copy. Each call opens, reads and closes the file itself;
// all block, and several may run at once on different threads (also on one file).
namespace audio {

namespace decoder {

    // The duration the container declares, in ticks (10,000,000 per second). Absent when it declares
    // none, when the library only estimated it from the bitrate, or when it is below one tick.
    // Reads only the headers.
    util::Result<std::optional<std::uint64_t>> file_duration_ticks(const std::filesystem::path& path);

    // The sum of the durations of the default track's packets, in ticks; 0 without packets; absent
    // when a packet has no duration. Reads every packet, decodes nothing.
    util::Result<std::optional<std::uint64_t>> file_packet_duration_ticks(const std::filesystem::path& path);

    // The encoded bitrate in bits per second from the bytes and durations of the default track's
    // packets. A damaged file is measured over the packets read before the damage.
    util::Result<std::uint64_t> file_audio_bitrate_bps(const std::filesystem::path& path);

} // namespace decoder

// The duration found by decoding the whole file at 48 kHz, in ticks.
util::Result<std::uint64_t> decoded_duration_ticks(const std::filesystem::path& path);

// Checks that the file's measured duration (packet sum, else decoded) agrees with `expected_ticks`
// within max(0.5 %, 0.5 s) and that its container declares a duration; answers the measured ticks.
util::Result<std::uint64_t> validate_audio_file(const std::filesystem::path& path, std::uint64_t expected_ticks);

// Decodes the whole file with the decoder's strict error checks and counts what it reports as
// damaged: packets the demuxer marks corrupt, packets and frames the decoder refuses or conceals.
// 0 for an intact file. A read error other than the end of the file is an error.
util::Result<std::uint64_t> decode_error_count(const std::filesystem::path& path);

// The answers of validate_audio_file, decode_error_count and decoder::file_audio_bitrate_bps for
// one file, each as that call gives it, from one read of the file instead of four.
struct FileCheck {
    util::Result<std::uint64_t> duration;
    util::Result<std::uint64_t> damage;
    util::Result<std::uint64_t> bitrate;
};
FileCheck check_audio_file(const std::filesystem::path& path, std::uint64_t expected_ticks);

// The tolerance of validate_audio_file for an expected duration.
std::uint64_t validation_tolerance_ticks(std::uint64_t expected_ticks);

// The failure text for a measured duration outside the tolerance, or nothing when it is within.
std::optional<std::string> duration_mismatch(
    std::uint64_t expected_ticks, std::uint64_t measured_ticks, std::uint64_t advertised_ticks);

} // namespace audio
