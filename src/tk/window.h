#pragma once

#include "tk/renderer.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tk {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // straight alpha, rows top to bottom
};

// Decodes PNG (or any format stb_image reads) into RGBA.
util::Result<Image> decode_image(std::span<const std::uint8_t> bytes);

// The window description.
struct NativeOptions {
    std::string app_name = "Sorvane"; // window title and the name of the settings file
    std::string app_id; // the X11 window class, unless SDL_VIDEO_X11_WMCLASS is set
    int width = 1100;
    int height = 720;
    int min_width = 1040;
    int min_height = 480;
    RendererKind renderer = RendererKind::OpenGl;
    std::optional<Image> icon; // an empty image (0 × 0) sets no icon
    // The settings file (persisted memory); none keeps it in memory only.
    std::optional<std::filesystem::path> settings_file;
};

} // namespace tk
