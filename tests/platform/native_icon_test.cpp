/*
 * Checks how PNG bytes become the application icon and how that icon is copied out as RGBA.
 * set_png replaces an icon the whole process shares, pixels() returns its decoded image, and
 * sv_application_icon_rgba fills a caller's buffer from it. Each test therefore sets the bytes it
 * needs before reading anything.
 */
#include "platform/native_icon.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <vector>

namespace {

const std::vector<std::uint8_t>& icon_png()
{
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/resources/icon-256.png", std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

TEST(ApplicationIcon, CopiesAt256AndResamplesOtherSizes)
{
    platform::native_icon::set_png(icon_png());
    const tk::Image* icon = platform::native_icon::pixels();
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(icon->width, 256);
    ASSERT_EQ(icon->height, 256);
    EXPECT_EQ(platform::native_icon::pixels(), icon) << "decoded once";

    // The filler 7 makes bytes the call left unwritten show up in the comparison.
    std::vector<std::uint8_t> full(256 * 256 * 4, 7);
    ASSERT_TRUE(sv_application_icon_rgba(full.data(), 256, 256));
    EXPECT_EQ(full, icon->rgba);

    // Another size is resampled into the whole buffer.
    std::vector<std::uint8_t> small(64 * 32 * 4, 7);
    ASSERT_TRUE(sv_application_icon_rgba(small.data(), 64, 32));
    EXPECT_NE(small, std::vector<std::uint8_t>(small.size(), 7));
    // The centre of the icon is opaque; so is the centre of the scaled copy.
    EXPECT_EQ(icon->rgba[(128 * 256 + 128) * 4 + 3], 255);
    // Row 16, column 32 is the middle of 64 × 32; its alpha is byte (16 * 64 + 32) * 4 + 3 = 4227.
    EXPECT_EQ(small[(16 * 64 + 32) * 4 + 3], 255);
    // A transparent corner stays transparent.
    EXPECT_EQ(icon->rgba[3], 0);
    EXPECT_EQ(small[3], 0);
}

TEST(ApplicationIcon, NullBufferZeroSizeOrNoIconFailsAndLeavesTheBuffer)
{
    platform::native_icon::set_png(icon_png());
    // 16 bytes hold the 2 × 2 RGBA image asked for below, so only the missing icon can make that
    // call fail.
    std::vector<std::uint8_t> buffer(16, 9);
    EXPECT_FALSE(sv_application_icon_rgba(nullptr, 2, 2));
    EXPECT_FALSE(sv_application_icon_rgba(buffer.data(), 0, 2));
    EXPECT_FALSE(sv_application_icon_rgba(buffer.data(), 2, 0));
    const std::vector<std::uint8_t> junk { 0x89, 'P', 'N', 'G', 1, 2, 3 };
    platform::native_icon::set_png(junk);
    EXPECT_EQ(platform::native_icon::pixels(), nullptr) << "bytes that do not decode give no icon";
    EXPECT_FALSE(sv_application_icon_rgba(buffer.data(), 2, 2));
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(16, 9));
    platform::native_icon::set_png({});
}

} // namespace
