// Seeded mutations of real images through both decoders: every outcome must be an image of the
// stated size or an "Invalid artwork: …" text (the sanitizer builds catch what a crash would hide).

#include "jellyfin/images.h"

#include "jellyfin/images_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace library = jellyfin::library;
using namespace artwork_fixtures;

namespace {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = std::uint8_t(value >> (24 - 8 * i));
}

// Width and height written into the header, checksums kept valid, so the size checks see them.
Bytes patch_size(Bytes bytes, std::uint32_t width, std::uint32_t height)
{
    if (bytes.size() > 33 && bytes[0] == 0x89) { // PNG: IHDR at 8, data at 16
        put_be32(bytes, 16, width);
        put_be32(bytes, 20, height);
        put_be32(bytes, 29, crc32(bytes.data() + 12, 17));
    } else if (bytes.size() > 4 && bytes[0] == 0xFF) { // JPEG: the first SOF segment
        for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
            if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
                bytes[i + 5] = std::uint8_t(height >> 8);
                bytes[i + 6] = std::uint8_t(height);
                bytes[i + 7] = std::uint8_t(width >> 8);
                bytes[i + 8] = std::uint8_t(width);
                break;
            }
        }
    }
    return bytes;
}

Bytes mutate(const Bytes& seed, std::mt19937& rng)
{
    Bytes out = seed;
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    switch (pick(5)) {
    case 0: // bit flips
        for (std::size_t n = 1 + pick(8); n > 0 && !out.empty(); --n)
            out[pick(out.size())] ^= std::uint8_t(1u << pick(8));
        break;
    case 1: // cut short
        out.resize(pick(out.size()));
        break;
    case 2: { // bytes inserted
        Bytes extra(1 + pick(32));
        for (auto& b : extra)
            b = std::uint8_t(pick(256));
        out.insert(out.begin() + std::ptrdiff_t(pick(out.size() + 1)), extra.begin(), extra.end());
        break;
    }
    case 3: { // a run overwritten with one value (0x00, 0xFF or random)
        std::size_t at = pick(out.size());
        std::size_t n = std::min<std::size_t>(1 + pick(64), out.size() - at);
        std::uint8_t value = std::array<std::uint8_t, 3> { 0x00, 0xFF, std::uint8_t(pick(256)) }[pick(3)];
        std::fill_n(out.begin() + std::ptrdiff_t(at), n, value);
        break;
    }
    default: { // sizes patched: zero, small, or over the limits (sizes that pass and allocate tens of
        // megabytes are the unit tests' business; here they would only cost time)
        const std::uint32_t sides[] = { 0, 1, 95, 97, 300, 8193, 65535, 0x7FFFFFFF, 0xFFFFFFFF };
        out = patch_size(out, sides[pick(std::size(sides))], sides[pick(std::size(sides))]);
        break;
    }
    }
    return out;
}

TEST(DecoderFuzz, SeededMutationsNeverCrash)
{
    const Bytes seeds[] = {
        image("fuzz-64x48.jpg", { "-size", "64x48", "gradient:red-blue" }),
        image("fuzz-64x48-progressive.jpg", { "-size", "64x48", "gradient:red-blue", "-interlace", "JPEG" }),
        image("fuzz-64x48-cmyk.jpg", { "-size", "64x48", "gradient:red-blue", "-colorspace", "CMYK" }),
        image("fuzz-40x30.png", { "-size", "40x30", "gradient:rgba(255,0,0,0.2)-blue" }),
        image("fuzz-40x30-palette.png", { "-size", "40x30", "xc:rgba(0,128,255,0.5)", "-type", "PaletteAlpha" }),
        image("fuzz-40x30-interlaced.png", { "-size", "40x30", "gradient:red-blue", "-interlace", "PNG" }),
        image("fuzz-40x30.tif", { "-size", "40x30", "gradient:red-blue", "-compress", "lzw" }),
        image("fuzz-40x30-alpha.tif", { "-size", "40x30", "xc:rgba(200,100,50,0.5)" }),
    };
    std::mt19937 rng(20240611);
    std::size_t decoded = 0, refused = 0;
    for (const auto& seed : seeds) {
        ASSERT_TRUE(library::decode_artwork_full(seed)) << "seed must decode";
        for (int round = 0; round < 1500; ++round) {
            auto input = mutate(seed, rng);
            auto decode = round % 2 ? &library::decode_artwork : &library::decode_artwork_full;
            auto result = decode(input);
            if (result) {
                ++decoded;
                ASSERT_GT(result->width, 0u);
                ASSERT_GT(result->height, 0u);
                ASSERT_EQ(result->rgba.size(), std::size_t(result->width) * result->height * 4);
            } else {
                ++refused;
                ASSERT_TRUE(result.error().message.starts_with("Invalid artwork: ")) << result.error().message;
            }
        }
    }
    // Both outcomes occur, so the mutations reach past the signature checks.
    EXPECT_GT(decoded, 0u);
    EXPECT_GT(refused, 0u);
}

} // namespace
