// Seeks as the player does them, beside mpv seeking the same files on the same test server:
//  - ours: a playback controller plays the player's stream URL of a 300-s track, the range reader's
//    head is warmed as the player warms it when a remote track starts, then `request_seek_url` to
//    200 s with that URL; timed from the request to the switch (the published source's seek-busy
//    flag clears, as the window reads it), and to the prepared ring (the switch less the engine's
//    wait for the output's next callback: mpv, paused with no audio output, has no such wait).
//    A click comes at any point of the output's period: the rounds' requests are spread over one
//    period from the first output on (`--fixed-phase`: each 300 ms after the range warm-up, which puts
//    them at much the same point of it);
//  - mpv (`--cache=no`, paused): loads the original file, then an exact seek to 200 s, timed from
//    the command to its "playback-restart".
// Bytes are every body byte the server sent, until 500 ms after the seek's end, on the requests
// that opened the file and sought in it: ours from the warming of the range reader on (range reads
// and any fallback stream download; the stream that plays started before and is not counted), mpv's
// from its load on.
// MP3 VBR, MP3 CBR and FLAC, on an unthrottled link and on one of 20 Mbit/s that the test server
// shares between all its connections; the two sides alternate, each round on files served under
// new ids so that no round reads what an earlier one left in a cache.
//   seek_bench [--rounds N] [--no-mpv] [--only LABEL] [--detail] [--trace FILE] [--fixed-phase]
// --detail prints every request of each sample (what it asked for, when, what it got); --trace
// writes the seek trace of our side to FILE.

#include "audio/output.h"
#include "audio/range_source.h"
#include "audio/seek_trace.h"
#include "bench_support.h"
#include "mpv_peer.h"
#include "playback/controller.h"
#include "rt/runtime.h"
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "util/log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using bench_support::Clock;
using bench_support::median;
using bench_support::ms_since;
using bench_support::spread;
using playback::controller::PlaybackController;

constexpr double SECONDS = 300.0;
constexpr double TARGET = 200.0;
constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000;
constexpr std::uint64_t SLOW_LINK = 20'000'000;
constexpr auto SETTLE = std::chrono::milliseconds(500);
constexpr double WAIT_MS = 180'000;
// The output's period: 512 frames at 48 kHz (the dummy device sleeps 10 ms between callbacks).
constexpr double PERIOD_MS = audio::output::SdlOptions {}.buffer_frames * 1000.0 / 48'000;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "seek_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Track {
    std::string label; // "mp3 vbr", "mp3 cbr", "flac"
    std::filesystem::path file;
    std::string stream_url;
    std::string static_url;
};

struct Sample {
    double ms = 0;
    double ready_ms = 0; // ours: to the prepared ring; mpv: as ms
    double bytes = 0;
    double requests = 0;
};

// Samples by "track, link".
using Samples = std::map<std::string, std::vector<Sample>>;

bool g_detail = false;
std::shared_ptr<bench_support::SwitchLog> g_switches;

// With --detail: every request that arrived at or after `since`, its time from `zero` in ms.
void print_requests(const test_support::FakeJellyfin& server, const char* side, Clock::time_point since,
    Clock::time_point zero)
{
    if (!g_detail)
        return;
    for (const auto& r : server.requests()) {
        if (r.arrival < since)
            continue;
        const double at = std::chrono::duration<double, std::milli>(r.arrival - zero).count();
        const std::string what = r.path.substr(r.path.rfind('/') + 1) + (r.query.empty() ? "" : "?" + r.query);
        std::printf("    %-5s %+9.1f ms  %-20.20s %-24s %3d %9.0f B%s\n", side, at, what.c_str(),
            r.header("Range").value_or("").c_str(), r.status, static_cast<double>(r.body_bytes_sent),
            r.client_closed ? " (closed by client)" : "");
    }
}

// Body bytes of the requests that arrived at or after `since`, and their count.
std::pair<double, double> sent_since(const test_support::FakeJellyfin& server, Clock::time_point since)
{
    std::uint64_t total = 0, count = 0;
    for (const auto& r : server.requests())
        if (r.arrival >= since) {
            total += r.body_bytes_sent;
            ++count;
        }
    return { static_cast<double>(total), static_cast<double>(count) };
}

// The file served under a new id.
Track fresh(test_support::FakeJellyfin& server, const Track& track)
{
    Track copy = track;
    test_support::FakeTrack fake;
    fake.name = "Seek " + track.label;
    fake.file = track.file;
    fake.run_time_ticks = static_cast<std::uint64_t>(SECONDS * TICKS_PER_SECOND);
    const auto id = server.add_track(std::move(fake));
    copy.stream_url = fmt::format("{}/Audio/{}/stream.mp3?audioCodec=mp3&enableAutoStreamCopy=false"
                                  "&allowAudioStreamCopy=false&audioBitRate=320000",
        server.url(), id);
    copy.static_url = server.url() + "/Audio/" + id + "/stream?static=true";
    return copy;
}

// `phase`: the share of the output's period the request comes after the first output, in [0, 1).
Sample ours(rt::Runtime& runtime, test_support::FakeJellyfin& server, const Track& track, const std::string& token,
    std::optional<double> phase)
{
    auto started = PlaybackController::start(&runtime);
    if (!started)
        die("controller: " + started.error().message);
    const auto& controller = *started;
    const auto start = Clock::now();
    if (auto played = controller.play_url_from(track.stream_url, token, 0); !played)
        die(fmt::format("play {}: {}", track.label, played.error().message));
    while (!controller.take_first_output_position_ticks()) {
        if (ms_since(start) > WAIT_MS)
            die("no output of " + track.label);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto opened = Clock::now();
    audio::warm_range_source(track.static_url, token);
    // The first output came just after a callback: from it, whole periods (300 ms at least after the
    // warm-up) and the round's share of one.
    // Without a phase, 300 ms after the warm-up (a point of the period that depends on the warm-up).
    if (!phase) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
        const double periods = std::ceil((ms_since(opened) + 300.0) / PERIOD_MS);
        std::this_thread::sleep_until(opened
            + std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::milli>((periods + *phase) * PERIOD_MS)));
    }

    const auto ticks = static_cast<std::uint64_t>(TARGET * TICKS_PER_SECOND);
    const std::size_t logged = g_switches->count();
    const auto seek_start = Clock::now();
    auto requested = controller.request_seek_url(track.stream_url, token, std::nullopt, controller.position_ticks(),
        ticks, ticks, static_cast<std::uint64_t>(SECONDS * TICKS_PER_SECOND), std::nullopt,
        playback::controller::SeekMode::Exact);
    if (!requested)
        die(fmt::format("seek {}: {}", track.label, requested.error().message));
    while (controller.source_status().seek_busy) {
        if (ms_since(seek_start) > WAIT_MS)
            die("no switch in " + track.label);
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    const double ms = ms_since(seek_start);
    const double at = static_cast<double>(controller.position_ticks()) / TICKS_PER_SECOND;
    if (at < TARGET - 0.5 || at > TARGET + 2.0)
        die(fmt::format("the seek in {} landed at {:.2f} s", track.label, at));
    std::this_thread::sleep_for(SETTLE);
    if (g_switches->count() != logged + 1)
        die("no switch logged in " + track.label);
    const double ready_ms = ms - g_switches->last().ready_to_switch_ms;
    const auto [bytes, requests] = sent_since(server, opened);
    if (g_detail)
        std::printf("  ours %s: %.1f ms (ready %.1f ms), %.2f MB\n", track.label.c_str(), ms, ready_ms, bytes * 1e-6);
    print_requests(server, "ours", start, seek_start);
    return { ms, ready_ms, bytes, requests };
}

Sample theirs(test_support::FakeJellyfin& server, const Track& track, const std::string& token)
{
    mpv_peer::Mpv mpv(token);
    const auto opened = Clock::now();
    (void)mpv.time_until(R"({"command":["loadfile",")" + track.static_url + R"("]})", "\"playback-restart\"");
    const auto seek_start = Clock::now();
    const double ms = mpv.time_until(
        fmt::format(R"({{"command":["seek",{:.0f},"absolute+exact"]}})", TARGET), "\"playback-restart\"");
    std::this_thread::sleep_for(SETTLE);
    const auto [bytes, requests] = sent_since(server, opened);
    if (g_detail)
        std::printf("  mpv  %s: %.1f ms, %.2f MB\n", track.label.c_str(), ms, bytes * 1e-6);
    print_requests(server, "mpv", opened, seek_start);
    return { ms, ms, bytes, requests };
}

std::vector<double> column(const std::vector<Sample>& samples, double Sample::*field, double scale = 1)
{
    std::vector<double> out;
    for (const auto& s : samples)
        out.push_back(s.*field * scale);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    bool with_mpv = true;
    bool fixed_phase = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--no-mpv")
            with_mpv = false;
        else if (flag == "--fixed-phase")
            fixed_phase = true;
        else if (flag == "--detail")
            g_detail = true;
        else if (flag == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (flag == "--trace" && i + 1 < argc) {
            ::setenv("SORVANE_TALV_SEEK_TRACE_FILE", argv[++i], 1);
            audio::seek_trace::init();
        }
        else if (flag == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            die(fmt::format("unknown option {}", flag));
    }
    util::log::init("warn");
    g_switches = bench_support::install_switch_log(); // before any audio thread logs
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (auto ready = audio::output::init(); !ready)
        die("SDL audio: " + ready.error().message);
    with_mpv = with_mpv && mpv_peer::available();

    test_support::FakeJellyfin server;
    const auto user = server.add_user("bench", "seek-bench");
    const auto token = server.token_for(user);
    std::vector<Track> tracks;
    for (const auto& [label, container, extra] :
        { std::tuple { "mp3 vbr", "mp3", std::vector<std::string> { "-q:a", "2" } },
            std::tuple { "mp3 cbr", "mp3", std::vector<std::string> { "-b:a", "320k" } },
            std::tuple { "flac", "flac", std::vector<std::string> {} } }) {
        Track track;
        track.label = label;
        track.file = test_support::audio_fixture({ .name = fmt::format("bench-seek-{}-pink-300s", label),
            .container = container,
            .codec = container,
            .seconds = SECONDS,
            .sample_rate = 44'100,
            .channels = 2,
            .signal = "pink",
            .extra_args = extra });
        if (only.empty() || only == label)
            tracks.push_back(std::move(track));
    }
    if (tracks.empty())
        die("no track is labelled " + only);

    double load[3] = {};
    getloadavg(load, 3);
    std::printf("seek_bench: seek to %.0f s of 300-s pink noise, %d rounds, load average %.2f %.2f %.2f\n", TARGET,
        rounds, load[0], load[1], load[2]);

    rt::Runtime runtime;
    // The server transcodes a file on its first stream request: an untimed pass pays for it.
    for (const auto& track : tracks)
        (void)ours(runtime, server, fresh(server, track), token, std::nullopt);

    Samples ours_samples, mpv_samples;
    for (int round = 0; round < rounds; ++round)
        for (const auto& track : tracks)
            for (const std::uint64_t link : { std::uint64_t { 0 }, SLOW_LINK }) {
                server.set_link_rate(link);
                const auto key = fmt::format("{}, {}", track.label, link ? "20 Mbit/s" : "unthrottled");
                // Alternate which side goes first.
                if (round % 2 == 1 && with_mpv)
                    mpv_samples[key].push_back(theirs(server, fresh(server, track), token));
                const auto phase = fixed_phase ? std::nullopt : std::optional((round + 0.5) / rounds);
                ours_samples[key].push_back(ours(runtime, server, fresh(server, track), token, phase));
                if (round % 2 == 0 && with_mpv)
                    mpv_samples[key].push_back(theirs(server, fresh(server, track), token));
                server.set_link_rate(0);
                server.clear_requests();
            }
    getloadavg(load, 3);

    std::printf("\n  %-26s %22s %22s %22s %18s %18s\n", "median (min-max)", "ours ms", "ours to ready ms", "mpv ms",
        "ours MB", "mpv MB");
    for (const auto& [key, samples] : ours_samples) {
        const auto& peer = mpv_samples[key];
        std::printf("  %-26s %22s %22s %22s %18s %18s\n", key.c_str(), spread(column(samples, &Sample::ms), 1).c_str(),
            spread(column(samples, &Sample::ready_ms), 1).c_str(), spread(column(peer, &Sample::ms), 1).c_str(),
            spread(column(samples, &Sample::bytes, 1e-6), 2).c_str(),
            spread(column(peer, &Sample::bytes, 1e-6), 2).c_str());
    }
    std::printf("\n");
    for (const auto& [key, samples] : ours_samples) {
        const auto& peer = mpv_samples[key];
        const double our_ms = median(column(samples, &Sample::ms));
        const double our_mb = median(column(samples, &Sample::bytes, 1e-6));
        const double our_requests = median(column(samples, &Sample::requests));
        const double our_ready = median(column(samples, &Sample::ready_ms));
        std::string line = fmt::format("SUMMARY seek to 200 s on the player's path, {}: ours {} ms, {} MB in {:.0f} "
                                       "requests (controller's request to the switch, wall ms, {}; bytes of the range "
                                       "warm-up and the seek; to the prepared ring, before the output's next callback, {} "
                                       "ms)",
            key, spread(column(samples, &Sample::ms), 1), spread(column(samples, &Sample::bytes, 1e-6), 2),
            our_requests,
            fixed_phase ? "each request 300 ms after the warm-up" : "the requests spread over the output's period",
            spread(column(samples, &Sample::ready_ms), 1));
        if (!peer.empty()) {
            const double their_ms = median(column(peer, &Sample::ms));
            const double their_mb = median(column(peer, &Sample::bytes, 1e-6));
            line += fmt::format("; mpv {} ms, {} MB (its exact seek to playback-restart, wall ms; bytes of its load and "
                                "the seek); ratio "
                                "{:.2f}x time, {:.2f}x bytes (to the prepared ring {:.2f}x time)",
                spread(column(peer, &Sample::ms), 1), spread(column(peer, &Sample::bytes, 1e-6), 2),
                our_ms / std::max(their_ms, 1e-9), our_mb / std::max(their_mb, 1e-9),
                our_ready / std::max(their_ms, 1e-9));
            // Per round: does this round meet both bounds? A verdict that differs between rounds flips.
            int met = 0;
            const std::size_t n = std::min(samples.size(), peer.size());
            for (std::size_t i = 0; i < n; ++i)
                met += samples[i].ms <= 1.5 * peer[i].ms && samples[i].bytes <= 1.2 * peer[i].bytes;
            line += fmt::format(", rounds meeting both bounds {}/{}{}", met, n,
                met != 0 && static_cast<std::size_t>(met) != n ? " flipping" : "");
        }
        line += fmt::format(", {} rounds, load {:.1f}", samples.size(), load[0]);
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
