/*
 * Plays one track of the saved session muted and measures how close each seek lands and how long
 * it takes. The session, the runtime and the audio output must be ready before the engine starts.
 * Then each entry of FRACTIONS goes through the same round: play a moment, request an exact seek,
 * poll the engine's position until it is near the target or the wait runs out, and print the
 * result. The first failed source or missed target stops the engine and ends the run with an
 * error.
 */
#include "audio/seek_regression.h"

#include "audio/output.h"
#include "audio/seek_probe.h"
#include "audio/transport.h"
#include "jellyfin/session.h"
#include "rt/runtime.h"
#include "util/text.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace audio::seek_regression {

namespace {

    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    constexpr auto SETTLE = 350ms; // playback before each seek
    constexpr auto POLL = 20ms;
    constexpr auto ARRIVAL_WAIT = 3s;
    constexpr std::uint64_t ARRIVED_TICKS = 1'500'000; // 0.15 s
    // Looser than ARRIVED_TICKS on purpose of the two checks: a seek that ends 400 ms off uses up
    // the whole ARRIVAL_WAIT, because it never comes within 150 ms, yet still passes.
    constexpr double FAILURE_MS = 1500.0;

    double ticks_to_ms(std::uint64_t ticks) { return static_cast<double>(ticks) / 10'000.0; }

    // The larger value comes first in the subtraction, since an unsigned difference below zero
    // would wrap to a huge distance.
    std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

    // To the nearest whole tick, halves away from zero, saturating.
    std::uint64_t round_ticks(double ticks)
    {
        const double rounded = std::round(ticks);
        // Written as a negated comparison so that not-a-number also gives 0.
        if (!(rounded > 0.0))
            return 0;
        // As a double this literal is 2^64, the first value that no longer fits, and converting it
        // to an integer would be undefined.
        if (rounded >= 18446744073709551615.0)
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(rounded);
    }

    // The source's own failure (a server's 404 answer, say) once the decode thread has reported it.
    std::optional<std::string> source_failure(const AudioEngine& engine)
    {
        auto status = engine.status();
        if (status && status->starts_with("Playback error: "))
            return status;
        return std::nullopt;
    }

} // namespace

std::string result_line(
    int index, double fraction, std::uint64_t target_ticks, std::uint64_t observed_ticks, double latency_ms)
{
    return fmt::format("seek-regression index={} fraction={:.2f} target_ms={:.1f} observed_ms={:.1f} error_ms={:.1f} "
                       "latency_ms={:.1f}",
        index, fraction, ticks_to_ms(target_ticks), ticks_to_ms(observed_ticks),
        ticks_to_ms(distance(observed_ticks, target_ticks)), latency_ms);
}

util::Result<void> run_cli(std::string_view item_id, double duration_seconds)
{
    if (util::text::trim(item_id).empty())
        return util::fail("item id must not be empty");
    // The finiteness test is needed for not-a-number, which would pass the comparison with 2.0.
    if (!std::isfinite(duration_seconds) || duration_seconds <= 2.0)
        return util::fail("duration seconds must be greater than two");
    auto restored = jellyfin::session::restore_session();
    if (!restored)
        return tl::unexpected(restored.error());
    if (!*restored)
        return util::fail("No saved Jellyfin session is available");
    const auto session = std::move(**restored);

    // The optional lets the constructor's exception be caught while the runtime lives on in this
    // scope. It is declared before the engine, so it is destroyed after it.
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        return util::fail(e.what());
    }
    if (auto ready = audio::output::init(); !ready)
        return ready;
    audio::AudioEngine engine(&*runtime);

    const auto server = util::text::without_trailing_slashes(session.server_url);
    const auto play_url = fmt::format("{}/Audio/{}/stream.mp3?audioCodec=mp3&enableAutoStreamCopy=false"
                                      "&allowAudioStreamCopy=false&audioBitRate=320000",
        server, item_id);
    const auto seek_url = fmt::format("{}/Audio/{}/stream.mp3?audioCodec=mp3", server, item_id);
    const std::optional<std::string> token = session.access_token;

    if (auto started = engine.play_url_from(play_url, token, 0); !started)
        return started;
    // Both calls follow the start because commands need the sender that a started source installs;
    // a resume sent earlier would be dropped.
    engine.set_volume(0.0f);
    engine.resume();

    const std::uint64_t duration_ticks = audio::seek_probe::seconds_to_ticks(duration_seconds);
    int index = 0;
    for (const double fraction : FRACTIONS) {
        ++index;
        std::this_thread::sleep_for(SETTLE);
        // A slow server may not have answered the play request yet: the first seek waits (bounded)
        // for its first output or its failure, so that a refused track fails with the server's answer.
        for (const auto started = Clock::now(); index == 1 && !engine.first_output_position_ticks()
             && !source_failure(engine) && Clock::now() - started < ARRIVAL_WAIT;)
            std::this_thread::sleep_for(POLL);
        if (auto failure = source_failure(engine)) {
            engine.stop();
            return util::fail(*failure);
        }
        const std::uint64_t source_ticks = engine.position_ticks();
        // For a 200 s track duration_ticks is 2,000,000,000, so the fraction 0.25 gives
        // 500,000,000 ticks, or 50 s.
        const std::uint64_t target_ticks = round_ticks(fraction * static_cast<double>(duration_ticks));

        const auto requested = Clock::now();
        auto seek = engine.request_seek_url(seek_url, token, std::nullopt, source_ticks, target_ticks, target_ticks,
            duration_ticks, nullptr, audio::transport::SeekMode::Exact);
        if (!seek)
            return seek;
        engine.resume();

        std::uint64_t observed = source_ticks;
        while (Clock::now() - requested < ARRIVAL_WAIT) {
            std::this_thread::sleep_for(POLL);
            observed = engine.position_ticks();
            // The first near sample ends the wait, because playback moves on and would leave the
            // target again.
            if (distance(observed, target_ticks) < ARRIVED_TICKS)
                break;
            if (auto failure = source_failure(engine)) {
                engine.stop();
                return util::fail(*failure);
            }
        }
        // Includes up to one POLL of sampling delay; a seek that never arrives shows about 3000
        // ms.
        const double latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - requested).count();
        std::fputs((result_line(index, fraction, target_ticks, observed, latency_ms) + "\n").c_str(), stdout);
        std::fflush(stdout);

        if (ticks_to_ms(distance(observed, target_ticks)) > FAILURE_MS) {
            engine.stop();
            return util::fail(
                fmt::format("seek {} did not reach target: target={} observed={}", index, target_ticks, observed));
        }
    }
    engine.stop();
    return {};
}

} // namespace audio::seek_regression
