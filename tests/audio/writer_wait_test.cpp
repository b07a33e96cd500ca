// A decode thread with a full ring, and the thread that releases what the output lets go of: both
// sleep until there is something to do, instead of waking on a timer.
#include "audio/ring.h"
#include "audio/transport.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

void fill(audio::ring::RingWriter& writer)
{
    while (writer.push(audio::ring::Frame { 0.5f, -0.5f })) { }
}

// The voluntary context switches of this process's thread called `name` (-1 without one).
long context_switches(const std::string& name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    long found = -1;
    while (dirent* entry = readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string comm_name;
        if (!std::getline(comm, comm_name) || comm_name != name)
            continue;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                found = std::stol(line.substr(line.find(':') + 1));
    }
    closedir(tasks);
    return found;
}

TEST(WriterWait, ReturnsOnceTheOutputHasDrainedTheRoom)
{
    auto ring = audio::ring::make_ring(48'000);
    fill(*ring.writer);
    std::atomic<int> checks { 0 };
    auto waited = std::async(std::launch::async, [&] {
        return audio::transport::wait_for_room(*ring.writer, 12'000, 48'000, [&] {
            ++checks;
            return false;
        });
    });
    // The output plays a quarter of a second, in callback-sized steps.
    std::vector<audio::ring::Frame> out(480);
    for (int i = 0; i < 25; ++i) {
        ring.reader->pop(out.data(), out.size());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_GE(ring.writer->write_available(), 12'000u);
    // It slept for the lead the ring had, not in 20 ms polls (which would have checked a dozen times).
    EXPECT_LE(checks.load(), 10);
}

TEST(WriterWait, ACancelWakesAWriterWhoseOutputIsPaused)
{
    auto ring = audio::ring::make_ring(audio::ring::capacity_for_rate(48'000));
    fill(*ring.writer);
    audio::transport::Flag cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> checks { 0 };
    auto waited = std::async(std::launch::async, [&] {
        return audio::transport::wait_for_room(*ring.writer, ring.writer->capacity() / 4, 48'000, [&] {
            ++checks;
            return cancel->load();
        });
    });
    // Nothing drains: the writer sleeps however long this takes.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    EXPECT_LE(checks.load(), 2) << "a paused output costs no polling";
    audio::transport::cancel(cancel);
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "woken by the cancel, not by a timer";
    EXPECT_FALSE(waited.get());
    EXPECT_TRUE(cancel->load());
}

TEST(Retirer, ReleasesOnItsOwnThreadWhenWokenAndSleepsOtherwise)
{
    struct Probe {
        std::promise<std::string> released_on;
        ~Probe()
        {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            released_on.set_value(name);
        }
    };
    audio::transport::Retirer retirer;
    auto probe = std::make_shared<Probe>();
    auto released = probe->released_on.get_future();
    retirer.retire(probe);
    EXPECT_FALSE(probe);
    ASSERT_EQ(released.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(released.get(), "sv-release");

    // With nothing retired, the thread does not wake.
    const long before = context_switches("sv-release");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(context_switches("sv-release") - before, 1);
}

} // namespace
