#pragma once

// The streaming network source: a download task on the runtime hands the body of one HTTP GET to
// a bounded queue, and StreamingSource reads that queue as a blocking byte stream on an engine
// thread. No Asio in this header.

#include "audio/byte_source.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rt {
class Runtime;
class TaskHandle;
}

namespace audio::network {

// The response was accepted; its declared body length (absent for chunked or endless bodies).
struct Headers {
    std::optional<std::uint64_t> content_length;
};
// The next piece of the body, as the HTTP client received it (shared, never copied on the way).
struct Chunk {
    std::shared_ptr<const std::string> bytes;
};
// The download failed; the text says why.
struct Failure {
    std::string text;
};
using StreamMessage = std::variant<Headers, Chunk, Failure>;

inline constexpr std::size_t QUEUE_CAPACITY = 8;
// The kernel's receive buffer of a stream's connection: seconds of any audio stream, where the
// system would grow it to megabytes.
inline constexpr int STREAM_RECEIVE_BUFFER = 128 * 1024;

namespace detail {
    struct QueueState;
}

class StreamSender;
class StreamReceiver;
std::pair<StreamSender, StreamReceiver> make_queue(std::size_t capacity);

// The receiving end of a download queue (one receiver). Dropping it tells the sender to stop.
class StreamReceiver {
public:
    StreamReceiver(StreamReceiver&&) noexcept;
    StreamReceiver& operator=(StreamReceiver&&) noexcept;
    ~StreamReceiver();

    // Blocks for the next message; nothing once the sender is gone and the queue is drained. Gives
    // up after `timeout` with nothing as well when one is given (then `closed()` tells which).
    std::optional<StreamMessage> receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    bool closed() const;
    // Messages waiting in the queue.
    std::size_t queued() const;
    // The most messages that ever waited at once (at most the capacity).
    std::size_t max_queued() const;

    // The address and token the download was started with (empty for a queue made by hand).
    const std::string& url() const;
    const std::optional<std::string>& token() const;

private:
    friend std::pair<StreamSender, StreamReceiver> make_queue(std::size_t capacity);
    explicit StreamReceiver(std::shared_ptr<detail::QueueState> state);
    std::shared_ptr<detail::QueueState> m_state;
};

// The sending end (one sender). Dropping it closes the queue.
class StreamSender {
public:
    StreamSender(StreamSender&&) noexcept;
    StreamSender& operator=(StreamSender&&) noexcept;
    ~StreamSender();

    // False when the queue is full or the receiver is gone. The download task waits for space instead.
    bool try_send(StreamMessage message);
    // Blocks a plain thread (never a runtime worker) until there is space; false when the receiver is gone.
    bool blocking_send(StreamMessage message);
    bool receiver_gone() const;

    const std::shared_ptr<detail::QueueState>& state() const { return m_state; }

private:
    friend std::pair<StreamSender, StreamReceiver> make_queue(std::size_t capacity);
    explicit StreamSender(std::shared_ptr<detail::QueueState> state);
    std::shared_ptr<detail::QueueState> m_state;
};

// A queue whose sender a test or a plain thread drives (the download task makes its own).
inline std::pair<StreamSender, StreamReceiver> make_stream_queue() { return make_queue(QUEUE_CAPACITY); }

// The abort handle of a download task.
class DownloadTask {
public:
    DownloadTask() = default;
    explicit DownloadTask(std::shared_ptr<rt::TaskHandle> task);
    // Stops the download at its next wait; its queue closes. Safe from any thread, more than once.
    void abort() const;
    bool is_finished() const;

private:
    std::shared_ptr<rt::TaskHandle> m_task;
};

struct StreamOptions {
    // Connecting may take this long.
    std::chrono::milliseconds connect_timeout { 10'000 };
    // No byte for this long while the reader wants data fails the stream (radio streams run for
    // hours, so there is no overall time-out).
    std::chrono::milliseconds stall_timeout { 30'000 };
};

struct SpawnedStream {
    StreamReceiver receiver;
    DownloadTask task;
};

// Starts downloading `url` on the runtime. With a token the request carries "X-Emby-Token" and the
// standard "Authorization: MediaBrowser …, Token=…" header (both sensitive, never sent to another
// origin); a token that is not a valid header value fails without any request. Without a token (an
// internet radio station) neither is sent and redirects to other hosts are followed.
SpawnedStream spawn_stream(rt::Runtime& runtime, std::string url, std::optional<std::string> token,
                           StreamOptions options = {});

// The blocking reader of a download queue. Used on one engine thread (never a runtime worker).
class StreamingSource final : public ByteSource {
public:
    // Blocks for the first message: the headers make a reader; a closed queue fails with "Audio
    // response ended before headers", a chunk with "Audio response omitted headers", a failure with
    // its text. `cancel` must outlive the reader.
    static IoResult<std::unique_ptr<StreamingSource>> create(StreamReceiver receiver, const std::atomic<bool>& cancel);

    // 0 only at the end of data (or for an empty buffer). Fails with "Playback cancelled" once the
    // cancel flag is up (even with data buffered), with a failure's text, with "Duplicate audio
    // response headers", or with "Audio response ended before its declared length" (kind
    // UnexpectedEof); those are also recorded in the signal.
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
    bool seekable() const override { return false; }
    // Always "streaming audio source cannot seek" (kind Unsupported).
    IoResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset) override;
    std::optional<std::uint64_t> length() const override { return m_content_length; }

    const std::shared_ptr<StreamSignal>& signal() const { return m_signal; }
    std::uint64_t bytes_delivered() const { return m_bytes_delivered; }

    // Records the error's text in the signal and returns the same error.
    static IoError fail(StreamSignal& signal, IoError error);

private:
    StreamingSource(StreamReceiver receiver, const std::atomic<bool>& cancel, std::optional<std::uint64_t> length);

    StreamReceiver m_receiver;
    const std::atomic<bool>& m_cancel;
    std::optional<std::uint64_t> m_content_length;
    std::shared_ptr<const std::string> m_chunk;
    std::size_t m_chunk_offset = 0;
    std::uint64_t m_bytes_delivered = 0;
    std::shared_ptr<StreamSignal> m_signal = std::make_shared<StreamSignal>();
};

// The request headers of an audio request with a token: "X-Emby-Token" and "Authorization", or the
// refusal text of a token that is not a valid header value. Shared with the range source.
struct AuthHeaders {
    std::string token;
    std::optional<std::string> authorization; // absent when the device id is unavailable
};
IoResult<AuthHeaders> auth_headers(const std::string& token);

} // namespace audio::network
