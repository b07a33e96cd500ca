#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

// The lock-free single-producer single-consumer ring of stereo frames between a decode (or seek)
// thread and the render callback, with one handle per end. The writer belongs to the producing
// thread, the reader to the render callback; the ring's memory lives until both handles are gone.
namespace audio::ring {

struct Frame {
    float left;
    float right;
};

// The capacity that holds as much time as 131,072 frames at 48 kHz, never fewer than 131,072.
std::size_t capacity_for_rate(std::uint32_t sample_rate);

struct Core;

class RingWriter {
public:
    explicit RingWriter(std::shared_ptr<Core> core);
    ~RingWriter();
    RingWriter(const RingWriter&) = delete;
    RingWriter& operator=(const RingWriter&) = delete;

    bool push(Frame frame);
    std::size_t write_available() const;
    std::size_t capacity() const;
    // Whether the reading end still exists.
    bool reader_alive() const;

private:
    std::shared_ptr<Core> m_core;
};

class RingReader {
public:
    explicit RingReader(std::shared_ptr<Core> core);
    // Marks the reading end gone. Frees the ring only when the writer is gone too: keep the last
    // reader off the real-time thread (hand it to a retire queue).
    ~RingReader();
    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    // Pops up to `count` frames into `out`; answers how many.
    std::size_t pop(Frame* out, std::size_t count);
    std::size_t read_available() const;
    bool empty() const { return read_available() == 0; }
    std::size_t capacity() const;

private:
    std::shared_ptr<Core> m_core;
};

struct Ring {
    std::unique_ptr<RingWriter> writer;
    std::shared_ptr<RingReader> reader;
};

Ring make_ring(std::size_t capacity);

} // namespace audio::ring
