/*
 * Starts child programs with their standard output on a pipe. The bus constructor reads one line
 * from dbus-daemon, the address, and leaves the daemon running until the destructor stops it;
 * run_program reads to the end of the output and then collects the exit status. A failed start
 * throws nothing: it leaves the address empty, or the status at -1, so callers must check.
 */
#include "support/session_bus.h"
#include "support/child_process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {
namespace {

    // Spawns `args` with standard output on a pipe; returns the pid (0 on failure) and the read end.
    pid_t spawn_with_output(const std::vector<std::string>& args, int& read_end)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return 0;
        // The parent closes its copy of the write end straight after the spawn, or a read would
        // never see end of file once the child exits.
        const pid_t pid = spawn_child(args, { .out = out[1] });
        ::close(out[1]);
        if (pid < 0) {
            ::close(out[0]);
            return 0;
        }
        read_end = out[0];
        return pid;
    }

} // namespace

PrivateSessionBus::PrivateSessionBus(Activation activation)
{
    std::vector<std::string> args { "dbus-daemon", "--nofork", "--print-address=1" };
    if (activation == Activation::none) {
        char name[] = "/tmp/sorvane-bus-XXXXXX.conf";
        // 5 is the length of ".conf", the suffix that mkstemps must leave alone.
        const int fd = ::mkstemps(name, 5);
        if (fd < 0)
            return;
        m_config = name;
        static constexpr char CONFIG[] = "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                         "<auth>EXTERNAL</auth><policy context=\"default\">"
                                         "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        const bool written = ::write(fd, CONFIG, sizeof CONFIG - 1) == static_cast<ssize_t>(sizeof CONFIG - 1);
        ::close(fd);
        if (!written)
            return;
        args.push_back("--config-file=" + m_config);
    } else {
        args.push_back("--session");
    }
    int out = -1;
    m_pid = spawn_with_output(args, out);
    // Read byte by byte up to the newline; end of file before any byte leaves the address empty
    // and running() false.
    char c;
    while (m_pid > 0 && ::read(out, &c, 1) == 1 && c != '\n')
        m_address.push_back(c);
    if (out >= 0)
        ::close(out);
}

PrivateSessionBus::~PrivateSessionBus()
{
    // kill with pid 0 would signal this whole process group, so a bus that never started is
    // skipped.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (!m_config.empty())
        ::unlink(m_config.c_str());
}

void PrivateSessionBus::export_address() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1); }

ProgramResult run_program(const std::vector<std::string>& args)
{
    ProgramResult result;
    int out = -1;
    const pid_t pid = spawn_with_output(args, out);
    // Drain the pipe before waiting: a child with more output than the pipe holds would otherwise
    // block for ever.
    if (out >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out, buffer, sizeof buffer)) > 0)
            result.out.append(buffer, static_cast<std::size_t>(n));
        ::close(out);
    }
    if (pid <= 0)
        return result;
    if (const int status = wait_child(pid); status >= 0)
        result.status = status;
    while (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result;
}

} // namespace test_support
