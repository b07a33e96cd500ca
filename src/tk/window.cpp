/*
 * Turns encoded image bytes into an Image with its own pixels, copying stb_image's buffer before
 * freeing it.
 */
#include "tk/window.h"

#include <fmt/format.h>
#include <stb_image.h>

namespace tk {

util::Result<Image> decode_image(std::span<const std::uint8_t> bytes)
{
    int width = 0, height = 0, channels = 0;
    // The last argument forces four channels whatever the source has, which the size of the copy
    // below relies on.
    stbi_uc* pixels
        = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
    if (!pixels)
        return util::fail(fmt::format("Could not decode image: {}", stbi_failure_reason()));
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}

} // namespace tk
