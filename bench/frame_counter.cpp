// Preloaded into the player by bench/playing_cpu: counts the frames it shows, whole (SDL's buffer
// swap) and partial (GLX's copy of part of the back buffer, which the player looks up by name, or
// an image the player itself puts into the window, as it does with software GL: one per region a
// tick repaints, and one after each whole frame), in a file of two 64-bit counters that the
// benchmark reads while the player runs.
#include <SDL.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

struct Counters {
    std::uint64_t whole;
    std::uint64_t partial;
};

Counters* counters()
{
    static Counters* mapped = [] {
        const char* path = std::getenv("SORVANE_FRAME_COUNT_FILE");
        if (!path)
            return static_cast<Counters*>(nullptr);
        const int fd = open(path, O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ftruncate(fd, sizeof(Counters)) != 0)
            return static_cast<Counters*>(nullptr);
        void* at = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return at == MAP_FAILED ? static_cast<Counters*>(nullptr) : static_cast<Counters*>(at);
    }();
    return mapped;
}

void count(std::uint64_t Counters::*field)
{
    if (Counters* c = counters())
        std::atomic_ref<std::uint64_t>(c->*field).fetch_add(1, std::memory_order_relaxed);
}

using CopySubBuffer = void (*)(void*, unsigned long, int, int, int, int);
CopySubBuffer g_copy_sub_buffer = nullptr;

void counted_copy_sub_buffer(void* display, unsigned long drawable, int x, int y, int width, int height)
{
    count(&Counters::partial);
    g_copy_sub_buffer(display, drawable, x, y, width, height);
}

} // namespace

// The program's own code (not the GL driver's, which may put its frames the same way): an address
// inside one of its loaded segments.
static bool from_the_program(const void* address)
{
    struct Range {
        std::uintptr_t from, to;
    };
    static const std::vector<Range> ranges = [] {
        std::vector<Range> out;
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* data) {
                auto* found = static_cast<std::vector<Range>*>(data);
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_LOAD)
                        found->push_back(Range { info->dlpi_addr + info->dlpi_phdr[i].p_vaddr,
                            info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz });
                return 1; // the first is the program
            },
            &out);
        return out;
    }();
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (const Range& r : ranges)
        if (at >= r.from && at < r.to)
            return true;
    return false;
}

extern "C" {

int XPutImage(void* display, unsigned long drawable, void* gc, void* image, int sx, int sy, int dx, int dy,
    unsigned width, unsigned height)
{
    using Put = int (*)(void*, unsigned long, void*, void*, int, int, int, int, unsigned, unsigned);
    static auto next = reinterpret_cast<Put>(dlsym(RTLD_NEXT, "XPutImage"));
    if (from_the_program(__builtin_return_address(0)))
        count(&Counters::partial);
    return next(display, drawable, gc, image, sx, sy, dx, dy, width, height);
}

void SDL_GL_SwapWindow(SDL_Window* window)
{
    static auto next = reinterpret_cast<void (*)(SDL_Window*)>(dlsym(RTLD_NEXT, "SDL_GL_SwapWindow"));
    count(&Counters::whole);
    next(window);
}

void* SDL_GL_GetProcAddress(const char* name)
{
    static auto next = reinterpret_cast<void* (*)(const char*)>(dlsym(RTLD_NEXT, "SDL_GL_GetProcAddress"));
    void* function = next(name);
    if (function && name && std::strcmp(name, "glXCopySubBufferMESA") == 0) {
        g_copy_sub_buffer = reinterpret_cast<CopySubBuffer>(function);
        return reinterpret_cast<void*>(&counted_copy_sub_buffer);
    }
    return function;
}
}
