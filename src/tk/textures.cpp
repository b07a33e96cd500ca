/*
 * Hands out shared texture handles and defers their GPU deletion. A handle's deleter, on whichever
 * thread drops the last copy, only queues the id under the mutex; flush_deletions later destroys
 * it on the main thread and takes its bytes off the total.
 */
#include "tk/textures.h"

namespace tk {

Textures::Textures(std::unique_ptr<TextureBackend> backend)
    : m_backend(std::move(backend))
    , m_queue(std::make_shared<Queue>())
{
}

Textures::~Textures()
{
    // Handles that outlive the renderer have nothing left to delete.
    std::lock_guard lock(m_queue->mutex);
    // A deleter that already holds the queue through its weak pointer still sees it closed and
    // adds nothing.
    m_queue->open = false;
    m_queue->ids.clear();
}

Texture Textures::load(std::string name, int width, int height, std::span<const std::uint8_t> rgba)
{
    // Widening before multiplying keeps the product out of int range limits. A 2 × 3 image needs
    // exactly 24 bytes.
    if (width <= 0 || height <= 0
        || rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        return nullptr;
    ImTextureID id = m_backend->create(width, height, rgba);
    if (!id)
        return nullptr;
    const std::size_t bytes = rgba.size();
    m_bytes[id] = bytes;
    m_resident_bytes += bytes;
    auto* data = new TextureData { id, width, height, std::move(name) };
    std::weak_ptr<Queue> queue = m_queue;
    return Texture(data, [queue](const TextureData* texture) {
        if (auto q = queue.lock()) {
            std::lock_guard lock(q->mutex);
            if (q->open)
                q->ids.push_back(texture->id);
        }
        delete texture;
    });
}

void Textures::flush_deletions()
{
    std::vector<ImTextureID> ids;
    {
        std::lock_guard lock(m_queue->mutex);
        // Taking the whole list under the lock keeps other threads from waiting on the backend's
        // deletions.
        ids.swap(m_queue->ids);
    }
    for (ImTextureID id : ids) {
        m_backend->destroy(id);
        if (auto it = m_bytes.find(id); it != m_bytes.end()) {
            m_resident_bytes -= it->second;
            m_bytes.erase(it);
        }
    }
}

std::size_t Textures::pending_deletions() const
{
    std::lock_guard lock(m_queue->mutex);
    return m_queue->ids.size();
}

ImTextureID RecordingTextureBackend::create(int width, int height, std::span<const std::uint8_t> rgba)
{
    if (width > max_side || height > max_side)
        return nullptr;
    // Ids start at 1, since load takes a zero id for a failure.
    auto* id = reinterpret_cast<ImTextureID>(m_next++);
    uploads.push_back(Upload { id, width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end()) });
    return id;
}

void RecordingTextureBackend::destroy(ImTextureID id) { deletions.push_back(id); }

} // namespace tk
