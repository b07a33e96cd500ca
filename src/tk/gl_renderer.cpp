#include "tk/damage.h"
#include "tk/renderer.h"
#include "tk/soft_raster.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <algorithm>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <fmt/format.h>
#include <imgui.h>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>
// Last: Xlib's macros (None, Bool, Status…) would clash with the headers above.
#include <GL/glx.h>

namespace tk {
namespace {

    // Mesa's llvmpipe: a software rasterizer that bins everything up to a flush into one scene.
    bool is_llvmpipe()
    {
        const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        return name && std::string_view(name).find("llvmpipe") != std::string_view::npos;
    }

    // A rasterizer on the processor (Mesa's llvmpipe or softpipe).
    bool is_software()
    {
        const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        const std::string_view view = name ? name : "";
        return view.find("llvmpipe") != std::string_view::npos || view.find("softpipe") != std::string_view::npos;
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

    // ImGui's draw lists drawn with ARB assembly programs: the same arithmetic as the backend's GLSL
    // pair (the projection, the colour times the texel), without the GLSL compiler. Mesa keeps what
    // compiling GLSL made for the rest of the process: the player idles with ~6 MB less heap on
    // llvmpipe.
    class AssemblyDraw {
    public:
        // False (and nothing made) where the context lacks the assembly programs or buffers.
        bool init()
        {
            if (!SDL_GL_ExtensionSupported("GL_ARB_vertex_program")
                || !SDL_GL_ExtensionSupported("GL_ARB_fragment_program"))
                return false;
            const auto load = [](auto& function, const char* name) {
                function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(SDL_GL_GetProcAddress(name));
                return function != nullptr;
            };
            if (!load(m_gen_programs, "glGenProgramsARB") || !load(m_bind_program, "glBindProgramARB")
                || !load(m_program_string, "glProgramStringARB")
                || !load(m_local_parameter, "glProgramLocalParameter4fvARB")
                || !load(m_delete_programs, "glDeleteProgramsARB") || !load(m_gen_buffers, "glGenBuffers")
                || !load(m_bind_buffer, "glBindBuffer") || !load(m_buffer_data, "glBufferData")
                || !load(m_buffer_sub_data, "glBufferSubData") || !load(m_delete_buffers, "glDeleteBuffers")
                || !load(m_blend_equation, "glBlendEquation") || !load(m_blend_func_separate, "glBlendFuncSeparate"))
                return false;
            load(m_draw_base_vertex, "glDrawElementsBaseVertex"); // optional: GL 3.2
            for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) { }
            m_gen_programs(2, m_programs);
            if (!compile(GL_VERTEX_PROGRAM_ARB, m_programs[0], VERTEX_PROGRAM)
                || !compile(GL_FRAGMENT_PROGRAM_ARB, m_programs[1], FRAGMENT_PROGRAM)) {
                m_delete_programs(2, m_programs);
                m_programs[0] = m_programs[1] = 0;
                return false;
            }
            m_gen_buffers(2, m_buffers);
            ImGuiIO& io = ImGui::GetIO();
            io.BackendRendererName = "sorvane_opengl_assembly";
            io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
            return true;
        }

        void shutdown()
        {
            if (m_programs[0])
                m_delete_programs(2, m_programs);
            if (m_buffers[0])
                m_delete_buffers(2, m_buffers);
            m_programs[0] = m_programs[1] = m_buffers[0] = m_buffers[1] = 0;
            destroy_font_texture();
            ImGuiIO& io = ImGui::GetIO();
            io.BackendRendererName = nullptr;
            io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
        }

        // Linear filtering; one channel read back as (1, 1, 1, coverage) straight from the atlas's
        // coverage where the context can swizzle, else RGBA as the backend makes it (the atlas's RGBA
        // copy of a big atlas is 8 MB made and written for nothing on the way to one channel).
        void create_font_texture()
        {
            ImGuiIO& io = ImGui::GetIO();
            ImFontAtlas* atlas = io.Fonts;
            unsigned char* pixels = nullptr;
            int width = 0, height = 0;
            if (!atlas->TexPixelsAlpha8 && !atlas->TexPixelsRGBA32)
                atlas->GetTexDataAsAlpha8(&pixels, &width, &height); // builds it
            GLint previous = 0, alignment = 4;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
            glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
            glGenTextures(1, &m_font_texture);
            glBindTexture(GL_TEXTURE_2D, m_font_texture);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            bool narrow = false;
            if (atlas->TexPixelsAlpha8 && !atlas->TexPixelsUseColors && has_swizzle()) {
                for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) { }
                glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
                glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, atlas->TexWidth, atlas->TexHeight, 0, GL_RED, GL_UNSIGNED_BYTE,
                    atlas->TexPixelsAlpha8);
                const GLint swizzle[] = { GL_ONE, GL_ONE, GL_ONE, GL_RED };
                glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
                narrow = glGetError() == GL_NO_ERROR;
                glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
            }
            if (!narrow) {
                const GLint identity[] = { GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA };
                if (has_swizzle())
                    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, identity);
                atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
            }
            atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(m_font_texture)));
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
        }

        void destroy_font_texture()
        {
            if (!m_font_texture)
                return;
            glDeleteTextures(1, &m_font_texture);
            ImGui::GetIO().Fonts->SetTexID(nullptr);
            m_font_texture = 0;
        }

        // Draws only inside `box` (GL's window coordinates, origin bottom left) until it is reset.
        void limit(std::optional<std::array<int, 4>> box) { m_limit = box; }

        void draw(const ImDrawData* data)
        {
            const int width = static_cast<int>(data->DisplaySize.x * data->FramebufferScale.x);
            const int height = static_cast<int>(data->DisplaySize.y * data->FramebufferScale.y);
            if (width <= 0 || height <= 0)
                return;
            setup(data, width, height);
            const ImVec2 offset = data->DisplayPos;
            const ImVec2 scale = data->FramebufferScale;
            constexpr GLenum INDEX = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
            for (int n = 0; n < data->CmdListsCount; ++n) {
                const ImDrawList* list = data->CmdLists[n];
                const auto vertex_bytes = static_cast<GLsizeiptr>(list->VtxBuffer.Size * sizeof(ImDrawVert));
                const auto index_bytes = static_cast<GLsizeiptr>(list->IdxBuffer.Size * sizeof(ImDrawIdx));
                if (m_vertex_bytes < vertex_bytes) {
                    m_vertex_bytes = vertex_bytes;
                    m_buffer_data(GL_ARRAY_BUFFER, vertex_bytes, nullptr, GL_STREAM_DRAW);
                }
                if (m_index_bytes < index_bytes) {
                    m_index_bytes = index_bytes;
                    m_buffer_data(GL_ELEMENT_ARRAY_BUFFER, index_bytes, nullptr, GL_STREAM_DRAW);
                }
                m_buffer_sub_data(GL_ARRAY_BUFFER, 0, vertex_bytes, list->VtxBuffer.Data);
                m_buffer_sub_data(GL_ELEMENT_ARRAY_BUFFER, 0, index_bytes, list->IdxBuffer.Data);
                unsigned int pointed = 0;
                point_arrays(0);
                for (const ImDrawCmd& cmd : list->CmdBuffer) {
                    if (cmd.UserCallback) {
                        if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
                            setup(data, width, height);
                            point_arrays(pointed);
                        } else {
                            cmd.UserCallback(list, &cmd);
                        }
                        continue;
                    }
                    const ImVec2 min((cmd.ClipRect.x - offset.x) * scale.x, (cmd.ClipRect.y - offset.y) * scale.y);
                    const ImVec2 max((cmd.ClipRect.z - offset.x) * scale.x, (cmd.ClipRect.w - offset.y) * scale.y);
                    if (max.x <= min.x || max.y <= min.y)
                        continue;
                    int sx = static_cast<int>(min.x), sy = static_cast<int>(static_cast<float>(height) - max.y);
                    int sw = static_cast<int>(max.x - min.x), sh = static_cast<int>(max.y - min.y);
                    if (m_limit) {
                        const auto [lx, ly, lw, lh] = *m_limit;
                        const int x1 = std::min(sx + sw, lx + lw), y1 = std::min(sy + sh, ly + lh);
                        sx = std::max(sx, lx);
                        sy = std::max(sy, ly);
                        if (x1 <= sx || y1 <= sy)
                            continue;
                        sw = x1 - sx;
                        sh = y1 - sy;
                    }
                    glScissor(sx, sy, sw, sh);
                    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(cmd.GetTexID())));
                    const auto* indices = reinterpret_cast<const void*>(cmd.IdxOffset * sizeof(ImDrawIdx));
                    if (m_draw_base_vertex) {
                        m_draw_base_vertex(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), INDEX, indices,
                            static_cast<GLint>(cmd.VtxOffset));
                        continue;
                    }
                    if (cmd.VtxOffset != pointed)
                        point_arrays(pointed = cmd.VtxOffset);
                    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), INDEX, indices);
                }
            }
            glDisableClientState(GL_COLOR_ARRAY);
            glDisableClientState(GL_TEXTURE_COORD_ARRAY);
            glDisableClientState(GL_VERTEX_ARRAY);
            glDisable(GL_FRAGMENT_PROGRAM_ARB);
            glDisable(GL_VERTEX_PROGRAM_ARB);
            m_bind_buffer(GL_ARRAY_BUFFER, 0);
            m_bind_buffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        }

    private:
        // The backend's GLSL: gl_Position = ProjMtx * vec4(Position.xy, 0, 1); the colour and UV as
        // they are. The projection's columns are program.local[0..3] (its third is 0 here).
        static constexpr const char* VERTEX_PROGRAM = "!!ARBvp1.0\n"
                                                      "PARAM projection[4] = { program.local[0..3] };\n"
                                                      "TEMP position;\n"
                                                      "MUL position, projection[0], vertex.position.x;\n"
                                                      "MAD position, projection[1], vertex.position.y, position;\n"
                                                      "ADD result.position, position, projection[3];\n"
                                                      "MOV result.color, vertex.color;\n"
                                                      "MOV result.texcoord[0], vertex.texcoord[0];\n"
                                                      "END\n";
        // Out_Color = Frag_Color * texture(Texture, Frag_UV.st).
        static constexpr const char* FRAGMENT_PROGRAM = "!!ARBfp1.0\n"
                                                        "TEMP texel;\n"
                                                        "TEX texel, fragment.texcoord[0], texture[0], 2D;\n"
                                                        "MUL result.color, fragment.color, texel;\n"
                                                        "END\n";

        bool compile(GLenum target, GLuint program, const char* text)
        {
            m_bind_program(target, program);
            m_program_string(target, GL_PROGRAM_FORMAT_ASCII_ARB, static_cast<GLsizei>(std::strlen(text)), text);
            GLint error_at = -1;
            glGetIntegerv(GL_PROGRAM_ERROR_POSITION_ARB, &error_at);
            const bool ok = error_at == -1 && glGetError() == GL_NO_ERROR;
            m_bind_program(target, 0);
            return ok;
        }

        void setup(const ImDrawData* data, int width, int height)
        {
            glEnable(GL_BLEND);
            m_blend_equation(GL_FUNC_ADD);
            m_blend_func_separate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
            glDisable(GL_CULL_FACE);
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_STENCIL_TEST);
            glEnable(GL_SCISSOR_TEST);
            glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
            glViewport(0, 0, width, height);
            const float l = data->DisplayPos.x, r = data->DisplayPos.x + data->DisplaySize.x;
            const float t = data->DisplayPos.y, b = data->DisplayPos.y + data->DisplaySize.y;
            const float projection[4][4] = {
                { 2.0f / (r - l), 0.0f, 0.0f, 0.0f },
                { 0.0f, 2.0f / (t - b), 0.0f, 0.0f },
                { 0.0f, 0.0f, -1.0f, 0.0f },
                { (r + l) / (l - r), (t + b) / (b - t), 0.0f, 1.0f },
            };
            glEnable(GL_VERTEX_PROGRAM_ARB);
            glEnable(GL_FRAGMENT_PROGRAM_ARB);
            m_bind_program(GL_VERTEX_PROGRAM_ARB, m_programs[0]);
            m_bind_program(GL_FRAGMENT_PROGRAM_ARB, m_programs[1]);
            for (GLuint i = 0; i < 4; ++i)
                m_local_parameter(GL_VERTEX_PROGRAM_ARB, i, projection[i]);
            glActiveTexture(GL_TEXTURE0);
            m_bind_buffer(GL_ARRAY_BUFFER, m_buffers[0]);
            m_bind_buffer(GL_ELEMENT_ARRAY_BUFFER, m_buffers[1]);
            glEnableClientState(GL_VERTEX_ARRAY);
            glEnableClientState(GL_TEXTURE_COORD_ARRAY);
            glEnableClientState(GL_COLOR_ARRAY);
        }

        // The arrays from vertex `first` of the bound buffer (without glDrawElementsBaseVertex).
        static void point_arrays(unsigned int first)
        {
            const auto at = [first](std::size_t member) {
                return reinterpret_cast<const void*>(first * sizeof(ImDrawVert) + member);
            };
            glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), at(IM_OFFSETOF(ImDrawVert, pos)));
            glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), at(IM_OFFSETOF(ImDrawVert, uv)));
            glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), at(IM_OFFSETOF(ImDrawVert, col)));
        }

        PFNGLGENPROGRAMSARBPROC m_gen_programs = nullptr;
        PFNGLBINDPROGRAMARBPROC m_bind_program = nullptr;
        PFNGLPROGRAMSTRINGARBPROC m_program_string = nullptr;
        PFNGLPROGRAMLOCALPARAMETER4FVARBPROC m_local_parameter = nullptr;
        PFNGLDELETEPROGRAMSARBPROC m_delete_programs = nullptr;
        PFNGLGENBUFFERSPROC m_gen_buffers = nullptr;
        PFNGLBINDBUFFERPROC m_bind_buffer = nullptr;
        PFNGLBUFFERDATAPROC m_buffer_data = nullptr;
        PFNGLBUFFERSUBDATAPROC m_buffer_sub_data = nullptr;
        PFNGLDELETEBUFFERSPROC m_delete_buffers = nullptr;
        PFNGLBLENDEQUATIONPROC m_blend_equation = nullptr;
        PFNGLBLENDFUNCSEPARATEPROC m_blend_func_separate = nullptr;
        PFNGLDRAWELEMENTSBASEVERTEXPROC m_draw_base_vertex = nullptr;
        GLuint m_programs[2] = {};
        GLuint m_buffers[2] = {};
        GLsizeiptr m_vertex_bytes = 0, m_index_bytes = 0;
        GLuint m_font_texture = 0;
        std::optional<std::array<int, 4>> m_limit;
    };

    class GlTextures final : public TextureBackend {
    public:
        // `versions` follows the names: a new texture may take a name an earlier frame drew with.
        explicit GlTextures(std::shared_ptr<TextureVersions> versions)
            : m_versions(std::move(versions))
        {
        }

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
            const auto id = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(name));
            (*m_versions)[id] = ++m_made;
            return id;
        }

        void destroy(ImTextureID id) override
        {
            const auto name = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id));
            glDeleteTextures(1, &name);
            m_versions->erase(id);
        }

    private:
        GLint m_max_side = 0; // read once, at the first upload
        std::shared_ptr<TextureVersions> m_versions;
        std::uint64_t m_made = 0;
    };

    // A framebuffer rectangle (whole pixels, origin top left) as GL's x, y, width, height.
    std::array<int, 4> gl_box(const Rect& r, int framebuffer_height)
    {
        const int x = static_cast<int>(r.min.x), top = static_cast<int>(r.min.y);
        const int w = static_cast<int>(r.width()), h = static_cast<int>(r.height());
        return { x, framebuffer_height - top - h, w, h };
    }

    // Whether `kept` (each with its `region`) holds exactly `regions`, in order.
    template <typename Kept> bool same_regions(const std::vector<Rect>& regions, const std::vector<Kept>& kept)
    {
        return std::equal(regions.begin(), regions.end(), kept.begin(), kept.end(),
            [](const Rect& r, const Kept& k) { return r == k.region; });
    }

    // What the last frame drew under the overlays' regions, kept in textures, and the window
    // system's copy of part of the back buffer to the window (GLX_MESA_copy_sub_buffer, which Mesa
    // offers on X11, software drivers included). With both, a tick that moves only the overlays
    // costs their pixels, not the window's.
    class KeptRegions {
    public:
        // False where the context is not GLX's or lacks the copy or framebuffer objects.
        bool init()
        {
            const auto load = [](auto& function, const char* name) {
                function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(SDL_GL_GetProcAddress(name));
                return function != nullptr;
            };
            // Only where SDL's context is GLX's: with EGL (Wayland, or asked for on X11) the GLX
            // entry points are not SDL's to look up, and no GLX context is current.
            void* glx = dlopen("libGLX.so.0", RTLD_LAZY | RTLD_NOLOAD);
            if (!glx)
                return false;
            using CurrentContext = GLXContext (*)();
            using CurrentDisplay = Display* (*)();
            using CurrentDrawable = GLXDrawable (*)();
            using QueryExtensions = const char* (*)(Display*, int);
            const auto current_context = reinterpret_cast<CurrentContext>(dlsym(glx, "glXGetCurrentContext"));
            const auto current_display = reinterpret_cast<CurrentDisplay>(dlsym(glx, "glXGetCurrentDisplay"));
            const auto current_drawable = reinterpret_cast<CurrentDrawable>(dlsym(glx, "glXGetCurrentDrawable"));
            const auto query_extensions = reinterpret_cast<QueryExtensions>(dlsym(glx, "glXQueryExtensionsString"));
            dlclose(glx); // loaded by SDL's GL library, which stays
            if (!current_context || !current_display || !current_drawable || !query_extensions || !current_context())
                return false;
            m_display = current_display();
            m_drawable = current_drawable();
            if (!m_display || !m_drawable)
                return false;
            const char* extensions = query_extensions(m_display, DefaultScreen(m_display));
            if (!extensions || !std::strstr(extensions, "GLX_MESA_copy_sub_buffer"))
                return false;
            return load(m_copy_sub_buffer, "glXCopySubBufferMESA") && load(m_gen_framebuffers, "glGenFramebuffers")
                && load(m_bind_framebuffer, "glBindFramebuffer")
                && load(m_framebuffer_texture, "glFramebufferTexture2D")
                && load(m_blit_framebuffer, "glBlitFramebuffer") && load(m_delete_framebuffers, "glDeleteFramebuffers");
        }

        void shutdown()
        {
            for (Kept& kept : m_kept)
                glDeleteTextures(1, &kept.texture);
            m_kept.clear();
            if (m_framebuffer)
                m_delete_framebuffers(1, &m_framebuffer);
            m_framebuffer = 0;
        }

        // Copies the back buffer's pixels under `regions` (framebuffer pixels, top left origin).
        void keep(const std::vector<Rect>& regions, int framebuffer_height)
        {
            m_height = framebuffer_height;
            GLint previous = 0;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
            std::size_t i = 0;
            for (; i < regions.size(); ++i) {
                const Box box = to_box(regions[i]);
                if (i == m_kept.size())
                    m_kept.push_back(Kept {});
                Kept& kept = m_kept[i];
                if (!kept.texture)
                    glGenTextures(1, &kept.texture);
                glBindTexture(GL_TEXTURE_2D, kept.texture);
                if (kept.box.w != box.w || kept.box.h != box.h) {
                    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, box.w, box.h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
                }
                kept.box = box;
                kept.region = regions[i];
                glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, box.x, box.y, box.w, box.h);
            }
            for (std::size_t j = i; j < m_kept.size(); ++j)
                glDeleteTextures(1, &m_kept[j].texture);
            m_kept.resize(i);
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
            m_valid = true;
        }

        void forget() { m_valid = false; }

        bool holds(const std::vector<Rect>& regions, int framebuffer_height) const
        {
            return m_valid && framebuffer_height == m_height && same_regions(regions, m_kept);
        }

        // The GLX context's display and window, found by `init` even where it returns false for
        // the lack of the copy.
        Display* display() const { return m_display; }
        GLXDrawable drawable() const { return m_drawable; }

        // The kept pixels back into the back buffer.
        void restore()
        {
            if (!m_framebuffer)
                m_gen_framebuffers(1, &m_framebuffer);
            glDisable(GL_SCISSOR_TEST); // it would clip the blit
            m_bind_framebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
            for (const Kept& kept : m_kept) {
                m_framebuffer_texture(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, kept.texture, 0);
                const Box& b = kept.box;
                m_blit_framebuffer(0, 0, b.w, b.h, b.x, b.y, b.x + b.w, b.y + b.h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            }
            m_framebuffer_texture(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            m_bind_framebuffer(GL_READ_FRAMEBUFFER, 0);
        }

        // Shows the kept regions of the back buffer in the window (a flush comes with the copy).
        void show()
        {
            for (const Kept& kept : m_kept)
                m_copy_sub_buffer(m_display, m_drawable, kept.box.x, kept.box.y, kept.box.w, kept.box.h);
        }

        // Shows a box of the back buffer (GL's window coordinates) in the window.
        void copy(const std::array<int, 4>& box)
        {
            m_copy_sub_buffer(m_display, m_drawable, box[0], box[1], box[2], box[3]);
        }

    private:
        struct Box {
            int x = 0, y = 0, w = 0, h = 0; // GL's window coordinates: bottom left origin
        };
        struct Kept {
            Rect region;
            Box box;
            GLuint texture = 0;
        };

        Box to_box(const Rect& r) const
        {
            const auto [x, y, w, h] = gl_box(r, m_height);
            return Box { x, y, w, h };
        }

        using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);
        Display* m_display = nullptr;
        GLXDrawable m_drawable = 0;
        CopySubBuffer m_copy_sub_buffer = nullptr;
        PFNGLGENFRAMEBUFFERSPROC m_gen_framebuffers = nullptr;
        PFNGLBINDFRAMEBUFFERPROC m_bind_framebuffer = nullptr;
        PFNGLFRAMEBUFFERTEXTURE2DPROC m_framebuffer_texture = nullptr;
        PFNGLBLITFRAMEBUFFERPROC m_blit_framebuffer = nullptr;
        PFNGLDELETEFRAMEBUFFERSPROC m_delete_framebuffers = nullptr;
        GLuint m_framebuffer = 0;
        std::vector<Kept> m_kept;
        int m_height = 0;
        bool m_valid = false;
    };

    // The overlays' ticks without the GL driver, where the driver is a software rasterizer on X11
    // (llvmpipe, softpipe): each flush of such a driver wakes all its threads, which for a ring a
    // few dozen pixels wide cost more than the pixels. At a whole frame the pixels under the
    // overlays' regions are read back once; the overlays are then drawn over a copy of them in
    // memory and put into the window with XPutImage, at the frame (after its swap, on the same
    // connection, so after its pixels) and at every tick, so that both show the same pixels.
    class SoftOverlays {
    public:
        // False unless the window's visual takes 32-bit pixels as 0x00RRGGBB in the machine's order.
        bool init(Display* display, GLXDrawable window)
        {
            void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
            if (!x11)
                return false;
            // The process's own binding first, where a preloaded library may stand in for Xlib's.
            const auto load = [&](auto& function, const char* name) {
                void* found = dlsym(RTLD_DEFAULT, name);
                function
                    = reinterpret_cast<std::remove_reference_t<decltype(function)>>(found ? found : dlsym(x11, name));
                return function != nullptr;
            };
            const bool loaded = load(m_create_gc, "XCreateGC") && load(m_free_gc, "XFreeGC")
                && load(m_put_image, "XPutImage") && load(m_flush, "XFlush") && load(m_create_image, "XCreateImage")
                && load(m_window_attributes, "XGetWindowAttributes");
            dlclose(x11); // loaded by SDL and the GL library, which stay
            if (!loaded || !display || !window)
                return false;
            XWindowAttributes attributes {};
            if (!m_window_attributes(display, window, &attributes) || !attributes.visual || attributes.depth < 24
                || attributes.visual->red_mask != 0xFF0000 || attributes.visual->green_mask != 0xFF00
                || attributes.visual->blue_mask != 0xFF)
                return false;
            m_display = display;
            m_window = window;
            m_visual = attributes.visual;
            m_depth = attributes.depth;
            // The images are built over our pixels as 32-bit words: the server's image format must
            // take them so, or the overlays are left to GL (they would never show otherwise).
            std::uint32_t probe = 0;
            XImage* image = m_create_image(display, m_visual, static_cast<unsigned>(m_depth), ZPixmap, 0,
                reinterpret_cast<char*>(&probe), 1, 1, 32, 4);
            const bool fits = image && image->bits_per_pixel == 32 && image->byte_order == native_order();
            if (image) {
                image->data = nullptr; // ours
                XDestroyImage(image);
            }
            if (!fits)
                return false;
            m_gc = m_create_gc(display, window, 0, nullptr);
            return m_gc != nullptr;
        }

        void shutdown()
        {
            for (Kept& kept : m_kept)
                release(kept);
            m_kept.clear();
            if (m_gc)
                m_free_gc(m_display, m_gc);
            m_gc = nullptr;
        }

        // Reads the back buffer's pixels under `regions` (framebuffer pixels, top left origin).
        void keep(const std::vector<Rect>& regions, int framebuffer_height)
        {
            m_height = framebuffer_height;
            for (std::size_t i = regions.size(); i < m_kept.size(); ++i)
                release(m_kept[i]);
            m_kept.resize(regions.size());
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadBuffer(GL_BACK);
            for (std::size_t i = 0; i < regions.size(); ++i) {
                Kept& kept = m_kept[i];
                const int x = static_cast<int>(regions[i].min.x), y = static_cast<int>(regions[i].min.y);
                const int w = static_cast<int>(regions[i].width()), h = static_cast<int>(regions[i].height());
                if (kept.under.width != w || kept.under.height != h) {
                    release(kept);
                    kept.under.rgba.assign(static_cast<std::size_t>(w) * h * 4, 0);
                    kept.shown.rgba.assign(kept.under.rgba.size(), 0);
                    kept.pixels.assign(kept.under.rgba.size(), 0);
                }
                kept.region = regions[i];
                kept.put = false; // the frame's swap covers what was put
                kept.under.x = kept.shown.x = x;
                kept.under.y = kept.shown.y = y;
                kept.under.width = kept.shown.width = w;
                kept.under.height = kept.shown.height = h;
                // GL's rows run bottom to top.
                m_read.resize(kept.under.rgba.size());
                glReadPixels(x, framebuffer_height - y - h, w, h, GL_RGBA, GL_UNSIGNED_BYTE, m_read.data());
                const std::size_t row = static_cast<std::size_t>(w) * 4;
                for (int r = 0; r < h; ++r)
                    std::memcpy(&kept.under.rgba[r * row], &m_read[(h - 1 - r) * row], row);
            }
            m_valid = true;
        }

        void forget() { m_valid = false; }

        bool holds(const std::vector<Rect>& regions, int framebuffer_height) const
        {
            return m_valid && framebuffer_height == m_height && same_regions(regions, m_kept);
        }

        // The overlays over the kept pixels, into the window.
        void show(const OverlayPaint& overlays, ImVec2 scale)
        {
            if (!m_valid || !m_gc)
                return;
            for (Kept& kept : m_kept) {
                // A region whose overlays draw what they drew when the window got it stays (the
                // row's spinner and the seek bar tick apart).
                const std::uint64_t look = overlays.empty() ? 0 : drawn_hash(*overlays.list, kept.region, scale);
                if (kept.put && look == kept.look)
                    continue;
                kept.look = look;
                kept.shown.rgba = kept.under.rgba;
                if (!overlays.empty())
                    rasterize(*overlays.list, scale, kept.shown);
                // Only the rows that changed since the window got them (the seek bar's fill stands
                // still for many of the ring's ticks).
                const std::uint8_t* from = kept.shown.rgba.data();
                auto* to = reinterpret_cast<std::uint32_t*>(kept.pixels.data());
                const std::size_t n = kept.shown.rgba.size() / 4;
                std::size_t first = kept.put ? n : 0, last = kept.put ? 0 : n - 1;
                for (std::size_t i = 0; i < n; ++i, from += 4) {
                    const std::uint32_t v
                        = (std::uint32_t { from[0] } << 16) | (std::uint32_t { from[1] } << 8) | from[2];
                    if (to[i] != v) {
                        first = std::min(first, i);
                        last = std::max(last, i);
                    }
                    to[i] = v;
                }
                if (first > last)
                    continue;
                if (!kept.image) {
                    kept.image = m_create_image(m_display, m_visual, static_cast<unsigned>(m_depth), ZPixmap, 0,
                        reinterpret_cast<char*>(kept.pixels.data()), static_cast<unsigned>(kept.shown.width),
                        static_cast<unsigned>(kept.shown.height), 32, kept.shown.width * 4);
                    if (kept.image && (kept.image->bits_per_pixel != 32 || kept.image->byte_order != native_order())) {
                        release(kept);
                        continue;
                    }
                }
                const auto row0 = static_cast<int>(first / static_cast<std::size_t>(kept.shown.width));
                const auto row1 = static_cast<int>(last / static_cast<std::size_t>(kept.shown.width)) + 1;
                if (kept.image)
                    m_put_image(m_display, m_window, m_gc, kept.image, 0, row0, kept.shown.x, kept.shown.y + row0,
                        static_cast<unsigned>(kept.shown.width), static_cast<unsigned>(row1 - row0));
                kept.put = kept.image != nullptr;
            }
            m_flush(m_display);
        }

    private:
        struct Kept {
            Rect region;
            PixelBox under; // the frame's pixels
            PixelBox shown; // with the overlays
            std::vector<std::uint8_t> pixels; // as the window takes them
            std::uint64_t look = 0; // the overlays' drawn_hash over the region when `pixels` were made
            XImage* image = nullptr; // over `pixels`
            bool put = false; // the window holds `pixels`
        };

        static int native_order()
        {
            const std::uint32_t one = 1;
            std::uint8_t first = 0;
            std::memcpy(&first, &one, 1);
            return first ? LSBFirst : MSBFirst;
        }

        static void release(Kept& kept)
        {
            if (kept.image) {
                kept.image->data = nullptr; // ours
                XDestroyImage(kept.image);
            }
            kept.image = nullptr;
        }

        using CreateGc = GC (*)(Display*, Drawable, unsigned long, XGCValues*);
        using FreeGc = int (*)(Display*, GC);
        using PutImage = int (*)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned, unsigned);
        using Flush = int (*)(Display*);
        using CreateImage = XImage* (*)(Display*, Visual*, unsigned, int, int, char*, unsigned, unsigned, int, int);
        using WindowAttributes = Status (*)(Display*, Window, XWindowAttributes*);
        CreateGc m_create_gc = nullptr;
        FreeGc m_free_gc = nullptr;
        PutImage m_put_image = nullptr;
        Flush m_flush = nullptr;
        CreateImage m_create_image = nullptr;
        WindowAttributes m_window_attributes = nullptr;
        Display* m_display = nullptr;
        Window m_window = 0;
        Visual* m_visual = nullptr;
        int m_depth = 0;
        GC m_gc = nullptr;
        std::vector<Kept> m_kept;
        std::vector<std::uint8_t> m_read;
        int m_height = 0;
        bool m_valid = false;
    };

    // The GLSL version ImGui's backend compiles for the context (only where the assembly programs
    // are missing).
    const char* glsl_version()
    {
        GLint major = 0, minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        const int version = major * 10 + minor;
        return version >= 32 ? "#version 150" : version >= 30 ? "#version 130" : "#version 120";
    }

    class GlRenderer final : public Renderer {
    public:
        explicit GlRenderer(GlOverlays overlays)
            : m_overlay_way(overlays)
        {
        }

        Uint32 window_flag() const override
        {
            // A compatibility context: the assembly programs live there (Mesa gives its highest
            // version).
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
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
            m_partial = m_kept.init();
            // Frames drawn in part only on a rasterizer on the processor, where a frame's cost is
            // its pixels; a GPU's swap keeps its pacing.
            m_copy = m_partial && is_software();
            if (m_overlay_way == GlOverlays::automatic && is_software())
                m_soft_overlays = m_soft.init(m_kept.display(), m_kept.drawable());
            m_partial = m_partial || m_soft_overlays;
            m_assembly = m_draw.init();
            if (!m_assembly)
                ImGui_ImplOpenGL3_Init(glsl_version());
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
            if (m_assembly)
                m_draw.create_font_texture();
            else
                ImGui_ImplOpenGL3_CreateDeviceObjects();
            narrow_font_texture();
            warm_up();
            ImGui::GetIO().Fonts->ClearTexData();
        }
        bool can_reload_fonts() const override { return true; }
        void fonts_changed() override
        {
            if (m_assembly) {
                m_draw.destroy_font_texture();
                m_draw.create_font_texture();
            } else {
                ImGui_ImplOpenGL3_DestroyFontsTexture();
                ImGui_ImplOpenGL3_CreateFontsTexture();
            }
            narrow_font_texture();
            ImGui::GetIO().Fonts->ClearTexData();
            m_invalid = true;
        }

        void new_frame() override
        {
            if (!m_assembly)
                ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplSDL2_NewFrame();
        }

        void render(ImDrawData* data, std::array<float, 4> clear) override
        {
            m_kept.forget(); // until render_overlays keeps this frame's
            m_soft.forget();
            m_soft_pending.reset();
            const ImGuiIO& io = ImGui::GetIO();
            const int width = static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x);
            const int height = static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y);
            m_part = changed_part(*data, clear, width, height);
            m_drawn_pieces = m_part ? *m_part : std::vector<Rect> {};
            m_drawn = m_part ? bounds(*m_part)
                             : Rect { ImVec2(0, 0), ImVec2(static_cast<float>(width), static_cast<float>(height)) };
            glViewport(0, 0, width, height);
            if (m_part && m_part->empty())
                return; // the window already shows this frame
            // llvmpipe rounds a clear's colour to 8 bits but truncates a scissored one's: a level a
            // quarter above a whole step comes out the same both ways.
            const auto level = [](float c) { return (std::round(std::clamp(c, 0.0f, 1.0f) * 255) + 0.25f) / 255; };
            glClearColor(level(clear[0]), level(clear[1]), level(clear[2]), level(clear[3]));
            if (m_part) {
                // Only the pieces that changed are drawn, and only they are shown (see present).
                // llvmpipe bins only what lies inside the scissor: pieces that cover a small part of
                // the window are drawn in one flush, not one per window's list.
                float area = 0;
                for (const Rect& piece : *m_part)
                    area += piece.width() * piece.height();
                const bool split = area > static_cast<float>(width) * static_cast<float>(height) / 16;
                for (const Rect& piece : *m_part) {
                    const std::array<int, 4> box = gl_box(piece, height);
                    glEnable(GL_SCISSOR_TEST);
                    glScissor(box[0], box[1], box[2], box[3]);
                    m_draw.limit(box);
                    glClear(GL_COLOR_BUFFER_BIT);
                    draw_lists(data, split);
                }
            } else {
                glDisable(GL_SCISSOR_TEST);
                glClear(GL_COLOR_BUFFER_BIT);
                draw_lists(data, true);
            }
            m_draw.limit(std::nullopt);
        }

        void draw_lists(ImDrawData* data, bool split)
        {
            if (!split || !m_finish_each_list || data->CmdListsCount < 2) {
                draw(data);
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
                draw(&one);
                if (i + 1 < data->CmdListsCount)
                    glFinish();
            }
        }

        void present() override
        {
            if (!m_part)
                SDL_GL_SwapWindow(m_window);
            else
                for (const Rect& piece : *m_part)
                    m_kept.copy(gl_box(piece, framebuffer_height()));
            m_part.reset();
            if (m_soft_pending) {
                m_soft.show(*m_soft_pending, ImGui::GetIO().DisplayFramebufferScale);
                m_soft_pending.reset();
            }
        }

        bool can_redraw_overlays() const override { return m_partial; }

        void render_overlays(const OverlayPaint& overlays) override
        {
            m_overlay_regions = overlays.pixel_regions;
            if (m_soft_overlays) {
                // Drawn into the window after the swap, as every tick draws them.
                m_soft.keep(overlays.pixel_regions, framebuffer_height());
                m_soft_pending = overlays;
                return;
            }
            if (m_partial)
                m_kept.keep(overlays.pixel_regions, framebuffer_height());
            draw_overlays(overlays);
        }

        bool redraw_overlays(const OverlayPaint& overlays) override
        {
            if (m_soft_overlays) {
                if (!m_soft.holds(overlays.pixel_regions, framebuffer_height()))
                    return false;
                m_soft.show(overlays, ImGui::GetIO().DisplayFramebufferScale);
                return true;
            }
            if (!m_partial || !m_kept.holds(overlays.pixel_regions, framebuffer_height()))
                return false;
            m_kept.restore();
            draw_overlays(overlays);
            m_kept.show();
            return true;
        }

        void expect_overlays(std::span<const Rect> pixel_regions) override
        {
            m_expected.emplace(pixel_regions.begin(), pixel_regions.end());
        }
        void invalidate() override { m_invalid = true; }
        Rect drawn_part() const override { return m_drawn; }
        std::vector<Rect> drawn_pieces() const override { return m_drawn_pieces; }

        std::unique_ptr<TextureBackend> texture_backend() override
        {
            return std::make_unique<GlTextures>(m_texture_versions);
        }

        float pixels_per_point() const override
        {
            int width = 0, height = 0;
            SDL_GL_GetDrawableSize(m_window, &width, &height);
            return tk::pixels_per_point(m_window, width);
        }

        void shutdown() override
        {
            if (m_initialised) {
                m_kept.shutdown();
                m_soft.shutdown();
                if (m_assembly)
                    m_draw.shutdown();
                else
                    ImGui_ImplOpenGL3_Shutdown();
                ImGui_ImplSDL2_Shutdown();
                m_initialised = false;
            }
            if (m_gl)
                SDL_GL_DeleteContext(m_gl);
            m_gl = nullptr;
        }

    private:
        // The pieces of this frame that need drawing where only they can be drawn and shown (copies
        // of parts of the back buffer): what changed since the last frame and the overlays'
        // regions, the last frame's and this one's, each apart unless joining them costs no more
        // pixels (a row's spinner and the toolbar's changes are not drawn as the box around both),
        // and at most three. None for a whole frame.
        std::optional<std::vector<Rect>> changed_part(
            const ImDrawData& data, const std::array<float, 4>& clear, int width, int height)
        {
            const std::optional<std::vector<Rect>> expected = std::exchange(m_expected, std::nullopt);
            // Where no frame is ever drawn in part (a GPU, GLSL), the triangles are not worth reading.
            if (!m_copy || !m_assembly)
                return std::nullopt;
            // A texture made since the last frame changes only where it is drawn.
            std::optional<Rect> part = m_damage.compare(data, clear, m_texture_versions.get());
            const bool invalid = std::exchange(m_invalid, false);
            if (!part || !expected || invalid)
                return std::nullopt;
            const Rect framebuffer { ImVec2(0, 0), ImVec2(static_cast<float>(width), static_cast<float>(height)) };
            std::vector<Rect> pieces;
            const auto add = [&](const Rect& r) {
                const Rect inside = r.is_positive() ? r.intersect(framebuffer) : Rect {};
                if (inside.is_positive())
                    pieces.push_back(inside);
            };
            add(*part);
            for (const Rect& r : m_overlay_regions)
                add(r);
            for (const Rect& r : *expected)
                add(r);
            join_pieces(pieces, 3);
            float area = 0;
            for (const Rect& r : pieces)
                area += r.width() * r.height();
            // Most of the window: a swap shows it for about the same work.
            if (area > 0.5f * framebuffer.width() * framebuffer.height())
                return std::nullopt;
            return pieces;
        }

        static Rect bounds(const std::vector<Rect>& pieces)
        {
            if (pieces.empty())
                return {};
            Rect out = pieces.front();
            for (const Rect& r : pieces)
                out = Rect { ImVec2(std::min(out.min.x, r.min.x), std::min(out.min.y, r.min.y)),
                    ImVec2(std::max(out.max.x, r.max.x), std::max(out.max.y, r.max.y)) };
            return out;
        }

        // Joins the two pieces whose box adds the fewest pixels, while that adds none or there are
        // more than `most`.
        static void join_pieces(std::vector<Rect>& pieces, std::size_t most)
        {
            const auto area = [](const Rect& r) { return r.width() * r.height(); };
            while (pieces.size() > 1) {
                std::size_t a = 0, b = 1;
                float best = std::numeric_limits<float>::max();
                for (std::size_t i = 0; i < pieces.size(); ++i)
                    for (std::size_t j = i + 1; j < pieces.size(); ++j) {
                        const float cost = area(bounds({ pieces[i], pieces[j] })) - area(pieces[i]) - area(pieces[j]);
                        if (cost < best) {
                            best = cost;
                            a = i;
                            b = j;
                        }
                    }
                if (best > 0 && pieces.size() <= most)
                    return;
                pieces[a] = bounds({ pieces[a], pieces[b] });
                pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(b));
            }
        }

        static int framebuffer_height()
        {
            const ImGuiIO& io = ImGui::GetIO();
            return static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y);
        }

        // The overlays' list as a frame of its own over what the back buffer holds.
        void draw_overlays(const OverlayPaint& overlays)
        {
            if (overlays.empty())
                return;
            const ImGuiIO& io = ImGui::GetIO();
            ImDrawList* lists[] = { const_cast<ImDrawList*>(overlays.list) };
            ImDrawData data;
            data.Valid = true;
            data.CmdLists = lists;
            data.CmdListsCount = 1;
            data.TotalVtxCount = lists[0]->VtxBuffer.Size;
            data.TotalIdxCount = lists[0]->IdxBuffer.Size;
            data.DisplayPos = ImVec2(0, 0);
            data.DisplaySize = io.DisplaySize;
            data.FramebufferScale = io.DisplayFramebufferScale;
            draw(&data);
        }

        void draw(ImDrawData* data)
        {
            if (m_assembly)
                m_draw.draw(data);
            else
                ImGui_ImplOpenGL3_RenderDrawData(data);
        }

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
            draw(&data);
            glFinish();
        }

        SDL_Window* m_window = nullptr;
        SDL_GLContext m_gl = nullptr;
        bool m_initialised = false;
        bool m_finish_each_list = false;
        AssemblyDraw m_draw;
        bool m_assembly = false; // else ImGui's GLSL backend
        KeptRegions m_kept;
        bool m_partial = false; // the window can show part of a frame
        bool m_copy = false; // frames drawn in part, shown with a copy of part of the back buffer
        FrameDamage m_damage;
        std::optional<std::vector<Rect>> m_expected; // the next frame's overlay regions
        std::vector<Rect> m_overlay_regions; // what the overlays paint in the window
        bool m_invalid = true; // the next frame is drawn whole
        std::shared_ptr<TextureVersions> m_texture_versions = std::make_shared<TextureVersions>();
        std::optional<std::vector<Rect>> m_part; // this frame's, until its present: drawn and shown alone
        Rect m_drawn;
        std::vector<Rect> m_drawn_pieces;
        GlOverlays m_overlay_way;
        SoftOverlays m_soft;
        bool m_soft_overlays = false; // the overlays are drawn in memory and put into the window
        std::optional<OverlayPaint> m_soft_pending; // the frame's, until its swap
    };

} // namespace

float pixels_per_point(SDL_Window* window, int drawable_width)
{
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    return width > 0 && drawable_width > 0 ? static_cast<float>(drawable_width) / static_cast<float>(width) : 1.0f;
}

std::string_view renderer_name(RendererKind kind) { return kind == RendererKind::Vulkan ? "vulkan" : "opengl"; }

std::unique_ptr<Renderer> make_gl_renderer(GlOverlays overlays) { return std::make_unique<GlRenderer>(overlays); }

} // namespace tk
