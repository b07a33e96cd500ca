#pragma once

#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

// The output layer: the default output device, its configuration and an output stream of
// interleaved 32-bit float samples feeding a render function on the audio system's own thread.
// The engine sees only this interface; the SDL2 implementation serves it, and tests can put a
// fake in its place for what the real one cannot be made to do (no device at all).
namespace audio::output {

struct OutputConfig {
    std::uint32_t sample_rate = 48'000;
    std::uint16_t channels = 2;
};

// Fills a buffer of `frames` × channels interleaved samples. Called on the audio thread.
class RenderTarget {
public:
    virtual ~RenderTarget() = default;
    virtual void render(float* interleaved, std::size_t frames) = 0;
};

// Reports a stream error: the driver's short name ("pulseaudio", "dummy", …) and the error text.
// Called on an audio-system thread; must not block.
using ErrorHandler = std::function<void(std::string_view driver, std::string_view text)>;

// A running stream. Destroying it stops and closes it; once the destructor returns the render
// target and the error handler are no longer called.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual OutputConfig config() const = 0;
};

class OutputBackend {
public:
    virtual ~OutputBackend() = default;
    // The default output device's configuration; "No output device" when there is none.
    virtual util::Result<OutputConfig> default_config() = 0;
    // Opens and starts a stream of 32-bit float samples with `config`; "F32 output is unavailable"
    // when the device cannot be fed 32-bit floats, else the library's error text.
    virtual util::Result<std::unique_ptr<OutputStream>> open(const OutputConfig& config, RenderTarget& target,
                                                             ErrorHandler on_error)
        = 0;
};

struct SdlOptions {
    // Replace what the device reports (tests run 44.1 and 96 kHz on the dummy driver this way).
    std::optional<std::uint32_t> sample_rate = std::nullopt;
    std::optional<std::uint16_t> channels = std::nullopt;
    // Frames per callback; 512 to 1024 keep closing fast (SDL's default of ~46 ms takes 100-200 ms).
    std::uint16_t buffer_frames = 512;
};

// SDL2 audio on the default device; SDL_AUDIODRIVER chooses the driver. Stereo is requested and SDL
// converts where the device is not F32 natively. Drivers that cannot tell the default
// configuration (dummy, disk, alsa) get 48 kHz stereo. After the device goes away SDL keeps
// calling back: the stream then writes silence and leaves the render target alone, as if paused.
std::shared_ptr<OutputBackend> sdl_backend(SdlOptions options = {});

// Initialises SDL's audio and event subsystems once for the process (call it on the main thread at
// start-up; the SDL backend also calls it on first use). Fails with SDL's text.
util::Result<void> init();

} // namespace audio::output
