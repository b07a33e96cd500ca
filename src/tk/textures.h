#pragma once

#include <cstdint>
#include <imgui.h>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tk {

// Where texture pixels go: the renderer's GPU textures, or a recording fake in the headless harness.
// Called on the main thread only.
class TextureBackend {
public:
    virtual ~TextureBackend() = default;
    // Uploads straight-alpha RGBA pixels (width × height × 4 bytes, rows top to bottom). Null when
    // the texture could not be made (a side beyond the device's limit, a failed upload).
    virtual ImTextureID create(int width, int height, std::span<const std::uint8_t> rgba) = 0;
    virtual void destroy(ImTextureID id) = 0;
};

struct TextureData {
    ImTextureID id = nullptr;
    int width = 0;
    int height = 0;
    std::string name;
};

// A texture handle. Copies share one GPU texture; when the last copy goes, the texture is queued
// for deletion and deleted after the current frame has been rendered, so that a handle dropped
// while drawing never leaves a dangling id in the frame's draw data. Any thread may drop a handle.
using Texture = std::shared_ptr<const TextureData>;

class Textures {
public:
    explicit Textures(std::unique_ptr<TextureBackend> backend);
    ~Textures();
    Textures(const Textures&) = delete;
    Textures& operator=(const Textures&) = delete;

    // Main thread. Null when the pixels do not match the size (width × height × 4 bytes, both > 0)
    // or the backend could not make the texture.
    Texture load(std::string name, int width, int height, std::span<const std::uint8_t> rgba);

    // Main thread, after the frame's draw data was rendered: deletes the queued textures.
    void flush_deletions();
    std::size_t pending_deletions() const;
    // Pixel bytes (width × height × 4) of the textures made and not yet deleted, queued ones included.
    std::size_t resident_bytes() const { return m_resident_bytes; }

    TextureBackend& backend() { return *m_backend; }

private:
    struct Queue {
        std::mutex mutex;
        std::vector<ImTextureID> ids;
        bool open = true;
    };

    std::unique_ptr<TextureBackend> m_backend;
    std::shared_ptr<Queue> m_queue;
    std::unordered_map<ImTextureID, std::size_t> m_bytes; // per texture made
    std::size_t m_resident_bytes = 0;
};

// Records uploads and deletions instead of touching a GPU; ids are small increasing numbers.
class RecordingTextureBackend final : public TextureBackend {
public:
    struct Upload {
        ImTextureID id;
        int width;
        int height;
        std::vector<std::uint8_t> rgba;
    };

    ImTextureID create(int width, int height, std::span<const std::uint8_t> rgba) override;
    void destroy(ImTextureID id) override;

    std::vector<Upload> uploads; // the successful ones
    std::vector<ImTextureID> deletions;
    // The largest side accepted, like a device's maximum texture size; larger uploads fail.
    int max_side = 16384;

private:
    std::intptr_t m_next = 1;
};

} // namespace tk
