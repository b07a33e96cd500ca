#include "tk/fonts.h"

#include <array>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <string>
#include <vector>

namespace {

// More styles asked for in turn than the registry remembers, with names of the same length that
// differ in one letter and sizes between the baked ones: every answer is the nearest baked size of
// the named family, also once a font was replaced or the registry cleared.
TEST(FontRegistry, RememberedFontsAreTheOnesAskedFor)
{
    std::array<ImFont, 24> fonts {};
    tk::FontRegistry registry;
    std::vector<std::string> families;
    for (int f = 0; f < 6; ++f)
        families.push_back(fmt::format("Face-{}-Regular", static_cast<char>('A' + f)));
    const float sizes[] = { 11, 13, 16, 22 };
    const auto font_of = [&](std::size_t f, std::size_t s) { return &fonts[f * 4 + s]; };
    for (std::size_t f = 0; f < families.size(); ++f)
        for (std::size_t s = 0; s < 4; ++s)
            registry.add(families[f], sizes[s], font_of(f, s));

    // Asked for at 12.5 the nearest is 13; at 30, 22.
    const float asked[] = { 11, 12.5f, 16, 30 };
    for (int round = 0; round < 3; ++round)
        for (std::size_t f = 0; f < families.size(); ++f)
            for (std::size_t s = 0; s < 4; ++s) {
                ASSERT_EQ(registry.find(families[f], asked[s]), font_of(f, s))
                    << families[f] << " at " << asked[s] << ", round " << round;
            }

    ImFont replacement;
    registry.add(families[2], 16, &replacement);
    EXPECT_EQ(registry.find(families[2], 16), &replacement);
    EXPECT_EQ(registry.find(families[3], 16), font_of(3, 2));
    registry.clear();
    EXPECT_NE(registry.find(families[2], 16), &replacement) << "nothing registered after clear";
}

} // namespace
