/*
 * Feeds made-up mouse events to the first-click filter and checks its verdict on each, then runs
 * the window chrome set-up for one headless frame and checks the flags it leaves. The filter's
 * verdict depends on earlier events as well as on focus, so its cases are sequences rather than
 * single events.
 */
#include "platform/window_chrome.h"
#include "tk/headless.h"
#include "tk/input.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

using Verdict = tk::FirstClickFilter::Verdict;

// SDL_Event is a union, so the button is written only for button events; in a wheel or motion
// event it would overlay other fields.
SDL_Event mouse(Uint32 type, Uint8 button = SDL_BUTTON_LEFT)
{
    SDL_Event e {};
    e.type = type;
    if (type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP)
        e.button.button = button;
    return e;
}

TEST(FirstClickFilter, AClickOnAnInactiveWindowOnlyActivatesIt)
{
    struct Event {
        SDL_Event event;
        bool focused;
        Verdict expected;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
    };
    // A release follows the fate of its press, whatever the focus is by then. In the second case
    // the release is dropped although the window is now focused, and the next click passes whole.
    // The last case shows that this is tracked per button: after a dropped right press, a left
    // release is delivered and the right release is still dropped.
    const Case cases[] = {
        { "unfocused press and its release",
            { { mouse(SDL_MOUSEBUTTONDOWN), false, Verdict::DropAndActivate },
                { mouse(SDL_MOUSEBUTTONUP), false, Verdict::Drop } } },
        { "focus gained between press and release",
            { { mouse(SDL_MOUSEBUTTONDOWN), false, Verdict::DropAndActivate },
                { mouse(SDL_MOUSEBUTTONUP), true, Verdict::Drop },
                { mouse(SDL_MOUSEBUTTONDOWN), true, Verdict::Deliver },
                { mouse(SDL_MOUSEBUTTONUP), true, Verdict::Deliver } } },
        { "focused click",
            { { mouse(SDL_MOUSEBUTTONDOWN), true, Verdict::Deliver },
                { mouse(SDL_MOUSEBUTTONUP), true, Verdict::Deliver } } },
        { "a release whose press was delivered, after focus went",
            { { mouse(SDL_MOUSEBUTTONDOWN), true, Verdict::Deliver },
                { mouse(SDL_MOUSEBUTTONUP), false, Verdict::Deliver } } },
        { "wheel and motion while unfocused",
            { { mouse(SDL_MOUSEWHEEL), false, Verdict::Deliver },
                { mouse(SDL_MOUSEMOTION), false, Verdict::Deliver } } },
        { "only the dropped button's release is dropped",
            { { mouse(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT), false, Verdict::DropAndActivate },
                { mouse(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT), true, Verdict::Deliver },
                { mouse(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT), true, Verdict::Drop } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new filter for each case, since a dropped press without its release would carry over
        // into the next one.
        tk::FirstClickFilter filter;
        for (std::size_t i = 0; i < c.events.size(); ++i)
            EXPECT_EQ(filter.filter(c.events[i].event, c.events[i].focused), c.events[i].expected) << "event " << i;
    }
}

TEST(WindowChrome, OneFrameConfiguresBothAndAsksNoRepaint)
{
    tk::Headless h;
    h.frame([](tk::Context& context) { platform::window_chrome::position_traffic_lights(context); });
    // Both lookups fall back to false, so true proves that the frame stored the flag.
    EXPECT_TRUE(h.context().memory().get_or(tk::id(platform::window_chrome::FIRST_CLICK_FLAG), false));
    EXPECT_TRUE(h.context().memory().get_or(tk::id(platform::window_chrome::BUTTONS_FLAG), false));
    EXPECT_TRUE(tk::first_click_activation_enabled());
    EXPECT_EQ(h.repaint().deadline(), std::nullopt); // no 20 Hz retry of a move that cannot fail
}

} // namespace
