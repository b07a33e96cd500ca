/*
 * Wraps a Boost single-producer single-consumer queue in two handles that share one core. The
 * writer pushes single frames, the reader pops them in blocks, and the reader's destructor tells
 * the writer that nobody will read any more.
 */
#include "audio/ring.h"

#include <algorithm>
#include <boost/lockfree/spsc_queue.hpp>

namespace audio::ring {

struct Core {
    explicit Core(std::size_t frames)
        : queue(frames)
        , capacity(frames)
    {
    }
    boost::lockfree::spsc_queue<Frame> queue;
    std::size_t capacity;
    // Starts true and is cleared once, by the reader's destructor; the writer polls it.
    std::atomic<bool> reader_alive { true };
};

std::size_t capacity_for_rate(std::uint32_t sample_rate)
{
    constexpr std::uint64_t base = 131'072;
    // Rounds up: 96,000 Hz gives 262,144 frames, while 44,100 Hz gives 120,423, which the floor
    // below raises to 131,072.
    const std::uint64_t scaled = (base * sample_rate + 47'999) / 48'000;
    return static_cast<std::size_t>(std::max(base, scaled));
}

Ring make_ring(std::size_t capacity)
{
    auto core = std::make_shared<Core>(capacity);
    return Ring { std::make_unique<RingWriter>(core), std::make_shared<RingReader>(core) };
}

RingWriter::RingWriter(std::shared_ptr<Core> core)
    : m_core(std::move(core))
{
}
RingWriter::~RingWriter() = default;
bool RingWriter::push(Frame frame) { return m_core->queue.push(frame); }
std::size_t RingWriter::write_available() const { return m_core->queue.write_available(); }
std::size_t RingWriter::capacity() const { return m_core->capacity; }
bool RingWriter::reader_alive() const { return m_core->reader_alive.load(std::memory_order_acquire); }

RingReader::RingReader(std::shared_ptr<Core> core)
    : m_core(std::move(core))
{
}
RingReader::~RingReader() { m_core->reader_alive.store(false, std::memory_order_release); }
std::size_t RingReader::pop(Frame* out, std::size_t count) { return m_core->queue.pop(out, count); }
std::size_t RingReader::read_available() const { return m_core->queue.read_available(); }
std::size_t RingReader::capacity() const { return m_core->capacity; }

} // namespace audio::ring
