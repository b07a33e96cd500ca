#pragma once

// Internal to the test server: the HTTP side (network.cpp, the only Beast translation unit).

#include "support/fake_jellyfin/state.h"

#include <memory>

namespace test_support::fj {

class Network {
public:
    virtual ~Network() = default; // closes every connection and joins the threads
    virtual std::uint16_t port() const = 0;
    virtual void set_link_rate(std::uint64_t bits_per_second) = 0;
};

// Binds (throws std::runtime_error when it cannot) and starts serving on threads of its own.
std::unique_ptr<Network> start_network(State& state, const FakeJellyfinOptions& options);

} // namespace test_support::fj
