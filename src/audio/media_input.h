#pragma once

#include "audio/byte_source.h"
#include "util/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct AVFormatContext;
struct AVStream;
struct AVIOContext;
struct AVCodecContext;
struct AVFrame;

// A byte source opened as a container by the decoding library (FFmpeg) through a custom I/O
// context, probed, with its default audio track chosen. Shared by the decoders and the file
// measurements.
namespace audio::media {

// Reads up to `count` bytes at `position` into `out` (fewer at the end); false when the seek or the
// read failed.
bool read_at(AVIOContext* io, std::int64_t position, std::size_t count, std::vector<std::uint8_t>& out);

// The same with at least `least` bytes (fewer only at the end) and at most `count`: what one read of
// the source gives beyond `least`, so that a reader moving on does not ask for more than it uses.
bool read_some_at(
    AVIOContext* io, std::int64_t position, std::size_t least, std::size_t count, std::vector<std::uint8_t>& out);

class MediaInput {
public:
    // Probes the container read from `source`. `hint` is a file extension ("mp3") or empty: it
    // only scores the extension, it never forces a demuxer. Fails with the source's own text
    // when a read of the source failed, else with the library's text; "No audio track" when the
    // container has no default audio track.
    static util::Result<std::unique_ptr<MediaInput>> open(std::unique_ptr<ByteSource> source, std::string_view hint);

    // Opens a local file with its extension (when valid UTF-8) as the hint.
    static util::Result<std::unique_ptr<MediaInput>> open_file(const std::filesystem::path& path);

    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    AVFormatContext* format() const { return m_format; }
    AVStream* track() const { return m_track; }
    int track_index() const;
    ByteSource& source() const { return *m_source; }

    // The failure of the source's latest read, cleared by a successful read.
    const std::optional<IoError>& source_error() const { return m_source_error; }

    // The text for a failed library call: the source's own error when a read failed, else the
    // library's text for `code`.
    std::string error_text(int code) const;

private:
    MediaInput() = default;
    static int read_packet(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    std::unique_ptr<ByteSource> m_source;
    AVIOContext* m_io = nullptr;
    AVFormatContext* m_format = nullptr;
    AVStream* m_track = nullptr;
    std::optional<IoError> m_source_error;
};

// How many errors the library has logged on the calling thread (damage it skipped or concealed,
// such as an Ogg page whose checksum fails); callers compare two readings.
std::uint64_t library_errors_logged();

// Before the codec opens: what playback conceals quietly (a failed checksum, a damaged bitstream) is
// reported instead, so that damage can be counted. A cached copy must be whole.
void use_strict_checks(AVCodecContext& codec);

// A decoded frame the decoder marks damaged or concealed.
bool frame_damaged(const AVFrame& frame);

// FFmpeg's text for an error code ("Invalid data found when processing input").
std::string library_error_text(int code);

// The file's extension without the dot, when it is valid UTF-8 and non-empty.
std::string extension_hint(const std::filesystem::path& path);

} // namespace audio::media
