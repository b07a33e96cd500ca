// The first two columns of bench/playback_latency, on one test server that serves a 300-s MP3 and
// a 300-s FLAC of pink noise (the player's own URLs):
//  - the controller floor: `play_url_from` of the stream (of the FLAC file itself for the FLAC case)
//    → the first non-silent output block, and
//    `request_seek_url` → the switch (the seek-busy flag of the published source clears, as the
//    window sees it), through the ranges of the original file and from the cached file (what the
//    player passes once it holds the download); and, as "ready", the engine's own request → ready
//    part of each seek (the prepared ring committed, before the output's next callback switches);
//  - mpv on the same server: first audio of the same URL (its `--msg-time` log) and an exact seek
//    to the same targets over its IPC with `--cache=no`, of the original file (the transcoded stream
//    does not seek). Its timed seeks follow the load of the file, which read the file's head; the
//    controller's find the head cached too, as the player warms it when it starts a remote track.
// Each round starts a new controller, so that its first start finds nothing playing, as a signed-in
// window does; the second track then starts while the first plays. Each round serves the files
// under new ids, so that no round reads what an earlier one left in the engine's block cache.
//   playback_latency_floor [--rounds N] [--no-mpv] [--json PATH] [--serve]
// With --serve the server keeps running after the figures, for the player (bench/playback_latency
// signs it in): the line "serving URL USER PASSWORD" says so; the program then waits for SIGTERM.

#include "audio/output.h"
#include "audio/range_source.h"
#include "audio/seek_trace.h"
#include "bench_support.h"
#include "jellyfin/http.h"
#include "jellyfin/session.h"
#include "mpv_peer.h"
#include "playback/controller.h"
#include "rt/runtime.h"
#include "support/audio_fixtures.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench_support::Clock;
using bench_support::median;
using bench_support::ms_since;
using bench_support::spread;
using playback::controller::PlaybackController;

constexpr double SECONDS = 300.0;
constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000;
// The seek targets: a third and two thirds of the track, where the window's seek-bar clicks land.
constexpr double TARGETS[] = { 100.0, 200.0 };
constexpr const char* USER = "bench";
constexpr const char* PASSWORD = "latency-bench";
// The first start of a track waits for the server's transcode of it (seconds for 300 s under load).
constexpr double WAIT_MS = 180'000;

struct Options {
    int rounds = 5;
    bool mpv = true;
    bool serve = false;
    std::string json;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "playback_latency_floor: %s\n", what.c_str());
    std::exit(1);
}

struct Track {
    std::string label; // "mp3", "flac"
    std::string name; // the row's title
    std::filesystem::path file;
    std::string id;
    std::string stream_url; // what the player plays and seeks
    std::string static_url; // the original file

    // What the first-audio figure plays: the FLAC case plays the FLAC file itself, the MP3 case the
    // player's stream.
    const std::string& first_url() const { return label == "flac" ? static_url : stream_url; }
};

// The samples of one column, by figure name ("first mp3", "seek cached flac", ...).
using Samples = std::map<std::string, std::vector<double>>;

std::shared_ptr<bench_support::SwitchLog> g_switches;

std::string stream_url(const std::string& server, const std::string& id)
{
    return fmt::format("{}/Audio/{}/stream.mp3?audioCodec=mp3&enableAutoStreamCopy=false&allowAudioStreamCopy=false"
                       "&audioBitRate=320000",
        server, id);
}

// From the call to the first non-silent output block of the new source.
double first_output_ms(const PlaybackController& controller, const Track& track, const std::string& token)
{
    while (controller.take_first_output_position_ticks()) { } // the previous source's, if not taken
    const auto start = Clock::now();
    if (auto played = controller.play_url_from(track.first_url(), token, 0); !played)
        die(fmt::format("play {}: {}", track.label, played.error().message));
    while (!controller.take_first_output_position_ticks()) {
        if (ms_since(start) > WAIT_MS)
            die("no output of " + track.label);
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return ms_since(start);
}

struct SeekTimes {
    double switched_ms = 0;
    std::optional<double> ready_ms; // from the engine's log line
};

// From the request to the switch; checks that the position landed on the target.
SeekTimes seek_ms(
    const PlaybackController& controller, const Track& track, const std::string& token, double target, bool cached)
{
    const std::size_t logged = g_switches->count();
    const auto ticks = static_cast<std::uint64_t>(target * TICKS_PER_SECOND);
    std::optional<std::filesystem::path> local;
    if (cached)
        local = track.file;
    const auto start = Clock::now();
    auto requested = controller.request_seek_url(track.stream_url, token, local, controller.position_ticks(), ticks,
        ticks, static_cast<std::uint64_t>(SECONDS * TICKS_PER_SECOND), std::nullopt,
        playback::controller::SeekMode::Exact);
    if (!requested)
        die(fmt::format("seek {}: {}", track.label, requested.error().message));
    // The flag as the window reads it (the published source), not through a round trip to the
    // controller's thread: a query waits for that thread to wake, and under load that wait was
    // counted as the seek's.
    while (controller.source_status().seek_busy) {
        if (ms_since(start) > WAIT_MS)
            die("no switch in " + track.label);
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    const double ms = ms_since(start);
    const double at = static_cast<double>(controller.position_ticks()) / TICKS_PER_SECOND;
    if (at < target - 0.5 || at > target + 2.0)
        die(fmt::format("the seek in {} to {:.0f} s landed at {:.2f} s", track.label, target, at));
    // The worker logs the switch at its next decoded frame.
    const auto waited = Clock::now();
    while (g_switches->count() == logged && ms_since(waited) < 500)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SeekTimes times { ms, std::nullopt };
    if (g_switches->count() == logged + 1)
        times.ready_ms = g_switches->last().request_to_ready_ms;
    return times;
}

// The track served again under a new id: the engine's process-wide block cache keeps what earlier
// rounds read of a URL, and a seek through ranges is to read the file.
Track fresh(test_support::FakeJellyfin& server, const Track& track)
{
    Track copy = track;
    test_support::FakeTrack fake;
    fake.name = "Zz " + track.name; // after the player's rows
    fake.file = track.file;
    fake.run_time_ticks = static_cast<std::uint64_t>(SECONDS * TICKS_PER_SECOND);
    copy.id = server.add_track(std::move(fake));
    copy.stream_url = stream_url(server.url(), copy.id);
    copy.static_url = server.url() + "/Audio/" + copy.id + "/stream?static=true";
    return copy;
}

void controller_round(rt::Runtime& runtime, test_support::FakeJellyfin& server, const std::vector<Track>& shown,
    const std::string& token, Samples& out)
{
    std::vector<Track> tracks;
    for (const auto& track : shown)
        tracks.push_back(fresh(server, track));
    auto started = PlaybackController::start(&runtime);
    if (!started)
        die("controller: " + started.error().message);
    const auto& controller = *started;
    for (const auto& track : tracks) {
        out["first " + track.label].push_back(first_output_ms(controller, track, token));
        // As the player does when it starts a remote track: the seek's range reader finds the head cached.
        audio::warm_range_source(track.static_url, token);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const bool cached : { false, true })
            for (const double target : TARGETS) {
                const auto times = seek_ms(controller, track, token, target, cached);
                const auto kind = fmt::format("{} {}", cached ? "cached" : "ranged", track.label);
                out["seek " + kind].push_back(times.switched_ms);
                if (times.ready_ms)
                    out["ready " + kind].push_back(*times.ready_ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
    }
}

void mpv_round(const std::vector<Track>& tracks, const std::string& token, Samples& out)
{
    for (const auto& track : tracks) {
        if (auto ms = mpv_peer::first_audio_ms(track.first_url(), token))
            out["first " + track.label].push_back(*ms);
        else
            die("mpv played no audio of " + track.label);
        mpv_peer::Mpv mpv(token);
        (void)mpv.time_until(R"({"command":["loadfile",")" + track.static_url + R"("]})", "\"playback-restart\"");
        for (const double target : TARGETS)
            out["seek " + track.label].push_back(mpv.time_until(
                fmt::format(R"({{"command":["seek",{:.0f},"absolute+exact"]}})", target), "\"playback-restart\""));
    }
}

std::string json_samples(const Samples& samples)
{
    std::string text = "{";
    for (const auto& [name, values] : samples) {
        text += fmt::format("{}\"{}\":[", text.size() > 1 ? "," : "", name);
        for (std::size_t i = 0; i < values.size(); ++i)
            text += fmt::format("{}{:.3f}", i ? "," : "", values[i]);
        text += "]";
    }
    return text + "}";
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--no-mpv")
            options.mpv = false;
        else if (flag == "--serve")
            options.serve = true;
        else if (flag == "--rounds" && i + 1 < argc)
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (flag == "--json" && i + 1 < argc)
            options.json = argv[++i];
        else
            die(fmt::format("unknown option {}", flag));
    }
    util::log::init("warn");
    g_switches = bench_support::install_switch_log(); // before any audio thread logs
    if (std::getenv("SORVANE_TALV_SEEK_TRACE_FILE"))
        audio::seek_trace::init(); // where each seek's time goes
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (auto ready = audio::output::init(); !ready)
        die("SDL audio: " + ready.error().message);

    test_support::FakeJellyfin server;
    const auto user = server.add_user(USER, PASSWORD);
    const auto token = server.token_for(user);
    std::vector<Track> tracks;
    // Named so that the MP3 is the first row and the FLAC the second in the player's song list.
    for (const auto& [label, name, extra] :
        { std::tuple { "mp3", "Aa Latency MP3", std::vector<std::string> { "-b:a", "320k" } },
            std::tuple { "flac", "Ab Latency FLAC", std::vector<std::string> {} } }) {
        Track track;
        track.label = label;
        track.name = name;
        track.file = test_support::audio_fixture({ .name = fmt::format("bench-latency-{}-pink-300s", label),
            .container = label,
            .codec = label,
            .seconds = SECONDS,
            .sample_rate = 44'100,
            .channels = 2,
            .signal = "pink",
            .extra_args = extra });
        test_support::FakeTrack fake;
        fake.name = name;
        fake.album = "Latency";
        fake.artists = { "Bench" };
        fake.index_number = static_cast<int>(tracks.size() + 1);
        fake.file = track.file;
        fake.run_time_ticks = static_cast<std::uint64_t>(SECONDS * TICKS_PER_SECOND);
        track.id = server.add_track(std::move(fake));
        track.stream_url = stream_url(server.url(), track.id);
        track.static_url = server.url() + "/Audio/" + track.id + "/stream?static=true";
        tracks.push_back(std::move(track));
    }

    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("playback_latency_floor: %.0f-s pink noise (MP3 320k, FLAC), %d rounds, load average %.2f %.2f "
                    "%.2f\n",
            SECONDS, options.rounds, load[0], load[1], load[2]);

    rt::Runtime runtime;
    Samples floor, peer;
    // The server transcodes a file on its first stream request: one untimed round pays for it. The
    // controller plays the FLAC file itself, the player its transcode: that one is asked for here.
    {
        Samples warm;
        controller_round(runtime, server, tracks, token, warm);
        auto engine = jellyfin::http::Engine::start();
        const auto authorization = jellyfin::session::authorization_value("bench", token);
        if (!authorization)
            die(authorization.error().message);
        for (const auto& track : tracks) {
            auto request = jellyfin::http::Request::get(track.stream_url);
            request.sensitive_header("Authorization", *authorization);
            auto sent = engine->send_blocking(std::move(request));
            if (!sent)
                die(fmt::format("the transcode of the {}: {}", track.label, sent.error().text()));
            if (sent->status != 200)
                die(fmt::format("the transcode of the {}: HTTP {}", track.label, sent->status));
        }
    }
    const bool mpv = options.mpv && mpv_peer::available();
    for (int round = 0; round < options.rounds; ++round) {
        controller_round(runtime, server, tracks, token, floor);
        if (mpv)
            mpv_round(tracks, token, peer);
    }

    std::printf("\n  %-20s %24s %24s\n", "ms, median (min-max)", "controller", mpv ? "mpv" : "mpv (not run)");
    for (const auto& [name, values] : floor) {
        const bool seek = name.starts_with("seek ") || name.starts_with("ready ");
        const auto peer_name = seek ? "seek " + name.substr(name.rfind(' ') + 1) : name;
        const auto found = peer.find(peer_name);
        std::printf("  %-20s %24s %24s\n", name.c_str(), spread(values, 1).c_str(),
            found == peer.end() ? "-" : spread(found->second, 1).c_str());
    }
    if (!options.json.empty()) {
        std::ofstream out(options.json);
        out << "{\"controller\":" << json_samples(floor) << ",\"mpv\":" << json_samples(peer) << ",\"tracks\":[";
        for (std::size_t i = 0; i < tracks.size(); ++i)
            out << (i ? "," : "") << "{\"label\":\"" << tracks[i].label << "\",\"name\":\"" << tracks[i].name << "\"}";
        out << "],\"targets\":[" << TARGETS[0] << "," << TARGETS[1] << "],\"seconds\":" << SECONDS << "}\n";
        if (!out)
            die("could not write " + options.json);
    }
    if (options.serve) {
        std::printf("serving %s %s %s\n", server.url().c_str(), USER, PASSWORD);
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    return 0;
}
