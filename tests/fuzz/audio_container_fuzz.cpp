// Audio containers through the decoder, as a cached file (seekable) or a stream (unseekable) delivers
// them. The first byte picks the container hint, the way in and the start position; the rest is the
// file. Whatever the bytes: no crash or sanitizer report, no more frames than asked for, and a failure
// comes with a text.

#include "audio/byte_source.h"
#include "audio/decoder.h"
#include "fuzz_check.h"
#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

// The bytes in memory, handed out in pieces of at most 4 KiB as a network or the file system would.
class MemorySource final : public audio::ByteSource {
public:
    MemorySource(std::span<const std::uint8_t> bytes, bool seekable)
        : m_bytes(bytes)
        , m_seekable(seekable)
    {
    }

    audio::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override
    {
        const std::size_t n = std::min({ buffer.size(), std::size_t(4096), m_bytes.size() - m_position });
        if (n)
            std::memcpy(buffer.data(), m_bytes.data() + m_position, n);
        m_position += n;
        return n;
    }
    bool seekable() const override { return m_seekable; }
    audio::IoResult<std::uint64_t> seek(audio::SeekFrom from, std::int64_t offset) override
    {
        if (!m_seekable)
            return audio::io_fail(audio::IoErrorKind::Unsupported, "cannot seek");
        const std::int64_t base = from == audio::SeekFrom::Start ? 0
            : from == audio::SeekFrom::End                       ? std::int64_t(m_bytes.size())
                                                                 : std::int64_t(m_position);
        if (offset < -base || base + offset > std::int64_t(m_bytes.size()))
            return audio::io_fail(audio::IoErrorKind::Other, "position out of range");
        m_position = std::size_t(base + offset);
        return std::uint64_t(m_position);
    }
    std::optional<std::uint64_t> length() const override
    {
        return m_seekable ? std::optional<std::uint64_t>(m_bytes.size()) : std::nullopt;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
    bool m_seekable;
};

constexpr std::string_view HINTS[] = { "mp3", "flac", "m4a", "ogg", "wav", "" };
constexpr std::uint64_t FRAME_LIMIT = 8192;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The decoding library's complaints about broken input go to the log: off unless SPDLOG_LEVEL asks.
    // A logger made before the log is set up takes no level from the environment, so set it up here.
    util::log::init("off");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    const auto hint = HINTS[(control & 0x7) % std::size(HINTS)];
    const bool seekable = (control & 0x8) == 0;
    const double start_seconds = double((control >> 4) & 0x3) * 0.5;
    const std::atomic<bool> cancel { false };

    std::uint64_t frames = 0;
    const audio::decoder::FrameSink sink = [&](float, float) { return ++frames < FRAME_LIMIT; };
    if (seekable) {
        auto result = audio::decoder::decode_seekable(std::make_unique<MemorySource>(file, true), "fuzz", hint, 48000,
            start_seconds, (control & 0x40) ? 1024 : audio::decoder::NO_FRAME_LIMIT, cancel, nullptr, sink);
        if (result)
            FUZZ_CHECK(*result <= FRAME_LIMIT && *result <= frames);
        else
            FUZZ_CHECK(!result.error().message.empty());
    } else {
        auto signal = std::make_shared<audio::StreamSignal>();
        signal->completed = true;
        const std::string url
            = hint.empty() ? std::string("http://127.0.0.1/stream") : "http://127.0.0.1/stream." + std::string(hint);
        auto result = audio::decoder::decode_unseekable(std::make_unique<MemorySource>(file, false), signal, url, 48000,
            std::uint64_t(start_seconds * audio::decoder::TICKS_PER_SECOND), cancel, sink);
        if (!result)
            FUZZ_CHECK(!result.error().message.empty());
    }
    FUZZ_CHECK(frames <= FRAME_LIMIT);
    return 0;
}
