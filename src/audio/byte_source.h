#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

// The blocking byte sources the decoders read: a streamed HTTP body (not seekable), a remote file
// read in ranges and a local file (both seekable).
namespace audio {

// What went wrong in a byte source; the text is ready to show.
enum class IoErrorKind { Other, Unsupported, UnexpectedEof };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    bool operator==(const IoError&) const = default;
};

template <typename T>
using IoResult = tl::expected<T, IoError>;

inline tl::unexpected<IoError> io_fail(IoErrorKind kind, std::string text)
{
    return tl::unexpected(IoError { kind, std::move(text) });
}

enum class SeekFrom { Start, End, Current };

// One reader on one thread at a time.
class ByteSource {
public:
    virtual ~ByteSource() = default;

    // Copies up to buffer.size() bytes; blocks until at least one byte is there. 0 means the end of
    // data (or an empty buffer).
    virtual IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

    // Whether seek() and length() work; the decoding library is told so.
    virtual bool seekable() const = 0;

    // The new position from the start. Unseekable sources fail with their own text (kind Unsupported).
    virtual IoResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset) = 0;

    // The whole length in bytes, when known.
    virtual std::optional<std::uint64_t> length() const = 0;

    // A hint: the reader is about to read [from, to) from start to end. A source that asks for its
    // bytes in pieces may then ask for larger ones. Reading stays correct without it.
    virtual void will_read(std::uint64_t from, std::uint64_t to)
    {
        (void)from;
        (void)to;
    }
};

// A local file, read with the operating system's own calls (no buffering: the decoding library
// buffers 64 KiB ahead).
class FileSource final : public ByteSource {
public:
    // Fails with the system's text, for instance "No such file or directory".
    static IoResult<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
    ~FileSource() override;

    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
    bool seekable() const override { return true; }
    IoResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset) override;
    std::optional<std::uint64_t> length() const override;

private:
    explicit FileSource(int fd)
        : m_fd(fd)
    {
    }
    int m_fd;
};

// How a stream reader tells its decoder why the stream ended. Written by the reader and read by the
// decoder that built it, both on the decoding thread; shared by reference count.
struct StreamSignal {
    // Records the error that ended the stream; a later error replaces an earlier one.
    void record_error(std::string text)
    {
        // std::mutex cannot be poisoned: a failed holder always releases it.
        std::lock_guard guard(m_lock);
        m_error = std::move(text);
    }
    std::optional<std::string> error() const
    {
        std::lock_guard guard(m_lock);
        return m_error;
    }
    // Set when the reader met a clean end of the body.
    std::atomic<bool> completed { false };

private:
    mutable std::mutex m_lock;
    std::optional<std::string> m_error;
};

} // namespace audio
