// Leak reports that belong to system libraries, not to us, for every test executable and for the
// player that the program tests start (tests/CMakeLists.txt adds this file to each). The sanitizer
// runtime reads these hooks at start-up; without -fsanitize=address nothing calls them.
//
// A suppression matches a module, function or file in any frame of an allocation's stack, so a
// library named here would also hide our own leaks made in code it calls: the SDL audio callback and
// event watch run below SDL's frames. An allocation therefore keeps only its allocating frame
// (malloc_context_size=2: the allocator's own frame, then its caller), and the modules below match only
// blocks that the libraries allocate themselves. ASAN_OPTIONS=malloc_context_size=30 shows whole
// allocation stacks when looking into a report (the suppressions then match wider again).
// tests/support/sanitizers/leak_probe.cpp checks that a leak of ours inside both callbacks is reported.
//
// Allocation stacks use the fast unwinder (the default): the slow one re-enters libgcc's unwinder
// from inside it when llvmpipe registers the frames of a freshly compiled shader, and the process
// then waits on libgcc's own lock for ever.
//
// - SDL2's audio set-up (the PulseAudio driver and its threads) keeps blocks that SDL_Quit does not
//   free.
// - Mesa's driver keeps names, shader programs and its dynamic TLS block for the life of the
//   process. SDL_Quit unloads it, after which its frames read "<unknown module>": it is kept
//   mapped below so that its blocks stay named.
// - fontconfig keeps the parsed configuration for the life of the process (FcFini is never
//   called); those blocks are allocated while expat parses fonts.conf.
#include <dlfcn.h>

#include <initializer_list>

extern "C" const char* __asan_default_options();
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __asan_default_options() { return "malloc_context_size=2"; }

// The program tests compare the player's whole error output: no table of the suppressions used.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libGL.so\n"
           "leak:libGLdispatch.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libEGL.so\n"
           "leak:libEGL_mesa.so\n"
           "leak:libglapi.so\n"
           "leak:swrast_dri.so\n"
           "leak:libLLVM-15.so\n"
           "leak:libvulkan.so\n"
           "leak:libvulkan_lvp.so\n"
           "leak:libvulkan_intel.so\n"
           "leak:libvulkan_intel_hasvk.so\n"
           "leak:libvulkan_radeon.so\n"
           "leak:libSDL2-2.0.so\n"
           "leak:libpulse.so\n"
           "leak:libfontconfig.so\n"
           "leak:libexpat.so\n"
           "leak:XML_ParseBuffer\n";
}

#if defined(__SANITIZE_ADDRESS__)
namespace {

[[gnu::constructor]] void keep_drivers_mapped()
{
    for (const char* name : { "libGL.so.1", "libGLX_mesa.so.0", "libEGL.so.1", "libEGL_mesa.so.0", "libglapi.so.0",
             "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "libvulkan.so.1",
             "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so" }) {
        // Left open on purpose: RTLD_NODELETE keeps it mapped after SDL's dlclose.
        static_cast<void>(dlopen(name, RTLD_LAZY | RTLD_NODELETE));
    }
}

} // namespace
#endif
