#pragma once

// Shared pieces of the controller tests: an output backend the test drives by hand (the real engine
// on top of it, the render callback pumped from the test thread), the test server with a signed-in
// user, and event helpers.

#include "audio/output.h"
#include "audio/transport.h"
#include "playback/controller.h"
#include "rt/runtime.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace controller_test {

using namespace playback::controller;
using namespace std::chrono_literals;

// An output device that is never opened for real: the test calls the render callback itself. It can
// refuse its configuration, throw while opening (a controller failing mid-command) or hold a start
// where it reaches the output until the test lets it go (a controller blocked mid-command).
class ManualOutput final : public audio::output::OutputBackend {
public:
    // Every start asks for the configuration, also one that keeps the running stream: starts are
    // counted and held here.
    util::Result<audio::output::OutputConfig> default_config() override
    {
        std::unique_lock guard(m_lock);
        ++m_start_calls;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return !m_hold; });
        if (config_error)
            return util::fail(*config_error);
        return audio::output::OutputConfig { 48'000, 2 };
    }

    util::Result<std::unique_ptr<audio::output::OutputStream>> open(const audio::output::OutputConfig& config,
        audio::output::RenderTarget& target, audio::output::ErrorHandler) override
    {
        {
            std::unique_lock guard(m_lock);
            ++m_open_calls;
            if (m_throw)
                throw std::runtime_error("output exploded");
            m_target = &target;
        }
        return std::unique_ptr<audio::output::OutputStream>(std::make_unique<Stream>(*this, config));
    }

    // One callback of `frames` frames; false when no stream is open.
    bool pump(std::size_t frames = 512)
    {
        std::lock_guard guard(m_lock);
        if (!m_target)
            return false;
        m_buffer.assign(frames * 2, 0.0f);
        m_target->render(m_buffer.data(), frames);
        return true;
    }

    void hold_open(bool hold)
    {
        std::lock_guard guard(m_lock);
        m_hold = hold;
        m_changed.notify_all();
    }
    void throw_on_open()
    {
        std::lock_guard guard(m_lock);
        m_throw = true;
    }
    // Waits until n starts have reached the output (see default_config).
    bool wait_open_calls(int n, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return m_start_calls >= n; });
    }
    // The streams opened.
    int open_calls()
    {
        std::lock_guard guard(m_lock);
        return m_open_calls;
    }
    bool stream_open()
    {
        std::lock_guard guard(m_lock);
        return m_target != nullptr;
    }

    std::optional<std::string> config_error;

private:
    struct Stream final : audio::output::OutputStream {
        Stream(ManualOutput& owner, audio::output::OutputConfig config)
            : m_owner(owner)
            , m_config(config)
        {
        }
        ~Stream() override
        {
            std::lock_guard guard(m_owner.m_lock);
            m_owner.m_target = nullptr;
        }
        audio::output::OutputConfig config() const override { return m_config; }
        ManualOutput& m_owner;
        audio::output::OutputConfig m_config;
    };

    std::mutex m_lock;
    std::condition_variable m_changed;
    audio::output::RenderTarget* m_target = nullptr;
    std::vector<float> m_buffer;
    int m_start_calls = 0;
    int m_open_calls = 0;
    bool m_hold = false;
    bool m_throw = false;
};

// A controller whose engine plays into `output`; `engine` points at it for reading stored values
// after a round trip (the reply orders the controller's writes before the read).
struct ManualController {
    std::shared_ptr<ManualOutput> output = std::make_shared<ManualOutput>();
    audio::AudioEngine* engine = nullptr;

    PlaybackController start(rt::Runtime* runtime)
    {
        ControllerOptions options;
        options.make_engine
            = [this, backend = output](rt::Runtime* rt) -> util::Result<std::unique_ptr<audio::AudioEngine>> {
            auto made = std::make_unique<audio::AudioEngine>(rt, backend);
            engine = made.get();
            return made;
        };
        auto started = PlaybackController::start(runtime, std::move(options));
        if (!started)
            throw std::runtime_error(started.error().message);
        return std::move(*started);
    }
};

inline std::string describe(const ControllerEvent& event)
{
    struct Visitor {
        std::string operator()(const QueueEnded&) const { return "QueueEnded"; }
        std::string operator()(const PlaybackFailed& e) const { return fmt::format("PlaybackFailed({})", e.message); }
        std::string operator()(const TrackStarted& e) const
        {
            return fmt::format("TrackStarted({})", e.track.entry_key);
        }
        std::string operator()(const StationStarted& e) const
        {
            return fmt::format("StationStarted({})", e.station.name);
        }
        std::string operator()(const PlayingChanged& e) const { return fmt::format("PlayingChanged({})", e.playing); }
    };
    return std::visit(Visitor {}, event);
}

// Every event queued so far. A query first, so that everything sent before has been executed.
inline std::vector<std::string> events_now(const PlaybackController& controller)
{
    controller.query(QueryKind::HasActiveSource);
    std::vector<std::string> out;
    while (auto event = controller.take_event())
        out.push_back(describe(*event));
    return out;
}

// Takes events until `last` arrives (included) or the time is up; `tick` runs between polls (pump the
// output, send a query).
inline std::vector<std::string> events_until(const PlaybackController& controller, const std::string& last,
    std::chrono::milliseconds timeout, const std::function<void()>& tick = {})
{
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        while (auto event = controller.take_event()) {
            out.push_back(describe(*event));
            if (out.back() == last)
                return out;
        }
        if (tick)
            tick();
        std::this_thread::sleep_for(1ms);
    }
    out.push_back("<timed out>");
    return out;
}

// The ids of this process's threads whose OS name is `name`; none without /proc.
inline std::optional<std::vector<int>> thread_ids_named(const std::string& name)
{
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return std::nullopt;
    std::vector<int> ids;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(fmt::format("/proc/self/task/{}/comm", entry->d_name));
        std::string line;
        std::getline(comm, line);
        if (line == name)
            ids.push_back(std::stoi(entry->d_name));
    }
    ::closedir(dir);
    return ids;
}

// Threads of this process whose OS name is `name`.
inline int threads_named(const std::string& name)
{
    auto ids = thread_ids_named(name);
    return ids ? static_cast<int>(ids->size()) : -1;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The test server with one signed-in user, the data folder of this test process (the audio requests'
// device id lies there) and a runtime for the downloads.
class ServerTest : public ::testing::Test {
protected:
    explicit ServerTest(test_support::FakeJellyfinOptions options = {})
        : server(std::move(options))
    {
        ::setenv("SORVANE_TALV_DATA_DIR", data.path().c_str(), 1);
        user = server.add_user("alice", "secret");
        token = server.token_for(user);
    }
    // The controller thread ends on its own after the last handle goes; wait for it, so that its
    // engine is gone before the runtime and the server are.
    ~ServerTest() override
    {
        controller.reset();
        eventually([] { return threads_named("sv-playback") == 0; });
    }

    static QueueTrack entry(const std::string& key, const std::string& item_id)
    {
        QueueTrack t;
        t.entry_key = key;
        t.item_id = item_id;
        t.title = "Title " + key;
        return t;
    }

    // One queue entry per id, keyed "e0", "e1", …
    static std::vector<QueueTrack> entries(const std::vector<std::string>& ids)
    {
        std::vector<QueueTrack> out;
        for (std::size_t i = 0; i < ids.size(); ++i)
            out.push_back(entry(fmt::format("e{}", i), ids[i]));
        return out;
    }

    test_support::TempDir data;
    test_support::FakeJellyfin server;
    std::string user;
    std::string token;
    rt::Runtime runtime;
    std::optional<PlaybackController> controller;
};

} // namespace controller_test
