#pragma once

#include "tk/overlay.h"
#include "tk/textures.h"
#include "util/result.h"

#include <SDL.h>
#include <array>
#include <memory>
#include <vector>
#include <span>
#include <string_view>

struct ImDrawData;

namespace tk {

enum class RendererKind { OpenGl, Vulkan };

// "opengl" and "vulkan", the names `--renderer=` accepts.
std::string_view renderer_name(RendererKind kind);

// One window's GPU side: the ImGui platform and renderer backends, clearing, drawing and
// presenting, and the textures. Main thread only.
class Renderer {
public:
    virtual ~Renderer() = default;

    // The SDL window flag the renderer needs.
    virtual Uint32 window_flag() const = 0;
    // Sets up the GPU for the window and the ImGui backends (the ImGui context is current).
    virtual util::Result<void> init(SDL_Window* window) = 0;
    // The font atlas is complete: upload it.
    virtual void fonts_ready() = 0;
    // Whether the atlas may be rebuilt between frames (the texture is uploaded again).
    virtual bool can_reload_fonts() const { return false; }
    // The atlas was rebuilt between frames: replace the font texture.
    virtual void fonts_changed() { }
    virtual void new_frame() = 0;
    virtual void render(ImDrawData* data, std::array<float, 4> clear_color) = 0;
    virtual void present() = 0;
    // Overlays (tk/overlay) for a renderer that can show part of a frame: `render_overlays` runs
    // after `render` and before `present`, keeps what the frame drew under the overlays' regions and
    // draws the overlays over it; `redraw_overlays`, between frames, puts the kept pixels back under
    // the same regions, draws the overlays' new look and shows only those rectangles. It returns
    // false, having done nothing, when the regions are not the kept ones (the loop then draws a
    // whole frame). Other renderers get the overlays as the frame's last draw list.
    virtual bool can_redraw_overlays() const { return false; }
    virtual void render_overlays(const OverlayPaint& overlays) { (void)overlays; }
    virtual bool redraw_overlays(const OverlayPaint& overlays)
    {
        (void)overlays;
        return false;
    }
    // Where the renderer can draw only the part of a frame that changed: the regions (framebuffer
    // pixels) the overlays of the next `render` take, given before it. A `render` without them is
    // drawn whole.
    virtual void expect_overlays(std::span<const Rect> pixel_regions) { (void)pixel_regions; }
    // What the window shows may no longer be the last frame (exposed, mapped again, resized): the
    // next frame is drawn whole.
    virtual void invalidate() { }
    // The part of the framebuffer (pixels, origin top left) the latest frame drew and showed: all
    // of it for a whole frame, empty where nothing changed.
    virtual Rect drawn_part() const { return {}; }
    // The pieces of it drawn apart (drawn_part bounds them); none for a whole frame.
    virtual std::vector<Rect> drawn_pieces() const { return {}; }
    virtual std::unique_ptr<TextureBackend> texture_backend() = 0;
    // Drawable pixels per window point.
    virtual float pixels_per_point() const = 0;
    // Waits for the GPU and shuts the ImGui backends down; the window is destroyed afterwards.
    virtual void shutdown() = 0;
};

// Drawable pixels per window point, from the drawable width the renderer reports.
float pixels_per_point(SDL_Window* window, int drawable_width);

// How the GL renderer repaints the overlays between frames: `automatic` draws them in memory and
// puts them into the window where the driver rasterizes on the processor (X11 only), else with GL
// over the kept frame; `gl` always with GL.
enum class GlOverlays { automatic, gl };

std::unique_ptr<Renderer> make_gl_renderer(GlOverlays overlays = GlOverlays::automatic);
std::unique_ptr<Renderer> make_vulkan_renderer();

} // namespace tk
