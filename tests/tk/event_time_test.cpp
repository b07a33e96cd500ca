#include "tk/event_time.h"

#include <gtest/gtest.h>

namespace {

// Server times of raw events against the SDL times their frames pumped them at.
TEST(EventClock, AWheelNotchKeepsTheTimeTheServerGaveIt)
{
    struct Step {
        const char* name;
        std::uint32_t server, pumped;
        bool press;
        std::uint32_t expected; // the wheel event's time when it is a press
    };
    const Step steps[] = {
        { "a notch pumped at once", 1'000, 5'010, true, 5'010 },
        { "a notch a slow frame pumped 0.3 s late", 1'100, 5'400, true, 5'110 },
        { "a motion pumped sooner tells the offset better", 1'200, 5'205, false, 0 },
        { "the next late notch", 1'300, 5'700, true, 5'305 },
    };
    tk::EventClock clock;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        clock.note(s.server, s.pumped, s.press);
        if (s.press) {
            EXPECT_EQ(clock.wheel_time(s.pumped), s.expected);
        }
    }
    EXPECT_EQ(clock.wheel_time(6'000), 6'000u) << "a wheel event without a press of its own keeps SDL's stamp";
    clock.note(1'400, 5'300, true); // a server clock that jumped ahead of what was learnt
    EXPECT_EQ(clock.wheel_time(5'300), 5'300u) << "never later than SDL's stamp";
    EXPECT_EQ(clock.wheel_time(0), 0u) << "no stamp, no time";
}

TEST(EventClock, TheServersClockMayWrapAround)
{
    tk::EventClock clock;
    clock.note(0xFFFF'FF00u, 100, false); // the server's clock is 256 ms before its wrap
    clock.note(0x0000'0010u, 380, true); // 272 ms later, pumped 8 ms late
    EXPECT_EQ(clock.wheel_time(380), 372u);
    EXPECT_EQ(tk::EventClock().wheel_time(42), 42u) << "nothing learnt: SDL's stamp";
}

} // namespace
