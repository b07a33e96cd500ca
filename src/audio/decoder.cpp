#include "audio/decoder.h"

#include "audio/flac_seek.h"
#include "audio/media_input.h"
#include "audio/mp3_seek.h"
#include "audio/network.h"
#include "audio/range_source.h"
#include "audio/seek_trace.h"
#include "util/text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

namespace audio::decoder {
namespace {

using media::MediaInput;

// Consecutive packets that fail to decode before the source fails (about 2 s of AAC, 4 s of MP3).
constexpr int MAX_CONSECUTIVE_FAILED_PACKETS = 100;

enum class SourceKind { Stream, File, Range };

struct Packet {
    AVPacket* p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
};

struct Frame {
    AVFrame* p = av_frame_alloc();
    ~Frame() { av_frame_free(&p); }
};

struct Codec {
    AVCodecContext* p = nullptr;
    ~Codec() { avcodec_free_context(&p); }
};

std::optional<double> seconds_of(std::int64_t ts, AVRational tb)
{
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0)
        return std::nullopt;
    // Whole seconds plus fraction, so long files keep their precision.
    const auto whole = ts / tb.den * tb.num;
    const auto rest = ts % tb.den * tb.num;
    return double(whole) + double(rest) / double(tb.den);
}

std::string optional_seconds(std::optional<double> value)
{
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string timestamp_text(std::int64_t ts) { return ts == AV_NOPTS_VALUE ? std::string("None") : std::to_string(ts); }

// Converts decoded buffers of any rate, sample format and channel set to interleaved stereo
// 32-bit floats at the output rate. Band-limited (libswresample): frame 0 of the output is aligned
// with frame 0 of the input, and about 16 output frames stay inside until flush().
class Resampler {
public:
    static constexpr int MAX_INPUT_RATE = 768'000;

    ~Resampler() { reset(); }

    bool matches(const AVFrame* frame) const
    {
        return m_swr && frame->sample_rate == m_rate && frame->format == m_format
            && av_channel_layout_compare(&frame->ch_layout, &m_layout) == 0;
    }

    util::Result<void> configure(const AVFrame* frame, std::uint32_t output_rate)
    {
        return configure(frame->sample_rate, frame->format, frame->ch_layout, output_rate);
    }

    util::Result<void> configure(int rate, int format, const AVChannelLayout& layout, std::uint32_t output_rate)
    {
        reset();
        // A header can declare any rate; converting from one far past real audio takes the filter
        // minutes to set up.
        if (rate <= 0 || rate > MAX_INPUT_RATE)
            return util::fail(fmt::format("Unsupported sample rate: {} Hz", rate));
        AVChannelLayout stereo {};
        av_channel_layout_default(&stereo, 2);
        if (av_channel_layout_copy(&m_layout, &layout) < 0)
            return util::fail(media::library_error_text(AVERROR(ENOMEM)));
        m_rate = rate;
        m_format = format;
        int ret = swr_alloc_set_opts2(&m_swr, &stereo, AV_SAMPLE_FMT_FLT, int(output_rate), &m_layout,
                                      AVSampleFormat(format), rate, 0, nullptr);
        av_channel_layout_uninit(&stereo);
        if (ret < 0)
            return util::fail(media::library_error_text(ret));
        // Left takes channel 0, right channel 1 (channel 0 again for mono): no downmix, no -3 dB pan.
        const int in_channels = m_layout.nb_channels;
        std::vector<double> matrix(std::size_t(2 * in_channels), 0.0);
        matrix[0] = 1.0;
        matrix[std::size_t(in_channels + (in_channels > 1 ? 1 : 0))] = 1.0;
        ret = swr_set_matrix(m_swr, matrix.data(), in_channels);
        if (ret >= 0)
            ret = swr_init(m_swr);
        if (ret < 0)
            return util::fail(media::library_error_text(ret));
        return {};
    }

    // Converts frames [first, nb_samples) of `frame`; the output is in samples(), frames answered.
    util::Result<int> convert(const AVFrame* frame, int first)
    {
        const int count = frame->nb_samples - first;
        const int bytes = av_get_bytes_per_sample(AVSampleFormat(frame->format));
        const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
        const int channels = frame->ch_layout.nb_channels;
        m_inputs.resize(std::size_t(planar ? channels : 1));
        for (std::size_t i = 0; i < m_inputs.size(); ++i)
            m_inputs[i] = frame->extended_data[i] + std::size_t(first) * std::size_t(bytes) * (planar ? 1 : std::size_t(channels));
        return run(m_inputs.data(), count);
    }

    // Drains what the filter still holds.
    util::Result<int> flush()
    {
        if (!m_swr)
            return 0;
        return run(nullptr, 0);
    }

    const float* samples() const { return m_out.data(); }

    void reset()
    {
        swr_free(&m_swr);
        av_channel_layout_uninit(&m_layout);
        m_rate = 0;
        m_format = -1;
    }

private:
    util::Result<int> run(const std::uint8_t** inputs, int count)
    {
        const int capacity = swr_get_out_samples(m_swr, count);
        if (capacity < 0)
            return util::fail(media::library_error_text(capacity));
        if (m_out.size() < std::size_t(capacity) * 2 + 2)
            m_out.resize(std::size_t(capacity) * 2 + 2); // only grows
        auto* out = reinterpret_cast<std::uint8_t*>(m_out.data());
        const int produced = swr_convert(m_swr, &out, capacity + 1, inputs, count);
        if (produced < 0)
            return util::fail(media::library_error_text(produced));
        return produced;
    }

    SwrContext* m_swr = nullptr;
    AVChannelLayout m_layout {};
    int m_rate = 0;
    int m_format = -1;
    std::vector<const std::uint8_t*> m_inputs;
    std::vector<float> m_out;
};

struct Request {
    SourceKind kind;
    std::string label; // already quoted for files and ranges
    std::uint32_t output_rate;
    double start_seconds; // files and ranges
    std::uint64_t start_ticks; // streams
    std::uint64_t frame_limit;
    const std::atomic<bool>& cancel;
    bool* delivered_any;
    const FrameSink& sink;
    const StreamSignal* signal;
    // Set: the decoder's strict error checks, and what they report is counted here.
    std::uint64_t* damage = nullptr;
};

// What a FLAC seek reads of the frames from the target's on, to decode them before the library's
// parser gives its first packet: a few frames of 4,608 stereo samples.
constexpr std::size_t LEAD_IN_BYTES = 65'536;

// One call's decoding state (nothing survives the call).
class Session {
public:
    Session(MediaInput& input, const Request& request)
        : m_input(input)
        , m_request(request)
        , m_stream(request.kind == SourceKind::Stream)
    {
    }

    util::Result<std::uint64_t> run()
    {
        AVStream* track = m_input.track();
        m_time_base = track->time_base;
        m_start_time = track->start_time == AV_NOPTS_VALUE ? 0 : track->start_time;

        if (!m_stream && track->codecpar->sample_rate <= 0)
            return util::fail("Audio sample rate is unavailable");
        // The decoder and the rate converter (whose filter takes a while to build) are set up before
        // the seek's reads, which may wait for bytes still arriving.
        // A failed seek is still reported before a decoder that could not be made.
        Codec codec;
        const auto made = make_codec(codec);
        if (made)
            prepare_resampler(*codec.p);
        if (m_stream) {
            m_remaining_skip = double(m_request.start_ticks) / TICKS_PER_SECOND;
        } else {
            if (auto sought = seek_to_start(); !sought)
                return tl::unexpected(sought.error());
        }
        if (!made)
            return tl::unexpected(made.error());
        if (!m_stream && m_request.frame_limit == 0)
            return 0;

        Packet packet;
        Frame frame;
        if (auto fed = feed_lead_in(codec.p, packet.p, frame.p); !fed)
            return tl::unexpected(fed.error());
        else if (!*fed)
            return m_delivered;
        for (;;) {
            if (cancelled())
                return m_delivered;
            const int ret = av_read_frame(m_input.format(), packet.p);
            if (ret < 0) {
                auto end = end_of_data(ret);
                if (!end)
                    return tl::unexpected(end.error());
                if (!*end)
                    return m_delivered; // cancelled: no drain
                break;
            }
            if (packet.p->stream_index != track->index) {
                av_packet_unref(packet.p);
                continue;
            }
            auto step = decode(codec.p, packet.p, frame.p);
            av_packet_unref(packet.p);
            if (!step)
                return tl::unexpected(step.error());
            if (!*step)
                return m_delivered;
        }

        // A clean end: drain the codec and the rate converter.
        auto step = decode(codec.p, nullptr, frame.p);
        if (!step)
            return tl::unexpected(step.error());
        if (*step && m_resampler_ready) {
            auto produced = m_resampler.flush();
            if (!produced)
                return tl::unexpected(produced.error());
            emit(*produced);
        }
        return m_delivered;
    }

private:
    bool cancelled() const { return m_request.cancel.load(std::memory_order_acquire); }
    bool limit_reached() const { return !m_stream && m_delivered >= m_request.frame_limit; }

    util::Result<void> seek_to_start()
    {
        const double start = m_request.start_seconds;
        if (!(start > 0)) {
            m_remaining_skip = 0;
            return {};
        }
        const AVRational tb = m_time_base;
        std::int64_t ts = 0;
        if (tb.num > 0 && tb.den > 0) {
            const double whole = std::trunc(start);
            const double fraction = start - whole;
            ts = av_rescale(std::int64_t(whole), tb.den, tb.num) + std::llround(fraction * tb.den / tb.num);
        }
        ts += m_start_time;
        // An MP3 is scanned from a frame near the target rather than from its start.
        mp3_seek::index_before(m_input.format(), m_input.track(), ts, &m_input.source());
        // A FLAC file is entered at the frame that holds the target, found where its length puts it.
        flac_seek::index_around(m_input.format(), m_input.track(), ts, &m_input.source());
        const int ret = avformat_seek_file(m_input.format(), m_input.track_index(), INT64_MIN, ts, ts, 0);
        if (ret < 0)
            return util::fail(m_input.error_text(ret));
        // The frames from the target's are decoded from their bytes at once, and the library goes on
        // after them (its parser would first buffer about ten frames).
        if (auto lead = flac_seek::lead_in(m_input.format(), m_input.track(), ts, LEAD_IN_BYTES)) {
            const auto next = std::int64_t(lead->next_sample);
            if (avformat_seek_file(m_input.format(), m_input.track_index(), INT64_MIN, next, next, 0) >= 0) {
                m_lead = std::move(lead->frames);
            } else if (const int back = avformat_seek_file(m_input.format(), m_input.track_index(), INT64_MIN, ts, ts, 0);
                       back < 0) {
                return util::fail(m_input.error_text(back));
            }
        }
        // The library does not say where it landed: that is learnt at the first decoded buffer.
        m_reached_pending = true;
        return {};
    }

    // The frames lead_in read, as packets; false: stop with success.
    util::Result<bool> feed_lead_in(AVCodecContext* codec, AVPacket* packet, AVFrame* frame)
    {
        auto lead = std::exchange(m_lead, {});
        for (const auto& f : lead) {
            if (cancelled())
                return false;
            if (av_new_packet(packet, int(f.bytes.size())) < 0)
                return util::fail(media::library_error_text(AVERROR(ENOMEM)));
            std::copy(f.bytes.begin(), f.bytes.end(), packet->data);
            packet->pts = packet->dts = std::int64_t(f.first_sample) + m_start_time;
            packet->duration = f.block_size;
            packet->stream_index = m_input.track_index();
            packet->flags |= AV_PKT_FLAG_KEY;
            auto step = decode(codec, packet, frame);
            av_packet_unref(packet);
            if (!step || !*step)
                return step;
        }
        return true;
    }

    // The converter for the format the opened decoder announces; the first buffer sets it up again
    // when it differs, and reports any failure.
    void prepare_resampler(const AVCodecContext& codec)
    {
        if (codec.sample_rate <= 0 || codec.sample_fmt == AV_SAMPLE_FMT_NONE || codec.ch_layout.nb_channels <= 0)
            return;
        if (m_resampler.configure(codec.sample_rate, codec.sample_fmt, codec.ch_layout, m_request.output_rate))
            m_resampler_ready = true;
        else
            m_resampler.reset();
    }

    util::Result<void> make_codec(Codec& codec)
    {
        const AVCodecParameters* params = m_input.track()->codecpar;
        const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
        if (!decoder)
            return util::fail(media::library_error_text(AVERROR_DECODER_NOT_FOUND));
        codec.p = avcodec_alloc_context3(decoder);
        if (!codec.p)
            return util::fail(media::library_error_text(AVERROR(ENOMEM)));
        int ret = avcodec_parameters_to_context(codec.p, params);
        if (ret >= 0) {
            codec.p->pkt_timebase = m_time_base;
            if (m_request.damage)
                media::use_strict_checks(*codec.p);
            ret = avcodec_open2(codec.p, decoder, nullptr);
        }
        if (ret < 0)
            return util::fail(media::library_error_text(ret));
        return {};
    }

    // After a failed packet read: true for the end of data, false for a cancel, or the error.
    util::Result<bool> end_of_data(int ret)
    {
        const auto& source_error = m_input.source_error();
        if (m_stream) {
            if (cancelled())
                return false;
            if (m_request.signal) {
                if (auto text = m_request.signal->error())
                    return util::fail(*text);
            }
            if (source_error)
                return util::fail(source_error->message);
            if (ret == AVERROR_EOF)
                return true;
            return util::fail(media::library_error_text(ret));
        }
        if (source_error) {
            if (source_error->kind == IoErrorKind::UnexpectedEof)
                return true;
            return util::fail(source_error->message);
        }
        if (ret == AVERROR_EOF)
            return true;
        return util::fail(media::library_error_text(ret));
    }

    // Sends one packet (null: drain) and handles every buffer it yields. False: stop with success.
    util::Result<bool> decode(AVCodecContext* codec, const AVPacket* packet, AVFrame* frame)
    {
        if (packet && (packet->flags & AV_PKT_FLAG_CORRUPT))
            count_damage();
        int ret = avcodec_send_packet(codec, packet);
        if (ret < 0 && ret != AVERROR_EOF) {
            if (ret != AVERROR(EAGAIN))
                count_damage();
            return skip_damaged(ret);
        }
        for (;;) {
            ret = avcodec_receive_frame(codec, frame);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return true;
            if (ret < 0) {
                count_damage();
                return skip_damaged(ret);
            }
            if (m_request.damage && media::frame_damaged(*frame))
                count_damage();
            m_failed_packets = 0;
            auto handled = handle_buffer(frame);
            av_frame_unref(frame);
            if (!handled || !*handled)
                return handled;
        }
    }

    void count_damage()
    {
        if (m_request.damage)
            ++*m_request.damage;
    }

    // A damaged packet is skipped whatever code the decoder gives it (AAC reports damage as "patches
    // welcome" and as untagged codes); out of memory is not damage, and a long run of failures means
    // the stream cannot be decoded at all.
    util::Result<bool> skip_damaged(int ret)
    {
        if (ret == AVERROR(ENOMEM) || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF
            || ++m_failed_packets > MAX_CONSECUTIVE_FAILED_PACKETS)
            return util::fail(media::library_error_text(ret));
        return true;
    }

    util::Result<bool> handle_buffer(const AVFrame* frame)
    {
        const int channels = frame->ch_layout.nb_channels;
        const int rate = frame->sample_rate;
        if (channels <= 0 || rate <= 0 || m_request.output_rate == 0)
            return util::fail("Invalid audio format");
        const std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        const auto packet_seconds = seconds_of(pts == AV_NOPTS_VALUE ? pts : pts - m_start_time, m_time_base);

        if (m_reached_pending) {
            m_reached_pending = false;
            // Where the seek landed; without any timestamp assume the target itself.
            m_reached = packet_seconds.value_or(m_request.start_seconds);
            m_remaining_skip = std::max(0.0, std::max(m_request.start_seconds, 0.0) - m_reached);
        }
        if (!m_first_packet_traced) {
            m_first_packet_traced = true;
            trace_first_packet(pts, packet_seconds, frame->nb_samples, rate);
        }

        int first = 0;
        if (m_remaining_skip > 0) {
            const auto n = std::llround(m_remaining_skip * rate);
            if (n >= frame->nb_samples) {
                m_remaining_skip = std::max(0.0, m_remaining_skip - double(frame->nb_samples) / rate);
                return true;
            }
            first = int(n);
            m_remaining_skip = 0;
        }

        if (!m_resampler.matches(frame)) {
            if (m_resampler_ready) {
                auto tail = m_resampler.flush();
                if (!tail)
                    return tl::unexpected(tail.error());
                if (!emit(*tail))
                    return false;
            }
            m_resampler_ready = false;
            if (auto configured = m_resampler.configure(frame, m_request.output_rate); !configured)
                return tl::unexpected(configured.error());
            m_resampler_ready = true;
        }
        auto produced = m_resampler.convert(frame, first);
        if (!produced)
            return tl::unexpected(produced.error());

        if (!m_first_pcm_traced) {
            m_first_pcm_traced = true;
            std::optional<double> first_seconds;
            if (packet_seconds)
                first_seconds = *packet_seconds + double(first) / rate;
            trace_first_pcm(first_seconds, pts, first);
        }
        return emit(*produced);
    }

    // Hands the converted frames to the sink. False: stop (cancel, sink, limit).
    bool emit(int frames)
    {
        // Without a sink the frames are only counted.
        if (!m_request.sink) {
            std::uint64_t counted = std::uint64_t(std::max(frames, 0));
            if (!m_stream)
                counted = std::min(counted, m_request.frame_limit - m_delivered);
            if (counted > 0 && cancelled())
                return false;
            if (counted > 0 && m_request.delivered_any)
                *m_request.delivered_any = true;
            m_delivered += counted;
            return !limit_reached();
        }
        const float* samples = m_resampler.samples();
        for (int i = 0; i < frames; ++i) {
            if (limit_reached())
                return false;
            if (cancelled())
                return false;
            if (m_request.delivered_any)
                *m_request.delivered_any = true;
            if (!m_request.sink(samples[2 * i], samples[2 * i + 1]))
                return false;
            ++m_delivered;
        }
        return !limit_reached();
    }

    void trace_first_packet(std::int64_t pts, std::optional<double> seconds, int frames, int rate)
    {
        if (m_stream)
            seek_trace::record(
                "decoder stream_first_packet pts={} source_seconds={} decoded_frames={} sample_rate={} requested_start_ticks={}",
                timestamp_text(pts), optional_seconds(seconds), frames, rate, m_request.start_ticks);
        else
            seek_trace::record("decoder file_first_packet source={} pts={} source_seconds={} decoded_frames={} sample_rate={} "
                               "requested_start_seconds={:.6f} actual_seek_seconds={:.6f}",
                               m_request.label, timestamp_text(pts), optional_seconds(seconds), frames, rate,
                               m_request.start_seconds, m_reached);
    }

    void trace_first_pcm(std::optional<double> seconds, std::int64_t pts, int offset)
    {
        if (m_stream)
            seek_trace::record("decoder stream_first_pcm source_seconds={} packet_pts={} first_sample_offset_frames={:.3f}",
                               optional_seconds(seconds), timestamp_text(pts), double(offset));
        else
            seek_trace::record("decoder file_first_pcm source={} source_seconds={} packet_pts={} first_sample_offset_frames={:.3f}",
                               m_request.label, optional_seconds(seconds), timestamp_text(pts), double(offset));
    }

    MediaInput& m_input;
    const Request& m_request;
    const bool m_stream;
    AVRational m_time_base { 0, 1 };
    std::int64_t m_start_time = 0;
    double m_remaining_skip = 0;
    double m_reached = 0;
    bool m_reached_pending = false;
    // Packets that failed to decode since the last decoded buffer.
    int m_failed_packets = 0;
    bool m_first_packet_traced = false;
    bool m_first_pcm_traced = false;
    Resampler m_resampler;
    bool m_resampler_ready = false;
    std::vector<flac_seek::LeadFrame> m_lead;
    std::uint64_t m_delivered = 0;
};

std::string file_label(const std::filesystem::path& path)
{
    const auto name = path.filename().string();
    return name.empty() ? std::string("cached-audio-file") : name;
}

} // namespace

std::optional<std::string> stream_url_hint(std::string_view url)
{
    const auto path = url.substr(0, url.find('?'));
    const auto dot = path.rfind('.');
    const auto ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (ext.find('/') != std::string_view::npos || ext.size() > 5)
        return std::nullopt;
    return std::string(ext);
}

namespace {

util::Result<std::uint64_t> run_seekable(std::unique_ptr<ByteSource> source, std::string_view label,
                                         std::string_view hint, std::uint32_t output_rate, double start_seconds,
                                         std::uint64_t frame_limit, const std::atomic<bool>& cancel,
                                         bool* delivered_any, const FrameSink& sink, std::uint64_t* damage)
{
    const auto quoted_label = util::text::debug_quoted(label);
    seek_trace::record("decoder file_begin source={} requested_start_seconds={:.6f} output_rate={}", quoted_label,
                       start_seconds, output_rate);
    auto input = MediaInput::open(std::move(source), hint);
    if (!input)
        return tl::unexpected(input.error());
    const Request request { SourceKind::Range, quoted_label, output_rate, start_seconds, 0, frame_limit, cancel,
        delivered_any, sink, nullptr, damage };
    return Session(**input, request).run();
}

} // namespace

util::Result<std::uint64_t> decode_seekable(std::unique_ptr<ByteSource> source, std::string_view label,
                                            std::string_view hint, std::uint32_t output_rate, double start_seconds,
                                            std::uint64_t frame_limit, const std::atomic<bool>& cancel,
                                            bool* delivered_any, const FrameSink& sink)
{
    return run_seekable(std::move(source), label, hint, output_rate, start_seconds, frame_limit, cancel,
                        delivered_any, sink, nullptr);
}

util::Result<void> decode_unseekable(std::unique_ptr<ByteSource> source, std::shared_ptr<StreamSignal> signal,
                                     std::string_view url, std::uint32_t output_rate, std::uint64_t start_ticks,
                                     const std::atomic<bool>& cancel, const FrameSink& sink)
{
    const auto hint = stream_url_hint(url).value_or("");
    auto input = MediaInput::open(std::move(source), hint);
    if (!input) {
        // A stream that failed while it was probed says why itself.
        if (signal) {
            if (auto text = signal->error())
                return util::fail(*text);
        }
        return tl::unexpected(input.error());
    }
    const Request request { SourceKind::Stream, std::string(url.substr(0, url.find('?'))), output_rate, 0,
        start_ticks, NO_FRAME_LIMIT, cancel, nullptr, sink, signal.get() };
    auto result = Session(**input, request).run();
    if (!result)
        return tl::unexpected(result.error());
    return {};
}

util::Result<void> decode_stream(std::string_view url, network::StreamReceiver receiver, std::uint32_t output_rate,
                                 std::uint64_t start_ticks, const std::atomic<bool>& cancel, const FrameSink& sink)
{
    seek_trace::record("decoder stream_begin path={} requested_start_ticks={} output_rate={}", url.substr(0, url.find('?')),
                       start_ticks, output_rate);
    const auto token = receiver.token();
    auto source = network::StreamingSource::create(std::move(receiver), cancel);
    if (!source)
        return util::fail(source.error().message);
    auto signal = (*source)->signal();
    std::uint64_t delivered = 0;
    const FrameSink counting = [&](float l, float r) { return sink(l, r) && (++delivered, true); };
    auto result = decode_unseekable(std::move(*source), signal, url, output_rate, start_ticks, cancel, counting);
    // An MP4 with its index at the end cannot be read from a stream (the library reports invalid data
    // once it has read it all). A static address of the server serves ranges: play it through those.
    const bool unreadable = !result && !signal->error() && result.error().message == media::library_error_text(AVERROR_INVALIDDATA);
    if (unreadable && delivered == 0 && token && !cancel.load(std::memory_order_acquire)
        && url.find("static=true") != std::string_view::npos) {
        bool any = false;
        auto ranged = decode_http_range(url, *token, output_rate, double(start_ticks) / TICKS_PER_SECOND, cancel, any, sink);
        if (ranged)
            return {};
        if (any)
            return tl::unexpected(ranged.error());
    }
    return result;
}

util::Result<std::uint64_t> decode_http_range(std::string_view url, std::string_view token,
                                              std::uint32_t output_rate, double start_seconds,
                                              const std::atomic<bool>& cancel, bool& delivered_any,
                                              const FrameSink& sink, std::shared_ptr<range_source::Prefetch> prefetch)
{
    auto source = range_source::RangeSource::open(std::string(url), std::string(token), cancel, std::move(prefetch));
    if (!source)
        return util::fail(source.error().message);
    return decode_seekable(std::move(*source), "jellyfin-static-range", "", output_rate, start_seconds,
                           NO_FRAME_LIMIT, cancel, &delivered_any, sink);
}

util::Result<std::uint64_t> decode_playback_file(const std::filesystem::path& path, std::uint32_t output_rate,
                                                 double start_seconds, const std::atomic<bool>& cancel,
                                                 const FrameSink& sink)
{
    return decode_file_range(path, output_rate, start_seconds, NO_FRAME_LIMIT, cancel, sink);
}

util::Result<std::uint64_t> decode_file_range(const std::filesystem::path& path, std::uint32_t output_rate,
                                              double start_seconds, std::uint64_t frame_limit,
                                              const std::atomic<bool>& cancel, const FrameSink& sink)
{
    auto file = FileSource::open(path);
    if (!file)
        return util::fail(file.error().message);
    return decode_seekable(std::move(*file), file_label(path), media::extension_hint(path), output_rate,
                           start_seconds, frame_limit, cancel, nullptr, sink);
}

util::Result<std::uint64_t> count_file_frames_strictly(const std::filesystem::path& path, std::uint32_t output_rate,
                                                       std::uint64_t& damage)
{
    damage = 0;
    auto file = FileSource::open(path);
    if (!file)
        return util::fail(file.error().message);
    const std::atomic<bool> never { false };
    const FrameSink none;
    const auto logged_before = media::library_errors_logged();
    auto frames = run_seekable(std::move(*file), file_label(path), media::extension_hint(path), output_rate, 0,
                               NO_FRAME_LIMIT, never, nullptr, none, &damage);
    // The demuxer drops some damage without a word to its caller.
    damage = std::max(damage, media::library_errors_logged() - logged_before);
    return frames;
}

} // namespace audio::decoder
