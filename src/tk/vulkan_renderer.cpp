/*
 * Draws ImGui's output into an SDL window through Vulkan. init builds the instance, device, queue,
 * descriptor pool, surface and swapchain in that order, and fonts_ready uploads the atlas. Each
 * frame then runs new_frame, render and present: render acquires an image, records and submits the
 * draws, and present shows that image. m_presentable tells present whether render submitted
 * anything, and m_rebuild postpones a swapchain rebuild to a later new_frame.
 */
#include "tk/renderer.h"

#include "util/log.h"

#include <SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_vulkan.h>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <imgui.h>
#include <vector>

// The Vulkan renderer runs ImGui's own Vulkan backend. That backend binds the font atlas for every
// draw, so images would show a patch of the atlas: image draws are dropped instead and leave their
// space empty. Textures exist only as ids here.

namespace tk {
namespace {

    void check(VkResult result)
    {
        if (result == VK_SUCCESS)
            return;
        // Only negative results are errors in Vulkan. Positive ones, such as VK_SUBOPTIMAL_KHR,
        // report a status and pass through.
        if (result < 0) {
            util::log::get("sorvane_talv::tk")->critical("Vulkan call failed: VkResult {}", static_cast<int>(result));
            std::abort();
        }
    }

    // Ids only, never memory: an id a caller keeps to the end (the font atlas's) then leaks nothing.
    class IdOnlyTextures final : public TextureBackend {
    public:
        ImTextureID create(int, int, std::span<const std::uint8_t>) override
        {
            // Incremented before use, so the first id is 1: a zero id would read as a failed
            // upload.
            return reinterpret_cast<ImTextureID>(++m_last_id);
        }
        void destroy(ImTextureID) override { }

    private:
        std::uintptr_t m_last_id = 0;
    };

    class VulkanRenderer final : public Renderer {
    public:
        Uint32 window_flag() const override { return SDL_WINDOW_VULKAN; }

        // A failure returns at once and leaves the handles made so far in the members, where
        // shutdown finds and releases them. The window must have been created with window_flag, or
        // SDL cannot make a surface for it.
        util::Result<void> init(SDL_Window* window) override
        {
            m_sdl_window = window;
            unsigned count = 0;
            // The first call only asks for the count, and the second fills a vector of that size.
            // The device and queue family queries below work the same way.
            if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr))
                return util::fail(fmt::format("Vulkan is not available: {}", SDL_GetError()));
            std::vector<const char*> extensions(count);
            SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data());

            VkInstanceCreateInfo instance_info {};
            instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
            instance_info.enabledExtensionCount = count;
            instance_info.ppEnabledExtensionNames = extensions.data();
            if (vkCreateInstance(&instance_info, nullptr, &m_instance) != VK_SUCCESS)
                return util::fail("Could not create a Vulkan instance");

            std::uint32_t gpu_count = 0;
            vkEnumeratePhysicalDevices(m_instance, &gpu_count, nullptr);
            if (gpu_count == 0)
                return util::fail("No Vulkan device is available");
            std::vector<VkPhysicalDevice> gpus(gpu_count);
            vkEnumeratePhysicalDevices(m_instance, &gpu_count, gpus.data());
            // The first device is the fallback and the first discrete one wins. With an integrated
            // GPU at 0 and discrete ones at 1 and 2, device 1 is used.
            m_gpu = gpus[0];
            for (VkPhysicalDevice gpu : gpus) {
                VkPhysicalDeviceProperties properties;
                vkGetPhysicalDeviceProperties(gpu, &properties);
                if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
                    m_gpu = gpu;
                    break;
                }
            }

            std::uint32_t family_count = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(m_gpu, &family_count, nullptr);
            std::vector<VkQueueFamilyProperties> families(family_count);
            vkGetPhysicalDeviceQueueFamilyProperties(m_gpu, &family_count, families.data());
            for (std::uint32_t i = 0; i < family_count; ++i) {
                if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
                    m_queue_family = i;
                    break;
                }
            }
            // The member starts at UINT32_MAX, so that value still being there means the loop
            // found no graphics family.
            if (m_queue_family == UINT32_MAX)
                return util::fail("No Vulkan graphics queue is available");

            const char* device_extensions[] = { "VK_KHR_swapchain" };
            const float priority = 1.0f;
            VkDeviceQueueCreateInfo queue_info {};
            queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
            queue_info.queueFamilyIndex = m_queue_family;
            queue_info.queueCount = 1;
            queue_info.pQueuePriorities = &priority;
            VkDeviceCreateInfo device_info {};
            device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
            device_info.queueCreateInfoCount = 1;
            device_info.pQueueCreateInfos = &queue_info;
            device_info.enabledExtensionCount = 1;
            device_info.ppEnabledExtensionNames = device_extensions;
            if (vkCreateDevice(m_gpu, &device_info, nullptr, &m_device) != VK_SUCCESS)
                return util::fail("Could not create a Vulkan device");
            vkGetDeviceQueue(m_device, m_queue_family, 0, &m_queue);

            VkDescriptorPoolSize pool_sizes[] = { { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64 } };
            VkDescriptorPoolCreateInfo pool_info {};
            pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            // Lets single descriptor sets be freed; without the flag a pool can only be reset as a
            // whole.
            pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
            pool_info.maxSets = 64;
            pool_info.poolSizeCount = 1;
            pool_info.pPoolSizes = pool_sizes;
            if (vkCreateDescriptorPool(m_device, &pool_info, nullptr, &m_pool) != VK_SUCCESS)
                return util::fail("Could not create a Vulkan descriptor pool");

            VkSurfaceKHR surface = VK_NULL_HANDLE;
            if (!SDL_Vulkan_CreateSurface(window, m_instance, &surface))
                return util::fail(fmt::format("Could not create a Vulkan surface: {}", SDL_GetError()));
            // Stored before the next check, so that shutdown destroys the surface even when init
            // fails from here on.
            m_window.Surface = surface;
            VkBool32 supported = VK_FALSE;
            // One queue does both the drawing and the presenting, so its family must support this
            // surface. That can only be asked once the surface exists, long after the family was
            // chosen.
            vkGetPhysicalDeviceSurfaceSupportKHR(m_gpu, m_queue_family, surface, &supported);
            if (supported != VK_TRUE)
                return util::fail("The Vulkan device cannot present to this window");

            // UNORM formats: an sRGB format would re-encode the interface's colours.
            const VkFormat formats[] = { VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                VK_FORMAT_R8G8B8_UNORM };
            // The formats are tried in the order listed, and the first one the surface offers in
            // this colour space is taken.
            m_window.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(
                m_gpu, surface, formats, static_cast<int>(std::size(formats)), VK_COLORSPACE_SRGB_NONLINEAR_KHR);
            // FIFO is the one mode Vulkan requires of every surface that can present. It shows
            // images at the display's refresh, without tearing.
            VkPresentModeKHR modes[] = { VK_PRESENT_MODE_FIFO_KHR };
            m_window.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(m_gpu, surface, modes, 1);
            int w = 0, h = 0;
            SDL_Vulkan_GetDrawableSize(window, &w, &h);
            // Makes the swapchain, the render pass and the per-image frames. It has to come before
            // ImGui_ImplVulkan_Init, which takes the image count and the render pass from
            // m_window. The size is in pixels, which can differ from the window's size in points
            // on a high-density display.
            ImGui_ImplVulkanH_CreateOrResizeWindow(
                m_instance, m_gpu, m_device, &m_window, m_queue_family, nullptr, w, h, MIN_IMAGES);

            ImGui_ImplSDL2_InitForVulkan(window);
            ImGui_ImplVulkan_InitInfo init {};
            init.Instance = m_instance;
            init.PhysicalDevice = m_gpu;
            init.Device = m_device;
            init.QueueFamily = m_queue_family;
            init.Queue = m_queue;
            init.DescriptorPool = m_pool;
            init.MinImageCount = MIN_IMAGES;
            // The number of images the swapchain really has, which may be above the minimum asked
            // for.
            init.ImageCount = m_window.ImageCount;
            init.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
            init.CheckVkResultFn = check;
            ImGui_ImplVulkan_Init(&init, m_window.RenderPass);
            // Set only after both ImGui backends have started, so that shutdown does not stop
            // backends that never ran.
            m_initialised = true;
            return {};
        }

        // The 1.86 Vulkan backend cannot free a replaced font image: the atlas keeps its start
        // glyphs there (can_reload_fonts stays false).
        void fonts_ready() override
        {
            // Borrows the current frame's pool and command buffer for a one-off upload. Resetting
            // a pool is allowed only when none of its buffers is still executing, so this belongs
            // before the first frame.
            VkCommandPool pool = m_window.Frames[m_window.FrameIndex].CommandPool;
            VkCommandBuffer cmd = m_window.Frames[m_window.FrameIndex].CommandBuffer;
            check(vkResetCommandPool(m_device, pool, 0));
            VkCommandBufferBeginInfo begin {};
            begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            check(vkBeginCommandBuffer(cmd, &begin));
            ImGui_ImplVulkan_CreateFontsTexture(cmd);
            check(vkEndCommandBuffer(cmd));
            VkSubmitInfo submit {};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cmd;
            check(vkQueueSubmit(m_queue, 1, &submit, VK_NULL_HANDLE));
            // The copy must have finished on the GPU before the next call destroys the staging
            // buffer it reads from.
            check(vkDeviceWaitIdle(m_device));
            ImGui_ImplVulkan_DestroyFontUploadObjects();
        }

        void new_frame() override
        {
            if (m_rebuild) {
                int w = 0, h = 0;
                SDL_Vulkan_GetDrawableSize(m_sdl_window, &w, &h);
                // A minimised window can report 0 × 0, for which no swapchain can be made. The
                // flag then stays set, and render and present do nothing until a later frame finds
                // a real size.
                if (w > 0 && h > 0) {
                    ImGui_ImplVulkan_SetMinImageCount(MIN_IMAGES);
                    ImGui_ImplVulkanH_CreateOrResizeWindow(
                        m_instance, m_gpu, m_device, &m_window, m_queue_family, nullptr, w, h, MIN_IMAGES);
                    // The old index belonged to the old swapchain and may lie beyond the new one's
                    // images.
                    m_window.FrameIndex = 0;
                    m_rebuild = false;
                }
            }
            ImGui_ImplVulkan_NewFrame();
            ImGui_ImplSDL2_NewFrame();
        }

        void render(ImDrawData* data, std::array<float, 4> clear) override
        {
            // Cleared first, so that each early return below leaves present with nothing to show.
            m_presentable = false;
            if (data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0 || m_rebuild)
                return;
            drop_image_draws(data);
            for (int i = 0; i < 4; ++i)
                m_window.ClearValue.color.float32[i] = clear[i];

            // Chosen by their own index, because the image index is not known until the acquire
            // below, which already needs a semaphore.
            VkSemaphore acquired = m_window.FrameSemaphores[m_window.SemaphoreIndex].ImageAcquiredSemaphore;
            VkSemaphore complete = m_window.FrameSemaphores[m_window.SemaphoreIndex].RenderCompleteSemaphore;
            VkResult result = vkAcquireNextImageKHR(
                m_device, m_window.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &m_window.FrameIndex);
            // The swapchain no longer matches the surface, so this frame is dropped and a rebuild
            // requested. This test must precede check, which would abort on the negative
            // VK_ERROR_OUT_OF_DATE_KHR.
            if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
                m_rebuild = true;
                return;
            }
            check(result);
            ImGui_ImplVulkanH_Frame* frame = &m_window.Frames[m_window.FrameIndex];
            // The GPU may still be running the commands last recorded for this image, and its pool
            // must not be reset before they end. The fence is created signalled, so an image's
            // first use does not block. It is reset only now that a submit will follow: a reset
            // without one would leave the next wait hanging forever.
            check(vkWaitForFences(m_device, 1, &frame->Fence, VK_TRUE, UINT64_MAX));
            check(vkResetFences(m_device, 1, &frame->Fence));
            check(vkResetCommandPool(m_device, frame->CommandPool, 0));
            VkCommandBufferBeginInfo begin {};
            begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            check(vkBeginCommandBuffer(frame->CommandBuffer, &begin));
            VkRenderPassBeginInfo pass {};
            pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            pass.renderPass = m_window.RenderPass;
            pass.framebuffer = frame->Framebuffer;
            pass.renderArea.extent.width = static_cast<std::uint32_t>(m_window.Width);
            pass.renderArea.extent.height = static_cast<std::uint32_t>(m_window.Height);
            pass.clearValueCount = 1;
            pass.pClearValues = &m_window.ClearValue;
            vkCmdBeginRenderPass(frame->CommandBuffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
            ImGui_ImplVulkan_RenderDrawData(data, frame->CommandBuffer);
            vkCmdEndRenderPass(frame->CommandBuffer);
            // Only the writing of colour waits for the acquired image; earlier stages such as
            // vertex work may start before it is available.
            VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
            VkSubmitInfo submit {};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.waitSemaphoreCount = 1;
            submit.pWaitSemaphores = &acquired;
            submit.pWaitDstStageMask = &stage;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &frame->CommandBuffer;
            submit.signalSemaphoreCount = 1;
            submit.pSignalSemaphores = &complete;
            check(vkEndCommandBuffer(frame->CommandBuffer));
            // The fence is signalled when these commands finish, which is what the wait above
            // relies on when this image comes round again.
            check(vkQueueSubmit(m_queue, 1, &submit, frame->Fence));
            m_presentable = true;
        }

        void present() override
        {
            if (!m_presentable || m_rebuild)
                return;
            // The same index render used, so the image is shown only after its drawing has
            // completed.
            VkSemaphore complete = m_window.FrameSemaphores[m_window.SemaphoreIndex].RenderCompleteSemaphore;
            VkPresentInfoKHR info {};
            info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
            info.waitSemaphoreCount = 1;
            info.pWaitSemaphores = &complete;
            info.swapchainCount = 1;
            info.pSwapchains = &m_window.Swapchain;
            info.pImageIndices = &m_window.FrameIndex;
            VkResult result = vkQueuePresentKHR(m_queue, &info);
            if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
                m_rebuild = true;
                return;
            }
            check(result);
            // Moves on only after a successful present, since render and present must use the same
            // pair within a frame. With three images the index runs 0, 1, 2, 0.
            m_window.SemaphoreIndex = (m_window.SemaphoreIndex + 1) % m_window.ImageCount;
        }

        std::unique_ptr<TextureBackend> texture_backend() override { return std::make_unique<IdOnlyTextures>(); }

        float pixels_per_point() const override
        {
            int width = 0, height = 0;
            SDL_Vulkan_GetDrawableSize(m_sdl_window, &width, &height);
            // Qualified because this method's own name hides the free function.
            return tk::pixels_per_point(m_sdl_window, width);
        }

        void shutdown() override
        {
            // Nothing may be destroyed while the GPU is still using it.
            if (m_device)
                vkDeviceWaitIdle(m_device);
            if (m_initialised) {
                // The ImGui backend frees its own objects through the device, so it goes before
                // the pool and the device.
                ImGui_ImplVulkan_Shutdown();
                ImGui_ImplSDL2_Shutdown();
                m_initialised = false;
            }
            if (m_device) {
                // Also destroys the surface and resets m_window, and so must run while the
                // instance still exists.
                ImGui_ImplVulkanH_DestroyWindow(m_instance, m_device, &m_window, nullptr);
                if (m_pool)
                    vkDestroyDescriptorPool(m_device, m_pool, nullptr);
                vkDestroyDevice(m_device, nullptr);
                m_device = VK_NULL_HANDLE;
            } else if (m_window.Surface) {
                vkDestroySurfaceKHR(m_instance, m_window.Surface, nullptr);
            }
            if (m_instance)
                vkDestroyInstance(m_instance, nullptr);
            // The cleared handles let shutdown run again from the destructor after an explicit
            // call, without destroying anything twice.
            m_instance = VK_NULL_HANDLE;
        }

        ~VulkanRenderer() override { shutdown(); }

    private:
        static constexpr std::uint32_t MIN_IMAGES = 2;

        // Empties a draw instead of removing it, so the other commands keep their offsets into the
        // shared index buffer. Commands of 60, 6 and 30 indices, the middle one an image, become
        // 60, 0 and 30. User callbacks are left alone, as they are not texture draws.
        static void drop_image_draws(ImDrawData* data)
        {
            const ImTextureID font = ImGui::GetIO().Fonts->TexID;
            for (int i = 0; i < data->CmdListsCount; ++i)
                for (ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer)
                    if (!cmd.UserCallback && cmd.TextureId != font)
                        cmd.ElemCount = 0;
        }

        SDL_Window* m_sdl_window = nullptr;
        VkInstance m_instance = VK_NULL_HANDLE;
        VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
        VkDevice m_device = VK_NULL_HANDLE;
        std::uint32_t m_queue_family = UINT32_MAX;
        VkQueue m_queue = VK_NULL_HANDLE;
        VkDescriptorPool m_pool = VK_NULL_HANDLE;
        ImGui_ImplVulkanH_Window m_window;
        // Set when acquiring or presenting finds the swapchain outdated; cleared by new_frame once
        // it has been recreated.
        bool m_rebuild = false;
        bool m_presentable = false;
        bool m_initialised = false;
    };

} // namespace

// The renderer holds no Vulkan objects yet: init must succeed before any frame call.
std::unique_ptr<Renderer> make_vulkan_renderer() { return std::make_unique<VulkanRenderer>(); }

} // namespace tk
