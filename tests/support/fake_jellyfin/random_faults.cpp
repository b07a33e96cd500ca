/*
 * Draws waits and faults from one seeded generator, so the order of the calls is part of the
 * result: an added or moved draw changes every later one for the same seed.
 */
#include "support/fake_jellyfin/random_faults.h"

namespace test_support {

std::chrono::milliseconds RandomFaultPicker::next_wait()
{
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 6000)(m_random));
}

RandomFault RandomFaultPicker::next_fault()
{
    const std::string route(
        RANDOM_FAULT_ROUTES[std::uniform_int_distribution<std::size_t>(0, RANDOM_FAULT_ROUTES.size() - 1)(m_random)]);
    const bool stream = route == "GET /Audio/**";
    // Drawn before the choice of fault, even when that fault has no use for it.
    const std::uint64_t bytes = std::uniform_int_distribution<std::uint64_t>(1, 64 * 1024)(m_random);
    // Cases 5 and 6 cut a body partway and are reachable only for streams.
    switch (std::uniform_int_distribution<int>(0, stream ? 6 : 4)(m_random)) {
    case 0:
        return { route, "503", fault::status(503) };
    case 1:
        return { route, "503 Retry-After", fault::retry_after(503, "1") };
    case 2:
        return { route, "stall", fault::stall() };
    case 3:
        return { route, "delay", fault::delay(std::chrono::milliseconds(1500)) };
    case 4:
        return { route, "reset", fault::reset() };
    case 5:
        return { route, "drop after " + std::to_string(bytes) + " bytes", fault::reset_after(bytes) };
    default:
        return { route, "stall after " + std::to_string(bytes) + " bytes", fault::stall_after(bytes) };
    }
}

} // namespace test_support
