/*
 * Runs mpv as a child process and times it in two ways: by commands and events over a Unix socket
 * to an idle instance, and from the timestamps in the log of a one-off run. `Mpv` connects in its
 * constructor, so `time_until` measures a command and not mpv's start; bytes read beyond the
 * awaited line stay in `m_pending` for the next call. `first_audio_ms` needs no such instance and
 * judges the log after its own mpv has exited.
 */
#include "mpv_peer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mpv_peer {
namespace {

    using Clock = std::chrono::steady_clock;

    [[noreturn]] void die(const std::string& what)
    {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
        std::exit(1);
    }

    // The quotes around the token reach mpv as they are, since the argument goes through `execlp`
    // and no shell strips them.
    std::string auth_header(const std::string& token)
    {
        return "--http-header-fields=Authorization: MediaBrowser Token=\"" + token + "\"";
    }

    // Called in the forked child before exec, which keeps descriptors 0 to 2. A negative `out`
    // discards the output; otherwise stdout and stderr both go to `out`.
    void quiet_stdio(int out)
    {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0)
            return;
        ::dup2(null, 0);
        ::dup2(out < 0 ? null : out, 1);
        ::dup2(out < 0 ? null : out, 2);
    }

    // The seconds of a "[  12.345678] ..." line of `--msg-time`.
    std::optional<double> stamp(const std::string& line)
    {
        if (line.empty() || line[0] != '[')
            return std::nullopt;
        char* end = nullptr;
        // `strtod` skips the padding blanks, so "[  12.345678]" gives 12.345678, while a bracket
        // holding a word leaves `end` at the start and gives nothing.
        const double seconds = std::strtod(line.c_str() + 1, &end);
        if (end == line.c_str() + 1 || *end != ']')
            return std::nullopt;
        return seconds;
    }

} // namespace

bool available() { return std::system("command -v mpv >/dev/null 2>&1") == 0; }

Mpv::Mpv(const std::string& token)
{
    // The name depends on the pid alone, so a process keeps one `Mpv` at a time. A leftover socket
    // file is removed before the fork, ahead of mpv creating its own.
    m_socket_path = fmt::format("/tmp/sorvane-bench-mpv-{}.sock", ::getpid());
    ::unlink(m_socket_path.c_str());
    const std::string ipc = "--input-ipc-server=" + m_socket_path;
    const std::string header = auth_header(token);
    m_pid = ::fork();
    if (m_pid == 0) {
        quiet_stdio(-1);
        ::execlp("mpv", "mpv", "--no-config", "--idle=yes", "--pause", "--no-video", "--ao=null", "--cache=no",
            "--demuxer-readahead-secs=0", "--really-quiet", ipc.c_str(), header.c_str(), nullptr);
        ::_exit(127);
    }
    // Up to a minute: on a loaded machine mpv takes seconds to start.
    for (int i = 0; i < 3000 && m_fd < 0; ++i) {
        // Each attempt takes a new socket, as one whose connect failed is not portably reusable.
        // 3000 attempts 20 ms apart make the minute.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_socket_path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            m_fd = fd;
        else {
            ::close(fd);
            ::usleep(20'000);
        }
    }
    if (m_fd < 0)
        die("mpv did not open its IPC socket");
}

Mpv::~Mpv()
{
    send(R"({"command":["quit"]})");
    if (m_fd >= 0)
        ::close(m_fd);
    // `waitpid` blocks until mpv exits, so the quit command has to go out first.
    int status = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &status, 0) != m_pid)
        ::kill(m_pid, SIGKILL);
    ::unlink(m_socket_path.c_str());
}

void Mpv::send(const std::string& line)
{
    const std::string text = line + "\n";
    if (m_fd >= 0 && ::write(m_fd, text.data(), text.size()) < 0)
        die("mpv IPC write failed");
}

double Mpv::time_until(const std::string& command, const std::string& event)
{
    // Started before the write, so the figure includes the trip over the socket.
    const auto start = Clock::now();
    send(command);
    for (;;) {
        const auto newline = m_pending.find('\n');
        if (newline != std::string::npos) {
            const std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            if (line.find(event) != std::string::npos)
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            // A failed load ends here at once instead of running into the poll timeout.
            if (line.find("\"end-file\"") != std::string::npos && line.find("error") != std::string::npos)
                die("mpv could not play: " + line);
            // Buffered lines are used up before polling, because `poll` does not report bytes
            // already read.
            continue;
        }
        pollfd p { m_fd, POLLIN, 0 };
        // The two minutes limit each silence, not the whole wait: any incoming data starts them
        // again.
        if (::poll(&p, 1, 120'000) <= 0)
            die("mpv sent no " + event);
        char buffer[4096];
        const auto n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            die("mpv closed its IPC socket");
        m_pending.append(buffer, std::size_t(n));
    }
}

std::optional<double> first_audio_ms(const std::string& url, const std::string& token)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        die("pipe failed");
    const std::string header = auth_header(token);
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        quiet_stdio(pipe_fds[1]);
        ::execlp("mpv", "mpv", "--no-config", "--no-video", "--ao=null", "--msg-time", "--msg-level=all=v",
            "--length=1", header.c_str(), url.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // Read to end of file before `waitpid`: a full pipe would block mpv. The end comes only once
    // no process holds the write end, hence the parent's close above.
    std::string log;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        log.append(buffer, std::size_t(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::optional<double> opening, playing;
    std::size_t at = 0;
    while (at < log.size() && !playing) {
        auto end = log.find('\n', at);
        // A last line without a newline still counts; `at` then passes the end and stops the loop.
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        // Only the first stamped opening counts, and playback only after it: 0.120 and 0.345 give
        // 225 ms.
        if (!opening && line.find(" Opening ") != std::string::npos)
            opening = stamp(line);
        else if (opening && line.find("starting audio playback") != std::string::npos)
            playing = stamp(line);
    }
    if (!opening || !playing)
        return std::nullopt;
    return (*playing - *opening) * 1e3;
}

} // namespace mpv_peer
