/*
 * Plays a render target's float samples on the default SDL output device. The backend makes sure
 * SDL is initialised, works out a configuration and builds a stream, which opens the device and
 * starts it. From then on SDL drives: it pulls samples through the stream's data callback, while
 * an event watch looks out for the removal of that device. Both work on the stream object itself
 * and share an atomic flag that turns the callback to silence once the device is lost.
 */
#include "audio/output.h"

#include "util/log.h"

#include <SDL.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace audio::output {

namespace {

    // Copies the text at once, since SDL's own buffer changes with the next error on the thread.
    std::string sdl_error()
    {
        const char* text = SDL_GetError();
        return text && *text ? std::string(text) : std::string("unknown SDL audio error");
    }

    // SDL holds this object's address as callback and watch userdata, so it must stay at one
    // address from open() until it is destroyed.
    class SdlStream final : public OutputStream {
    public:
        SdlStream(RenderTarget& target, ErrorHandler on_error)
            : m_target(target)
            , m_on_error(std::move(on_error))
        {
        }

        ~SdlStream() override
        {
            // The watch may be running on the audio thread; SDL's watcher lock makes removal wait for it.
            if (m_watching)
                SDL_DelEventWatch(&SdlStream::watch, this);
            // Zero means no device was opened. An open() that fails on the format check leaves its
            // device to be closed here.
            if (m_device != 0)
                SDL_CloseAudioDevice(m_device); // joins the audio thread
        }

        util::Result<void> open(const OutputConfig& config, std::uint16_t buffer_frames)
        {
            SDL_AudioSpec want {};
            want.freq = static_cast<int>(config.sample_rate);
            want.format = AUDIO_F32SYS;
            want.channels = static_cast<Uint8>(config.channels);
            want.samples = buffer_frames;
            want.callback = &SdlStream::data;
            want.userdata = this;
            SDL_AudioSpec have {};
            // No allowed changes: SDL converts to whatever the device takes.
            m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
            if (m_device == 0)
                return util::fail(sdl_error());
            if (have.format != AUDIO_F32SYS)
                return util::fail("F32 output is unavailable");
            // The device opens paused, so the fields both callbacks read are filled in before the
            // watch is added and playback starts.
            m_config = OutputConfig { static_cast<std::uint32_t>(have.freq), have.channels };
            const char* driver = SDL_GetCurrentAudioDriver();
            m_driver = driver ? driver : "sdl";
            SDL_AddEventWatch(&SdlStream::watch, this);
            m_watching = true;
            SDL_PauseAudioDevice(m_device, 0);
            return {};
        }

        OutputConfig config() const override { return m_config; }

    private:
        static void SDLCALL data(void* userdata, Uint8* stream, int len)
        {
            auto* self = static_cast<SdlStream*>(userdata);
            if (len <= 0)
                return;
            // SDL does not clear the buffer between callbacks: every path writes every sample.
            if (self->m_lost.load(std::memory_order_acquire)) {
                std::memset(stream, 0, static_cast<std::size_t>(len));
                return;
            }
            // With stereo a frame is 8 bytes: 4096 bytes give 512 frames and no rest, while 4100
            // would leave 4 bytes to be zeroed below. The minimum of one channel keeps the
            // division from being by zero.
            const std::size_t frame_bytes = sizeof(float) * std::max<std::size_t>(1, self->m_config.channels);
            const std::size_t frames = static_cast<std::size_t>(len) / frame_bytes;
            self->m_target.render(reinterpret_cast<float*>(stream), frames);
            const std::size_t rest = static_cast<std::size_t>(len) - frames * frame_bytes;
            if (rest > 0)
                std::memset(stream + frames * frame_bytes, 0, rest);
        }

        static int SDLCALL watch(void* userdata, SDL_Event* event)
        {
            auto* self = static_cast<SdlStream*>(userdata);
            if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0
                && event->adevice.which == self->m_device) {
                // The exchange lets only the first matching event report, so the handler runs at
                // most once per stream.
                if (!self->m_lost.exchange(true) && self->m_on_error)
                    self->m_on_error(self->m_driver, "the output device was removed");
            }
            // SDL ignores the result of an event watch; the event goes on to the queue either way.
            return 1;
        }

        // Not owned: it must outlive the stream.
        RenderTarget& m_target;
        ErrorHandler m_on_error;
        SDL_AudioDeviceID m_device = 0;
        OutputConfig m_config;
        std::string m_driver;
        bool m_watching = false;
        std::atomic<bool> m_lost { false };
    };

    class SdlBackend final : public OutputBackend {
    public:
        explicit SdlBackend(SdlOptions options)
            : m_options(options)
        {
        }

        util::Result<OutputConfig> default_config() override
        {
            if (auto ready = init(); !ready) {
                // The log gets SDL's reason; the caller gets one fixed text.
                util::log::get("sorvane_talv::audio::output")->warn("SDL audio unavailable: {}", ready.error().message);
                return util::fail("No output device");
            }
            OutputConfig config;
            char* name = nullptr;
            SDL_AudioSpec spec {};
            if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0) {
                SDL_free(name);
                // A rate of 0 leaves the 48 kHz default in place.
                if (spec.freq > 0)
                    config.sample_rate = static_cast<std::uint32_t>(spec.freq);
            }
            // Stereo is always requested; SDL maps it onto the device's channels.
            config.channels = 2;
            // Applied last, so the options win over both the device's rate and the stereo default.
            if (m_options.sample_rate)
                config.sample_rate = *m_options.sample_rate;
            if (m_options.channels)
                config.channels = *m_options.channels;
            return config;
        }

        util::Result<std::unique_ptr<OutputStream>> open(const OutputConfig& config, RenderTarget& target,
                                                         ErrorHandler on_error) override
        {
            if (auto ready = init(); !ready)
                return tl::unexpected(ready.error());
            // On the heap before opening, because open() registers its address with SDL. If
            // opening fails, the destructor releases whatever was acquired.
            auto stream = std::make_unique<SdlStream>(target, std::move(on_error));
            if (auto opened = stream->open(config, m_options.buffer_frames); !opened)
                return tl::unexpected(opened.error());
            return std::unique_ptr<OutputStream>(std::move(stream));
        }

    private:
        SdlOptions m_options;
    };

} // namespace

util::Result<void> init()
{
    // A failed first attempt is remembered: later calls return the same text without trying again.
    // Threads arriving during the first call wait for it, so they read the finished string.
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0)
            failure = sdl_error();
    });
    if (!failure.empty())
        return util::fail(failure);
    return {};
}

std::shared_ptr<OutputBackend> sdl_backend(SdlOptions options) { return std::make_shared<SdlBackend>(options); }

} // namespace audio::output
