#include "audio/range_source.h"

#include "audio/network.h"
#include "audio/seek_trace.h"
#include "jellyfin/http.h"
#include "rt/runtime.h"

#include <charconv>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <sys/mman.h>

namespace audio::range_source {
namespace {

namespace http = jellyfin::http;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

tl::unexpected<IoError> other(std::string text) { return io_fail(IoErrorKind::Other, std::move(text)); }

// The HTTP client of every range source: a runtime of its own with the HTTP engine attached, so a
// plain seek thread can wait for a request without touching the application's runtime. Created on
// first use and kept (never destroyed) for the life of the process: detached seek threads may use
// it until the very end.
struct Client {
    rt::Runtime runtime;
    std::shared_ptr<http::Engine> engine = http::Engine::of(runtime);
};

IoResult<Client*> client()
{
    static std::mutex lock;
    static Client* instance = nullptr;
    std::lock_guard guard(lock);
    if (!instance) {
        try {
            instance = new Client();
        } catch (const std::exception& e) {
            return other(e.what()); // nothing stored: the next open tries again
        }
    }
    return instance;
}

struct CachedBlock {
    std::string url;
    std::string token;
    std::uint64_t start;
    std::uint64_t total;
    std::shared_ptr<const char[]> owner; // immutable, so a hit shares rather than copies
    const char* data;
    std::size_t size;
};

// Oldest first; a hit does not move an entry. std::mutex cannot be poisoned, so the cache never
// turns itself off. Never freed: a decode thread may still read through it while the process exits.
struct BlockCache {
    std::mutex lock;
    std::deque<CachedBlock> blocks;
};
BlockCache& block_cache()
{
    static auto* cache = new BlockCache();
    return *cache;
}

std::atomic<std::uint64_t> g_received { 0 };

} // namespace

namespace detail {
    struct Fetched {
        ContentRange range;
        std::shared_ptr<const char[]> body;
        std::size_t size = 0;
    };
} // namespace detail

namespace {

using detail::Fetched;

rt::Task<IoResult<Fetched>> request_range(std::shared_ptr<http::Engine> engine, http::Request request,
    std::uint64_t position, std::uint64_t end, std::uint64_t known_total, const std::atomic<bool>& cancel)
{
    auto sent = co_await engine->send(std::move(request));
    if (!sent)
        co_return other(sent.error().text());
    http::Response& response = *sent;
    if (response.status() != 206)
        co_return other("Server did not honour HTTP Range");
    auto header = response.header("Content-Range");
    if (!header)
        co_return other("Missing Content-Range");
    auto range = parse_content_range(*header);
    if (!range)
        co_return tl::unexpected(range.error());
    if (range->first != position || range->last < range->first || range->last >= range->total || range->last > end
        || (known_total != 0 && range->total != known_total))
        co_return other("Inconsistent HTTP Range response");

    const auto size = std::size_t(range->last - range->first + 1);
    std::shared_ptr<char[]> body(new char[size]); // no zero fill: every byte is written before it is read
    std::size_t filled = 0;
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk)
            co_return other(chunk.error().text());
        if (!*chunk)
            break;
        if (cancel.load(std::memory_order_acquire))
            co_return other("Seek cancelled"); // a long body is not waited for
        const std::string& piece = ***chunk;
        if (piece.size() > size - filled)
            co_return other("Incomplete range response"); // dropping the response stops the transfer
        std::memcpy(body.get() + filled, piece.data(), piece.size());
        filled += piece.size();
        g_received.fetch_add(piece.size(), std::memory_order_relaxed);
    }
    if (filled != size)
        co_return other("Incomplete range response");
    co_return Fetched { *range, std::move(body), size };
}

IoResult<std::uint64_t> parse_number(std::string_view text)
{
    if (text.empty())
        return other("cannot parse integer from empty string");
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return other("number too large to fit in target type");
    if (ec != std::errc {} || end != text.data() + text.size())
        return other("invalid digit found in string");
    return value;
}

// The GET of [start, end] with the source's token.
IoResult<http::Request> range_request(const std::string& url, const std::string& token, std::uint64_t start,
    std::uint64_t end)
{
    auto auth = network::auth_headers(token);
    if (!auth)
        return tl::unexpected(auth.error());
    const std::uint64_t size = end - start + 1;
    auto request = http::Request::get(url);
    request.timeout = REQUEST_TIMEOUT;
    request.max_body_bytes = size + 1;
    request.buffer_bytes = std::size_t(size + 1);
    request.receive_piece_bytes = std::size_t(std::min<std::uint64_t>(size, READ_AHEAD));
    request.sensitive_header("X-Emby-Token", auth->token);
    if (auth->authorization)
        request.sensitive_header("Authorization", *auth->authorization);
    request.header("Accept-Encoding", "identity");
    request.header("Range", fmt::format("bytes={}-{}", start, end));
    return request;
}

constexpr std::size_t KEPT_HEADS = 2;

// Puts a body into the cache as views of its blocks, sharing its bytes.
void cache_blocks(const std::string& url, const std::string& token, std::uint64_t first, std::uint64_t total,
    const std::shared_ptr<const char[]>& body, std::size_t size)
{
    std::vector<CachedBlock> blocks;
    const std::size_t count = (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
    for (std::size_t i = count > CACHED_BLOCKS ? count - CACHED_BLOCKS : 0; i < count; ++i) {
        const std::size_t offset = i * BLOCK_SIZE;
        blocks.push_back(CachedBlock { url, token, first + offset, total, body, body.get() + offset,
            std::min<std::size_t>(BLOCK_SIZE, size - offset) });
    }
    BlockCache& cache = block_cache();
    std::lock_guard guard(cache.lock);
    // The first blocks of the newest files stay while other blocks can go: a seek in one of them finds
    // its stretch from there, whatever stretches landed since.
    for (auto& block : blocks) {
        if (cache.blocks.size() >= CACHED_BLOCKS) {
            std::size_t newer_heads = block.start == 0;
            auto victim = cache.blocks.end();
            for (auto it = cache.blocks.end(); it != cache.blocks.begin();) {
                --it;
                if (it->start != 0 || newer_heads++ >= KEPT_HEADS)
                    victim = it;
            }
            cache.blocks.erase(victim == cache.blocks.end() ? cache.blocks.begin() : victim);
        }
        cache.blocks.push_back(std::move(block));
    }
}

} // namespace

// An announced stretch, streamed: its parts (at most MAX_REQUEST each, two requests on their way at
// a time) are written into buffers of their final size as their bytes arrive, and the reader takes
// what has arrived without waiting for a part to end. Shared with its tasks, which may outlive the
// source.
struct detail::Stretch {
    struct Part {
        std::uint64_t first = 0;
        std::size_t size = 0;
        std::shared_ptr<char[]> bytes; // only the bytes below `filled` are read
        std::size_t filled = 0; // written on the HTTP engine's thread
        bool checked = false; // the reply's head, at the body's first piece
        bool done = false;
        rt::TaskHandle task;
    };

    rt::Runtime* runtime = nullptr;
    std::shared_ptr<http::Engine> engine;
    std::string url;
    std::string token;
    std::uint64_t total = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0; // one past the last byte asked for

    std::mutex lock;
    std::condition_variable grown;
    std::vector<Part> parts; // in order, contiguous from `start`; one per request sent
    std::optional<IoError> failure;
    bool stopped = false;

    // The part holding `position`, once its request went out.
    Part* part_at(std::uint64_t position)
    {
        for (auto& part : parts)
            if (part.first <= position && position - part.first < part.size)
                return &part;
        return nullptr;
    }

    void drop()
    {
        std::vector<rt::TaskHandle> tasks;
        {
            std::lock_guard guard(lock);
            stopped = true;
            for (const auto& part : parts)
                tasks.push_back(part.task);
        }
        for (const auto& task : tasks)
            task.abort();
    }
};

namespace {

constexpr std::size_t PARTS_ON_THE_WAY = 2;
constexpr std::size_t HUGE_PAGE = 2 << 20;

// A part's buffer, not zero-filled (every byte is written before it is read). Each fresh page costs
// a fault when the body is first written into it, on the HTTP thread while the reader waits (about
// 10 us a 4-KiB page on a virtual machine: 5 ms for 2 MiB); a buffer of whole huge pages asks the
// system for those, which cost one fault each.
std::shared_ptr<char[]> part_buffer(std::size_t size)
{
    if (size == 0 || size % HUGE_PAGE != 0)
        return std::shared_ptr<char[]>(new char[size]);
    void* mapped = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return std::shared_ptr<char[]>(new char[size]);
    // Aligned to a huge page: the slack on either side goes back at once.
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    const auto start = (base + HUGE_PAGE - 1) & ~std::uintptr_t(HUGE_PAGE - 1);
    if (start > base)
        ::munmap(mapped, start - base);
    if (const auto tail = base + size + HUGE_PAGE - (start + size); tail > 0)
        ::munmap(reinterpret_cast<void*>(start + size), tail);
    auto* bytes = reinterpret_cast<char*>(start);
    ::madvise(bytes, size, MADV_HUGEPAGE); // advice: without it the pages are ordinary ones
    return std::shared_ptr<char[]>(bytes, [size](char* p) { ::munmap(p, size); });
}

rt::Task<void> run_part(std::shared_ptr<detail::Stretch> stretch, std::size_t index);

// Sends the next parts' requests while fewer than PARTS_ON_THE_WAY are unfinished. Not under the
// stretch's lock: a task may start on the calling thread.
void send_parts(const std::shared_ptr<detail::Stretch>& stretch)
{
    detail::Stretch& s = *stretch;
    std::vector<std::size_t> added;
    {
        std::lock_guard guard(s.lock);
        std::size_t unfinished = 0;
        for (const auto& part : s.parts)
            unfinished += !part.done;
        for (; !s.stopped && !s.failure && unfinished < PARTS_ON_THE_WAY; ++unfinished) {
            const std::uint64_t next = s.parts.empty() ? s.start : s.parts.back().first + s.parts.back().size;
            if (next >= s.end)
                break;
            detail::Stretch::Part part;
            part.first = next;
            part.size = std::size_t(std::min(s.end - next, MAX_REQUEST));
            // A stretch the first requests can hold is shared out evenly between them: the reader,
            // going forward through the first, finds the second's bytes there sooner.
            if (s.parts.empty() && s.end - s.start > MAX_REQUEST && s.end - s.start <= PARTS_ON_THE_WAY * MAX_REQUEST)
                part.size = std::size_t((s.end - s.start + PARTS_ON_THE_WAY - 1) / PARTS_ON_THE_WAY);
            part.bytes = part_buffer(part.size);
            s.parts.push_back(std::move(part));
            added.push_back(s.parts.size() - 1);
        }
    }
    for (const std::size_t index : added) {
        auto task = s.runtime->spawn(run_part(stretch, index));
        bool stopped = false;
        {
            std::lock_guard guard(s.lock);
            s.parts[index].task = task;
            stopped = s.stopped;
        }
        if (stopped)
            task.abort();
    }
}

// What is wrong with the head of a part's reply, if anything.
std::optional<IoError> wrong_head(int status, const http::Headers& headers, std::uint64_t first, std::uint64_t last,
    std::uint64_t total)
{
    if (status != 206)
        return other("Server did not honour HTTP Range").value();
    const auto header = http::find_header(headers, "Content-Range");
    if (!header)
        return other("Missing Content-Range").value();
    const auto range = parse_content_range(*header);
    if (!range)
        return range.error();
    if (range->first != first || range->last != last || range->total != total)
        return other("Inconsistent HTTP Range response").value();
    return std::nullopt;
}

// The body's pieces go from the HTTP engine's thread straight into the part's buffer, the head
// checked there at the first piece, and the reader is woken from there.
rt::Task<void> run_part(std::shared_ptr<detail::Stretch> stretch, std::size_t index)
{
    detail::Stretch& s = *stretch;
    std::uint64_t first = 0;
    std::size_t size = 0;
    std::shared_ptr<char[]> bytes;
    {
        std::lock_guard guard(s.lock);
        first = s.parts[index].first;
        size = s.parts[index].size;
        bytes = s.parts[index].bytes;
    }
    const std::uint64_t last = first + size - 1;
    auto fail = [&](IoError error) {
        std::lock_guard guard(s.lock);
        if (!s.failure)
            s.failure = std::move(error);
        s.grown.notify_all();
    };
    try {
        auto request = range_request(s.url, s.token, first, last);
        if (!request)
            co_return fail(request.error());
        // Weak: the stretch holds this task, whose request holds the sink.
        request->body_sink = [weak = std::weak_ptr(stretch), index, first, last, size, bytes](
                                 int status, const http::Headers& headers, std::string_view piece) {
            auto held = weak.lock();
            if (!held)
                return false;
            detail::Stretch& st = *held;
            std::lock_guard guard(st.lock);
            auto& part = st.parts[index];
            if (st.stopped)
                return false; // a long body is not waited for
            std::optional<IoError> wrong;
            if (!std::exchange(part.checked, true))
                wrong = wrong_head(status, headers, first, last, st.total);
            if (wrong || piece.size() > size - part.filled) {
                if (!st.failure)
                    st.failure = wrong.value_or(IoError { IoErrorKind::Other, "Incomplete range response" });
                st.grown.notify_all();
                return false;
            }
            std::memcpy(bytes.get() + part.filled, piece.data(), piece.size());
            part.filled += piece.size();
            g_received.fetch_add(piece.size(), std::memory_order_relaxed);
            st.grown.notify_all();
            return true;
        };
        const auto asked = std::chrono::steady_clock::now();
        auto sent = co_await s.engine->send(std::move(*request));
        if (!sent)
            co_return fail(other(sent.error().text()).value());
        http::Response& response = *sent;
        if (auto wrong = wrong_head(response.status(), response.headers(), first, last, s.total))
            co_return fail(std::move(*wrong));

        auto end = co_await response.next_chunk(); // the sink took the body: only its end comes
        std::size_t filled = 0;
        {
            std::lock_guard guard(s.lock);
            filled = s.parts[index].filled;
        }
        if (!end)
            co_return fail(other(end.error().text()).value());
        if (*end || filled != size)
            co_return fail(other("Incomplete range response").value());
        seek_trace::record("range stretch part start={} bytes={} us={}", first, filled,
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked).count());
        cache_blocks(s.url, s.token, first, s.total, bytes, size);
        {
            std::lock_guard guard(s.lock);
            s.parts[index].done = true;
        }
        send_parts(stretch);
    } catch (const std::exception& e) {
        fail(other(e.what()).value());
    }
}

} // namespace

IoResult<ContentRange> parse_content_range(std::string_view value)
{
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e)))
            return other("Missing Content-Range");
    if (!value.starts_with("bytes ") || value.find('/', 6) == std::string_view::npos)
        return other("Invalid Content-Range");
    const auto rest = value.substr(6);
    const auto slash = rest.find('/');
    const auto bounds = rest.substr(0, slash);
    const auto dash = bounds.find('-');
    if (dash == std::string_view::npos)
        return other("Invalid range bounds");
    auto first = parse_number(bounds.substr(0, dash));
    if (!first)
        return tl::unexpected(first.error());
    auto last = parse_number(bounds.substr(dash + 1));
    if (!last)
        return tl::unexpected(last.error());
    auto total = parse_number(rest.substr(slash + 1));
    if (!total)
        return tl::unexpected(total.error());
    return ContentRange { *first, *last, *total };
}

RangeSource::RangeSource(std::string url, std::string token, const std::atomic<bool>& cancel)
    : m_url(std::move(url))
    , m_token(std::move(token))
    , m_cancel(cancel)
{
}

std::shared_ptr<Prefetch> Prefetch::start(
    const std::string& url, const std::string& token, std::uint64_t from, std::uint64_t to)
{
    const auto head = cached_head(url, token);
    if (!head || from >= to || from >= head->total)
        return nullptr;
    auto made = client();
    if (!made)
        return nullptr;
    auto stretch = std::make_shared<detail::Stretch>();
    stretch->runtime = &(*made)->runtime;
    stretch->engine = (*made)->engine;
    stretch->url = url;
    stretch->token = token;
    stretch->total = head->total;
    stretch->start = from;
    stretch->end = std::min({ to, head->total, from + MAX_STRETCH });
    try {
        send_parts(stretch);
    } catch (const std::exception& e) {
        stretch->drop();
        seek_trace::record("range prefetch not started: {}", e.what());
        return nullptr;
    }
    seek_trace::record("range prefetch from={} to={}", stretch->start, stretch->end);
    auto prefetch = std::make_shared<Prefetch>();
    prefetch->m_stretch = std::move(stretch);
    prefetch->m_url = url;
    prefetch->m_token = token;
    prefetch->m_head = *head;
    return prefetch;
}

std::optional<Head> Prefetch::head(const std::string& url, const std::string& token) const
{
    if (!m_head.owner || url != m_url || token != m_token)
        return std::nullopt;
    return m_head;
}

Prefetch::~Prefetch()
{
    if (m_stretch)
        m_stretch->drop();
}

std::shared_ptr<detail::Stretch> Prefetch::take(const std::string& url, const std::string& token, std::uint64_t position)
{
    std::lock_guard guard(m_lock);
    if (!m_stretch || m_stretch->url != url || m_stretch->token != token || position < m_stretch->start
        || position >= m_stretch->end)
        return nullptr;
    return std::exchange(m_stretch, nullptr);
}

std::optional<Head> cached_head(const std::string& url, const std::string& token)
{
    BlockCache& cache = block_cache();
    std::lock_guard guard(cache.lock);
    for (const auto& entry : cache.blocks)
        if (entry.url == url && entry.token == token && entry.start == 0)
            return Head { entry.owner,
                std::span(reinterpret_cast<const std::uint8_t*>(entry.data), entry.size), entry.total };
    return std::nullopt;
}

RangeSource::~RangeSource()
{
    if (m_stretch)
        m_stretch->drop();
}

IoResult<std::unique_ptr<RangeSource>> RangeSource::open(std::string url, std::string token, const std::atomic<bool>& cancel,
    std::shared_ptr<Prefetch> prefetch)
{
    if (auto made = client(); !made)
        return tl::unexpected(made.error());
    std::unique_ptr<RangeSource> source(new RangeSource(std::move(url), std::move(token), cancel));
    if (prefetch)
        source->m_head = prefetch->head(source->m_url, source->m_token);
    source->m_prefetch = std::move(prefetch);
    if (auto fetched = source->fetch(); !fetched)
        return tl::unexpected(fetched.error());
    return source;
}

IoResult<void> RangeSource::fetch()
{
    if (m_cancel.load(std::memory_order_acquire))
        return other("Seek cancelled");
    if (m_stretch && m_stretch->start <= m_position && m_position < m_stretch->end)
        return take_from_stretch();
    if (auto early = m_prefetch ? m_prefetch->take(m_url, m_token, m_position) : nullptr) {
        if (m_stretch)
            std::exchange(m_stretch, nullptr)->drop();
        m_stretch = std::move(early);
        m_prefetch.reset();
        return take_from_stretch();
    }
    if (m_head && m_position < m_head->bytes.size()) {
        m_block_start = 0;
        m_total_len = m_head->total;
        m_block = m_head->owner;
        m_block_data = reinterpret_cast<const char*>(m_head->bytes.data());
        m_block_len = m_head->bytes.size();
        return {};
    }
    {
        BlockCache& cache = block_cache();
        std::lock_guard guard(cache.lock);
        for (const auto& entry : cache.blocks) {
            if (entry.url == m_url && entry.token == m_token && entry.start <= m_position
                && m_position - entry.start < entry.size) {
                m_block_start = entry.start;
                m_total_len = entry.total;
                m_block = entry.owner;
                m_block_data = entry.data;
                m_block_len = entry.size;
                keep_head();
                return {};
            }
        }
    }

    // Blocks start at multiples of the block size, so that reads just before a cached block (the
    // backward probes of a container's seek) fall into one block rather than each asking anew. A jump
    // into the file's last block fetches the whole tail: a container probing the end reads backwards
    // from the last byte. Reading on from the current block keeps the multiples.
    std::uint64_t start = m_position - m_position % BLOCK_SIZE;
    const bool reading_on = m_block && m_position == m_block_start + m_block_len;
    if (!reading_on && m_total_len > BLOCK_SIZE && m_position >= m_total_len - BLOCK_SIZE)
        start = m_total_len - BLOCK_SIZE;

    // Inside an announced stretch the reader goes forward from here: exactly the stretch, streamed
    // (on a slow link every byte beyond it is time the seek waits).
    if (m_total_len != 0 && start == m_position - m_position % BLOCK_SIZE && m_position >= m_ahead_from
        && m_position < m_ahead_to && m_position < m_total_len) {
        auto made = client();
        if (!made)
            return tl::unexpected(made.error());
        if (m_stretch)
            std::exchange(m_stretch, nullptr)->drop();
        auto stretch = std::make_shared<detail::Stretch>();
        stretch->runtime = &(*made)->runtime;
        stretch->engine = (*made)->engine;
        stretch->url = m_url;
        stretch->token = m_token;
        stretch->total = m_total_len;
        stretch->start = m_position;
        stretch->end = std::min({ m_ahead_to, m_total_len, m_position + MAX_STRETCH });
        try {
            send_parts(stretch);
        } catch (const std::exception& e) {
            stretch->drop();
            return other(e.what());
        }
        seek_trace::record("range stretch from={} to={}", stretch->start, stretch->end);
        m_stretch = std::move(stretch);
        return take_from_stretch();
    }

    if (m_stretch)
        std::exchange(m_stretch, nullptr)->drop(); // the reader has left it
    auto made = client();
    if (!made)
        return tl::unexpected(made.error());
    Client* c = *made;
    IoResult<Fetched> fetched = other("Seek cancelled");
    const auto asked = std::chrono::steady_clock::now();
    const std::uint64_t end = start > U64_MAX - (BLOCK_SIZE - 1) ? U64_MAX : start + (BLOCK_SIZE - 1);
    auto request = range_request(m_url, m_token, start, end);
    if (!request)
        return tl::unexpected(request.error());
    try {
        fetched = c->runtime.block_on(request_range(c->engine, std::move(*request), start, end, m_total_len, m_cancel));
    } catch (const std::exception& e) {
        return other(e.what());
    }
    seek_trace::record("range fetch position={} start={} bytes={} us={}", m_position, start,
        fetched ? fetched->size : 0,
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked).count());
    if (!fetched)
        return tl::unexpected(fetched.error());
    if (m_position - start >= fetched->size)
        return other("Inconsistent HTTP Range response"); // the server's file is shorter than it said

    m_total_len = fetched->range.total;
    m_block_start = fetched->range.first;
    m_block = fetched->body;
    m_block_data = m_block.get();
    m_block_len = fetched->size;
    cache_blocks(m_url, m_token, m_block_start, m_total_len, m_block, m_block_len);
    keep_head();
    return {};
}

void RangeSource::keep_head()
{
    if (!m_head && m_block_start == 0)
        m_head = Head { m_block, std::span(reinterpret_cast<const std::uint8_t*>(m_block_data), m_block_len),
            m_total_len };
}

IoResult<void> RangeSource::take_from_stretch()
{
    detail::Stretch& stretch = *m_stretch;
    // A read asks for up to the library's buffer: waiting for that much (or its part's end) wakes
    // this thread once per buffer rather than once per piece the network hands over.
    const auto ready = [&] {
        const auto* part = stretch.part_at(m_position);
        return part
            && part->first + part->filled >= std::min<std::uint64_t>(part->first + part->size, m_position + READ_AHEAD);
    };
    std::unique_lock guard(stretch.lock);
    while (!ready() && !stretch.failure) {
        if (m_cancel.load(std::memory_order_acquire)) {
            guard.unlock();
            std::exchange(m_stretch, nullptr)->drop();
            return other("Seek cancelled");
        }
        stretch.grown.wait_for(guard, std::chrono::milliseconds(5));
    }
    const auto* part = stretch.part_at(m_position);
    if (!part || m_position - part->first >= part->filled) {
        IoError error = stretch.failure.value_or(IoError { IoErrorKind::Other, "Incomplete range response" });
        guard.unlock();
        std::exchange(m_stretch, nullptr)->drop();
        return tl::unexpected(std::move(error));
    }
    m_block = part->bytes;
    m_block_data = part->bytes.get();
    m_block_start = part->first;
    m_block_len = part->filled;
    return {};
}

void RangeSource::will_read(std::uint64_t from, std::uint64_t to)
{
    m_ahead_from = from;
    m_ahead_to = to;
}

IoResult<std::size_t> RangeSource::read(std::span<std::uint8_t> buffer)
{
    if (m_cancel.load(std::memory_order_acquire))
        return other("Seek cancelled");
    if (buffer.empty() || m_position >= m_total_len)
        return 0;
    if (!m_block || m_position < m_block_start || m_position - m_block_start >= m_block_len) {
        if (auto fetched = fetch(); !fetched)
            return tl::unexpected(fetched.error());
    }
    const auto offset = std::size_t(m_position - m_block_start);
    const auto n = std::min(buffer.size(), m_block_len - offset);
    std::memcpy(buffer.data(), m_block_data + offset, n);
    m_position += n;
    return n;
}

IoResult<std::uint64_t> RangeSource::seek(SeekFrom from, std::int64_t offset)
{
    __extension__ typedef __int128 i128;
    const i128 base = from == SeekFrom::Start ? 0 : from == SeekFrom::End ? i128(m_total_len) : i128(m_position);
    const i128 target = base + offset;
    if (target < 0 || target > i128(U64_MAX))
        return other("out of range integral type conversion attempted");
    m_position = std::uint64_t(target);
    return m_position;
}

void warm_range_source(const std::string& url, const std::string& token)
{
    const std::atomic<bool> cancel { false };
    (void)RangeSource::open(url, token, cancel);
}

std::uint64_t received_bytes() { return g_received.load(std::memory_order_relaxed); }

std::size_t cached_blocks()
{
    BlockCache& cache = block_cache();
    std::lock_guard guard(cache.lock);
    return cache.blocks.size();
}

} // namespace audio::range_source
