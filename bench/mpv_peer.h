#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

// mpv as the benchmarks' peer, on the test server's URLs with the same token as ours.
namespace mpv_peer {

// Whether an mpv is on the PATH.
bool available();

// mpv started idle and paused with a JSON IPC socket, without its read-ahead cache, so that a load or
// a seek reads only what it needs. Any failure ends the program with a message.
class Mpv {
public:
    explicit Mpv(const std::string& token);
    ~Mpv();
    Mpv(const Mpv&) = delete;
    Mpv& operator=(const Mpv&) = delete;

    void send(const std::string& line);
    // Milliseconds from sending `command` to the next line that holds `event`.
    double time_until(const std::string& command, const std::string& event);

private:
    std::string m_socket_path;
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_pending;
};

// One mpv run on `url` to its first audio: from its log's first "Opening" to "starting audio playback"
// (`--msg-time`), so that mpv's own start is not counted. Nothing when mpv did not get there.
std::optional<double> first_audio_ms(const std::string& url, const std::string& token);

} // namespace mpv_peer
