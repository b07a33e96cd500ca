#include "tk/renderer.h"

#include <GL/gl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <fmt/format.h>
#include <imgui.h>
#include <string_view>

namespace tk {
namespace {

    // Mesa's llvmpipe: a software rasterizer that bins everything up to a flush into one scene.
    bool is_llvmpipe()
    {
        const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        return name && std::string_view(name).find("llvmpipe") != std::string_view::npos;
    }

    // Whether textures can take a channel swizzle (core in 3.3, an extension before).
    bool has_swizzle()
    {
        GLint major = 0, minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        return major > 3 || (major == 3 && minor >= 3) || SDL_GL_ExtensionSupported("GL_ARB_texture_swizzle");
    }

    // The backend uploads the font atlas as RGBA, white with the coverage in alpha: four bytes a texel
    // in the driver's copy. Stores the same texture as one channel instead, read back as (1, 1, 1,
    // coverage): the same samples at a quarter of the memory. An atlas with coloured glyphs stays.
    void narrow_font_texture()
    {
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        // The pixels the backend has just converted (asking for them again could build the atlas anew).
        const unsigned char* alpha = atlas->TexPixelsAlpha8;
        const unsigned int* rgba = atlas->TexPixelsRGBA32;
        const int width = atlas->TexWidth, height = atlas->TexHeight;
        if (!atlas->TexID || atlas->TexPixelsUseColors || !alpha || !rgba || !has_swizzle())
            return;
        for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) { }
        GLint previous = 0, alignment = 4;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas->TexID)));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
        const GLint swizzle[] = { GL_ONE, GL_ONE, GL_ONE, GL_RED };
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
        if (glGetError() != GL_NO_ERROR) {
            // Back to the backend's format: a failed upload would leave the texture incomplete.
            const GLint identity[] = { GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA };
            glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, identity);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    }

    class GlTextures final : public TextureBackend {
    public:
        ImTextureID create(int width, int height, std::span<const std::uint8_t> rgba) override
        {
            if (m_max_side == 0)
                glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_max_side);
            if (width > m_max_side || height > m_max_side)
                return nullptr;
            // Errors of earlier calls are not this upload's (bounded: a lost context repeats one).
            for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) { }
            GLint previous = 0;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
            GLuint name = 0;
            glGenTextures(1, &name);
            glBindTexture(GL_TEXTURE_2D, name);
            // Without mipmaps the default minification filter samples black.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
            const bool failed = glGetError() != GL_NO_ERROR;
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
            if (failed) {
                // An incomplete texture would sample black.
                glDeleteTextures(1, &name);
                return nullptr;
            }
            return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(name));
        }

        void destroy(ImTextureID id) override
        {
            const auto name = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id));
            glDeleteTextures(1, &name);
        }

    private:
        GLint m_max_side = 0; // read once, at the first upload
    };

    class GlRenderer final : public Renderer {
    public:
        Uint32 window_flag() const override
        {
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
            SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
            // Nothing draws with depth or stencil tests: no such buffer (a software driver keeps one
            // of four bytes a window pixel).
            SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
            SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
            return SDL_WINDOW_OPENGL;
        }

        util::Result<void> init(SDL_Window* window) override
        {
            m_window = window;
            m_gl = SDL_GL_CreateContext(window);
            if (!m_gl)
                return util::fail(fmt::format("Could not create an OpenGL context: {}", SDL_GetError()));
            SDL_GL_MakeCurrent(window, m_gl);
            SDL_GL_SetSwapInterval(1);
            m_finish_each_list = is_llvmpipe();
            ImGui_ImplSDL2_InitForOpenGL(window, m_gl);
            ImGui_ImplOpenGL3_Init("#version 150");
            m_initialised = true;
            return {};
        }

        // Shaders and the font texture now, before the window shows, not in the first frame; then
        // one draw with them, waited for: a driver may compile its shader code and lay out the
        // texture only at the first draw (Mesa's llvmpipe took 100 ms and more there). Once
        // uploaded (as one channel), the atlas's own pixels (its alpha and RGBA copies) are dropped:
        // a rebuild makes them again.
        void fonts_ready() override
        {
            ImGui_ImplOpenGL3_CreateDeviceObjects();
            narrow_font_texture();
            warm_up();
            ImGui::GetIO().Fonts->ClearTexData();
        }
        bool can_reload_fonts() const override { return true; }
        void fonts_changed() override
        {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
            narrow_font_texture();
            ImGui::GetIO().Fonts->ClearTexData();
        }

        void new_frame() override
        {
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplSDL2_NewFrame();
        }

        void render(ImDrawData* data, std::array<float, 4> clear) override
        {
            const ImGuiIO& io = ImGui::GetIO();
            glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
            glClearColor(clear[0], clear[1], clear[2], clear[3]);
            glClear(GL_COLOR_BUFFER_BIT);
            if (!m_finish_each_list || data->CmdListsCount < 2) {
                ImGui_ImplOpenGL3_RenderDrawData(data);
                return;
            }
            // llvmpipe keeps heap in proportion to what one flush bins (the whole frame's lists
            // made it hold ~6 MB more after the main window's first frames). It rasterizes only at a
            // flush anyway, so waiting after each window's list costs no frame time.
            for (int i = 0; i < data->CmdListsCount; ++i) {
                ImDrawList* lists[] = { data->CmdLists[i] };
                ImDrawData one = *data;
                one.CmdLists = lists;
                one.CmdListsCount = 1;
                one.TotalVtxCount = lists[0]->VtxBuffer.Size;
                one.TotalIdxCount = lists[0]->IdxBuffer.Size;
                ImGui_ImplOpenGL3_RenderDrawData(&one);
                if (i + 1 < data->CmdListsCount)
                    glFinish();
            }
        }

        void present() override { SDL_GL_SwapWindow(m_window); }

        std::unique_ptr<TextureBackend> texture_backend() override { return std::make_unique<GlTextures>(); }

        float pixels_per_point() const override
        {
            int width = 0, height = 0;
            SDL_GL_GetDrawableSize(m_window, &width, &height);
            return tk::pixels_per_point(m_window, width);
        }

        void shutdown() override
        {
            if (m_initialised) {
                ImGui_ImplOpenGL3_Shutdown();
                ImGui_ImplSDL2_Shutdown();
                m_initialised = false;
            }
            if (m_gl)
                SDL_GL_DeleteContext(m_gl);
            m_gl = nullptr;
        }

    private:
        // A few glyphs and a filled rectangle from the font texture into the hidden window's back
        // buffer, which the first frame clears; nothing is presented.
        void warm_up()
        {
            ImGuiIO& io = ImGui::GetIO();
            if (io.Fonts->Fonts.empty() || !io.Fonts->TexID)
                return;
            int width = 0, height = 0, pixels = 0;
            SDL_GetWindowSize(m_window, &width, &height);
            SDL_GL_GetDrawableSize(m_window, &pixels, nullptr);
            if (width <= 0 || height <= 0)
                return;
            const float scale = tk::pixels_per_point(m_window, pixels);
            ImDrawList list(ImGui::GetDrawListSharedData());
            list._ResetForNewFrame();
            list.PushClipRect(ImVec2(0, 0), ImVec2(static_cast<float>(width), static_cast<float>(height)));
            list.PushTextureID(io.Fonts->TexID);
            list.AddRectFilled(ImVec2(0, 0), ImVec2(64, 32),
                IM_COL32(18, 18, 20, 255)); // unrounded: the arc tables come with the first frame
            ImFont* font = io.Fonts->Fonts[0];
            list.AddText(font, font->FontSize, ImVec2(4, 4), IM_COL32(245, 245, 247, 255), "Sorvane");
            ImDrawList* lists[] = { &list };
            ImDrawData data;
            data.Valid = true;
            data.CmdLists = lists;
            data.CmdListsCount = 1;
            data.TotalVtxCount = list.VtxBuffer.Size;
            data.TotalIdxCount = list.IdxBuffer.Size;
            data.DisplayPos = ImVec2(0, 0);
            data.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
            data.FramebufferScale = ImVec2(scale, scale);
            glViewport(0, 0, static_cast<int>(static_cast<float>(width) * scale),
                static_cast<int>(static_cast<float>(height) * scale));
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(&data);
            glFinish();
        }

        SDL_Window* m_window = nullptr;
        SDL_GLContext m_gl = nullptr;
        bool m_initialised = false;
        bool m_finish_each_list = false;
    };

} // namespace

float pixels_per_point(SDL_Window* window, int drawable_width)
{
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    return width > 0 && drawable_width > 0 ? static_cast<float>(drawable_width) / static_cast<float>(width) : 1.0f;
}

std::string_view renderer_name(RendererKind kind) { return kind == RendererKind::Vulkan ? "vulkan" : "opengl"; }

std::unique_ptr<Renderer> make_gl_renderer() { return std::make_unique<GlRenderer>(); }

} // namespace tk
