// Preloaded into the player by bench/playing_cpu: counts the frames it shows, whole (SDL's buffer
// swap) and partial (GLX's copy of part of the back buffer, which the player looks up by name), in
// a file of two 64-bit counters that the benchmark reads while the player runs.
#include <SDL.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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

extern "C" {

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
