/*
 * Decodes the icon's PNG on first need, hands out its pixels at a requested size and shows them as
 * an ImGui image. One function-local state holds the byte view and the decoded picture: set_png()
 * fills it, pixels() decodes from it and application_icon_rgba() copies or resamples the result.
 * paint() uploads that bitmap as a texture and reuses it from the context's memory.
 */
#include "platform/native_icon.h"

#include "util/log.h"

#include <cstring>
#include <imgui.h>
#include <optional>
#include <stb_image_resize.h>
#include <vector>

namespace platform::native_icon {
namespace {

    // At this side a row is 16384 × 4 = 65536 bytes, so the casts to int for the resampler cannot
    // overflow.
    constexpr std::size_t MAX_SIDE = 16384;

    struct State {
        std::span<const std::uint8_t> png;
        bool decoded = false;
        std::optional<tk::Image> image;
    };

    State& state()
    {
        static State s;
        return s;
    }

} // namespace

void set_png(std::span<const std::uint8_t> png)
{
    State& s = state();
    // Keeps a view, not a copy. Clearing the flag and the image below makes the next pixels()
    // decode the new bytes.
    s.png = png;
    s.decoded = false;
    s.image.reset();
}

const tk::Image* pixels()
{
    State& s = state();
    if (!s.decoded && !s.png.empty()) {
        // Set before the attempt, so a PNG that fails to decode is logged once and not tried again
        // until set_png().
        s.decoded = true;
        if (auto image = tk::decode_image(s.png))
            s.image = std::move(*image);
        else
            util::log::get("sorvane_talv::native_icon")->warn("{}", image.error().message);
    }
    return s.image ? &*s.image : nullptr;
}

bool application_icon_rgba(std::uint8_t* rgba, std::size_t width, std::size_t height)
{
    if (!rgba || width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE)
        return false;
    const tk::Image* icon = pixels();
    if (!icon)
        return false;
    if (static_cast<std::size_t>(icon->width) == width && static_cast<std::size_t>(icon->height) == height) {
        std::memcpy(rgba, icon->rgba.data(), icon->rgba.size());
        return true;
    }
    // Alpha-weighted resampling, so transparent pixels lend no colour to the edges.
    return stbir_resize_uint8_generic(icon->rgba.data(), icon->width, icon->height, icon->width * 4, rgba,
               static_cast<int>(width), static_cast<int>(height), static_cast<int>(width * 4), 4, 3, 0,
               STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR, nullptr)
        != 0;
}

void paint(tk::Context& ui, float size)
{
    const ImGuiID key = tk::id("sorvane-application-icon");
    tk::Memory& memory = ui.memory();
    // A failure stores nothing, so the next call tries again; the dummy item keeps the layout the
    // same meanwhile.
    if (!memory.contains(key)) {
        std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(SIZE) * SIZE * 4, 0);
        if (!application_icon_rgba(bitmap.data(), SIZE, SIZE)) {
            ImGui::Dummy(ImVec2(size, size));
            return;
        }
        tk::Texture texture = ui.textures().load("sorvane-app-icon", SIZE, SIZE, bitmap);
        if (!texture) {
            ImGui::Dummy(ImVec2(size, size));
            return;
        }
        memory.insert(key, std::move(texture));
    }
    const tk::Texture* texture = memory.get<tk::Texture>(key);
    if (!texture || !*texture) {
        ImGui::Dummy(ImVec2(size, size));
        return;
    }
    ImGui::Image((*texture)->id, ImVec2(size, size));
}

} // namespace platform::native_icon

extern "C" bool sv_application_icon_rgba(std::uint8_t* rgba, std::size_t width, std::size_t height)
{
    return platform::native_icon::application_icon_rgba(rgba, width, height);
}
