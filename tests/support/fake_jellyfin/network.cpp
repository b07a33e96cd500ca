// The HTTP side of the test server. Requests are parsed with Beast; replies are written as raw bytes
// so that faults can be produced exactly (a cut after N body bytes, a reset, a stall, bytes that are
// not HTTP). Each connection is one coroutine on a strand of its own.

#include "support/fake_jellyfin/network.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <tuple>
#include <thread>

namespace test_support::fj {
namespace {

    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = asio::ip::tcp;
    using asio::use_awaitable;
    using namespace asio::experimental::awaitable_operators;
    // With this token an await yields its error code as the first tuple element instead of
    // throwing, so a client that disconnects is an ordinary branch in the coroutines below.
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

    // A status outside the table still gives a well-formed status line: 418 becomes "HTTP/1.1 418
    // Unknown".
    std::string_view reason(int status)
    {
        switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
        }
    }

    // For these statuses serve() sends neither framing nor body. A client expects none, and would
    // read stray bytes as the start of the next reply on the same connection.
    bool has_no_body(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

    // Lives in the coroutine frame of session(), so the close is counted on each way out, also
    // when the suspended coroutine is destroyed together with the io_context. The State must
    // therefore outlive the Server.
    struct ConnectionGuard {
        explicit ConnectionGuard(State& s)
            : state(s)
        {
            state.connection_opened();
        }
        ~ConnectionGuard() { state.connection_closed(); }
        State& state;
    };

    class Server final : public Network {
    public:
        // The socket is bound and listening before a thread starts. A failure therefore throws
        // with no thread to join, and once the constructor returns a client can connect.
        Server(State& state, const FakeJellyfinOptions& options)
            : m_state(state)
            , m_acceptor(m_io)
        {
            // make_address() takes a numeric address; a host name such as "localhost" throws.
            tcp::endpoint endpoint(asio::ip::make_address(options.bind_address), options.port);
            m_acceptor.open(endpoint.protocol());
            // Lets a fixed port be bound again while connections of an earlier run are still in
            // TIME_WAIT.
            m_acceptor.set_option(asio::socket_base::reuse_address(true));
            m_acceptor.bind(endpoint);
            m_acceptor.listen(asio::socket_base::max_listen_connections);
            // With options.port 0 the system picks a free port, so the real number has to be asked
            // for after the bind.
            m_port = m_acceptor.local_endpoint().port();
            m_link_bps.store(options.link_bits_per_second);
            // Queued before the threads start: run() returns at once when the io_context has no
            // work.
            asio::co_spawn(m_io, accept_loop(), asio::detached);
            int threads = std::max(1, options.threads);
            for (int i = 0; i < threads; ++i)
                m_threads.emplace_back([this] { m_io.run(); });
        }

        ~Server() override
        {
            // Pending operations are abandoned, not awaited. A stalled connection would otherwise
            // keep run() going and the joins below would hang.
            m_io.stop();
            for (auto& t : m_threads)
                t.join();
            // Destroying the io_context destroys the suspended connection coroutines and closes their sockets.
        }

        std::uint16_t port() const override { return m_port; }
        // Applies from the next paced_write(); a write that already has its slot on the link keeps
        // it.
        void set_link_rate(std::uint64_t bits_per_second) override { m_link_bps.store(bits_per_second); }

    private:
        asio::awaitable<void> accept_loop()
        {
            // Touched by this one coroutine, so it needs no lock. The first connection is number
            // 1.
            std::uint64_t number = 0;
            for (;;) {
                // The strand keeps the handlers of one connection from running at the same time,
                // although several threads may call run().
                auto [ec, socket] = co_await m_acceptor.async_accept(asio::make_strand(m_io), tuple_awaitable);
                if (ec == asio::error::operation_aborted)
                    co_return;
                // Another error concerns a single attempt to connect, so the loop goes on
                // accepting.
                if (ec)
                    continue;
                // Taken out first, because the next line moves the socket and the order in which
                // arguments are evaluated is not fixed.
                auto executor = socket.get_executor();
                asio::co_spawn(executor, session(std::move(socket), ++number), asio::detached);
            }
        }

        // Waits `d` (forever when nullopt) unless the client closes first; true when the client went.
        asio::awaitable<bool> wait_or_gone(
            tcp::socket& socket, beast::flat_buffer& buffer, std::optional<std::chrono::milliseconds> d)
        {
            // A close by the client shows up only in a pending read, so the wait always has one
            // running. A client that merely shuts down its sending side counts as gone too.
            asio::steady_timer timer(socket.get_executor());
            for (;;) {
                if (d) {
                    timer.expires_after(*d);
                    // Whichever finishes first cancels the other: index 0 is the timer, index 1
                    // the read.
                    auto result = co_await (timer.async_wait(tuple_awaitable)
                        || socket.async_read_some(buffer.prepare(4096), tuple_awaitable));
                    if (result.index() == 0)
                        co_return false;
                    auto [ec, n] = std::get<1>(result);
                    if (ec)
                        co_return true;
                    // Committed bytes stay in the session's buffer, where the next
                    // async_read_header() finds them.
                    buffer.commit(n);
                    // Bytes from the client (a pipelined request) are kept; go on waiting for the rest.
                    auto left = timer.expiry() - asio::steady_timer::clock_type::now();
                    // The next round waits for the remainder: with a wait of 1000 ms and bytes
                    // after 300 ms, about 700 ms are left. The clamp covers an expiry that has
                    // just passed.
                    d = std::max(
                        std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
                } else {
                    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), tuple_awaitable);
                    if (ec)
                        co_return true;
                    buffer.commit(n);
                }
            }
        }

        // Sends the bytes at the link's speed: they take the link after every byte queued before them
        // (on any connection), and go out once their time on it has passed.
        asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> paced_write(
            tcp::socket& socket, std::string_view bytes)
        {
            // Read once per write; 0 means an unlimited link, and the bytes go out at once.
            const std::uint64_t bps = m_link_bps.load();
            if (bps > 0) {
                // A link carries only what the client takes: bytes may wait in the socket's own buffer
                // only about as long as they would in flight, not megabytes of them.
                boost::system::error_code ignored;
                socket.set_option(asio::socket_base::send_buffer_size(LINK_SEND_BUFFER), ignored);
                // The time the bytes occupy the link: 65536 bytes at 8,000,000 bit/s are 524288
                // bits, or 65.536 ms.
                const auto cost = std::chrono::nanoseconds(
                    static_cast<std::int64_t>(static_cast<double>(bytes.size()) * 8e9 / static_cast<double>(bps)));
                std::chrono::steady_clock::time_point done;
                {
                    // The lock covers just the reservation and is released before the co_await.
                    // Two writes of 10 ms each that arrive together on an idle link are due after
                    // 10 ms and after 20 ms.
                    std::lock_guard guard(m_link_lock);
                    const auto now = std::chrono::steady_clock::now();
                    // An idle link does not bank the time it was idle.
                    m_link_free = std::max(m_link_free, now) + cost;
                    done = m_link_free;
                }
                asio::steady_timer timer(socket.get_executor());
                // An absolute time, so a delay between the reservation and this line does not add
                // to the wait.
                timer.expires_at(done);
                co_await timer.async_wait(tuple_awaitable);
            }
            co_return co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
        }

        static void reset(tcp::socket& socket)
        {
            boost::system::error_code ignored;
            // Lingering for zero seconds makes close() discard unsent data and send a reset
            // instead of an orderly end.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
        }

        static void close(tcp::socket& socket)
        {
            boost::system::error_code ignored;
            // Errors are ignored because the client may already have gone.
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }

        // Serves the requests of one connection in turn: read the header, then the body, record
        // the request, fetch its fault, reply. It owns the socket; the helpers borrow it by
        // reference.
        asio::awaitable<void> session(tcp::socket socket, std::uint64_t number)
        {
            ConnectionGuard guard(m_state);
            boost::system::error_code ignored;
            // Small pieces go out at once instead of being held back and merged, which would blur
            // chunk sizes and delays.
            socket.set_option(tcp::no_delay(true), ignored);
            // Kept across requests, since a read may already contain the start of the next one.
            beast::flat_buffer buffer;
            for (;;) {
                // A parser handles one message, so each request gets a new one.
                http::request_parser<http::string_body> parser;
                parser.header_limit(64 * 1024);
                parser.body_limit(512ull * 1024 * 1024);
                // The header is read on its own so that an Expect header can be answered before
                // the body arrives.
                auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, tuple_awaitable);
                if (ec) {
                    // The usual ways for a connection to end get no reply; a malformed or
                    // oversized header is answered with 400.
                    if (ec != http::error::end_of_stream && ec != asio::error::eof
                        && ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
                        std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                        co_await asio::async_write(socket, asio::buffer(bad), tuple_awaitable);
                    }
                    close(socket);
                    co_return;
                }
                // Such a client holds its body back until it sees this interim reply.
                if (iequals(parser.get()[http::field::expect], "100-continue")) {
                    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
                    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(cont), tuple_awaitable);
                    if (wec)
                        co_return;
                }
                // A request without a body is complete after its header, and there is nothing more
                // to read.
                if (!parser.is_done()) {
                    auto [bec, bn] = co_await http::async_read(socket, buffer, parser, tuple_awaitable);
                    if (bec) {
                        close(socket);
                        co_return;
                    }
                }
                auto& req = parser.get();
                RecordedRequest rec;
                rec.method = std::string(req.method_string());
                rec.target = std::string(req.target());
                // "/Items?Limit=5" splits into the path "/Items" and the query "Limit=5"; without
                // a '?' the path is the whole target.
                auto q = rec.target.find('?');
                rec.path = rec.target.substr(0, q);
                rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
                for (const auto& field : req)
                    rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
                rec.body = req.body();
                rec.arrival = std::chrono::steady_clock::now();
                rec.connection = number;
                bool keep_alive = req.keep_alive();
                bool head = req.method() == http::verb::head;

                // The request is logged first because its index is what the fault, the status, the
                // byte count and the finish are reported under.
                auto index = m_state.begin_request(std::move(rec));
                Fault f = m_state.take_fault(index);
                bool keep = co_await serve(socket, buffer, index, f, keep_alive, head);
                if (!keep || !keep_alive) {
                    // A fault may have closed or reset the socket already; after a stall or a
                    // failed write it is still open.
                    if (socket.is_open())
                        close(socket);
                    co_return;
                }
            }
        }

        // Ends the exchange by closing, resetting, or holding the connection until the client goes. Always false.
        asio::awaitable<bool> end_connection(
            tcp::socket& socket, beast::flat_buffer& buffer, std::size_t index, Fault::Cut how)
        {
            // Becomes true only for a stall, where the client is the one that ends the connection.
            bool gone = false;
            if (how == Fault::Cut::Reset)
                reset(socket);
            else if (how == Fault::Cut::Stall)
                gone = co_await wait_or_gone(socket, buffer, std::nullopt);
            else
                close(socket);
            // Reported last, so a stalled request stays unfinished for as long as it is held.
            m_state.finish(index, gone);
            co_return false;
        }

        // Sends the reply to one request; false when the connection must not be reused.
        asio::awaitable<bool> serve(tcp::socket& socket, beast::flat_buffer& buffer, std::size_t index, const Fault& f,
            bool keep_alive, bool head)
        {
            // The delay comes before the kind of fault and before the route runs, so it combines
            // with a reset, and a reply shows the server's data as it is after the wait.
            if (f.delay.count() > 0 && co_await wait_or_gone(socket, buffer, f.delay)) {
                m_state.finish(index, true);
                co_return false;
            }
            // The kinds other than Respond return before m_state.handle(), so the route does not
            // run and changes nothing.
            switch (f.kind) {
            case Fault::Kind::Respond:
                break;
            case Fault::Kind::Close:
                co_return co_await end_connection(socket, buffer, index, Fault::Cut::Close);
            case Fault::Kind::Reset:
                co_return co_await end_connection(socket, buffer, index, Fault::Cut::Reset);
            case Fault::Kind::Stall:
                co_return co_await end_connection(socket, buffer, index, Fault::Cut::Stall);
            case Fault::Kind::Garbage: {
                static const std::string junk = "SORVANE FAKE: this is not an HTTP reply\r\n\r\n";
                auto junk_buffer = asio::buffer(junk);
                co_await asio::async_write(socket, junk_buffer, tuple_awaitable);
                co_return co_await end_connection(socket, buffer, index, Fault::Cut::Close);
            }
            }

            Response r = m_state.handle(index, f);
            if (head)
                r.head_only = true;
            bool chunked = (r.chunked || f.chunked) && !has_no_body(r.status);
            // Three sizes are kept apart: the bytes the reply really has, the bytes to send, and
            // the length announced. With 1000 real bytes, body_size 1500 and content_length 2000,
            // the client gets 1000 bytes, then 500 zeros, then a close while it waits for 500
            // more.
            const std::uint64_t own_size = has_no_body(r.status) ? 0 : r.body_size();
            std::uint64_t size = has_no_body(r.status) ? 0 : f.body_size.value_or(own_size);
            std::uint64_t declared = f.content_length.value_or(size);

            std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
            for (const auto& [name, value] : r.headers) {
                // Framing is decided here, so a route's own framing headers are dropped; a second
                // Content-Length could contradict this one.
                if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")
                    || iequals(name, "Connection"))
                    continue;
                out += fmt::format("{}: {}\r\n", name, value);
            }
            if (!has_no_body(r.status)) {
                if (chunked)
                    out += "Transfer-Encoding: chunked\r\n";
                else
                    out += fmt::format("Content-Length: {}\r\n", declared);
            } else if (f.content_length) {
                out += fmt::format("Content-Length: {}\r\n", declared);
            }
            if (!keep_alive)
                out += "Connection: close\r\n";
            out += "Server: Kestrel\r\n\r\n";
            // Recorded before the head goes out, so a client that has the reply finds its status
            // in the log.
            m_state.set_status(index, r.status);
            {
                auto [ec, n] = co_await paced_write(socket, out);
                if (ec) {
                    m_state.finish(index, true);
                    co_return false;
                }
            }
            if (r.head_only || has_no_body(r.status)) {
                m_state.finish(index, false);
                co_return true;
            }

            // A chunked reply announces no length, so content_length cannot shorten it.
            std::uint64_t to_send = chunked ? size : std::min(size, declared);
            std::ifstream file;
            if (r.file) {
                file.open(r.file->path, std::ios::binary);
                file.seekg(static_cast<std::streamoff>(r.file->offset));
            }
            std::uint64_t sent = 0;
            std::string piece;
            bool cut_now = false;
            while (sent < to_send) {
                // Checked before each piece, so cut_after 0 ends the connection right after the
                // head.
                if (f.cut != Fault::Cut::None && sent >= f.cut_after) {
                    cut_now = true;
                    break;
                }
                // At least one byte per piece, or a chunk_size of 0 would loop forever.
                std::uint64_t n = std::min<std::uint64_t>(std::max<std::size_t>(f.chunk_size, 1), to_send - sent);
                // The last piece is trimmed to end exactly at the cut: chunk_size 1000 with
                // cut_after 2500 sends 1000, 1000 and 500 bytes.
                if (f.cut != Fault::Cut::None)
                    n = std::min(n, f.cut_after - sent);
                // Past the end of the real body the reply is padded with zeros up to body_size.
                if (sent >= own_size) {
                    piece.assign(static_cast<std::size_t>(n), '\0');
                } else if (r.file) {
                    n = std::min(n, own_size - sent);
                    piece.resize(n);
                    file.read(piece.data(), static_cast<std::streamsize>(n));
                    piece.resize(static_cast<std::size_t>(file.gcount()));
                    if (piece.empty())
                        break; // the file shrank: the reply ends short
                } else {
                    piece.assign(r.body, sent, std::min(n, own_size - sent));
                }
                // A chunk is its size in hex, the data and a line end; 255 bytes start with "ff".
                // The sent count leaves this framing out.
                std::string framed = chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
                auto [ec, wn] = co_await paced_write(socket, framed);
                if (ec) {
                    m_state.finish(index, true);
                    co_return false;
                }
                sent += piece.size();
                m_state.add_body_bytes(index, piece.size());
                // There is no pause after the last piece.
                if (f.chunk_delay.count() > 0 && sent < to_send
                    && co_await wait_or_gone(socket, buffer, f.chunk_delay)) {
                    m_state.finish(index, true);
                    co_return false;
                }
            }
            // The second test catches a body that ends exactly at cut_after, where the loop stops
            // before its own check. A chunked reply then lacks its final chunk.
            if (f.cut != Fault::Cut::None && (cut_now || sent >= f.cut_after))
                co_return co_await end_connection(socket, buffer, index, f.cut);
            if (chunked) {
                static const std::string last = "0\r\n\r\n";
                auto [ec, wn] = co_await asio::async_write(socket, asio::buffer(last), tuple_awaitable);
                if (ec) {
                    m_state.finish(index, true);
                    co_return false;
                }
            }
            m_state.finish(index, false);
            // A body shorter than its announced length leaves the connection unusable: close it.
            co_return chunked || sent == declared;
        }

        State& m_state;
        // Declared before the acceptor, which is built on it and must be destroyed first.
        asio::io_context m_io;
        tcp::acceptor m_acceptor;
        std::uint16_t m_port = 0;
        std::vector<std::thread> m_threads;
        static constexpr int LINK_SEND_BUFFER = 64 * 1024;
        // Atomic because set_link_rate() may be called while connections are writing.
        std::atomic<std::uint64_t> m_link_bps { 0 };
        std::mutex m_link_lock;
        // When the link has sent everything queued so far. Shared by the connections and guarded
        // by m_link_lock.
        std::chrono::steady_clock::time_point m_link_free {};
    };

} // namespace

std::unique_ptr<Network> start_network(State& state, const FakeJellyfinOptions& options)
{
    // Caught here so that the message names the address and port.
    try {
        return std::make_unique<Server>(state, options);
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error(fmt::format(
            "fake Jellyfin cannot listen on {}:{}: {}", options.bind_address, options.port, e.code().message()));
    }
}

} // namespace test_support::fj
