#pragma once

// The window's accessibility peer in headless tests: a switch for listening, the trees it got, and
// requests to hand to the next frame.
#include "tk/accessibility.h"

#include <utility>
#include <vector>

namespace test_support {

struct AccessibilityPeer : tk::accessibility::Peer {
    bool on = true;
    std::vector<tk::accessibility::Tree> trees;
    std::vector<tk::accessibility::Request> pending;

    bool listening() const override { return on; }
    void publish(tk::accessibility::Tree tree) override { trees.push_back(std::move(tree)); }
    std::vector<tk::accessibility::Request> take_requests() override { return std::exchange(pending, {}); }

    const tk::accessibility::Node* find(ImGuiID id) const { return trees.empty() ? nullptr : trees.back().find(id); }
};

} // namespace test_support
