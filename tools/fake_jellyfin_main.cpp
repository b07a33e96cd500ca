// fake-jellyfin: the project's test Jellyfin server as a program, serving a generated library of
// real audio until interrupted.
//   fake-jellyfin [--port 8096] [--tracks 200] [--bind 127.0.0.1] [--user NAME] [--password PW]
//                 [--legacy] [--container mp3|flac|m4a|ogg|wav] [--seconds 30] [--seed N] [--no-images]
//                 [--random-faults SEED] [--scripts] [--throttle-kbps N] [--log-requests]
//   --scripts: also tracks, artists, albums and playlists named in many scripts (Arabic, Hebrew,
//   CJK, Cyrillic, Greek, accented Latin) and with emoji.
//   --no-images: no cover and no user picture (every image request gets 404).
//   --random-faults: every 1 to 6 s the next request of a random route the player calls (audio streams,
//   track pages, playlist entries, metadata, images, favorites, analysis) meets a random fault: a 503
//   (some with Retry-After), a stall, a connection dropped mid-body, a slow reply. Each one is printed
//   as "fault: ROUTE KIND".
//   --throttle-kbps: every byte the server sends shares one link of N kilobits per second (20000 is
//   20 Mbit/s), as a slow network between the player and the server.
//   --log-requests: prints a line as each request arrives ("request #N conn=C METHOD TARGET") and as
//   its status line goes out ("reply #N STATUS ROUTE"), each with the UTC time in milliseconds.

#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/fake_jellyfin/random_faults.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: fake-jellyfin [--port N] [--tracks N] [--bind ADDRESS] [--user NAME] [--password PW] "
               "[--legacy] [--container mp3|flac|m4a|ogg|wav] [--seconds S] [--seed N] [--no-images] "
               "[--random-faults SEED] [--scripts] [--throttle-kbps N] [--log-requests]\n",
        stderr);
    return 2;
}

bool parse_number(const char* text, unsigned long max, unsigned long& out)
{
    char* end = nullptr;
    errno = 0;
    auto v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

// Scripts one random fault at a time on the running server until stopped.
class RandomFaults {
public:
    RandomFaults(test_support::FakeJellyfin& server, std::uint32_t seed)
        : m_server(server)
        , m_picker(seed)
        , m_thread([this] { run(); })
    {
    }
    ~RandomFaults()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_wake.wait_for(lock, m_picker.next_wait(), [this] { return m_stop; }))
                return;
            auto next = m_picker.next_fault();
            m_server.script(next.route, { std::move(next.fault) });
            std::printf("fault: %s %s\n", next.route.c_str(), next.kind.c_str());
            std::fflush(stdout);
        }
    }

    test_support::FakeJellyfin& m_server;
    test_support::RandomFaultPicker m_picker;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the rest is ready
};

// Names in many scripts, for looking at how the player draws them.
void add_script_names(test_support::FakeJellyfin& server, const std::string& user_id, const std::filesystem::path& file)
{
    struct Named {
        const char* name;
        const char* artist;
        const char* album;
    };
    static constexpr Named NAMED[] = {
        { "أغنية الحب", "فيروز", "أجمل الأغاني" },
        { "سَلَامٌ عَلَيْكُم", "محمد عبد الوهاب", "كلاسيكيات" },
        { "שיר לשלום", "להקת הנח\"ל", "שירי ארץ ישראל" },
        { "Hallelujah הללויה", "גלי עטרי", "אירוויזיון 1979" },
        { "Dancing Queen 💃🏽", "ABBA 🇸🇪", "Gold 🎶" },
        { "Family 👨‍👩‍👧‍👦 Road Trip", "The Emoji Band 🎸", "Keycaps 1️⃣2️⃣3️⃣" },
        { "夜に駆ける", "YOASOBI", "THE BOOK" },
        { "月亮代表我的心", "邓丽君", "島國之情歌" },
        { "Катюша", "Лидия Русланова", "Песни войны" },
        { "Σαν σήμερα", "Μίκης Θεοδωράκης", "Ζορμπάς" },
        { "Ça plaît à Noël", "Zoë Ångström", "Señor Müller" },
        { "Mixed English وعربي עברית", "Artist 123 مع فرقة", "Album (الطبعة الثانية)" },
        { "أغنية طويلة جدا عن الحب والحياة والأمل في الصباح الباكر على شاطئ البحر 🌅", "فرقة الموسيقى العربية الحديثة",
            "ألبوم" },
        { "שיר ארוך מאוד על אהבה ועל החיים ועל התקווה של הבוקר המוקדם", "להקה", "אלבום" },
    };
    std::vector<std::string> ids;
    for (const Named& named : NAMED) {
        test_support::FakeTrack track;
        track.name = named.name;
        track.artists = { named.artist };
        track.album = named.album;
        track.file = file;
        ids.push_back(server.add_track(std::move(track)));
    }
    server.add_playlist(user_id, "قائمة التشغيل 🎧", { ids[0], ids[1], ids[11], ids[12], ids[13] });
    server.add_playlist(user_id, "רשימת השמעה", { ids[2], ids[3] });
    server.add_playlist(user_id, "Road Trip 🚗👨‍👩‍👧", { ids[4], ids[5], ids[6] });
}

// One line per arrival and per status line sent; the query (which may carry a token) is left out.
void log_request(const test_support::RecordedRequest& request)
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string line = request.status == 0
        ? fmt::format("{}.{:03}Z request #{} conn={} {} {}\n", stamp, ms % 1000, request.sequence,
              request.connection, request.method, request.path)
        : fmt::format("{}.{:03}Z reply #{} {} {}\n", stamp, ms % 1000, request.sequence, request.status,
              request.route);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    test_support::FakeJellyfinOptions options;
    options.port = 8096;
    test_support::LibrarySpec spec;
    spec.tracks = 200;
    spec.audio_files = 8;
    spec.seconds = 30;
    std::string user = "sorvane";
    std::string password;
    std::optional<std::uint32_t> fault_seed;
    bool scripts = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        unsigned long n = 0;
        if (arg == "--port") {
            auto v = value();
            if (!v || !parse_number(v, 65535, n))
                return usage();
            options.port = static_cast<std::uint16_t>(n);
        } else if (arg == "--tracks") {
            auto v = value();
            if (!v || !parse_number(v, 100000, n))
                return usage();
            spec.tracks = n;
        } else if (arg == "--seed") {
            auto v = value();
            if (!v || !parse_number(v, 0xffffffffUL, n))
                return usage();
            spec.seed = static_cast<std::uint32_t>(n);
        } else if (arg == "--seconds") {
            auto v = value();
            if (!v || !parse_number(v, 3600, n) || n == 0)
                return usage();
            spec.seconds = static_cast<double>(n);
        } else if (arg == "--bind") {
            auto v = value();
            if (!v)
                return usage();
            options.bind_address = v;
        } else if (arg == "--user") {
            auto v = value();
            if (!v || !*v)
                return usage();
            user = v;
        } else if (arg == "--password") {
            auto v = value();
            if (!v)
                return usage();
            password = v;
        } else if (arg == "--container") {
            auto v = value();
            if (!v)
                return usage();
            spec.container = v;
        } else if (arg == "--legacy") {
            options.auth = test_support::AuthMode::Legacy;
        } else if (arg == "--no-images") {
            spec.images = false;
        } else if (arg == "--scripts") {
            scripts = true;
        } else if (arg == "--random-faults") {
            auto v = value();
            if (!v || !parse_number(v, 0xffffffffUL, n))
                return usage();
            fault_seed = static_cast<std::uint32_t>(n);
        } else if (arg == "--throttle-kbps") {
            auto v = value();
            if (!v || !parse_number(v, 100'000'000, n) || n == 0)
                return usage();
            options.link_bits_per_second = static_cast<std::uint64_t>(n) * 1000;
        } else if (arg == "--log-requests") {
            options.on_request = log_request;
        } else {
            return usage();
        }
    }
    // No built-in password: a fresh one each run unless the caller chose one.
    if (password.empty())
        password = test_support::new_jellyfin_id().substr(0, 16);

    // Block the stop signals before the server's threads start, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        test_support::FakeJellyfin server(options);
        // While the library is being built (minutes when its audio is not cached yet) every request
        // gets 503, as from a Jellyfin still starting: a sign-in would otherwise see an empty library.
        server.always("/**", test_support::fault::status(503, "Server is starting").with_header("Retry-After", "1"));
        auto user_id = server.add_user(user, password, true);
        if (spec.images)
            server.set_user_image(user_id, test_support::image_fixture("png", 96, 96), "image/png");
        auto ids = server.generate_library(spec);
        // Sections at a quarter, half and three quarters of each track, after the default script
        // (stale, queued, running, ready: about six seconds).
        for (const auto& id : ids) {
            const auto track = server.track(id);
            const double seconds = track ? static_cast<double>(track->run_time_ticks) / 1e7 : 0;
            if (seconds > 0)
                server.set_analysis(
                    id, { .boundaries = { { seconds * 0.25, 0.8 }, { seconds * 0.5, 0.7 }, { seconds * 0.75, 0.6 } } });
        }
        if (ids.size() >= 3) {
            server.add_playlist(user_id, "Favourites of the Week", { ids[0], ids[1], ids[2], ids[0] });
            server.set_favorite(user_id, ids[1], true);
        }
        server.add_playlist(user_id, "Empty Playlist");
        if (scripts && !ids.empty())
            add_script_names(server, user_id, server.track(ids[0])->file);
        server.clear_faults();
        std::printf("Fake Jellyfin listening on http://%s:%u (%s authorization)\n", options.bind_address.c_str(),
            static_cast<unsigned>(server.port()),
            options.auth == test_support::AuthMode::Legacy ? "10.11 legacy" : "12.0");
        std::printf("tracks: %zu\nuser: %s\npassword: %s\n", ids.size(), user.c_str(), password.c_str());
        if (options.link_bits_per_second > 0)
            std::printf("link: %llu kbit/s\n", static_cast<unsigned long long>(options.link_bits_per_second / 1000));
        // A few ids for the player's diagnostics (--seek-probe ITEM_ID SECONDS, --seek-regression ITEM_ID
        // DURATION_SECONDS).
        for (std::size_t i = 0; i < std::min<std::size_t>(ids.size(), 3); ++i) {
            const auto track = server.track(ids[i]);
            const double seconds = track ? static_cast<double>(track->run_time_ticks) / 1e7 : 0;
            std::printf("track id: %s (%.0f s, %s)\n", ids[i].c_str(), seconds, track ? track->name.c_str() : "");
        }
        std::optional<RandomFaults> faults;
        if (fault_seed) {
            std::printf("random faults: seed %u\n", static_cast<unsigned>(*fault_seed));
            faults.emplace(server, *fault_seed);
        }
        // Whoever reads this through a pipe or a file needs it now, not when the buffer fills.
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-jellyfin: %s\n", e.what());
        return 1;
    }
    return 0;
}
