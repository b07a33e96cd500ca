#pragma once

// Artwork decoding: JPEG (libjpeg-turbo), PNG (libspng) and TIFF (libtiff) bytes into straight 8-bit
// RGBA, as a thumbnail or at full size. Every decoder reads the declared size first and refuses an
// image over the side or memory limit before it allocates the pixels; broken or truncated data is an
// error text. Blocking CPU work: run it on the runtime's blocking pool. No Asio in this header.

#include "util/result.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace jellyfin::library {

// The largest artwork download and decoder input; exactly this many bytes are allowed.
inline constexpr std::uint64_t ARTWORK_LIMIT = 16'777'216;
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 8192;
inline constexpr std::uint64_t THUMBNAIL_MEMORY_LIMIT = 33'554'432;
inline constexpr std::uint64_t FULL_IMAGE_MEMORY_LIMIT = 100'663'296;
inline constexpr std::uint32_t THUMBNAIL_SIDE = 96;

// Row-major 8-bit RGBA, width × height × 4 bytes, not premultiplied.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    bool operator==(const DecodedImage&) const = default;
};

// An image that fits within 96 × 96 (scaled down keeping its aspect ratio, never enlarged), decoded
// within 32 MiB. Failures: "Artwork exceeds the cache item limit" (input over 16 MiB), "Invalid
// artwork: {}" with the decoder's description.
[[nodiscard]] util::Result<DecodedImage> decode_artwork(std::span<const std::uint8_t> bytes);
// The image at its own size, decoded within 96 MiB; the same failures.
[[nodiscard]] util::Result<DecodedImage> decode_artwork_full(std::span<const std::uint8_t> bytes);

} // namespace jellyfin::library

namespace jellyfin::images {

struct Limits {
    std::uint32_t max_width = library::MAX_IMAGE_SIDE;
    std::uint32_t max_height = library::MAX_IMAGE_SIDE;
    // What the decoder may allocate for the image: the pixels and any whole-image work buffer.
    std::uint64_t max_bytes = library::THUMBNAIL_MEMORY_LIMIT;
};

enum class Format { Unknown, Jpeg, Png, Tiff };

// The format told by the first bytes.
[[nodiscard]] Format sniff(std::span<const std::uint8_t> bytes);

// Decodes at full size within the limits; the failure text is the decoder's description alone.
[[nodiscard]] util::Result<library::DecodedImage> decode(std::span<const std::uint8_t> bytes, const Limits& limits);

// The size that fits within box × box: the factor box ÷ max(width, height), each side rounded to the
// nearest pixel (halves up), at least 1; a size within the box is kept.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fit_within(
    std::uint32_t width, std::uint32_t height, std::uint32_t box);

// Reduces the image to width × height (each at most the source's) by averaging the source pixels each
// target pixel covers, weighted by alpha so that transparent pixels lend no colour.
[[nodiscard]] library::DecodedImage scale_down(
    const library::DecodedImage& image, std::uint32_t width, std::uint32_t height);

} // namespace jellyfin::images
