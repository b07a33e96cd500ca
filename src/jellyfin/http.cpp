/*
 * Runs HTTP transfers on an engine thread around a curl multi handle, for coroutines and blocking
 * callers alike. A request is checked, turned into a shared Transfer and queued as a command; the
 * engine thread starts it, and curl's callbacks collect the reply and wake the consumer, which
 * reads the body through Response. Easy handles are touched on the engine thread alone, so
 * aborting and resuming are queued commands too. Each Transfer's mutex guards what the two sides
 * share. An execution context has one engine, which stops with it; the retry helpers sit on top.
 */
#include "jellyfin/http.h"
#include "jellyfin/http_request.h"

#include "rt/notifier.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>

namespace jellyfin::http {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// The engine

namespace detail {

    // One request from building to its end. The fields above the mutex belong to the engine thread
    // (or are fixed before the transfer is added); the ones below it are shared with the consumer.
    struct Transfer {
        // Weak, because the engine's active map holds shared pointers to its transfers; a strong
        // pointer back would make a cycle.
        std::weak_ptr<EngineCore> engine;
        Request request;
        Method method = Method::Get;
        // Kept apart from request.body so that a redirect that turns the call into a GET can drop
        // the body without changing the request.
        bool send_body = false;
        std::string url;
        // Set once in prepare() and kept across redirects, so all hops share one time budget: with
        // a 15 s timeout and 4 s spent on the first hop, the second gets 11 s.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::size_t buffer_limit = 1 << 20;

        CURL* easy = nullptr;
        curl_slist* header_list = nullptr;
        // curl writes here while the easy handle lives, so it must live as long as the Transfer.
        // If it stays empty, finish() uses curl's general text for the code.
        char error_buffer[CURL_ERROR_SIZE] = {};
        int hops = 0;
        // The head is gathered here without the lock, line by line, and copied to the shared
        // fields when it is complete, so headers_ready announces a whole head.
        int pending_status = 0;
        Headers pending_headers;
        std::optional<std::string> redirect_to;
        bool redirect_refused = false;
        std::uint64_t received = 0;
        bool cap_hit = false;

        std::mutex mutex;
        std::condition_variable changed;
        std::shared_ptr<rt::detail::Notifier> notifier;
        bool headers_ready = false;
        int status = 0;
        Headers headers;
        std::optional<std::uint64_t> content_length;
        std::string effective_url;
        std::deque<Chunk> chunks;
        // Bytes held in chunks. It can pass buffer_limit by one piece, because on_body tests the
        // limit before it adds.
        std::size_t buffered = 0;
        // Set by on_body when it refuses a piece and cleared by next_chunk when it asks for more,
        // so one pause leads to one resume command.
        bool paused = false;
        bool done = false;
        std::optional<Failure> failure;

        // Call without holding `mutex`.
        void notify()
        {
            // send_blocking waits on the condition variable, coroutines on the notifier. A
            // blocking transfer has no notifier, hence the null test.
            changed.notify_all();
            if (notifier)
                notifier->notify_all();
        }

        // The first ending wins: once done is set, a later failure is ignored, so an abort that
        // arrives after a complete reply changes nothing.
        void fail(Failure f)
        {
            {
                std::lock_guard lock(mutex);
                if (done)
                    return;
                failure = std::move(f);
                done = true;
            }
            notify();
        }

        Failure failure_of(FailureKind kind, std::string detail = {}) const
        {
            Failure f;
            f.kind = kind;
            f.url = url;
            f.detail = std::move(detail);
            f.endpoint = endpoint_of(url);
            // Reports the total timeout if the request has one, otherwise the connect timeout.
            f.timeout = request.timeout ? request.timeout : request.connect_timeout;
            f.limit = request.max_body_bytes;
            return f;
        }
    };

    class EngineCore {
    public:
        EngineCore()
        {
            static std::once_flag once;
            // curl's global setup has to come before other curl use and is shared by the whole
            // process, so several engines must not each run it.
            std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
            m_multi = curl_multi_init();
            // Started in the constructor body, when m_multi is set and the members declared below
            // m_thread exist too; run() uses them at once.
            m_thread = std::thread([this] { run(); });
        }

        ~EngineCore() { stop(); }

        void add(const std::shared_ptr<Transfer>& transfer)
        {
            {
                std::lock_guard lock(m_mutex);
                if (!m_stopping) {
                    m_commands.push_back({ Command::Add, transfer });
                    curl_multi_wakeup(m_multi);
                    return;
                }
            }
            // Reached with m_mutex already released, so whoever fail() wakes can call into the
            // engine without blocking on it.
            transfer->fail(transfer->failure_of(FailureKind::Send, "the HTTP engine has stopped"));
        }

        // Commands run in the order they were queued, so an abort sent after add() finds the
        // transfer already started. For one that has ended, both commands do nothing.
        void remove(const std::shared_ptr<Transfer>& transfer) { queue({ Command::Remove, transfer }); }
        void resume(const std::shared_ptr<Transfer>& transfer) { queue({ Command::Resume, transfer }); }

        std::size_t active() const { return m_active_count.load(); }

        void stop()
        {
            // Later callers, such as the destructor after a context shutdown, skip the join; a
            // caller that comes during it waits for it to end. Must not run on the engine thread,
            // which cannot join itself.
            std::call_once(m_stop_once, [this] {
                {
                    std::lock_guard lock(m_mutex);
                    m_stopping = true;
                    curl_multi_wakeup(m_multi);
                }
                m_thread.join();
            });
        }

    private:
        struct Command {
            enum Kind { Add, Remove, Resume } kind;
            std::shared_ptr<Transfer> transfer;
        };

        void queue(Command command)
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            m_commands.push_back(std::move(command));
            curl_multi_wakeup(m_multi);
        }

        // The engine loop: take the queued commands, let curl move data, deal with finished
        // transfers, then sleep until there is more to do. Callbacks run inside these curl calls,
        // so one that is slow delays the other transfers.
        void run()
        {
            pthread_setname_np(pthread_self(), "sv-http");
            for (;;) {
                std::vector<Command> commands;
                bool stopping;
                {
                    std::lock_guard lock(m_mutex);
                    commands.swap(m_commands);
                    stopping = m_stopping;
                }
                if (stopping)
                    break;
                for (auto& command : commands) {
                    switch (command.kind) {
                    case Command::Add:
                        start(command.transfer);
                        break;
                    case Command::Remove:
                        detach(command.transfer.get());
                        // Ends the transfer for a consumer that may still be waiting on it;
                        // ignored if it is already done.
                        command.transfer->fail(command.transfer->failure_of(FailureKind::Send, "aborted"));
                        break;
                    case Command::Resume:
                        // The handle is null once the transfer has ended, so a resume that comes
                        // late is skipped.
                        if (command.transfer->easy)
                            curl_easy_pause(command.transfer->easy, CURLPAUSE_CONT);
                        break;
                    }
                }
                int running = 0;
                curl_multi_perform(m_multi, &running);
                int queued = 0;
                while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
                    if (message->msg != CURLMSG_DONE)
                        continue;
                    Transfer* raw = nullptr;
                    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
                    // Copied before finish(), because removing the easy handle from the multi
                    // handle makes the message invalid.
                    CURLcode code = message->data.result;
                    if (raw)
                        finish(raw, code);
                }
                // Returns on socket activity, a curl timer, a wakeup or after 1 s. A wakeup sent
                // since the commands were taken is remembered by curl and ends this wait at once,
                // so a new command does not sit out the second.
                curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
            }
            // Stopped: every transfer still running ends here.
            std::vector<std::shared_ptr<Transfer>> left;
            // Copied out first: detach() erases from m_active, which would upset a loop over it
            // and could release the last reference to the transfer.
            for (auto& [easy, transfer] : m_active)
                left.push_back(transfer);
            std::vector<Command> commands;
            {
                std::lock_guard lock(m_mutex);
                commands.swap(m_commands);
            }
            for (auto& command : commands)
                if (command.kind == Command::Add)
                    left.push_back(command.transfer);
            for (auto& transfer : left) {
                detach(transfer.get());
                transfer->fail(transfer->failure_of(FailureKind::Send, "the HTTP engine has stopped"));
            }
            // Comes after the running easy handles are detached, as curl requires. Other threads
            // no longer reach m_multi, since add() and queue() test m_stopping under the mutex
            // before they wake it.
            curl_multi_cleanup(m_multi);
            m_multi = nullptr;
        }

        // Called for a new transfer and again by finish() for each followed redirect. Each call
        // makes a fresh easy handle from the current url, method and send_body, which finish() has
        // updated by then.
        void start(const std::shared_ptr<Transfer>& transfer)
        {
            {
                std::lock_guard lock(transfer->mutex);
                if (transfer->done)
                    return;
            }
            // The deadline can pass while the command is queued or between two hops; no handle is
            // made then.
            if (transfer->deadline && std::chrono::steady_clock::now() >= *transfer->deadline) {
                auto f = transfer->failure_of(
                    transfer->headers_ready ? FailureKind::Body : FailureKind::Send, "timed out");
                f.timed_out = true;
                transfer->fail(std::move(f));
                return;
            }
            CURL* easy = curl_easy_init();
            if (!easy) {
                transfer->fail(transfer->failure_of(FailureKind::Builder, "curl_easy_init failed"));
                return;
            }
            Transfer* t = transfer.get();
            t->easy = easy;
            t->error_buffer[0] = '\0';
            // Clears what the previous hop left behind. A redirect_to that stayed set would make
            // on_body throw away the body of the real reply.
            t->pending_status = 0;
            t->pending_headers.clear();
            t->redirect_to.reset();
            t->redirect_refused = false;
            const Request& request = t->request;

            curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
            curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
            // Keeps curl from using signals for its timeouts, which does not work well in a
            // program with several threads.
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
            // Redirects are followed by on_header and finish() instead, which apply the origin
            // rule, the hop limit and the change of method.
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
            // Set on the handle of each hop, so a redirect target is held to these two schemes as
            // well.
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &EngineCore::on_header);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &EngineCore::on_body);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
            if (request.receive_buffer_bytes) {
                curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &EngineCore::on_socket);
                curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, t);
                // Closes the connection after use, so a socket with a changed receive buffer does
                // not go back to the pool for other requests.
                curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
            }
            // Kept between 1024 and 524288 bytes: a request for 100 becomes 1024.
            if (request.receive_piece_bytes)
                curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                    static_cast<long>(std::clamp<std::size_t>(*request.receive_piece_bytes, 1024, 512 * 1024)));
            if (t->deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *t->deadline - std::chrono::steady_clock::now());
                // At least 1 ms, because curl reads 0 as no timeout at all, and less than a
                // millisecond left rounds down to 0.
                curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
            }
            if (request.connect_timeout)
                curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));

            switch (t->method) {
            case Method::Get:
                curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
                break;
            case Method::Head:
                curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
                break;
            case Method::Post:
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
                break;
            case Method::Put:
                // POSTFIELDS below makes curl build a POST; this replaces the method word on the
                // request line with PUT.
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
                break;
            case Method::Delete:
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
                break;
            }
            bool has_body = t->send_body && request.body;
            if (has_body || t->method == Method::Post || t->method == Method::Put) {
                // curl keeps the pointer given to POSTFIELDS and does not copy the bytes, so the
                // empty case refers to a static string. The size is set explicitly, so a body may
                // contain zero bytes.
                const std::string& body = has_body ? *request.body : EMPTY;
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            }

            curl_slist* list = nullptr;
            for (const auto& header : request.headers) {
                // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
                std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
                list = curl_slist_append(list, line.c_str());
            }
            if (has_body && !request.content_type.empty())
                list = curl_slist_append(list, ("Content-Type: " + request.content_type).c_str());
            else if (t->method == Method::Post || t->method == Method::Put)
                list = curl_slist_append(list, "Content-Type:"); // no form content type on a bodiless POST
            // Removes the Expect header that curl may add to larger uploads, which would make it
            // wait for an interim reply before sending the body.
            list = curl_slist_append(list, "Expect:");
            // curl does not copy the list, so it is kept here until detach() frees it.
            t->header_list = list;
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

            // From here the map keeps the transfer alive, which the raw pointers given to curl
            // rely on.
            m_active[easy] = transfer;
            ++m_active_count;
            curl_multi_add_handle(m_multi, easy);
        }

        // Takes the transfer off the multi handle; its connection closes when the reply was not complete.
        void detach(Transfer* t)
        {
            if (!t->easy)
                return;
            CURL* easy = t->easy;
            // Order matters: off the multi handle, then cleanup, and the header list last because
            // the easy handle refers to it. A second call returns early on the null handle.
            curl_multi_remove_handle(m_multi, easy);
            curl_easy_cleanup(easy);
            curl_slist_free_all(t->header_list);
            t->header_list = nullptr;
            t->easy = nullptr;
            if (m_active.erase(easy))
                --m_active_count;
        }

        void finish(Transfer* t, CURLcode code)
        {
            // Holds the transfer through this function, since detach() drops the map's reference
            // and that may be the last one.
            auto keep = m_active.count(t->easy) ? m_active[t->easy] : nullptr;
            if (!keep)
                return;
            std::string detail = t->error_buffer[0] ? t->error_buffer : curl_easy_strerror(code);
            long os_error = 0;
            // Has to be read before detach() destroys the handle.
            if (t->easy)
                curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_error);
            bool headers_ready;
            {
                std::lock_guard lock(t->mutex);
                headers_ready = t->headers_ready;
            }
            // The redirect's own body has been read to its end by now. If it broke off instead,
            // the code is not CURLE_OK and the call fails below rather than following.
            if (code == CURLE_OK && t->redirect_to) {
                std::string target = *t->redirect_to;
                int status = t->pending_status;
                detach(t);
                ++t->hops;
                t->url = target;
                // 303 turns the call into a GET without a body, and so do 301 and 302 for a POST.
                // Otherwise method and body stay: a DELETE answered with 301 is sent again as
                // DELETE, and a POST answered with 307 stays a POST with its body.
                if (status == 303 || ((status == 301 || status == 302) && t->method == Method::Post)) {
                    // A HEAD stays a HEAD even after 303; as a GET it would bring a body the
                    // caller did not ask for.
                    if (t->method != Method::Head)
                        t->method = Method::Get;
                    t->send_body = false;
                }
                start(keep);
                return;
            }
            detach(t);
            if (code == CURLE_OK && t->redirect_refused) {
                t->fail(t->failure_of(FailureKind::Redirect, "too many redirects"));
                return;
            }
            // Tested before the general path, because curl reports the 0 returned by on_body as a
            // write error, which would hide the real cause.
            if (t->cap_hit) {
                t->fail(t->failure_of(FailureKind::TooLarge));
                return;
            }
            if (code == CURLE_OK) {
                {
                    std::lock_guard lock(t->mutex);
                    // For a transfer that ended well without on_header having published a head:
                    // the consumer waits for headers_ready, so what was gathered is published now.
                    if (!t->headers_ready) {
                        t->headers_ready = true;
                        t->status = t->pending_status;
                        t->headers = std::move(t->pending_headers);
                        t->effective_url = t->url;
                    }
                    t->done = true;
                }
                t->notify();
                return;
            }
            // The kind tells how far the call got: Body once the reply's head was published,
            // Builder for a URL curl cannot parse, Send for the rest.
            FailureKind kind = FailureKind::Send;
            if (headers_ready)
                kind = FailureKind::Body;
            else if (code == CURLE_URL_MALFORMAT)
                kind = FailureKind::Builder;
            auto f = t->failure_of(kind, detail);
            f.transport_code = static_cast<int>(code);
            f.os_error = static_cast<int>(os_error);
            f.timed_out = code == CURLE_OPERATION_TIMEDOUT;
            f.partial_body = headers_ready && code == CURLE_PARTIAL_FILE;
            // A failed name lookup counts as a failed connect, for the server or for a proxy.
            f.connect_failed = !headers_ready
                && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST
                    || code == CURLE_COULDNT_RESOLVE_PROXY);
            util::log::get("sorvane_talv::http")->debug("{}", f.text());
            t->fail(std::move(f));
        }

        // curl calls this once for each line of the head. A status line starts a new head, header
        // lines add to it, and the empty line at its end decides whether to follow, refuse or
        // publish.
        static size_t on_header(char* data, size_t size, size_t count, void* user)
        {
            auto* t = static_cast<Transfer*>(user);
            size_t length = size * count;
            const auto line = parse_head_line(std::string_view(data, length));
            if (line.kind == HeadLine::Kind::Status) {
                // Drops the headers of an interim reply: after a 103 and then a 200, only those of
                // the 200 remain.
                t->pending_headers.clear();
                t->pending_status = line.status;
                return length;
            }
            if (line.kind == HeadLine::Kind::End) {
                int status = t->pending_status;
                if (status >= 100 && status < 200)
                    return length; // an interim reply; the real status line follows
                if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
                    auto location = find_header(t->pending_headers, "Location");
                    auto target = location ? resolve_location(t->url, *location) : std::nullopt;
                    // A missing or unusable Location also falls through, and the 3xx itself
                    // becomes the reply.
                    if (target && same_origin(t->url, *target)) {
                        // With max_redirects 2, the first and second redirect see hops 0 and 1 and
                        // are followed; the third sees 2 and is refused. finish() acts on either
                        // flag once the transfer is complete.
                        if (t->hops >= t->request.max_redirects)
                            t->redirect_refused = true;
                        else
                            t->redirect_to = std::move(target);
                        return length;
                    }
                    // Another origin: the 3xx is the final reply, so nothing sensitive travels there.
                }
                if (t->request.receive_buffer_bytes) {
                    // A connection taken from the pool was made without the limit.
                    curl_socket_t socket = CURL_SOCKET_BAD;
                    if (curl_easy_getinfo(t->easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK)
                        limit_receive_buffer(socket, *t->request.receive_buffer_bytes);
                }
                // Stays -1 when the server names no length, as with a chunked reply, and
                // content_length is then left empty.
                curl_off_t declared = -1;
                curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
                {
                    std::lock_guard lock(t->mutex);
                    t->headers_ready = true;
                    t->status = status;
                    t->headers = t->pending_headers;
                    if (declared >= 0)
                        t->content_length = static_cast<std::uint64_t>(declared);
                    t->effective_url = t->url;
                }
                t->notify();
                return length;
            }
            if (line.kind == HeadLine::Kind::Header)
                t->pending_headers.emplace_back(std::string(line.name), std::string(line.value));
            return length;
        }

        static void limit_receive_buffer(curl_socket_t socket, int bytes)
        {
            if (socket != CURL_SOCKET_BAD)
                ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }

        // A new socket, before it connects.
        static int on_socket(void* user, curl_socket_t socket, curlsocktype purpose)
        {
            auto* t = static_cast<Transfer*>(user);
            if (purpose == CURLSOCKTYPE_IPCXN && t->request.receive_buffer_bytes)
                limit_receive_buffer(socket, *t->request.receive_buffer_bytes);
            return CURL_SOCKOPT_OK;
        }

        // Returning the full length accepts the piece; any other count makes curl end the transfer
        // with a write error, except the special pause value.
        static size_t on_body(char* data, size_t size, size_t count, void* user)
        {
            auto* t = static_cast<Transfer*>(user);
            size_t length = size * count;
            if (t->redirect_to || t->redirect_refused)
                return length; // the body of a redirect we follow (or refuse) is not the reply
            {
                std::lock_guard lock(t->mutex);
                if (t->done)
                    return 0;
                // A refused piece is not lost: curl delivers it again after the resume. The test
                // comes before received is raised, so those bytes are counted once.
                if (t->buffered >= t->buffer_limit) {
                    t->paused = true;
                    return CURL_WRITEFUNC_PAUSE;
                }
            }
            // A body of exactly the limit passes. With a limit of 10 and 8 bytes received, a piece
            // of 3 makes 11 and stops the transfer, and none of that piece is handed on.
            if (t->request.max_body_bytes && t->received + length > *t->request.max_body_bytes) {
                t->cap_hit = true;
                return 0;
            }
            t->received += length;
            // A sink takes the bytes here on the engine thread. They never enter chunks, so the
            // buffer limit does not hold them back, and a sink that returns false ends the
            // transfer.
            if (t->request.body_sink)
                return t->request.body_sink(t->status, t->headers, std::string_view(data, length)) ? length : 0;
            auto chunk = std::make_shared<const std::string>(data, length);
            {
                std::lock_guard lock(t->mutex);
                t->buffered += length;
                t->chunks.push_back(std::move(chunk));
            }
            t->notify();
            return length;
        }

        static inline const std::string EMPTY;

        CURLM* m_multi = nullptr;
        std::thread m_thread;
        std::once_flag m_stop_once;
        std::mutex m_mutex;
        bool m_stopping = false;
        std::vector<Command> m_commands;
        // Engine thread only.
        std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_active;
        // Atomic because active() reads it from other threads, while the map itself belongs to the
        // engine thread.
        std::atomic<std::size_t> m_active_count { 0 };
    };

} // namespace detail

namespace {

    // An asio service, so that the engine of an io_context stops with it.
    class EngineService : public asio::execution_context::service {
    public:
        using key_type = EngineService;
        static inline asio::execution_context::id id;

        explicit EngineService(asio::execution_context& context)
            : asio::execution_context::service(context)
            , m_engine(Engine::start())
        {
        }
        // Called by asio when the context shuts down. It returns after the engine thread has
        // ended, so no callback runs past this point.
        void shutdown() override { m_engine->stop(); }
        std::shared_ptr<Engine> engine() const { return m_engine; }

    private:
        std::shared_ptr<Engine> m_engine;
    };

    const char* method_name(Method method)
    {
        switch (method) {
        case Method::Get:
            return "GET";
        case Method::Head:
            return "HEAD";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Delete:
            return "DELETE";
        }
        return "GET";
    }

    // Checks the request and fixes what the engine needs, without touching curl. Bad input ends
    // here as a Builder failure, before anything is queued.
    Outcome<std::shared_ptr<detail::Transfer>> prepare(Request request)
    {
        auto url = build_url(request.url, request.query);
        if (!url) {
            Failure f;
            f.kind = FailureKind::Builder;
            f.detail = url.error().message;
            return tl::unexpected(std::move(f));
        }
        auto transfer = std::make_shared<detail::Transfer>();
        transfer->url = *url;
        for (const auto& header : request.headers) {
            std::string_view name = header.name;
            bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                return is_token_char(static_cast<unsigned char>(c));
            });
            // Name and value become one line in start(), where a line break would begin another
            // header. The reason names the header but leaves out its value.
            if (!name_ok || !is_valid_header_value(header.value)) {
                auto f = transfer->failure_of(FailureKind::Builder);
                f.reason = name_ok ? fmt::format("the value of the header “{}” contains a control character", name)
                                   : "invalid header name";
                return tl::unexpected(std::move(f));
            }
        }
        // The content type does not pass through the header loop, yet it becomes a header line as
        // well, so line breaks are refused here.
        if (request.content_type.find_first_of("\r\n") != std::string::npos) {
            auto f = transfer->failure_of(FailureKind::Builder);
            f.reason = "invalid content type";
            return tl::unexpected(std::move(f));
        }
        static spdlog::logger* const log = util::log::get("sorvane_talv::http").get(); // lives until the end
        if (log->should_log(spdlog::level::debug)) {
            std::string headers;
            for (const auto& header : request.headers)
                headers += fmt::format(" [{}: {}]", header.name, header.sensitive ? "<sensitive>" : header.value);
            log->debug("{} {}{}", method_name(request.method), util::text::redact_user_info(transfer->url), headers);
        }
        transfer->method = request.method;
        transfer->send_body = request.body.has_value();
        // At least 1: with a limit of 0, on_body would pause with nothing buffered, and no chunk
        // would ever be taken to trigger the resume.
        transfer->buffer_limit = std::max<std::size_t>(request.buffer_bytes, 1);
        // The clock starts here, so time spent in the command queue counts too.
        if (request.timeout)
            transfer->deadline = std::chrono::steady_clock::now() + *request.timeout;
        // Moved last, because the lines above still read from it.
        transfer->request = std::move(request);
        return transfer;
    }

} // namespace

// ---------------------------------------------------------------------------------------------
// Response

Response::Response(std::shared_ptr<detail::Transfer> transfer)
    : m_transfer(std::move(transfer))
{
}

// Leaves the source without a transfer, so its destructor does nothing and its accessors must not
// be called.
Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept
{
    if (this != &other) {
        // Takes over the old transfer, so that its destructor aborts it if it is still running.
        Response dropped(std::move(*this));
        m_transfer = std::move(other.m_transfer);
    }
    return *this;
}

// Dropping a Response before the body has ended aborts the transfer. Otherwise the engine would
// keep it paused on a full buffer with nobody left to read.
Response::~Response()
{
    if (!m_transfer)
        return;
    bool done;
    {
        std::lock_guard lock(m_transfer->mutex);
        done = m_transfer->done;
    }
    // If the engine is already gone there is nothing to tell it.
    if (!done)
        if (auto engine = m_transfer->engine.lock())
            engine->remove(m_transfer);
}

// These read without the mutex: send() hands out a Response only after headers_ready is set.
int Response::status() const { return m_transfer->status; }
const Headers& Response::headers() const { return m_transfer->headers; }
std::optional<std::uint64_t> Response::content_length() const { return m_transfer->content_length; }
const std::string& Response::url() const { return m_transfer->effective_url; }

std::string Response::status_error_text() const
{
    // Statuses below 500 all read as "client", so this is meant for replies already known to be
    // errors. User info in the URL is redacted.
    return util::text::redact_user_info(fmt::format(
        "HTTP status {} error ({}) for url ({})", status() >= 500 ? "server" : "client", status_text(), url()));
}

// Gives the next piece of the body, or an empty optional at its end. Chunks already buffered come
// before a failure, so a reader gets all that arrived before the break.
rt::Task<Outcome<std::optional<Chunk>>> Response::next_chunk()
{
    auto t = m_transfer;
    for (;;) {
        // Read before the state is examined. Taken afterwards, it could already include a notify
        // that came in between, and the wait would miss it.
        std::uint64_t seen = t->notifier->epoch();
        bool resume = false;
        std::optional<Chunk> chunk;
        {
            std::lock_guard lock(t->mutex);
            if (!t->chunks.empty()) {
                chunk = std::move(t->chunks.front());
                t->chunks.pop_front();
                t->buffered -= (*chunk)->size();
                // Resumes at half the limit rather than just below it, to avoid a pause for every
                // piece. With a limit of 1048576 reading goes on at 524288; with a limit of 1 it
                // goes on when the buffer is empty.
                if (t->paused && t->buffered <= t->buffer_limit / 2) {
                    t->paused = false;
                    resume = true;
                }
            } else if (t->failure) {
                co_return tl::unexpected(*t->failure);
            } else if (t->done) {
                co_return std::optional<Chunk> {};
            }
        }
        if (chunk) {
            // Sent after the lock is released, and as a command, because the handle may be
            // unpaused on the engine thread only.
            if (resume)
                if (auto engine = t->engine.lock())
                    engine->resume(t);
            co_return chunk;
        }
        co_await t->notifier->wait(seen);
    }
}

// Collects the whole body in memory; max_body_bytes is the only bound on its size. On a failure
// the part read so far is dropped.
rt::Task<Outcome<std::string>> Response::text()
{
    std::string body;
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk)
            co_return tl::unexpected(std::move(chunk.error()));
        if (!*chunk)
            co_return body;
        // The three stars open the outcome, the optional and the shared pointer.
        body += ***chunk;
    }
}

// ---------------------------------------------------------------------------------------------
// Engine

Engine::Engine(std::shared_ptr<detail::EngineCore> core)
    : m_core(std::move(core))
{
}

Engine::~Engine() { m_core->stop(); }

std::shared_ptr<Engine> Engine::start()
{
    return std::shared_ptr<Engine>(new Engine(std::make_shared<detail::EngineCore>()));
}

std::shared_ptr<Engine> Engine::of(rt::Runtime& runtime) { return of(runtime.io_context()); }

std::shared_ptr<Engine> Engine::of(asio::execution_context& context)
{
    // asio creates the service on first use and returns the same one afterwards, so the engine
    // thread starts with the first request on a context.
    return asio::use_service<EngineService>(context).engine();
}

rt::Task<std::shared_ptr<Engine>> Engine::current()
{
    auto executor = co_await asio::this_coro::executor;
    co_return of(asio::query(executor, asio::execution::context));
}

std::size_t Engine::active_transfers() const { return m_core->active(); }

void Engine::stop() { m_core->stop(); }

// Returns as soon as the head of the final reply is there; the body is still arriving and is read
// through the Response.
rt::Task<Outcome<Response>> Engine::send(Request request)
{
    auto prepared = prepare(std::move(request));
    if (!prepared)
        co_return tl::unexpected(std::move(prepared.error()));
    auto transfer = *prepared;
    transfer->engine = m_core;
    // Must be set before add(), since the engine thread may call notify() right afterwards.
    transfer->notifier = rt::detail::Notifier::create();
    auto notifier = transfer->notifier;
    // Owns the transfer until it is handed over: an abort while waiting drops it, which stops it.
    Response response(transfer);
    m_core->add(transfer);
    for (;;) {
        std::uint64_t seen = notifier->epoch();
        {
            std::lock_guard lock(transfer->mutex);
            // Tested before failure: a transfer that broke after its head still gives a Response,
            // and next_chunk reports the failure later.
            if (transfer->headers_ready)
                break;
            if (transfer->failure)
                co_return tl::unexpected(*transfer->failure);
        }
        co_await notifier->wait(seen);
    }
    co_return std::move(response);
}

// Blocks the calling thread until the whole body has arrived. It must not be called on the engine
// thread, for instance from a body sink, as that thread does the work waited for.
Outcome<BlockingResponse> Engine::send_blocking(Request request)
{
    // Nobody takes chunks out before the end, so a pause would never be lifted; the largest limit
    // keeps on_body from pausing.
    request.buffer_bytes = std::numeric_limits<std::size_t>::max();
    auto prepared = prepare(std::move(request));
    if (!prepared)
        return tl::unexpected(std::move(prepared.error()));
    auto transfer = *prepared;
    transfer->engine = m_core;
    m_core->add(transfer);
    std::unique_lock lock(transfer->mutex);
    // The predicate also covers a transfer that ended before this wait began.
    transfer->changed.wait(lock, [&] { return transfer->done; });
    if (transfer->failure)
        return tl::unexpected(*transfer->failure);
    BlockingResponse response;
    response.status = transfer->status;
    // Can be moved out because the transfer is done and the engine no longer writes to it.
    response.headers = std::move(transfer->headers);
    response.url = transfer->effective_url;
    for (const auto& chunk : transfer->chunks)
        response.body += *chunk;
    return response;
}

rt::Task<Outcome<Response>> send(Request request)
{
    auto engine = co_await Engine::current();
    co_return co_await engine->send(std::move(request));
}

// ---------------------------------------------------------------------------------------------
// Retries

std::chrono::milliseconds safe_get_backoff(int attempt)
{
    // Doubles from 250 ms and stops at 2 s: attempts 0, 1, 2 and 3 give 250, 500, 1000 and 2000,
    // and later ones stay at 2000. A negative attempt counts as 0.
    return std::chrono::milliseconds(250 << std::min(std::max(attempt, 0), 3));
}

// Reads the header as a number of seconds, at most 2. "1" gives 1, "+1" gives 1 and "120" gives 2;
// a date, "-1" or " 1" gives nothing, and the caller uses its own backoff.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value)
{
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126))
            return std::nullopt;
    }
    if (value.empty() || value == "+" || value == "-")
        return std::nullopt;
    if (value.front() == '+')
        value.remove_prefix(1);
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // A number too large for 64 bits is refused here, not cut down to 2.
    if (ec != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, 2));
}

bool is_retried_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Tries a GET up to SAFE_GET_ATTEMPTS times. It covers the time up to the reply's head; a failure
// while the body is read goes to the caller without another try.
rt::Task<Outcome<Response>> send_safe_get(std::function<Request()> build, std::shared_ptr<rt::Clock> clock)
{
    auto engine = co_await Engine::current();
    for (int attempt = 0;; ++attempt) {
        bool last = attempt + 1 >= SAFE_GET_ATTEMPTS;
        // Built anew for each attempt, because send() consumes the request. The method is then
        // forced to GET, whatever build() chose.
        Request request = build();
        request.method = Method::Get;
        auto result = co_await engine->send(std::move(request));
        std::chrono::steady_clock::duration wait;
        if (!result) {
            // Timeouts and failed connects are tried again; other failures return at once, and the
            // last attempt returns whatever it got.
            if (last || !(result.error().is_timeout() || result.error().is_connect()))
                co_return result;
            wait = safe_get_backoff(attempt);
        } else {
            if (last || !is_retried_status(result->status()))
                co_return result;
            std::optional<std::chrono::seconds> named;
            if (auto header = result->header("Retry-After"))
                named = parse_retry_after(*header);
            wait = named ? std::chrono::steady_clock::duration(*named) : safe_get_backoff(attempt);
            // Destroyed at the end of this block, so the unwanted reply is aborted before the wait
            // and does not stay open through it.
            Response discarded = std::move(*result);
        }
        // A Retry-After of 0 gives a zero wait, and the next attempt follows without a sleep.
        if (wait > std::chrono::steady_clock::duration::zero())
            co_await clock->sleep(wait);
    }
}

} // namespace jellyfin::http
