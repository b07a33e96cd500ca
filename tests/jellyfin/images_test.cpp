/*
 * Tests two artwork decoders, one that yields a thumbnail within 96x96 and one that yields the
 * full image, along with the size and averaging arithmetic. Encoded bytes come from the fixtures,
 * pass through a decoder, and the straight RGBA result is sampled at corner pixels and compared
 * within a tolerance. The decoder table takes its expected thumbnail sizes from fit_within, so
 * those checks rest on that function's own test. Refusals are told apart by message text: a shared
 * prefix for bad content or excessive dimensions, and a different text for input over the byte
 * limit.
 */
#include "jellyfin/images.h"

#include "jellyfin/images_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace library = jellyfin::library;
namespace images = jellyfin::images;
using namespace artwork_fixtures;

namespace {

struct Rgba {
    // Wider than the bytes they are read from, so differences can go negative and failures print
    // as numbers, not characters.
    int r, g, b, a;
};

// Pixels are stored row by row, four bytes each, without padding: in a 4-wide image, (1, 1) starts
// at byte (1 * 4 + 1) * 4 = 20. Nothing is bounds-checked, so x and y must lie inside a fully
// sized buffer.
Rgba pixel(const library::DecodedImage& image, std::uint32_t x, std::uint32_t y)
{
    const auto* p = image.rgba.data() + (std::size_t(y) * image.width + x) * 4;
    return { p[0], p[1], p[2], p[3] };
}

// The tolerance is inclusive, and 0 demands an exact match. EXPECT rather than ASSERT lets one
// call report all four channels.
void expect_near(Rgba got, Rgba want, int tolerance, const std::string& what)
{
    EXPECT_LE(std::abs(got.r - want.r), tolerance) << what << " red " << got.r;
    EXPECT_LE(std::abs(got.g - want.g), tolerance) << what << " green " << got.g;
    EXPECT_LE(std::abs(got.b - want.b), tolerance) << what << " blue " << got.b;
    EXPECT_LE(std::abs(got.a - want.a), tolerance) << what << " alpha " << got.a;
}

TEST(Thumbnails, FitWithinTheBox)
{
    struct Case {
        std::uint32_t w, h, want_w, want_h;
    };
    // The longer side shrinks to 96 and the other follows in proportion: 8192x8191 gives 8191 * 96
    // / 8192 = 95.99, rounded to 96. Images already inside the box keep their size and are not
    // enlarged.
    const Case cases[] = {
        { 1000, 500, 96, 48 },
        { 64, 64, 64, 64 },
        { 96, 96, 96, 96 },
        { 97, 97, 96, 96 },
        { 192, 3, 96, 2 }, // 1.5 rounds up
        { 300, 1, 96, 1 }, // never below 1
        { 1, 300, 1, 96 },
        { 500, 1000, 48, 96 },
        { 8192, 8191, 96, 96 },
        { 1, 1, 1, 1 },
    };
    for (const auto& c : cases) {
        auto [w, h] = images::fit_within(c.w, c.h, 96);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(Thumbnails, AveragingLendsNoColourFromTransparentPixels)
{
    // Left half opaque red, right half transparent green: a 4x2 image reduced to 2x1.
    library::DecodedImage image { 4, 2, {} };
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            bool left = x < 2;
            image.rgba.insert(image.rgba.end(),
                { std::uint8_t(left ? 255 : 0), std::uint8_t(left ? 0 : 255), 0, std::uint8_t(left ? 255 : 0) });
        }
    auto small = images::scale_down(image, 2, 1);
    // Two pixels of four bytes; stopping here keeps the reads below inside the buffer.
    ASSERT_EQ(small.rgba.size(), 8u);
    expect_near(pixel(small, 0, 0), { 255, 0, 0, 255 }, 0, "left");
    // A fully transparent result must come back as zeros, not as the green hidden under zero
    // alpha.
    expect_near(pixel(small, 1, 0), { 0, 0, 0, 0 }, 0, "right");

    // A pixel half covered by a transparent one keeps its colour, at half the opacity.
    library::DecodedImage pair { 2, 1, { 10, 200, 30, 255, 99, 99, 99, 0 } };
    // Colour is weighted by alpha: red is (10 * 255 + 99 * 0) / 255 = 10, where a plain mean would
    // give about 55. Alpha is averaged plainly, 255 / 2 = 127.5, and rounds up to 128.
    expect_near(pixel(images::scale_down(pair, 1, 1), 0, 0), { 10, 200, 30, 128 }, 0, "mixed");
}

TEST(Decoders, EachFormatDecodesToStraightRgba)
{
    struct Case {
        std::string name;
        Bytes bytes;
        std::uint32_t width, height;
        Rgba top_left, bottom_left;
        // Bounds the full decode; the thumbnail checks allow 6 more.
        int tolerance;
    };
    // gradient:red-blue runs from red at the top to blue at the bottom.
    const Case cases[] = {
        { "baseline JPEG", gradient_jpeg(), 1000, 500, { 254, 0, 0, 255 }, { 0, 0, 254, 255 }, 6 },
        { "progressive JPEG", progressive_jpeg(), 1000, 500, { 254, 0, 0, 255 }, { 0, 0, 254, 255 }, 6 },
        { "CMYK JPEG", cmyk_jpeg(), 1000, 500, { 254, 0, 0, 255 }, { 0, 0, 254, 255 }, 8 },
        { "RGBA PNG", translucent_png(), 64, 64, { 0, 128, 255, 128 }, { 0, 128, 255, 128 }, 0 },
        { "palette PNG", palette_png(), 64, 64, { 0, 128, 255, 128 }, { 0, 128, 255, 128 }, 1 },
        // libtiff hands out premultiplied values; they come back straight.
        { "translucent TIFF", translucent_tiff(), 64, 64, { 200, 100, 50, 128 }, { 200, 100, 50, 128 }, 2 },
        { "LZW TIFF", gradient_tiff(), 1000, 500, { 254, 0, 0, 255 }, { 0, 0, 254, 255 }, 2 },
    };
    for (const auto& c : cases) {
        auto full = library::decode_artwork_full(c.bytes);
        // An ASSERT inside the loop ends the whole test, so formats later in the table go
        // unchecked after a failure.
        ASSERT_TRUE(full) << c.name << ": " << full.error().message;
        EXPECT_EQ(full->width, c.width) << c.name;
        EXPECT_EQ(full->height, c.height) << c.name;
        ASSERT_EQ(full->rgba.size(), std::size_t(c.width) * c.height * 4) << c.name;
        expect_near(pixel(*full, 0, 0), c.top_left, c.tolerance, c.name + " top left");
        // Checking the last row as well as the first catches an image decoded upside down or cut
        // short.
        expect_near(pixel(*full, 0, c.height - 1), c.bottom_left, c.tolerance, c.name + " bottom left");

        auto thumbnail = library::decode_artwork(c.bytes);
        ASSERT_TRUE(thumbnail) << c.name << ": " << thumbnail.error().message;
        auto [w, h] = images::fit_within(c.width, c.height, 96);
        EXPECT_EQ(thumbnail->width, w) << c.name;
        EXPECT_EQ(thumbnail->height, h) << c.name;
        ASSERT_EQ(thumbnail->rgba.size(), std::size_t(w) * h * 4) << c.name;
        // One thumbnail row of the gradient averages about 500 / 48 = 10.4 source rows, which
        // moves the corner some 2 to 3 levels away from the pure end colour; the extra 6 covers
        // this.
        expect_near(pixel(*thumbnail, 0, 0), c.top_left, c.tolerance + 6, c.name + " thumbnail top left");
        expect_near(pixel(*thumbnail, 0, h - 1), c.bottom_left, c.tolerance + 6, c.name + " thumbnail bottom left");
    }
}

// The size is written out here, so this check does not depend on fit_within for its expected
// value.
TEST(Decoders, ThumbnailOfAWideJpegIs96By48)
{
    auto thumbnail = library::decode_artwork(gradient_jpeg());
    ASSERT_TRUE(thumbnail) << thumbnail.error().message;
    EXPECT_EQ(thumbnail->width, 96u);
    EXPECT_EQ(thumbnail->height, 48u);
}

TEST(Decoders, DeclaredSizesOverTheLimitsAreRefused)
{
    struct Case {
        std::string name;
        Bytes bytes;
        // Whether the full decoder accepts the image; the thumbnail decoder must refuse every row.
        bool full_passes;
        std::string text; // part of the failure text
    };
    // The 9000-pixel rows need only 9000 * 10 * 4 = 360,000 bytes, so it is the side length that
    // refuses them, in both decoders.
    const Case cases[] = {
        { "PNG 9000 wide", image("white-9000x10.png", { "-size", "9000x10", "xc:white" }), false, "width" },
        { "JPEG 9000 wide", image("white-9000x10.jpg", { "-size", "9000x10", "xc:white" }), false, "width" },
        { "TIFF 9000 wide", image("white-9000x10.tif", { "-size", "9000x10", "xc:white" }), false, "width" },
        { "PNG 10x9000", image("white-10x9000.png", { "-size", "10x9000", "xc:white" }), false, "height" },
        // 36,000,000 decoded bytes: over 32 MiB, within 96 MiB.
        { "PNG 3000x3000", image("white-3000x3000.png", { "-size", "3000x3000", "xc:white" }), true, "bytes" },
        { "JPEG 3000x3000", image("white-3000x3000.jpg", { "-size", "3000x3000", "xc:white" }), true, "bytes" },
        { "TIFF 3000x3000", image("white-3000x3000.tif", { "-size", "3000x3000", "xc:white", "-compress", "lzw" }),
            true, "bytes" },
        // One strip for the whole image: libtiff's strip buffer counts beside the pixels
        // (31,360,000 bytes of pixels alone would fit).
        { "single-strip TIFF 2800x2800",
            image("gradient-2800x2800-one-strip.tif",
                { "-size", "2800x2800", "gradient:red-blue", "-type", "TrueColor", "-compress", "lzw", "-define",
                    "tiff:rows-per-strip=2800" }),
            true, "bytes" },
        // Progressive: the whole-image coefficient buffer counts as well.
        { "progressive JPEG 2800x2800",
            image("white-2800x2800-progressive.jpg", { "-size", "2800x2800", "xc:white", "-interlace", "JPEG" }), true,
            "bytes" },
    };
    for (const auto& c : cases) {
        auto thumbnail = library::decode_artwork(c.bytes);
        ASSERT_FALSE(thumbnail) << c.name;
        EXPECT_TRUE(thumbnail.error().message.starts_with("Invalid artwork: ")) << thumbnail.error().message;
        // Shows which limit was hit, not merely that decoding failed.
        EXPECT_NE(thumbnail.error().message.find(c.text), std::string::npos) << thumbnail.error().message;
        auto full = library::decode_artwork_full(c.bytes);
        // A successful result holds no error to read, hence the conditional in the failure text.
        EXPECT_EQ(bool(full), c.full_passes) << c.name << ": " << (full ? "" : full.error().message);
    }
    // Counterpart to the single-strip row: the pixels leave 33,554,432 - 31,360,000 = 2,194,432
    // bytes for working buffers, and the default strips fit in that.
    auto strips = library::decode_artwork(image("gradient-2800x2800-strips.tif",
        { "-size", "2800x2800", "gradient:red-blue", "-type", "TrueColor", "-compress", "lzw" }));
    ASSERT_TRUE(strips) << strips.error().message;
    // A baseline image of that size fits the thumbnail decoder; the progressive one does not.
    auto baseline = library::decode_artwork(image("white-2800x2800.jpg", { "-size", "2800x2800", "xc:white" }));
    ASSERT_TRUE(baseline) << baseline.error().message;
    EXPECT_EQ(baseline->width, 96u);
}

TEST(Decoders, BrokenInputsAreErrorTexts)
{
    auto jpeg = gradient_jpeg();
    auto png = translucent_png();
    auto tiff = gradient_tiff();
    Bytes corrupt_jpeg = jpeg;
    // Overwrites 64 bytes starting a third of the way in. Indexing is unchecked, so the file must
    // have at least 96 bytes.
    for (std::size_t i = corrupt_jpeg.size() / 3; i < corrupt_jpeg.size() / 3 + 64; ++i)
        corrupt_jpeg[i] = 0xFF;
    Bytes corrupt_png = png;
    // A byte inside the image data: its checksum no longer matches.
    std::string png_text(png.begin(), png.end());
    auto idat = png_text.find("IDAT");
    // Without a match, npos + 6 would wrap round to index 5 and damage the signature instead.
    ASSERT_NE(idat, std::string::npos);
    // The data starts 4 bytes after the chunk name begins, so this is its third byte. XOR with a
    // non-zero value is certain to change it.
    corrupt_png[idat + 6] ^= 0x5A;
    struct Case {
        std::string name;
        Bytes bytes;
    };
    // The last 12 bytes of a PNG are its end chunk, so cutting 20 also reaches into the chunk
    // before it. The GIF and BMP are intact files in formats the decoders do not accept.
    const Case cases[] = {
        { "empty", {} },
        { "text", Bytes { 'h', 'e', 'l', 'l', 'o' } },
        { "JPEG signature alone", Bytes { 0xFF, 0xD8, 0xFF } },
        { "truncated JPEG", truncated(jpeg, jpeg.size() / 2) },
        { "corrupt JPEG", corrupt_jpeg },
        { "truncated progressive JPEG", truncated(progressive_jpeg(), 3000) },
        { "PNG signature alone", truncated(png, 8) },
        { "truncated PNG", truncated(png, png.size() - 20) },
        { "corrupt PNG", corrupt_png },
        { "truncated TIFF", truncated(tiff, tiff.size() / 2) },
        { "TIFF header alone", truncated(tiff, 8) },
        { "GIF", image("small.gif", { "-size", "8x8", "xc:red" }) },
        { "BMP", image("small.bmp", { "-size", "8x8", "xc:red" }) },
    };
    for (const auto& c : cases) {
        // Both functions must keep the same signature for this list of pointers to compile.
        for (auto decode : { &library::decode_artwork, &library::decode_artwork_full }) {
            auto decoded = decode(c.bytes);
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_TRUE(decoded.error().message.starts_with("Invalid artwork: ")) << decoded.error().message;
            // Some explanation has to follow the prefix.
            EXPECT_GT(decoded.error().message.size(), std::string("Invalid artwork: ").size()) << c.name;
        }
    }
}

TEST(Decoders, InputOverTheArtworkLimitIsRefusedUnread)
{
    // Input of exactly the limit gets past the size check and fails only because zeros match no
    // known format; one byte more yields the size message instead.
    Bytes at_limit(library::ARTWORK_LIMIT, 0);
    auto exact = library::decode_artwork(at_limit);
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().message, "Invalid artwork: unrecognised image format");
    at_limit.push_back(0);
    for (auto decode : { &library::decode_artwork, &library::decode_artwork_full }) {
        auto over = decode(at_limit);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message, "Artwork exceeds the cache item limit");
    }
}

} // namespace
