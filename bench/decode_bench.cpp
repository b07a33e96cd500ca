// The decoder's figures per format, on 300 s of stereo pink noise at 44.1 kHz made with the ffmpeg
// command line:
//  - CPU per second of audio of a whole decode with audio::decoder (to 44.1 and 48 kHz stereo float),
//    side by side with `ffmpeg -threads 1 -i FILE -f null -` on the same file (the child's CPU from
//    wait4), and their ratio;
//  - CPU per second of audio of the check of a downloaded copy (audio::check_audio_file: one read,
//    the strict decode, the length and the bitrate), beside ffmpeg's decode with the same strict error
//    checks (`-err_detect crccheck+bitstream+explode`);
//  - a seek to 200 s through the range source against the test Jellyfin server: the GETs and body
//    bytes the server sent until the first frame, and the time to that frame.
//
//  - the same seek with mpv on the same URL (when installed), load and seek, as the peer.
//
//   decode_bench [--runs N] [--format LABEL] [--no-ffmpeg] [--no-mpv]
// With SORVANE_TALV_SEEK_TRACE_FILE set, the seek trace (each range request with its duration) is
// written there.

#include "audio/decoder.h"
#include "audio/measure.h"
#include "audio/range_source.h"
#include "audio/seek_trace.h"
#include "bench_support.h"
#include "mpv_peer.h"
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench_support::Clock;
using bench_support::median;
using bench_support::process_cpu_seconds;
using bench_support::spread;

constexpr double SECONDS = 300.0;
constexpr double SEEK_TARGET = 200.0;

struct Format {
    std::string label;
    std::string container;
    std::string codec;
    std::vector<std::string> extra = {};
};

const std::vector<Format> FORMATS {
    { "mp3-vbr", "mp3", "mp3", { "-q:a", "4" } },
    { "mp3-cbr320", "mp3", "mp3", { "-b:a", "320k" } },
    { "m4a-aac", "m4a", "aac", { "-movflags", "+faststart" } },
    { "flac", "flac", "flac" },
    { "ogg-vorbis", "ogg", "vorbis" },
    { "ogg-opus", "ogg", "libopus", { "-b:a", "128k" } },
    { "wav-pcm-s16", "wav", "pcm_s16le" },
    { "wav-adpcm-ima", "wav", "adpcm_ima_wav" },
    { "wav-adpcm-ms", "wav", "adpcm_ms" },
    { "mka-vorbis", "mka", "vorbis" },
    { "mka-aac", "mka", "aac" },
};

struct Options {
    int runs = 7;
    std::string only;
    bool ffmpeg = true;
    bool mpv = true;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "decode_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

// CPU seconds of one whole decode with the player's decoder; checks that the whole file came out.
double player_decode_cpu(const std::filesystem::path& file, std::uint32_t rate)
{
    std::atomic<bool> cancel { false };
    double sum = 0;
    const double start = process_cpu_seconds();
    auto frames = audio::decoder::decode_playback_file(file, rate, 0.0, cancel, [&](float l, float r) {
        sum += static_cast<double>(l) + static_cast<double>(r);
        return true;
    });
    const double cpu = process_cpu_seconds() - start;
    if (!frames)
        die(fmt::format("{}: {}", file.string(), frames.error().message));
    const double decoded = static_cast<double>(*frames) / rate;
    if (decoded < SECONDS - 1.0 || !std::isfinite(sum))
        die(fmt::format("{}: decoded only {:.2f} s", file.string(), decoded));
    return cpu;
}

// CPU seconds of the check of a downloaded copy; the copy must pass it.
double player_check_cpu(const std::filesystem::path& file)
{
    const double start = process_cpu_seconds();
    auto check = audio::check_audio_file(file, static_cast<std::uint64_t>(SECONDS * 1e7));
    const double cpu = process_cpu_seconds() - start;
    if (!check.duration)
        die(fmt::format("{}: {}", file.string(), check.duration.error().message));
    if (!check.damage || *check.damage != 0 || !check.bitrate)
        die(fmt::format("{}: the check refused an intact copy", file.string()));
    return cpu;
}

// CPU seconds (user + system) of `ffmpeg -threads 1 -i FILE -f null -` as a child process. With
// `startup_only` the input is cut to its first 50 ms (`-t 0.05`): what is left is the program's own
// start (libraries, probe, filter graph), a fixed cost that a whole-file run carries too. `strict`
// adds the decoder's strict error checks.
double ffmpeg_decode_cpu(const std::filesystem::path& file, bool startup_only, bool strict = false)
{
    const std::string path = file.string();
    std::vector<const char*> argv { "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1" };
    if (startup_only)
        argv.insert(argv.end(), { "-t", "0.05" });
    if (strict)
        argv.insert(argv.end(), { "-err_detect", "crccheck+bitstream+explode" });
    argv.insert(argv.end(), { "-i", path.c_str(), "-f", "null", "-", nullptr });
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp("ffmpeg", const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(fmt::format("ffmpeg failed on {}", path));
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

struct SeekFigures {
    std::size_t gets = 0;
    std::uint64_t bytes = 0;
    std::vector<double> ms;
};

// One seek to 200 s over HTTP ranges, up to the first frame. Each run serves the file under a new
// track id, so that the process-wide block cache of an earlier run does not answer.
void seek_once(test_support::FakeJellyfin& server, const std::string& token, const std::filesystem::path& file,
    SeekFigures& figures)
{
    test_support::FakeTrack track;
    track.file = file;
    track.run_time_ticks = static_cast<std::uint64_t>(SECONDS * 1e7);
    const auto url = server.url() + "/Audio/" + server.add_track(track) + "/stream?static=true";
    server.clear_requests();
    std::atomic<bool> cancel { false };
    bool delivered = false;
    const auto start = Clock::now();
    auto r = audio::decoder::decode_http_range(url, token, 44'100, SEEK_TARGET, cancel, delivered,
        [](float, float) { return false; });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r || !delivered)
        die(fmt::format("seek in {}: {}", file.string(), r ? "no frame" : r.error().message));
    const std::string route = "GET /Audio/*/stream";
    server.wait_until(
        [](const std::vector<test_support::RecordedRequest>& log) {
            return std::all_of(log.begin(), log.end(), [](const auto& q) { return q.finished; });
        },
        std::chrono::seconds(5));
    const auto log = server.requests(route);
    figures.gets = log.size();
    figures.bytes = 0;
    for (const auto& q : log)
        figures.bytes += q.body_bytes_sent;
    figures.ms.push_back(ms);
}

// mpv as the peer of a seek: started idle with a JSON IPC socket, it loads the same URL (paused,
// without its read-ahead cache, so that it reads what the load and the seek need), and the time from
// the command to mpv's playback-restart event is taken for the load and for an exact seek.
struct PeerSeek {
    double load_ms = 0;
    double seek_ms = 0;
    std::size_t gets = 0;
    std::uint64_t bytes = 0;
};

PeerSeek mpv_seek(test_support::FakeJellyfin& server, const std::string& token, const std::filesystem::path& file)
{
    test_support::FakeTrack track;
    track.file = file;
    track.run_time_ticks = static_cast<std::uint64_t>(SECONDS * 1e7);
    const auto url = server.url() + "/Audio/" + server.add_track(track) + "/stream?static=true";
    mpv_peer::Mpv mpv(token);
    server.clear_requests();
    PeerSeek figures;
    figures.load_ms = mpv.time_until(R"({"command":["loadfile",")" + url + R"("]})", "\"playback-restart\"");
    figures.seek_ms = mpv.time_until(
        fmt::format(R"({{"command":["seek",{:.0f},"absolute+exact"]}})", SEEK_TARGET), "\"playback-restart\"");
    const auto log = server.requests("GET /Audio/*/stream");
    figures.gets = log.size();
    for (const auto& q : log)
        figures.bytes += q.body_bytes_sent;
    return figures;
}

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.2f} MB", static_cast<double>(bytes) / 1e6); }

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (std::getenv("SORVANE_TALV_SEEK_TRACE_FILE"))
        audio::seek_trace::init();
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--no-ffmpeg") {
            options.ffmpeg = false;
            continue;
        }
        if (flag == "--no-mpv") {
            options.mpv = false;
            continue;
        }
        if (i + 1 >= argc)
            die(fmt::format("{} needs a value", flag));
        std::string_view value = argv[++i];
        if (flag == "--runs") {
            options.runs = std::atoi(value.data());
            if (options.runs <= 0)
                die("--runs needs a positive number");
        } else if (flag == "--format") {
            options.only = value;
        } else {
            die(fmt::format("unknown option {}", flag));
        }
    }

    std::vector<std::pair<Format, std::filesystem::path>> files;
    for (const auto& f : FORMATS) {
        if (!options.only.empty() && f.label != options.only)
            continue;
        files.emplace_back(f, test_support::audio_fixture({ .name = fmt::format("bench-{}-pink-300s", f.label),
                                  .container = f.container,
                                  .codec = f.codec,
                                  .seconds = SECONDS,
                                  .sample_rate = 44'100,
                                  .channels = 2,
                                  .signal = "pink",
                                  .extra_args = f.extra }));
    }
    if (files.empty())
        die("no format " + options.only);

    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("decode_bench: %.0f s of stereo pink noise at 44.1 kHz, %d runs, load average %.2f %.2f %.2f\n",
            SECONDS, options.runs, load[0], load[1], load[2]);

    std::vector<std::string> summaries;
    std::printf("\nDecode CPU per second of audio, medians. ffmpeg net = ffmpeg less its start (a 50 ms run);\n"
                "ratios = player to 44.1 kHz / ffmpeg\n");
    std::printf("  %-14s %9s %12s %12s %12s %12s %7s %7s\n", "format", "file", "player 44.1k", "player 48k", "ffmpeg",
        "ffmpeg net", "ratio", "net");
    for (const auto& [format, file] : files) {
        std::vector<double> to_44k, to_48k, ffmpeg, ffmpeg_net;
        for (int run = 0; run < options.runs; ++run) {
            to_44k.push_back(player_decode_cpu(file, 44'100) / SECONDS * 1e3);
            to_48k.push_back(player_decode_cpu(file, 48'000) / SECONDS * 1e3);
            if (options.ffmpeg) {
                const double whole = ffmpeg_decode_cpu(file, false);
                const double start = ffmpeg_decode_cpu(file, true);
                ffmpeg.push_back(whole / SECONDS * 1e3);
                ffmpeg_net.push_back((whole - start) / SECONDS * 1e3);
            }
        }
        const double a = median(to_44k), b = median(to_48k), c = median(ffmpeg), d = median(ffmpeg_net);
        // A net cost within the noise of the start (PCM) gives no ratio.
        const std::string net_ratio = d > 0.05 ? fmt::format("{:6.2f}x", a / d) : "      —";
        std::printf("  %-14s %9s %9.3f ms %9.3f ms %9.3f ms %9.3f ms %6.2fx %s\n", format.label.c_str(),
            megabytes(std::filesystem::file_size(file)).c_str(), a, b, c, d, c > 0 ? a / c : 0.0, net_ratio.c_str());
        summaries.push_back(fmt::format("SUMMARY decode CPU per s, {}: ours {} ms | ffmpeg less its start {} ms | "
                                        "ratio {:.2f}x",
            format.label, spread(to_44k, 3), spread(ffmpeg_net, 3), d > 0 ? a / d : 0.0));
    }

    std::printf("\nCheck of a downloaded copy, CPU per second of audio, medians. ffmpeg strict net = ffmpeg's\n"
                "decode with the same strict error checks less its start\n");
    std::printf("  %-14s %9s %12s %16s %7s\n", "format", "file", "check", "ffmpeg strict net", "ratio");
    for (const auto& [format, file] : files) {
        std::vector<double> check, strict_net;
        for (int run = 0; run < options.runs; ++run) {
            check.push_back(player_check_cpu(file) / SECONDS * 1e3);
            if (options.ffmpeg)
                strict_net.push_back(
                    (ffmpeg_decode_cpu(file, false, true) - ffmpeg_decode_cpu(file, true, true)) / SECONDS * 1e3);
        }
        const double a = median(check), d = median(strict_net);
        const std::string ratio = d > 0.05 ? fmt::format("{:6.2f}x", a / d) : "      —";
        std::printf("  %-14s %9s %9.3f ms %13.3f ms %s\n", format.label.c_str(),
            megabytes(std::filesystem::file_size(file)).c_str(), a, d, ratio.c_str());
        summaries.push_back(fmt::format("SUMMARY check of a downloaded copy, CPU per s, {}: ours {} ms | ffmpeg's "
                                        "strict decode less its start {} ms | ratio {:.2f}x",
            format.label, spread(check, 3), spread(strict_net, 3), d > 0 ? a / d : 0.0));
    }

    std::printf("\nSeek to %.0f s through the range source (test server on 127.0.0.1; up to the first frame)\n",
        SEEK_TARGET);
    std::printf("  %-14s %9s %6s %12s %8s %12s\n", "format", "file", "GETs", "bytes sent", "of file", "time");
    test_support::FakeJellyfin server;
    const auto token = server.token_for(server.add_user("bench", "secret"));
    for (const auto& [format, file] : files) {
        SeekFigures figures;
        for (int run = 0; run < options.runs; ++run)
            seek_once(server, token, file, figures);
        const auto size = std::filesystem::file_size(file);
        std::printf("  %-14s %9s %6zu %12s %7.1f%% %9.1f ms\n", format.label.c_str(), megabytes(size).c_str(),
            figures.gets, megabytes(figures.bytes).c_str(), 100.0 * static_cast<double>(figures.bytes) / static_cast<double>(size),
            median(figures.ms));
        std::string peer = options.mpv ? "mpv not installed (scripts/bench installs it)" : "mpv skipped";
        if (options.mpv && mpv_peer::available()) {
            std::vector<double> mpv_ms, mpv_load_ms;
            PeerSeek last;
            for (int run = 0; run < options.runs; ++run) {
                last = mpv_seek(server, token, file);
                mpv_ms.push_back(last.seek_ms);
                mpv_load_ms.push_back(last.load_ms);
            }
            std::printf("  %-14s %9s %6zu %12s %7.1f%% %9.1f ms   mpv: load and seek, exact\n", "", "", last.gets,
                megabytes(last.bytes).c_str(), 100.0 * static_cast<double>(last.bytes) / static_cast<double>(size),
                median(mpv_ms));
            peer = fmt::format("mpv seek {} ms after a load of {} ms, {} GETs, {} (load and seek) | ratio {:.2f}x "
                               "time (ours from open), {:.2f}x bytes",
                spread(mpv_ms, 1), spread(mpv_load_ms, 1), last.gets, megabytes(last.bytes),
                median(figures.ms) / median(mpv_ms),
                static_cast<double>(figures.bytes) / static_cast<double>(std::max<std::uint64_t>(last.bytes, 1)));
        }
        summaries.push_back(fmt::format("SUMMARY seek to {:.0f} s through ranges, {}: ours {} ms, {} GETs, {} (open "
                                        "and seek) | {}",
            SEEK_TARGET, format.label, spread(figures.ms, 1), figures.gets, megabytes(figures.bytes), peer));
    }
    std::printf("\n");
    for (const auto& line : summaries)
        std::printf("%s\n", line.c_str());
    return 0;
}
