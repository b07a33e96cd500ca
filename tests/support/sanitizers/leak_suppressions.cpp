// Leak reports that belong to system libraries, not to us, for every test executable and for the
// player that the program tests start (tests/CMakeLists.txt adds this file to each). The sanitizer
// runtime reads these hooks at start-up; without -fsanitize=address nothing calls them.
//
// - SDL2's audio set-up (the PulseAudio driver and its threads) keeps blocks that SDL_Quit does not
//   free; they are matched by SDL's own frames.
// - Mesa's swrast driver and libglapi are dlclose()d by SDL_Quit; whatever their globals still
//   pointed at (strdup'ed names, the driver's dynamic TLS block) then looks leaked, with the
//   driver's frames shown as "<unknown module>". Only SDL and libGLdispatch frames remain to match.
// - fontconfig keeps the parsed configuration for the life of the process (FcFini is never
//   called); those blocks are allocated while expat parses fonts.conf.
extern "C" const char* __asan_default_options();
extern "C" const char* __lsan_default_suppressions();

// fontconfig and Mesa are built without frame pointers: the fast unwinder stops in their first
// frame, which leaves nothing to tell their own blocks from ours.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libGLdispatch.so\n"
           "leak:libSDL2-2.0.so\n"
           "leak:XML_ParseBuffer\n";
}
