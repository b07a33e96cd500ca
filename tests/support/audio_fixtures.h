#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// One generated audio file. The file is fixtures_dir()/audio/<name>.<container>; it is made once
// with the ffmpeg command line and reused while the same parameters ask for it again (a changed
// parameter set under the same name regenerates it). Safe when several test processes ask for
// the same fixture at once: each writes a private temporary file and renames it into place.
struct AudioFixture {
    std::string name; // unique per parameter set, e.g. "sine1k-10s-44k-stereo"
    // "mp3", "m4a", "flac", "ogg", "wav", "mka" (also "mkv"), "aac" (raw ADTS). The file extension.
    std::string container;
    // Encoder or its short name: "mp3" (libmp3lame), "aac", "vorbis" (libvorbis), "flac",
    // "pcm_s16le", "pcm_f32le", "adpcm_ima_wav", "adpcm_ms".
    std::string codec;
    double seconds = 10.0;
    int sample_rate = 44100;
    int channels = 2;
    // "sine:F"      a sine of F Hz at amplitude 0.5 on every channel;
    // "channels"    channel k (from 0) holds 0.1·(k+1)·sin(2π·(200 + 100·k)·t), so each is told apart;
    // "pink"        pink noise, amplitude 0.3, fixed seed (the same file on every machine);
    // "silence".
    std::string signal = "sine:1000";
    // More ffmpeg output options, placed before the output file: {"-b:a", "192k"},
    // {"-write_xing", "0"}, {"-movflags", "+faststart"}.
    std::vector<std::string> extra_args = {};
};

// The path of the generated file; throws std::runtime_error with ffmpeg's log when it fails.
// ADPCM WAV files get their nAvgBytesPerSec corrected to the real byte rate (FFmpeg's encoders
// write 16000), so that byte-rate seeks in the WAV demuxer land where they should.
std::filesystem::path audio_fixture(const AudioFixture& fixture);

// A copy of `source` holding only its first `bytes` bytes, as fixtures_dir()/audio/<name>.
// Cached like audio_fixture.
std::filesystem::path truncated_copy(const std::filesystem::path& source, std::uint64_t bytes, const std::string& name);

// The raw bytes of a file (for serving fixtures or corrupting copies).
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);

// Writes `bytes` to fixtures_dir()/audio/<name> atomically and returns the path.
std::filesystem::path write_fixture_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes);

} // namespace test_support
