/*
 * Checks the platform bridge's text copy, main-thread test, trace output and monotonic clock by
 * calling each directly. The copy runs through a table of cases and is compared byte for byte. The
 * trace is checked by pointing descriptor 2 at a pipe around the calls and comparing what arrives.
 * The trace test changes the environment of the whole process and ends with its variable unset.
 */
#include "platform/bridge.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(BridgeCopyText, TruncatesToTheBufferAndAlwaysTerminates)
{
    struct Case {
        const char* what;
        std::string text;
        std::size_t size;
        std::string expected;
    };
    // The size counts the terminator: size 4 leaves three bytes of text, so "ab\xC3\xA9" loses its
    // last byte and 3 is returned.
    const Case cases[] = {
        { "size 1", "abc", 1, "" },
        { "exact fit", "abc", 4, "abc" },
        { "one short", "abcd", 4, "abc" },
        { "empty text", "", 4, "" },
        { "a cut sequence stays cut (readers decode it with replacement)", "ab\xC3\xA9", 4, "ab\xC3" },
        { "a cut three-byte sequence", "a\xE2\x80\xA6", 3, "a\xE2" },
        { "a whole sequence at the end", "a\xE2\x80\xA6", 5, "a\xE2\x80\xA6" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must stay larger than the biggest size in the table (5), as the byte at index `size` is
        // read below.
        char buffer[8];
        std::memset(buffer, 'x', sizeof buffer);
        const std::size_t copied = platform::bridge::copy_text(c.text, buffer, c.size);
        EXPECT_EQ(std::string(buffer), c.expected);
        EXPECT_EQ(copied, c.expected.size());
        EXPECT_EQ(buffer[c.size], 'x'); // nothing past the given size
    }

    char untouched = 'x';
    EXPECT_EQ(platform::bridge::copy_text("abc", &untouched, 0), 0u);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(platform::bridge::copy_text("abc", nullptr, 4), 0u);
}

TEST(BridgeThreads, OnlyTheMainThreadIsMain)
{
    EXPECT_TRUE(platform::bridge::is_main_thread()); // gtest runs test bodies on the main thread
    bool other = true;
    std::thread([&] { other = platform::bridge::is_main_thread(); }).join();
    EXPECT_FALSE(other);
}

// Standard error of the calls in `f`, through a pipe.
template <typename F> std::string stderr_of(F f)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "<no pipe>";
    // Text buffered earlier has to reach the real standard error, not the pipe.
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fds[1], 2);
    f();
    std::fflush(stderr);
    // Both this and the close of fds[1] drop a write end of the pipe; with one left open the read
    // loop would never see the end.
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    return out;
}

TEST(BridgeTrace, WritesOnlyWhileTheVariableIsSet)
{
    unsetenv("SORVANE_RING_TRACE");
    EXPECT_EQ(stderr_of([] { platform::bridge::trace("ring-native pulse=%d time=%.6f\n", 1, 2.5); }), "");

    setenv("SORVANE_RING_TRACE", "", 1); // any value, the empty one included
    const std::string out = stderr_of([] {
        platform::bridge::trace("ring-native pulse=%d time=%.6f\n", 1, 2.5);
        // Unset between two calls, so a trace that remembered the first answer would print a
        // second line.
        unsetenv("SORVANE_RING_TRACE");
        platform::bridge::trace("ring-native pulse=%d time=%.6f\n", 0, 3.0);
    });
    EXPECT_EQ(out, "ring-native pulse=1 time=2.500000\n");

    const double a = platform::bridge::monotonic_seconds();
    const double b = platform::bridge::monotonic_seconds();
    EXPECT_GT(a, 0.0);
    EXPECT_GE(b, a);
}

} // namespace
