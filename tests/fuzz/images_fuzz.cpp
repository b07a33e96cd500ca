// The artwork decoders. Whatever the bytes: no crash or sanitizer report, a failure is one of the stated
// texts, and a decoded image has the stated size, within its limits.

#include "fuzz_check.h"
#include "jellyfin/images.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace images = jellyfin::images;
namespace library = jellyfin::library;

namespace {

void check_image(const library::DecodedImage& image, const images::Limits& limits)
{
    FUZZ_CHECK(image.width >= 1 && image.height >= 1);
    FUZZ_CHECK(image.width <= limits.max_width && image.height <= limits.max_height);
    FUZZ_CHECK(std::uint64_t(image.width) * image.height * 4 <= limits.max_bytes);
    FUZZ_CHECK(image.rgba.size() == std::size_t(image.width) * image.height * 4);
}

void check_artwork(const util::Result<library::DecodedImage>& result, std::uint64_t memory, std::uint32_t side)
{
    if (!result) {
        std::string_view text = result.error().message;
        FUZZ_CHECK((text.starts_with("Invalid artwork: ") && text.size() > 17)
                   || text == "Artwork exceeds the cache item limit");
        return;
    }
    check_image(*result, { side, side, memory });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);

    // Small limits, so the refusals before allocation are reached by small inputs too: a side over 64,
    // or sides within it and more than 48 × 48 pixels.
    const images::Limits small { 64, 64, 48 * 48 * 4 };
    auto limited = images::decode(bytes, small);
    if (limited)
        check_image(*limited, small);
    else
        FUZZ_CHECK(!limited.error().message.empty());

    auto thumbnail = library::decode_artwork(bytes);
    check_artwork(thumbnail, library::THUMBNAIL_MEMORY_LIMIT, library::THUMBNAIL_SIDE);

    // The full-size path has the wider limits: whatever a stricter path decodes, it decodes too, with
    // the same pixels.
    auto full = library::decode_artwork_full(bytes);
    check_artwork(full, library::FULL_IMAGE_MEMORY_LIMIT, library::MAX_IMAGE_SIDE);
    if (thumbnail)
        FUZZ_CHECK(full.has_value());
    if (limited)
        FUZZ_CHECK(full && full->width == limited->width && full->height == limited->height
                   && full->rgba == limited->rgba);
    return 0;
}
