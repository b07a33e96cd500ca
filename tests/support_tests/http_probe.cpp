/*
 * Talks HTTP/1.1 to a loopback port over a raw socket, and runs curl as a child process with its
 * output captured through a pipe. A request gathers every byte that arrives before the close, an
 * error or the deadline, and only then splits them into status, headers and body. A reply cut
 * short is therefore still returned, with status 0 when the header block is incomplete. A failed
 * connect, pipe or curl start throws instead.
 */
#include "http_probe.h"
#include "support/child_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace probe {

namespace {

    bool iequal(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }

    // Fills the other fields from raw. Unless raw starts with the version and holds the blank line
    // that ends the headers, status stays 0 and headers and body stay empty.
    void parse(HttpReply& r)
    {
        auto end = r.raw.find("\r\n\r\n");
        if (r.raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
            return;
        // The prefix "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 404 Not Found" gives 404.
        r.status = std::stoi(r.raw.substr(9, 3));
        std::size_t pos = r.raw.find("\r\n") + 2;
        // end is where the last header line's own CRLF starts, so after that line pos is end + 2
        // and the loop stops. A reply without headers starts there and skips the loop.
        while (pos < end) {
            auto eol = r.raw.find("\r\n", pos);
            auto line = r.raw.substr(pos, eol - pos);
            auto colon = line.find(':');
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
            pos = eol + 2;
        }
        std::string rest = r.raw.substr(end + 4);
        // The lookup reads r.headers, so it has to come after the loop that fills them.
        if (auto te = r.header("Transfer-Encoding"); te && iequal(*te, "chunked")) {
            std::size_t p = 0;
            while (p < rest.size()) {
                auto eol = rest.find("\r\n", p);
                if (eol == std::string::npos)
                    break;
                // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first
                // character that is not a digit, so an extension after ";" is ignored.
                auto n = std::stoul(rest.substr(p, eol - p), nullptr, 16);
                if (n == 0)
                    break;
                r.body += rest.substr(eol + 2, n);
                // Steps over the size line, the data and the CRLF after the data. For
                // "5\r\nhello\r\n" at p = 0, eol is 1 and the next p is 1 + 2 + 5 + 2 = 10.
                p = eol + 2 + n + 2;
            }
        } else {
            r.body = rest;
        }
    }

} // namespace

// Names match without regard to case. A repeated header gives its first value; the later ones are
// still in headers, in order of arrival.
std::optional<std::string> HttpReply::header(std::string_view name) const
{
    for (const auto& [k, v] : headers)
        if (iequal(k, name))
            return v;
    return std::nullopt;
}

HttpReply http(std::uint16_t port, const std::string& method, const std::string& target,
    const test_support::Headers& headers, const std::string& body, int timeout_ms)
{
    HttpReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers)
        req += k + ": " + v + "\r\n";
    // A POST without a body still states a length of 0, so the server does not have to guess
    // whether one follows.
    if (!body.empty() || method == "POST")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
        // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error rather than a SIGPIPE that would end the test process.
        auto n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    // One deadline covers the whole reply: each poll waits only for what is left, so a server that
    // trickles bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            reply.reset = errno == ECONNRESET;
            break;
        }
        if (n == 0)
            break;
        reply.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    parse(reply);
    return reply;
}

CurlResult curl(const std::vector<std::string>& args)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> argv { "curl" };
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = test_support::spawn_child(argv, { .out = out[1] });
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("cannot start curl");
    }
    ::close(out[1]);
    CurlResult r;
    char buf[4096];
    // read reports the end of the pipe only when no write end is open, which is why the parent's
    // copy is closed before this loop.
    for (;;) {
        auto n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Waiting comes after draining: a child blocked on a full pipe would never exit if it were
    // waited for first.
    r.exit_code = test_support::wait_child(pid);
    return r;
}

std::string media_browser(const std::string& token)
{
    std::string v = R"(MediaBrowser Client="probe", Device="cli", DeviceId="dev-1", Version="1")";
    if (!token.empty())
        v += ", Token=\"" + token + "\"";
    return v;
}

} // namespace probe
