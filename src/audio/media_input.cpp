#include "audio/media_input.h"

#include "util/log.h"
#include "util/text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <limits>
#include <mutex>

namespace audio::media {
namespace {

constexpr int IO_BUFFER_SIZE = 65536;
// The largest block the decoding library may allocate at once. Its WAV reader allocates the size a
// LIST/INFO entry declares before reading it, so a damaged file of a few KiB could otherwise take
// gigabytes and half a minute to open; nothing an audio file needs comes near this.
constexpr std::size_t LIBRARY_ALLOCATION_LIMIT = std::size_t(64) << 20;

thread_local std::uint64_t t_logged_errors = 0;

// FFmpeg logs from decoding threads to stderr by default; its messages go to our logger instead.
// Errors it reports to us come back as results, so its own lines are only details.
void log_callback(void* avcl, int level, const char* format, va_list args)
{
    if (level > AV_LOG_WARNING)
        return;
    if (level <= AV_LOG_ERROR)
        ++t_logged_errors;
    // Loggers live until the process ends; a decoder may log while it exits.
    static spdlog::logger* const logger = util::log::get("sorvane_talv::audio::ffmpeg").get();
    const auto spd_level = level <= AV_LOG_ERROR ? spdlog::level::info : spdlog::level::debug;
    if (!logger->should_log(spd_level))
        return;
    char line[1024];
    int print_prefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    logger->log(spd_level, "{}", text);
}

// Once per process, before the library's first use: its log and its allocation limit.
void route_library_logs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_max_alloc(LIBRARY_ALLOCATION_LIMIT);
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(log_callback);
    });
}

} // namespace

std::uint64_t library_errors_logged()
{
    route_library_logs();
    return t_logged_errors;
}

void use_strict_checks(AVCodecContext& codec)
{
    codec.err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
}

bool frame_damaged(const AVFrame& frame)
{
    return frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT);
}

std::string library_error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = { 0 };
    if (av_strerror(code, text, sizeof text) < 0)
        return fmt::format("Audio decoding error {}", code);
    return text;
}

std::string extension_hint(const std::filesystem::path& path)
{
    auto ext = path.extension().string();
    if (ext.size() < 2 || !util::text::is_valid_utf8(ext))
        return {};
    return ext.substr(1);
}

int MediaInput::read_packet(void* opaque, std::uint8_t* buffer, int size)
{
    auto* self = static_cast<MediaInput*>(opaque);
    if (size <= 0)
        return 0;
    auto read = self->m_source->read(std::span<std::uint8_t>(buffer, std::size_t(size)));
    if (!read) {
        self->m_source_error = std::move(read.error());
        return AVERROR(EIO);
    }
    self->m_source_error.reset();
    if (*read == 0)
        return AVERROR_EOF;
    return int(*read);
}

std::int64_t MediaInput::seek(void* opaque, std::int64_t offset, int whence)
{
    auto* self = static_cast<MediaInput*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        auto length = self->m_source->length();
        if (!length || *length > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return AVERROR(ENOSYS);
        return std::int64_t(*length);
    }
    const auto from = whence == SEEK_SET ? SeekFrom::Start
        : whence == SEEK_END             ? SeekFrom::End
        : whence == SEEK_CUR             ? SeekFrom::Current
                                         : SeekFrom::Start;
    if (whence != SEEK_SET && whence != SEEK_END && whence != SEEK_CUR)
        return AVERROR(EINVAL);
    auto at = self->m_source->seek(from, offset);
    if (!at) {
        self->m_source_error = std::move(at.error());
        return AVERROR(EIO);
    }
    if (*at > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return AVERROR(EINVAL);
    return std::int64_t(*at);
}

util::Result<std::unique_ptr<MediaInput>> MediaInput::open(std::unique_ptr<ByteSource> source, std::string_view hint)
{
    route_library_logs();
    std::unique_ptr<MediaInput> input(new MediaInput());
    input->m_source = std::move(source);

    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
    if (!buffer)
        return util::fail(library_error_text(AVERROR(ENOMEM)));
    const bool seekable = input->m_source->seekable();
    input->m_io = avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, input.get(), &MediaInput::read_packet, nullptr,
                                     seekable ? &MediaInput::seek : nullptr);
    if (!input->m_io) {
        av_free(buffer);
        return util::fail(library_error_text(AVERROR(ENOMEM)));
    }
    input->m_format = avformat_alloc_context();
    if (!input->m_format)
        return util::fail(library_error_text(AVERROR(ENOMEM)));
    input->m_format->pb = input->m_io;
    input->m_format->flags |= AVFMT_FLAG_CUSTOM_IO;

    // The URL only carries the extension for the probe's score; with custom I/O nothing is opened.
    const std::string url = hint.empty() ? std::string() : fmt::format("hint.{}", hint);
    int ret = avformat_open_input(&input->m_format, url.c_str(), nullptr, nullptr);
    if (ret < 0) {
        input->m_format = nullptr; // freed by the failed open
        return util::fail(input->error_text(ret));
    }
    // Raw MP3, FLAC and ADTS report their sample rate only after the stream information is read.
    ret = avformat_find_stream_info(input->m_format, nullptr);
    if (ret < 0)
        return util::fail(input->error_text(ret));
    const int index = av_find_best_stream(input->m_format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return util::fail("No audio track");
    input->m_track = input->m_format->streams[index];
    return input;
}

util::Result<std::unique_ptr<MediaInput>> MediaInput::open_file(const std::filesystem::path& path)
{
    auto file = FileSource::open(path);
    if (!file)
        return util::fail(file.error().message);
    return open(std::move(*file), extension_hint(path));
}

MediaInput::~MediaInput()
{
    if (m_format)
        avformat_close_input(&m_format);
    // Custom I/O is not freed by the library.
    if (m_io) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
}

int MediaInput::track_index() const { return m_track ? m_track->index : -1; }

std::string MediaInput::error_text(int code) const
{
    if (m_source_error)
        return m_source_error->message;
    return library_error_text(code);
}

bool read_at(AVIOContext* io, std::int64_t position, std::size_t count, std::vector<std::uint8_t>& out)
{
    out.clear();
    if (position < 0 || avio_seek(io, position, SEEK_SET) < 0)
        return false;
    out.resize(count);
    const int got = avio_read(io, out.data(), int(count));
    if (got < 0) {
        out.clear();
        return false;
    }
    out.resize(std::size_t(got));
    return true;
}

bool read_some_at(
    AVIOContext* io, std::int64_t position, std::size_t least, std::size_t count, std::vector<std::uint8_t>& out)
{
    out.clear();
    if (position < 0 || least > count || avio_seek(io, position, SEEK_SET) < 0)
        return false;
    out.resize(count);
    const int got = avio_read_partial(io, out.data(), int(count));
    if (got < 0) {
        out.clear();
        return false;
    }
    if (std::size_t(got) >= least) {
        out.resize(std::size_t(got));
        return true;
    }
    out.resize(std::size_t(got));
    std::vector<std::uint8_t> rest;
    if (!read_at(io, position + got, least - std::size_t(got), rest))
        return false;
    out.insert(out.end(), rest.begin(), rest.end());
    return true;
}

} // namespace audio::media
