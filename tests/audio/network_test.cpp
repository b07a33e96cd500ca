/*
 * Tests the path that carries an audio download to the decoder: a sender puts headers, chunks and
 * failures on a bounded queue, and a StreamingSource at the other end turns them into blocking
 * reads. The first group plays the sender by hand, so message order, an early close and a cancel
 * can be set exactly. The second lets spawn_stream fetch from a local FakeJellyfin and checks the
 * requests the server logged as well as what the decoder or reader got. Headers must come first on
 * a queue, and dropping the sender marks its end.
 */
#include "audio/network.h"

#include "audio/decoder.h"
#include "audio_test_util.h"
#include "rt/runtime.h"
#include "support/fake_jellyfin/fake_jellyfin.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace audio_test;
using namespace std::chrono_literals;
namespace network = audio::network;
using test_support::FakeJellyfin;

std::shared_ptr<const std::string> bytes_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string error_of(const audio::IoResult<std::unique_ptr<network::StreamingSource>>& r)
{
    return r ? std::string("ok") : r.error().message;
}

// ---- the reader over a queue driven by hand --------------------------------------------------------

TEST(StreamingSource, FirstMessageDecidesTheReader)
{
    std::atomic<bool> cancel { false };
    {
        // Moving tx into a block of its own destroys the sender at the inner brace, which closes
        // the queue before create looks at it. With the sender still alive, create would have
        // neither a message nor an end to act on.
        auto [tx, rx] = network::make_stream_queue();
        { auto gone = std::move(tx); }
        EXPECT_EQ(error_of(network::StreamingSource::create(std::move(rx), cancel)), "Audio response ended before headers");
    }
    {
        auto [tx, rx] = network::make_stream_queue();
        tx.try_send(network::Chunk { bytes_of("abc") });
        EXPECT_EQ(error_of(network::StreamingSource::create(std::move(rx), cancel)), "Audio response omitted headers");
    }
    {
        auto [tx, rx] = network::make_stream_queue();
        // A failure in first place comes out of create with its text unchanged, which is how an
        // HTTP error gets to the caller before there is any source to read.
        tx.try_send(network::Failure { "HTTP status client error (404 Not Found) for url (x)" });
        EXPECT_EQ(error_of(network::StreamingSource::create(std::move(rx), cancel)),
                  "HTTP status client error (404 Not Found) for url (x)");
    }
}

// Holds both ends of one queue. The source goes on watching cancel after create, so a Reader has
// to stay where it was built; the atomic member rules out copies and moves.
struct Reader {
    std::atomic<bool> cancel { false };
    std::unique_ptr<network::StreamingSource> source;
    // Were source declared after tx, its own initialisation would run after init() and reset the
    // pointer just stored.
    network::StreamSender tx; // made last: init() fills the members above

    explicit Reader(std::optional<std::uint64_t> length)
        : tx(init(length))
    {
    }
    network::StreamSender init(std::optional<std::uint64_t> length)
    {
        auto [sender, receiver] = network::make_stream_queue();
        // The headers are queued before create, which takes the first message: on a single thread
        // nobody could send them later. The result is dereferenced unchecked, so create has to
        // succeed here.
        sender.try_send(network::Headers { length });
        source = std::move(*network::StreamingSource::create(std::move(receiver), cancel));
        // A structured binding is not moved by a plain return, hence the explicit move.
        return std::move(sender);
    }
    // Everything until the end or an error: the byte count, then the error text or "end".
    std::pair<std::uint64_t, std::string> drain()
    {
        std::uint64_t total = 0;
        // 700 does not divide the 10,000-byte chunks used below (14 x 700 = 9,800, 200 left over),
        // so the total has to come out right although reads and chunks do not line up.
        std::uint8_t buffer[700];
        for (;;) {
            auto n = source->read(buffer);
            if (!n)
                return { total, n.error().message };
            // The buffer is never empty, so a 0 here can only mean the end.
            if (*n == 0)
                return { total, "end" };
            total += *n;
        }
    }
};

TEST(StreamingSource, ReadsUntilTheEndAndChecksTheDeclaredLength)
{
    {
        // 1,000,000 declared, 600,000 sent: data up to there, then the length error (recorded).
        Reader r(1'000'000);
        // Sixty chunks are more than the queue holds, so blocking_send waits for the reader. Sent
        // from this thread, they would block before drain() began.
        std::thread feeder([&] {
            for (int i = 0; i < 60; ++i)
                r.tx.blocking_send(network::Chunk { bytes_of(std::string(10'000, 'a')) });
            // r.tx is a member and would live as long as r. Moved into a local, it closes the
            // queue when the lambda returns; without that, drain() would wait for more data.
            auto done = std::move(r.tx);
        });
        auto [total, end] = r.drain();
        feeder.join();
        EXPECT_EQ(total, 600'000u);
        EXPECT_EQ(end, "Audio response ended before its declared length");
        EXPECT_EQ(r.source->signal()->error(), "Audio response ended before its declared length");
        EXPECT_FALSE(r.source->signal()->completed);
        std::uint8_t byte;
        // The length error lasts: a later read fails again instead of answering 0, which a caller
        // would take for a clean end.
        auto again = r.source->read({ &byte, 1 });
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, audio::IoErrorKind::UnexpectedEof);
    }
    {
        // No declared length: empty chunks are skipped, a clean close completes the stream.
        Reader r(std::nullopt);
        // An empty chunk passed through would make read() answer 0, the sign for the end, and the
        // text behind it would be lost.
        r.tx.try_send(network::Chunk { bytes_of("") });
        r.tx.try_send(network::Chunk { bytes_of("hello") });
        r.tx.try_send(network::Chunk { bytes_of("") });
        r.tx.try_send(network::Chunk { bytes_of(" world") });
        { auto done = std::move(r.tx); }
        std::uint8_t buffer[3];
        auto first = r.source->read(buffer);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, 3u);
        // The two texts make 5 + 6 = 11 bytes; 3 were read above, so 8 are left.
        EXPECT_EQ(r.drain(), std::make_pair(std::uint64_t(8), std::string("end")));
        EXPECT_TRUE(r.source->signal()->completed);
        EXPECT_EQ(r.source->signal()->error(), std::nullopt);
    }
}

TEST(StreamingSource, FailuresCancelAndSeeks)
{
    {
        Reader r(std::nullopt);
        r.tx.try_send(network::Chunk { bytes_of("abc") });
        // The failure queues behind the chunk and does not overtake it: the 3 bytes are delivered
        // first, then the error.
        r.tx.try_send(network::Failure { "request or response body error for url (u)" });
        EXPECT_EQ(r.drain(), std::make_pair(std::uint64_t(3), std::string("request or response body error for url (u)")));
        EXPECT_EQ(r.source->signal()->error(), "request or response body error for url (u)");
    }
    {
        Reader r(std::nullopt);
        // init() has already sent one set of headers, so this is the second.
        r.tx.try_send(network::Headers { 5 });
        EXPECT_EQ(r.drain().second, "Duplicate audio response headers");
        EXPECT_EQ(r.source->signal()->error(), "Duplicate audio response headers");
    }
    {
        Reader r(std::nullopt);
        r.tx.try_send(network::Chunk { bytes_of("buffered") });
        // Reading 2 of the 8 bytes leaves 6 at hand, so the failure after the cancel cannot come
        // from a lack of data.
        std::uint8_t buffer[2];
        ASSERT_TRUE(r.source->read(buffer));
        r.cancel = true;
        // An empty buffer answers 0 before anything else; any other read fails, data or not.
        EXPECT_EQ(r.source->read({}).value(), 0u);
        auto cancelled = r.source->read(buffer);
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().message, "Playback cancelled");
    }
    {
        // A reader waiting for data sees the cancel flag without the download's help.
        Reader r(std::nullopt);
        // The sender stays open and silent, so drain() blocks until the flag is raised. The thread
        // uses r by reference and is joined before r goes.
        std::thread raise([&] {
            std::this_thread::sleep_for(50ms);
            r.cancel = true;
        });
        EXPECT_EQ(r.drain().second, "Playback cancelled");
        raise.join();
    }
    Reader r(std::nullopt);
    EXPECT_FALSE(r.source->seekable());
    // Even a move by 0 is refused from each starting point, so the source cannot be asked for its
    // position this way.
    for (auto from : { audio::SeekFrom::Start, audio::SeekFrom::End, audio::SeekFrom::Current }) {
        auto s = r.source->seek(from, 0);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), (audio::IoError { audio::IoErrorKind::Unsupported, "streaming audio source cannot seek" }));
    }
}

// ---- against the test server ----------------------------------------------------------------------

class StreamFromServer : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the server, its request log and its
    // scripted faults start afresh.
    void SetUp() override
    {
        m_user = m_server.add_user("alice", "secret");
        m_token = m_server.token_for(m_user);
    }
    std::string track(const std::filesystem::path& file)
    {
        test_support::FakeTrack t;
        t.name = file.stem().string();
        t.file = file;
        return m_server.add_track(t);
    }
    std::string static_url(const std::string& id) { return m_server.url() + "/Audio/" + id + "/stream?static=true"; }

    // Decodes a spawned stream; the error text or "ok", and the frames.
    std::pair<std::string, std::uint64_t> decode(const std::string& url, std::optional<std::string> token,
                                                 network::StreamOptions options = {})
    {
        // The address is used twice: here for the request, and below by the decoder, which takes a
        // format hint from its path.
        auto spawned = network::spawn_stream(m_runtime, url, std::move(token), options);
        std::atomic<bool> cancel { false };
        std::uint64_t frames = 0;
        // Output is asked for at 48,000 Hz from the start. The callback counts the frame, then
        // returns true to go on.
        auto r = audio::decoder::decode_stream(url, std::move(spawned.receiver), 48000, 0, cancel,
                                               [&](float, float) { return ++frames, true; });
        // The decoder can give up while the download is still running, so the task is ended on
        // success and failure alike.
        spawned.task.abort();
        return { r ? std::string("ok") : r.error().message, frames };
    }

    FakeJellyfin m_server; // legacy authorization off: only "Authorization" carries the token
    // Declared after m_server and therefore destroyed before it, while the server still exists.
    rt::Runtime m_runtime;
    std::string m_user;
    std::string m_token;
};

TEST_F(StreamFromServer, StaticAndTranscodedStreamsDecodeWithBothTokenHeaders)
{
    const auto id = track(fixture(format_named("flac")));
    auto [result, frames] = decode(static_url(id), m_token);
    EXPECT_EQ(result, "ok");
    // 480,000 frames at 48,000 Hz are the fixture's ten seconds.
    EXPECT_NEAR(double(frames), 480000, 1);
    auto request = m_server.last("GET /Audio/*/stream");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("X-Emby-Token"), m_token);
    ASSERT_TRUE(request->header("Authorization"));
    EXPECT_NE(request->header("Authorization")->find("Token=\"" + m_token + "\""), std::string::npos);
    // A plain stream asks for the whole body; a Range header would mean that the fallback through
    // ranges had been used.
    EXPECT_EQ(request->header("Range"), std::nullopt);
    EXPECT_EQ(request->header("Accept-Encoding"), std::nullopt);

    // The transcode: chunked MP3 without a length, hinted by its path.
    auto [mp3, mp3_frames] = decode(m_server.url() + "/Audio/" + id + "/stream.mp3?audioBitRate=320000", m_token);
    EXPECT_EQ(mp3, "ok");
    EXPECT_NEAR(double(mp3_frames), 480000, 4800);
}

// An M4A with its index at the end cannot be streamed; its static address offers ranges, so it plays
// through those instead of failing.
TEST_F(StreamFromServer, IndexAtTheEndPlaysThroughRanges)
{
    const auto id = track(fixture(format_named("m4a-moov-at-end")));
    auto [result, frames] = decode(static_url(id), m_token);
    EXPECT_EQ(result, "ok");
    EXPECT_NEAR(double(frames), 480375, 1);
    // One request for the plain stream, then at least one for a range.
    EXPECT_GE(m_server.count("GET /Audio/*/stream"), 2u);
    // Without ranges on offer the stream's own failure stands (another track: the first is cached).
    const auto other = track(fixture(format_named("m4a-moov-at-end")));
    m_server.always("GET /Audio/*/stream", test_support::fault::ignore_range());
    // The text is the decoder's, not the range reader's "Server did not honour HTTP Range": the
    // fallback's own failure does not replace the first one.
    EXPECT_EQ(decode(static_url(other), m_token).first, "Invalid data found when processing input");
}

TEST_F(StreamFromServer, RadioWithoutTokenSendsNoTokenHeaders)
{
    FakeJellyfin radio(test_support::FakeJellyfinOptions { .require_auth = false, .streams_require_auth = false });
    test_support::FakeTrack t;
    t.file = fixture(format_named("mp3-cbr-no-xing"));
    const auto id = radio.add_track(t);
    auto [result, frames] = decode(radio.url() + "/Audio/" + id + "/stream", std::nullopt);
    EXPECT_EQ(result, "ok");
    EXPECT_GT(frames, 470000u);
    auto request = radio.last("GET /Audio/*/stream");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("X-Emby-Token"), std::nullopt);
    EXPECT_EQ(request->header("Authorization"), std::nullopt);

    // A station may move to another host; a library stream with its token may not.
    FakeJellyfin hop(test_support::FakeJellyfinOptions { .require_auth = false, .streams_require_auth = false });
    const auto hop_id = hop.add_track(t);
    hop.script("GET /Audio/*/stream", { test_support::fault::redirect(302, radio.url() + "/Audio/" + id + "/stream") });
    auto moved = decode(hop.url() + "/Audio/" + hop_id + "/stream", std::nullopt);
    EXPECT_EQ(moved.first, "ok");
    // The first request was the direct decode above, the second came through the redirect.
    EXPECT_EQ(radio.count("GET /Audio/*/stream"), 2u);

    const auto own_id = track(t.file);
    m_server.script("GET /Audio/*/stream", { test_support::fault::redirect(302, radio.url() + "/Audio/" + id + "/stream") });
    // An unchanged count afterwards shows that the redirect was refused before the other server
    // was contacted.
    const auto requests_before = radio.count("GET /Audio/*/stream");
    auto refused = decode(m_server.url() + "/Audio/" + own_id + "/stream", m_token);
    // rfind with position 0 tests for a prefix, so whatever follows in the text is left open.
    EXPECT_EQ(refused.first.rfind("Audio stream redirected to another server (302 Found)", 0), 0u) << refused.first;
    EXPECT_EQ(radio.count("GET /Audio/*/stream"), requests_before);
}

TEST_F(StreamFromServer, FailuresReachTheDecoderAsTexts)
{
    const auto id = track(fixture(format_named("wav-s16")));
    const auto url = static_url(id);
    const auto size = std::filesystem::file_size(fixture(format_named("wav-s16")));

    EXPECT_EQ(decode(static_url("0123456789abcdef0123456789abcdef"), m_token).first,
              "HTTP status client error (404 Not Found) for url (" + static_url("0123456789abcdef0123456789abcdef") + ")");

    // The cut leaves about a third of the 1.7 MB file, so the frame count has to stay below the
    // full 480,000.
    m_server.script("GET /Audio/*/stream", { test_support::fault::truncate_after(600'000) });
    auto truncated = decode(url, m_token);
    EXPECT_EQ(truncated.first, "Audio response ended before its declared length");
    EXPECT_LT(truncated.second, 480000u);

    // Without a declared length the same cut is simply the end.
    auto cut_chunked = test_support::fault::truncate_after(600'000);
    cut_chunked.chunked = true;
    m_server.script("GET /Audio/*/stream", { cut_chunked });
    EXPECT_EQ(decode(url, m_token).first, "ok");

    // A token that would inject a header is refused before any request.
    m_server.clear_requests();
    EXPECT_EQ(decode(url, m_token + "\r\nX-Injected: yes").first, "Access token contains a control character");
    EXPECT_EQ(m_server.count("**"), 0u);

    // Stalls, before the headers and in the body, end after the stall time-out.
    const network::StreamOptions quick { 10'000ms, 1'500ms };
    m_server.script("GET /Audio/*/stream", { test_support::fault::stall() });
    EXPECT_EQ(decode(url, m_token, quick).first, "Audio stream stalled: no data for 1500 ms");
    // Here headers and a third of the body arrive first, so the limit is tested on a stream
    // already being decoded.
    m_server.script("GET /Audio/*/stream", { test_support::fault::stall_after(size / 3) });
    EXPECT_EQ(decode(url, m_token, quick).first, "Audio stream stalled: no data for 1500 ms");
}

TEST_F(StreamFromServer, AReaderThatStopsHoldsBackTheDownload)
{
    const auto file = fixture(format_named("flac"), "pink", 300); // tens of MB, far beyond socket buffers
    const auto size = std::filesystem::file_size(file);
    const auto id = track(file);
    auto spawned = network::spawn_stream(m_runtime, static_url(id), m_token);
    std::atomic<bool> cancel { false };
    auto source = network::StreamingSource::create(std::move(spawned.receiver), cancel);
    ASSERT_TRUE(source) << source.error().message;
    std::vector<std::uint8_t> buffer(4096);
    // One read proves the stream is running; from here on nobody takes data off the queue.
    ASSERT_TRUE((*source)->read(buffer));

    // Wait until the server has stopped sending (its count holds still for half a second).
    std::uint64_t sent = 0;
    int still = 0;
    // Five equal polls in a row, 100 ms apart, count as stopped: 3, 4, 4, 4, 4, 4, 4 MB gives 0,
    // 0, 1, 2, 3, 4, 5. Any progress sets the count back to 0, and the loop gives up after 200
    // polls, about 20 s.
    for (int i = 0; i < 200 && still < 5; ++i) {
        std::this_thread::sleep_for(100ms);
        auto now = m_server.last("GET /Audio/*/stream")->body_bytes_sent;
        still = now == sent ? still + 1 : 0;
        sent = now;
    }
    EXPECT_EQ(still, 5);
    // The full queue holds up the download, and the socket buffers then fill until the server
    // cannot send.
    EXPECT_LT(sent, size / 2);
    EXPECT_EQ((*source)->bytes_delivered(), 4096u);

    // Nothing was lost: the rest arrives once reading goes on, byte for byte.
    const auto expected = test_support::read_file_bytes(file);
    // Starts with the 4,096 bytes already taken, since read_to_end appends to what is there.
    std::vector<std::uint8_t> all(buffer.begin(), buffer.end());
    EXPECT_EQ(read_to_end(**source, all), std::nullopt);
    EXPECT_TRUE(all == expected);
    EXPECT_TRUE((*source)->signal()->completed);
}

TEST_F(StreamFromServer, QueueHoldsAtMostEightChunksAndAbortEndsTheRead)
{
    const auto file = fixture(format_named("flac"), "pink", 300);
    const auto id = track(file);
    auto spawned = network::spawn_stream(m_runtime, static_url(id), m_token);
    // A reference into spawned, for use only until the receiver is moved into create below.
    auto& receiver = spawned.receiver;
    // Nobody reads: the queue fills to its capacity and stays there.
    for (int i = 0; i < 100 && receiver.queued() < network::QUEUE_CAPACITY; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(receiver.queued(), network::QUEUE_CAPACITY);
    // The highest level ever reached, which would show a brief overshoot that the polling missed.
    EXPECT_LE(receiver.max_queued(), network::QUEUE_CAPACITY);

    std::atomic<bool> cancel { false };
    auto source = network::StreamingSource::create(std::move(spawned.receiver), cancel);
    ASSERT_TRUE(source);
    // Runs beside the read below, so the abort has to land while data is still to come; the 300 s
    // fixture provides that.
    std::thread aborter([&] {
        std::this_thread::sleep_for(100ms);
        spawned.task.abort();
    });
    // Reading on: the abort closes the queue, so the read ends short of the declared length.
    std::vector<std::uint8_t> received;
    const auto end = read_to_end(**source, received);
    aborter.join();
    EXPECT_EQ(end, "Audio response ended before its declared length");
    EXPECT_LT((*source)->bytes_delivered(), std::filesystem::file_size(file));
}

} // namespace
