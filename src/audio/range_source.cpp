#include "audio/range_source.h"

#include "audio/network.h"
#include "audio/seek_trace.h"
#include "jellyfin/http.h"
#include "rt/runtime.h"

#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <fmt/format.h>
#include <limits>
#include <mutex>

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
    std::shared_ptr<const std::string> bytes; // immutable, so a hit shares rather than copies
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
        std::shared_ptr<const std::string> body;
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

    // One byte more than asked for: a longer body is refused without reading it all.
    const std::uint64_t cap = end - position + 2;
    auto body = std::make_shared<std::string>();
    body->reserve(std::size_t(range->last - range->first + 1));
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk)
            co_return other(chunk.error().text());
        if (!*chunk)
            break;
        if (cancel.load(std::memory_order_acquire))
            co_return other("Seek cancelled"); // a long body is not waited for
        if (body->size() + (**chunk)->size() > cap)
            co_return other("Incomplete range response"); // dropping the response stops the transfer
        *body += ***chunk;
        g_received.fetch_add((**chunk)->size(), std::memory_order_relaxed);
    }
    if (body->size() != range->last - range->first + 1)
        co_return other("Incomplete range response");
    co_return Fetched { *range, std::move(body) };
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
    request.sensitive_header("X-Emby-Token", auth->token);
    if (auth->authorization)
        request.sensitive_header("Authorization", *auth->authorization);
    request.header("Accept-Encoding", "identity");
    request.header("Range", fmt::format("bytes={}-{}", start, end));
    return request;
}

} // namespace

// The next request of an announced stretch, sent while the reader works through the current one.
// Shared with its task, which may outlive the source: it owns its stop flag.
struct detail::Prefetch {
    std::uint64_t start = 0;
    std::uint64_t end = 0; // the last byte asked for
    std::atomic<bool> stop { false };
    std::promise<IoResult<Fetched>> promise;
    std::future<IoResult<Fetched>> result = promise.get_future();
    rt::TaskHandle task;

    void drop()
    {
        stop.store(true, std::memory_order_release);
        task.abort();
    }
};

namespace {

rt::Task<void> run_prefetch(std::shared_ptr<http::Engine> engine, http::Request request,
    std::shared_ptr<detail::Prefetch> prefetch, std::uint64_t known_total)
{
    IoResult<Fetched> result = other("Seek cancelled");
    try {
        result = co_await request_range(
            engine, std::move(request), prefetch->start, prefetch->end, known_total, prefetch->stop);
    } catch (const std::exception& e) {
        result = other(e.what());
    }
    prefetch->promise.set_value(std::move(result));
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

RangeSource::~RangeSource()
{
    if (m_prefetch)
        m_prefetch->drop();
}

IoResult<std::unique_ptr<RangeSource>> RangeSource::open(std::string url, std::string token, const std::atomic<bool>& cancel)
{
    if (auto made = client(); !made)
        return tl::unexpected(made.error());
    std::unique_ptr<RangeSource> source(new RangeSource(std::move(url), std::move(token), cancel));
    if (auto fetched = source->fetch(); !fetched)
        return tl::unexpected(fetched.error());
    return source;
}

IoResult<void> RangeSource::fetch()
{
    if (m_cancel.load(std::memory_order_acquire))
        return other("Seek cancelled");
    {
        BlockCache& cache = block_cache();
        std::lock_guard guard(cache.lock);
        for (const auto& entry : cache.blocks) {
            if (entry.url == m_url && entry.token == m_token && entry.start <= m_position
                && m_position - entry.start < entry.bytes->size()) {
                m_block_start = entry.start;
                m_total_len = entry.total;
                m_block = entry.bytes;
                return {};
            }
        }
    }

    // Blocks start at multiples of the block size, so that reads just before a cached block (the
    // backward probes of a container's seek) fall into one block rather than each asking anew. A jump
    // into the file's last block fetches the whole tail: a container probing the end reads backwards
    // from the last byte. Reading on from the current block keeps the multiples.
    std::uint64_t start = m_position - m_position % BLOCK_SIZE;
    const bool reading_on = m_block && m_position == m_block_start + m_block->size();
    if (!reading_on && m_total_len > BLOCK_SIZE && m_position >= m_total_len - BLOCK_SIZE)
        start = m_total_len - BLOCK_SIZE;

    // Inside an announced stretch the reader goes forward from here: exactly the stretch, at most
    // MAX_REQUEST at once (on a slow link every byte beyond it is time the seek waits).
    std::uint64_t size = BLOCK_SIZE;
    if (start == m_position - m_position % BLOCK_SIZE && m_position >= m_ahead_from && m_position < m_ahead_to) {
        start = m_position;
        size = std::min(m_ahead_to - m_position, MAX_REQUEST);
    }

    const bool announced = start == m_position;
    auto made = client();
    if (!made)
        return tl::unexpected(made.error());
    Client* c = *made;
    IoResult<Fetched> fetched = other("Seek cancelled");
    const auto asked = std::chrono::steady_clock::now();
    if (m_prefetch && m_prefetch->start <= m_position && m_position <= m_prefetch->end) {
        // Already on its way.
        auto prefetch = std::move(m_prefetch);
        start = prefetch->start;
        while (prefetch->result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (m_cancel.load(std::memory_order_acquire)) {
                prefetch->drop();
                return other("Seek cancelled");
            }
        }
        fetched = prefetch->result.get();
    } else {
        if (m_prefetch)
            std::exchange(m_prefetch, nullptr)->drop();
        const std::uint64_t end = start > U64_MAX - (size - 1) ? U64_MAX : start + (size - 1);
        auto request = range_request(m_url, m_token, start, end);
        if (!request)
            return tl::unexpected(request.error());
        try {
            fetched = c->runtime.block_on(
                request_range(c->engine, std::move(*request), start, end, m_total_len, m_cancel));
        } catch (const std::exception& e) {
            return other(e.what());
        }
    }
    seek_trace::record("range fetch position={} start={} bytes={} us={}", m_position, start,
        fetched ? fetched->body->size() : 0,
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked).count());
    if (!fetched)
        return tl::unexpected(fetched.error());
    if (m_position - start >= fetched->body->size())
        return other("Inconsistent HTTP Range response"); // the server's file is shorter than it said

    m_total_len = fetched->range.total;
    m_block_start = fetched->range.first;
    m_block = fetched->body;
    // The cache keeps blocks: a longer body goes in as its blocks (only the last few would stay).
    std::vector<CachedBlock> blocks;
    if (m_block->size() <= BLOCK_SIZE) {
        blocks.push_back(CachedBlock { m_url, m_token, m_block_start, m_total_len, m_block });
    } else {
        const std::size_t count = (m_block->size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
        for (std::size_t i = count > CACHED_BLOCKS ? count - CACHED_BLOCKS : 0; i < count; ++i) {
            const std::size_t offset = i * BLOCK_SIZE;
            auto piece = std::make_shared<const std::string>(m_block->substr(offset, BLOCK_SIZE));
            blocks.push_back(CachedBlock { m_url, m_token, m_block_start + offset, m_total_len, std::move(piece) });
        }
    }
    {
        BlockCache& cache = block_cache();
        std::lock_guard guard(cache.lock);
        for (auto& block : blocks) {
            if (cache.blocks.size() >= CACHED_BLOCKS)
                cache.blocks.pop_front();
            cache.blocks.push_back(std::move(block));
        }
    }

    // The rest of an announced stretch is asked for now, while this part is read: the link does not
    // wait for the reader between requests.
    const std::uint64_t next = m_block_start + m_block->size();
    if (announced && m_ahead_to > next && next < m_total_len) {
        const std::uint64_t last = next + std::min(m_ahead_to - next, MAX_REQUEST) - 1;
        if (auto request = range_request(m_url, m_token, next, last)) {
            auto prefetch = std::make_shared<detail::Prefetch>();
            prefetch->start = next;
            prefetch->end = last;
            try {
                prefetch->task = c->runtime.spawn(run_prefetch(c->engine, std::move(*request), prefetch, m_total_len));
                m_prefetch = std::move(prefetch);
            } catch (const std::exception&) {
                // Not sent: the next read asks for it itself.
            }
        }
    }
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
    if (!m_block || m_position < m_block_start || m_position - m_block_start >= m_block->size()) {
        if (auto fetched = fetch(); !fetched)
            return tl::unexpected(fetched.error());
    }
    const auto offset = std::size_t(m_position - m_block_start);
    const auto n = std::min(buffer.size(), m_block->size() - offset);
    std::memcpy(buffer.data(), m_block->data() + offset, n);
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
