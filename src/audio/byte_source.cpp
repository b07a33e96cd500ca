/*
 * Reads a local file through POSIX calls and turns errno from a failed open, read or seek into an
 * IoError. The descriptor's kernel offset is the only position kept, so seek() decides where the
 * next read() starts.
 */
#include "audio/byte_source.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace audio {
namespace {

tl::unexpected<IoError> os_error(int code)
{
    return io_fail(IoErrorKind::Other, std::generic_category().message(code));
}

} // namespace

IoResult<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno);
    struct stat info {};
    // A read-only open succeeds on a directory, so it is refused here rather than at the first
    // read. If fstat fails, the file is still accepted.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return os_error(EISDIR);
    }
    return std::unique_ptr<FileSource>(new FileSource(fd));
}

FileSource::~FileSource() { ::close(m_fd); }

IoResult<std::size_t> FileSource::read(std::span<std::uint8_t> buffer)
{
    if (buffer.empty())
        return 0;
    for (;;) {
        const auto n = ::read(m_fd, buffer.data(), buffer.size());
        if (n >= 0)
            return std::size_t(n);
        // A signal that interrupts the call before any byte arrives is no failure, so the read is
        // retried.
        if (errno != EINTR)
            return os_error(errno);
    }
}

IoResult<std::uint64_t> FileSource::seek(SeekFrom from, std::int64_t offset)
{
    const int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::End ? SEEK_END : SEEK_CUR;
    // With End and -128, a 1000-byte file gives position 872.
    const auto at = ::lseek(m_fd, offset, whence);
    if (at < 0)
        return os_error(errno);
    return std::uint64_t(at);
}

std::optional<std::uint64_t> FileSource::length() const
{
    // Asked afresh on each call, without moving the read position.
    struct stat info {};
    if (::fstat(m_fd, &info) != 0)
        return std::nullopt;
    return std::uint64_t(info.st_size);
}

} // namespace audio
