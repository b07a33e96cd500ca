/*
 * Downloads an audio body over HTTP in a coroutine and hands it to a blocking reader through a
 * bounded queue. spawn_stream builds the queue and starts stream_response, which sends Headers
 * first and then Chunk messages, or a Failure with its text. The end of the body is not a message:
 * the sender is destroyed and the queue runs empty. StreamingSource::create takes the headers, and
 * read then copies out the chunks in order. The two ends share one QueueState, where each marks
 * itself gone so that the other stops waiting.
 */
#include "audio/network.h"

#include "jellyfin/http.h"
#include "jellyfin/session.h"
#include "rt/notifier.h"
#include "rt/runtime.h"
#include "util/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace audio::network {

namespace detail {

    // Both ends own this through a shared_ptr, so it outlives whichever leaves first. The mutex
    // guards items, the two gone flags and max_queued.
    struct QueueState {
        // With a capacity of 0 push_locked would refuse every message, so 0 becomes 1.
        explicit QueueState(std::size_t cap)
            : capacity(cap == 0 ? 1 : cap)
        {
        }
        const std::size_t capacity;
        mutable std::mutex mutex;
        std::condition_variable readable;
        std::condition_variable writable;
        std::deque<StreamMessage> items;
        // Messages still in items stay readable after this is set.
        bool sender_gone = false;
        bool receiver_gone = false;
        std::size_t max_queued = 0;
        std::string url;
        std::optional<std::string> token;
        // Wakes the download task when the reader made room or left.
        std::shared_ptr<rt::detail::Notifier> room = rt::detail::Notifier::create();

        // Under the lock: false when the receiver is gone or there is no room.
        bool push_locked(StreamMessage& message)
        {
            if (receiver_gone || items.size() >= capacity)
                return false;
            // The message is moved from only on success, so send can retry with the same object
            // after a refusal.
            items.push_back(std::move(message));
            max_queued = std::max(max_queued, items.size());
            return true;
        }
    };

} // namespace detail

namespace {

namespace http = jellyfin::http;
using namespace boost::asio::experimental::awaitable_operators;

// Waits for room in the queue without blocking a worker; false when the reader is gone.
rt::Task<bool> send(detail::QueueState& queue, StreamMessage message)
{
    for (;;) {
        // The epoch has to be taken before the queue is tested, so that room made between the test
        // and the wait is not missed.
        const auto seen = queue.room->epoch();
        {
            // The inner block releases the mutex before co_await; held across the suspension, it
            // would keep the reader from making the room waited for.
            std::lock_guard lock(queue.mutex);
            if (queue.receiver_gone)
                co_return false;
            // A gone receiver was ruled out under this same lock, so a refusal here means a full
            // queue.
            if (queue.push_locked(message)) {
                queue.readable.notify_one();
                co_return true;
            }
        }
        co_await queue.room->wait(seen);
    }
}

// A body that ended before its declared length: the reader's own length check words that end for the user.
bool is_early_close(const http::Failure& failure) { return failure.partial_body; }

// Resolves a Location header, which may be relative: "c" against a base path of /a/b gives /a/c.
// Returns nothing when either part does not parse.
std::optional<std::string> redirect_target(const std::string& base, std::string_view location)
{
    auto base_url = boost::urls::parse_uri(base);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base_url || !ref)
        return std::nullopt;
    boost::urls::url target;
    if (!boost::urls::resolve(*base_url, *ref, target))
        return std::nullopt;
    // A fragment is not part of an HTTP request.
    target.remove_fragment();
    return std::string(target.buffer());
}

std::string stall_text(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    // Whole seconds read as such: 15000 ms gives "15 s", 1500 ms stays "1500 ms".
    if (ms % 1000 == 0)
        return fmt::format("Audio stream stalled: no data for {} s", ms / 1000);
    return fmt::format("Audio stream stalled: no data for {} ms", ms);
}

// Parameters are taken by value because the coroutine runs on after spawn_stream has returned. The
// sender lives in the coroutine's frame, so the end of the task is what closes the queue.
rt::Task<void> stream_response(std::shared_ptr<http::Engine> engine, StreamSender sender, std::string url,
                               std::optional<std::string> token, StreamOptions options)
{
    auto queue = sender.state();
    auto fail = [&](std::string text) -> rt::Task<void> {
        StreamMessage message { Failure { std::move(text) } };
        // The result can be dropped: each caller returns right after, whether or not the reader is
        // still there.
        co_await send(*queue, std::move(message));
    };

    http::Request request = http::Request::get(url);
    request.connect_timeout = options.connect_timeout;
    // Back-pressure: while the queue is full nothing takes chunks, so the transfer pauses after this much.
    request.buffer_bytes = 16 * 1024;
    // What the kernel holds beyond that: the stream pauses for seconds at a time, and a larger buffer
    // only takes the link from the seeks' range requests while it fills.
    request.receive_buffer_bytes = STREAM_RECEIVE_BUFFER;
    if (token) {
        auto auth = auth_headers(*token);
        if (!auth) {
            co_await fail(auth.error().message);
            co_return;
        }
        request.sensitive_header("X-Emby-Token", auth->token);
        // Without an Authorization value the request still goes out with the token header alone.
        if (auth->authorization)
            request.sensitive_header("Authorization", *auth->authorization);
    }

    std::optional<http::Response> response;
    // hops counts the redirects followed here, at most ten (0 to 9), so there are at most eleven
    // calls of the engine.
    for (int hops = 0;; ++hops) {
        // send consumes its request, and the next hop needs the same one with only the URL
        // changed.
        http::Request attempt = request;
        // The index tells which side finished first: 0 the response, 1 the timer. Each hop starts
        // a new timer, so the limit holds per attempt and not for the whole chain.
        auto sent = co_await (engine->send(std::move(attempt)) || rt::sleep_for(options.stall_timeout));
        if (sent.index() == 1) {
            co_await fail(stall_text(options.stall_timeout));
            co_return;
        }
        auto& outcome = std::get<0>(sent);
        if (!outcome) {
            co_await fail(outcome.error().text());
            co_return;
        }
        const int status = outcome->status();
        // The engine follows redirects only within the origin. A station (no token) may move anywhere.
        if (!token && status >= 300 && status <= 399 && hops < 10) {
            if (auto location = outcome->header("Location")) {
                // The base is the URL of the response, not request.url, since the engine may
                // already have followed redirects of its own.
                if (auto target = redirect_target(outcome->url(), *location)) {
                    request.url = *target;
                    continue;
                }
            }
        }
        if (token && status >= 300 && status <= 399) {
            // Only a same-origin hop may carry the token, and the engine has taken those already.
            co_await fail(fmt::format("Audio stream redirected to another server ({}) for url ({})",
                                      http::status_text(status), outcome->url()));
            co_return;
        }
        // The response is moved out because sent dies with this loop pass, while the body is read
        // further down.
        response.emplace(std::move(*outcome));
        break;
    }

    // An HTTP error takes the place of the headers, so create fails with this text and no source
    // is made.
    if (response->status() >= 400 && response->status() <= 599) {
        co_await fail(response->status_error_text());
        co_return;
    }
    // This must precede the chunks, as create refuses a queue that begins with one.
    StreamMessage headers { Headers { response->content_length() } };
    if (!co_await send(*queue, std::move(headers)))
        co_return;

    for (;;) {
        // The timer starts anew for each chunk and covers only the wait for data. Time spent in
        // send below, while the reader leaves the queue full, does not count as a stall.
        auto next = co_await (response->next_chunk() || rt::sleep_for(options.stall_timeout));
        if (next.index() == 1) {
            co_await fail(stall_text(options.stall_timeout));
            co_return;
        }
        auto& outcome = std::get<0>(next);
        if (!outcome) {
            if (is_early_close(outcome.error()))
                co_return; // the queue closes; the reader checks the length
            co_await fail(outcome.error().text());
            co_return;
        }
        // A failed result was handled above; an empty optional inside a good one is the normal
        // end.
        if (!*outcome)
            co_return; // the end of the body
        StreamMessage chunk { Chunk { std::move(**outcome) } };
        if (!co_await send(*queue, std::move(chunk)))
            co_return; // the reader is gone
    }
}

} // namespace

// ---- queue ---------------------------------------------------------------------------------------

std::pair<StreamSender, StreamReceiver> make_queue(std::size_t capacity)
{
    auto state = std::make_shared<detail::QueueState>(capacity);
    return { StreamSender(state), StreamReceiver(state) };
}

StreamSender::StreamSender(std::shared_ptr<detail::QueueState> state)
    : m_state(std::move(state))
{
}
// The move leaves the other sender's m_state null, so its destructor does not mark the queue as
// left.
StreamSender::StreamSender(StreamSender&&) noexcept = default;
StreamSender& StreamSender::operator=(StreamSender&& other) noexcept
{
    if (this != &other) {
        // The old queue goes to a temporary whose destructor marks its sender gone. Merely
        // overwriting m_state would leave that queue's reader waiting.
        StreamSender dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

StreamSender::~StreamSender()
{
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        // Set under the lock, so a reader between its test and its sleep cannot miss the wake-up
        // below.
        m_state->sender_gone = true;
    }
    m_state->readable.notify_all();
}

// Does not wait for room. False means full or abandoned alike, and the message, taken by value, is
// then lost.
bool StreamSender::try_send(StreamMessage message)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->push_locked(message))
            return false;
    }
    m_state->readable.notify_one();
    return true;
}

bool StreamSender::blocking_send(StreamMessage message)
{
    std::unique_lock lock(m_state->mutex);
    m_state->writable.wait(lock, [&] { return m_state->receiver_gone || m_state->items.size() < m_state->capacity; });
    // The lock is held since the wait's test, so this fails only when the receiver is gone.
    if (!m_state->push_locked(message))
        return false;
    lock.unlock();
    m_state->readable.notify_one();
    return true;
}

bool StreamSender::receiver_gone() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->receiver_gone;
}

StreamReceiver::StreamReceiver(std::shared_ptr<detail::QueueState> state)
    : m_state(std::move(state))
{
}
StreamReceiver::StreamReceiver(StreamReceiver&&) noexcept = default;
StreamReceiver& StreamReceiver::operator=(StreamReceiver&& other) noexcept
{
    if (this != &other) {
        StreamReceiver dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

StreamReceiver::~StreamReceiver()
{
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_gone = true;
        // Frees unread chunks now, not when the sender lets go of the state.
        m_state->items.clear();
    }
    // Two kinds of sender may be waiting: blocking_send on writable, the send coroutine on room.
    // Each then sees receiver_gone and returns false.
    m_state->writable.notify_all();
    m_state->room->notify_all();
}

// An empty result means either a timeout or a finished stream; closed() tells them apart.
std::optional<StreamMessage> StreamReceiver::receive(std::optional<std::chrono::milliseconds> timeout)
{
    std::unique_lock lock(m_state->mutex);
    // Queued messages count even after the sender has left, so the last chunks or a final Failure
    // still arrive.
    auto ready = [&] { return !m_state->items.empty() || m_state->sender_gone; };
    if (timeout) {
        if (!m_state->readable.wait_for(lock, *timeout, ready))
            return std::nullopt;
    } else {
        m_state->readable.wait(lock, ready);
    }
    if (m_state->items.empty())
        return std::nullopt;
    StreamMessage message = std::move(m_state->items.front());
    m_state->items.pop_front();
    lock.unlock();
    m_state->writable.notify_all();
    m_state->room->notify_all();
    return message;
}

bool StreamReceiver::closed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->sender_gone && m_state->items.empty();
}

std::size_t StreamReceiver::queued() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->items.size();
}

// Needs no lock, as spawn_stream sets the value before the download starts. The reference is valid
// as long as the queue's state.
const std::string& StreamReceiver::url() const { return m_state->url; }
const std::optional<std::string>& StreamReceiver::token() const { return m_state->token; }

std::size_t StreamReceiver::max_queued() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->max_queued;
}

// ---- download task -------------------------------------------------------------------------------

DownloadTask::DownloadTask(std::shared_ptr<rt::TaskHandle> task)
    : m_task(std::move(task))
{
}

void DownloadTask::abort() const
{
    if (m_task)
        m_task->abort();
}

// A task without a handle counts as finished.
bool DownloadTask::is_finished() const { return !m_task || m_task->is_finished(); }

IoResult<AuthHeaders> auth_headers(const std::string& token)
{
    // libcurl would send CR LF inside a value verbatim: refuse before any request is built.
    if (!http::is_valid_header_value(token))
        return io_fail(IoErrorKind::Other, "Access token contains a control character");
    AuthHeaders headers { token, std::nullopt };
    // Failing to build this value is only logged, whereas a malformed token above fails the call.
    auto authorization = jellyfin::session::request_authorization(token);
    if (authorization)
        headers.authorization = std::move(*authorization);
    else
        util::log::get("sorvane_talv::audio::network")
            ->warn("Audio request without an Authorization header: {}", authorization.error().message);
    return headers;
}

SpawnedStream spawn_stream(rt::Runtime& runtime, std::string url, std::optional<std::string> token,
                           StreamOptions options)
{
    auto [sender, receiver] = make_queue(QUEUE_CAPACITY);
    // Both values must be stored before the spawn below, which moves away the sender, the URL and
    // the token.
    sender.state()->url = url;
    sender.state()->token = token;
    auto engine = http::Engine::of(runtime);
    auto handle = runtime.spawn(stream_response(std::move(engine), std::move(sender), std::move(url), std::move(token), options));
    return SpawnedStream { std::move(receiver), DownloadTask(std::make_shared<rt::TaskHandle>(std::move(handle))) };
}

// ---- reader --------------------------------------------------------------------------------------

namespace {

// The reader waits in short steps so that a raised cancel flag is seen without the download.
constexpr std::chrono::milliseconds CANCEL_POLL { 100 };

std::optional<StreamMessage> receive_or_cancel(StreamReceiver& receiver, const std::atomic<bool>& cancel, bool& cancelled)
{
    cancelled = false;
    for (;;) {
        if (auto message = receiver.receive(CANCEL_POLL))
            return message;
        // closed() also requires an empty queue, so a message that arrives just after the timeout
        // is picked up on the next pass.
        if (receiver.closed())
            return std::nullopt;
        if (cancel.load(std::memory_order_acquire)) {
            cancelled = true;
            return std::nullopt;
        }
    }
}

IoError cancelled_error() { return IoError { IoErrorKind::Other, "Playback cancelled" }; }

} // namespace

// An atomic cannot be copied, so the flag is held by reference and must outlive the source.
StreamingSource::StreamingSource(StreamReceiver receiver, const std::atomic<bool>& cancel,
                                 std::optional<std::uint64_t> length)
    : m_receiver(std::move(receiver))
    , m_cancel(cancel)
    , m_content_length(length)
{
}

IoResult<std::unique_ptr<StreamingSource>> StreamingSource::create(StreamReceiver receiver, const std::atomic<bool>& cancel)
{
    bool cancelled = false;
    // Blocks until the first message arrives, the sender leaves or cancel is raised.
    auto first = receive_or_cancel(receiver, cancel, cancelled);
    if (cancelled)
        return tl::unexpected(cancelled_error());
    if (!first)
        return io_fail(IoErrorKind::Other, "Audio response ended before headers");
    if (std::holds_alternative<Chunk>(*first))
        return io_fail(IoErrorKind::Other, "Audio response omitted headers");
    if (auto* failure = std::get_if<Failure>(&*first))
        return io_fail(IoErrorKind::Other, failure->text);
    const auto length = std::get<Headers>(*first).content_length;
    return std::unique_ptr<StreamingSource>(new StreamingSource(std::move(receiver), cancel, length));
}

// Records the text in the signal and hands the error back for the return statement. Cancellation
// bypasses it, so a cancelled read is not recorded as a stream error.
IoError StreamingSource::fail(StreamSignal& signal, IoError error)
{
    signal.record_error(error.message);
    return error;
}

IoResult<std::size_t> StreamingSource::read(std::span<std::uint8_t> buffer)
{
    // This 0 does not mean the end: nothing is waited for and completed stays untouched.
    if (buffer.empty())
        return 0;
    for (;;) {
        if (m_cancel.load(std::memory_order_acquire))
            return tl::unexpected(cancelled_error());
        if (m_chunk && m_chunk_offset < m_chunk->size()) {
            // One read does not join chunks: with a chunk of 1000 bytes and a buffer of 600, two
            // reads give 600 and then 400.
            const auto n = std::min(buffer.size(), m_chunk->size() - m_chunk_offset);
            std::memcpy(buffer.data(), m_chunk->data() + m_chunk_offset, n);
            m_chunk_offset += n;
            m_bytes_delivered += n;
            return n;
        }
        bool cancelled = false;
        auto message = receive_or_cancel(m_receiver, m_cancel, cancelled);
        if (cancelled)
            return tl::unexpected(cancelled_error());
        if (!message) {
            // Reached only once the received chunks are used up, so the count is final. With 1000
            // bytes declared, 900 delivered is an error; without a declared length the check is
            // skipped.
            if (m_content_length && m_bytes_delivered != *m_content_length)
                return tl::unexpected(fail(*m_signal, { IoErrorKind::UnexpectedEof, "Audio response ended before its declared length" }));
            m_signal->completed.store(true, std::memory_order_release);
            return 0;
        }
        if (auto* chunk = std::get_if<Chunk>(&*message)) {
            m_chunk = std::move(chunk->bytes); // an empty chunk is skipped by the loop
            m_chunk_offset = 0;
            continue;
        }
        if (auto* failure = std::get_if<Failure>(&*message))
            return tl::unexpected(fail(*m_signal, { IoErrorKind::Other, failure->text }));
        return tl::unexpected(fail(*m_signal, { IoErrorKind::Other, "Duplicate audio response headers" }));
    }
}

IoResult<std::uint64_t> StreamingSource::seek(SeekFrom, std::int64_t)
{
    return io_fail(IoErrorKind::Unsupported, "streaming audio source cannot seek");
}

} // namespace audio::network
