// Leaks a block of its own inside an SDL callback, under the leak suppressions every test carries:
// "audio" in the audio callback (SDL's audio thread), "watch" in an event watch (called from
// SDL_PushEvent). The leak check at exit must report it by the function that allocated it
// (tests/CMakeLists.txt runs both in sanitizer builds).
#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

std::atomic<int> g_callbacks { 0 };

// Not inlined, so that the report names it; the block is never stored anywhere.
[[gnu::noinline]] void leak_in_sdl_callback(std::size_t bytes)
{
    auto* block = new char[bytes];
    asm volatile("" : : "r"(block) : "memory");
}

void SDLCALL audio_callback(void*, Uint8* stream, int len)
{
    std::memset(stream, 0, static_cast<std::size_t>(len));
    if (g_callbacks.fetch_add(1) == 2)
        leak_in_sdl_callback(4321);
}

int SDLCALL event_watch(void*, SDL_Event* event)
{
    if (event->type == SDL_USEREVENT)
        leak_in_sdl_callback(1234);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "audio") {
        if (SDL_Init(SDL_INIT_AUDIO) != 0) {
            std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
            return 2;
        }
        SDL_AudioSpec want {};
        want.freq = 48000;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = 512;
        want.callback = &audio_callback;
        SDL_AudioSpec have {};
        const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device == 0) {
            std::fprintf(stderr, "SDL_OpenAudioDevice: %s\n", SDL_GetError());
            return 2;
        }
        SDL_PauseAudioDevice(device, 0);
        while (g_callbacks.load() < 5)
            SDL_Delay(5);
        SDL_CloseAudioDevice(device);
    } else if (mode == "watch") {
        if (SDL_Init(SDL_INIT_EVENTS) != 0) {
            std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
            return 2;
        }
        SDL_AddEventWatch(&event_watch, nullptr);
        SDL_Event event {};
        event.type = SDL_USEREVENT;
        SDL_PushEvent(&event);
        SDL_DelEventWatch(&event_watch, nullptr);
    } else {
        std::fputs("usage: leak_probe audio|watch\n", stderr);
        return 2;
    }
    SDL_Quit();
    return 0;
}
