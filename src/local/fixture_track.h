#pragma once

#include <cstddef>
#include <string>

namespace local {

// One track of the generated offline library. `index` is the track's place in the generated list;
// the sort of local rows reads only the three texts.
struct FixtureTrack {
    std::string title;
    std::string artist;
    std::string album;
    std::size_t index = 0;
};

} // namespace local
