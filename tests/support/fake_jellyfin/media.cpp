// Real files for the test server: probing audio with ffprobe, the MP3 "transcode", MP3 frame offsets
// for a transcode that starts later, and small images made with ImageMagick.

#include "support/fake_jellyfin/state.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <fmt/format.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace test_support {
namespace fj {
    namespace {

        namespace fs = std::filesystem;

        // Runs a program (no shell) and returns its standard output, or nullopt when it fails.
        std::optional<std::string> run(const std::vector<std::string>& args)
        {
            int out[2];
            // Close-on-exec, so that no child started meanwhile keeps the write end open.
            if (::pipe2(out, O_CLOEXEC) != 0)
                return std::nullopt;
            // Only the write end goes to the child as its output. A negative pid means that
            // nothing was started, so both ends are closed here before giving up.
            const pid_t pid = spawn_child(args, { .out = out[1] });
            if (pid < 0) {
                ::close(out[0]);
                ::close(out[1]);
                return std::nullopt;
            }
            ::close(out[1]);
            std::string text;
            char buf[4096];
            // Drains the pipe to its end before waiting for the child. Waiting first could hang,
            // since a child that fills the pipe blocks until someone reads. The end of file
            // arrives because the parent has already closed its own copy of the write end.
            for (;;) {
                auto n = ::read(out[0], buf, sizeof buf);
                // A signal can interrupt the read without any data being lost, so it is tried
                // again. Any other error ends the loop like end of file, and the exit status then
                // decides the result.
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                text.append(buf, static_cast<std::size_t>(n));
            }
            ::close(out[0]);
            // A non-zero result discards whatever was read, so callers get either the full output
            // of a successful run or nullopt. A program that succeeds silently gives an empty
            // string, which still counts as success.
            if (wait_child(pid) != 0)
                return std::nullopt;
            return text;
        }

        // Builds a unique hidden name beside the target: "fj-64x64.jpg" becomes
        // ".fj-64x64.tmp-PID-0.jpg". The same directory keeps the later rename on one file system,
        // where it replaces the name in one step. The process id separates test processes and the
        // counter separates threads within one.
        fs::path private_temp(const fs::path& target)
        {
            static std::atomic<unsigned> counter { 0 };
            return target.parent_path()
                / fmt::format(".{}.tmp-{}-{}{}", target.stem().string(), ::getpid(), counter.fetch_add(1),
                    target.extension().string());
        }

        // The cache key of a file's present contents: absolute path, size and modification time,
        // hashed to 16 hex digits. Rewriting a file changes its size or time and so leads to a new
        // key, without reading the data. Errors from the size and time queries go to ec and do not
        // throw.
        std::string file_key(const fs::path& file)
        {
            std::error_code ec;
            auto size = fs::file_size(file, ec);
            auto time = fs::last_write_time(file, ec).time_since_epoch().count();
            return fmt::format(
                "{:016x}", std::hash<std::string> {}(fmt::format("{}|{}|{}", fs::absolute(file).string(), size, time)));
        }

        // Guards the three caches below, which are keyed by file_key and keep their entries until
        // the process ends.
        std::mutex g_media_mutex;
        std::map<std::string, AudioInfo> g_probes;
        std::map<std::string, fs::path> g_transcodes;
        std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> g_frames; // (offset, first sample)

        // Accepts decimal digits only. Empty text, a sign or ffprobe's "N/A" gives nullopt, which
        // callers can tell apart from a real 0.
        std::optional<std::uint64_t> parse_u64(std::string_view s)
        {
            std::uint64_t v = 0;
            if (s.empty())
                return std::nullopt;
            for (char c : s) {
                if (c < '0' || c > '9')
                    return std::nullopt;
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            return v;
        }

        // Walks the MP3 from header to header and notes where each frame starts, in bytes and in
        // samples. Nothing is decoded: each frame's length is computed from its header and used to
        // jump to the next.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> mp3_frames(const fs::path& mp3)
        {
            std::ifstream in(mp3, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
            std::size_t pos = 0;
            // Skips a leading ID3v2 tag, whose contents could look like a frame sync. Its size has
            // 7 useful bits per byte and excludes the 10-byte tag header: size bytes 0, 0, 2, 1
            // mean 2 * 128 + 1 = 257, so the scan starts at 267.
            if (data.size() >= 10 && data.compare(0, 3, "ID3") == 0)
                pos = 10 + ((byte(6) & 0x7f) << 21 | (byte(7) & 0x7f) << 14 | (byte(8) & 0x7f) << 7 | (byte(9) & 0x7f));
            static const int rates1[] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
            static const int rates2[] = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 };
            static const int srs[] = { 44100, 48000, 32000, 0 };
            std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;
            std::uint64_t sample = 0;
            while (pos + 4 <= data.size()) {
                // A frame begins with eleven set bits. Where they are missing, the scan moves on
                // one byte at a time until it finds the next sync.
                if (byte(pos) != 0xff || (byte(pos + 1) & 0xe0) != 0xe0) {
                    ++pos;
                    continue;
                }
                int version = (byte(pos + 1) >> 3) & 3; // 3: MPEG1, 2: MPEG2, 0: MPEG2.5
                int layer = (byte(pos + 1) >> 1) & 3; // 1: layer III
                int br = byte(pos + 2) >> 4;
                int sri = (byte(pos + 2) >> 2) & 3;
                int padding = (byte(pos + 2) >> 1) & 1;
                // Rejects reserved versions, layers other than III, free-format and invalid bit
                // rates, and the reserved sample rate. This also keeps the zero entries of the
                // tables out of the arithmetic, where sr is a divisor.
                if (version == 1 || layer != 1 || br == 0 || br == 15 || sri == 3) {
                    ++pos;
                    continue;
                }
                // The table holds MPEG1 rates; MPEG2 halves them and MPEG2.5 quarters them, so
                // 44100 becomes 22050 or 11025.
                int sr = srs[sri] / (version == 3 ? 1 : version == 2 ? 2 : 4);
                int kbps = version == 3 ? rates1[br] : rates2[br];
                // Integer division drops the fraction, and the padding bit adds a byte back. At
                // 320 kbit/s and 44100 Hz, 144 * 320000 / 44100 gives 1044 bytes, or 1045 with
                // padding.
                std::size_t length = version == 3 ? 144 * kbps * 1000 / sr + padding : 72 * kbps * 1000 / sr + padding;
                frames.emplace_back(pos, sample);
                sample += version == 3 ? 1152 : 576;
                // Moves at least one byte, so the loop always ends.
                pos += std::max<std::size_t>(length, 1);
            }
            return frames;
        }

    } // namespace

    // Results are cached per file_key. The lock is not held while ffprobe runs, so two threads may
    // probe the same new file at once; both then store their result under the same key. Failures
    // throw and are not cached.
    AudioInfo probe_audio(const fs::path& file)
    {
        auto key = file_key(file);
        {
            std::lock_guard lock(g_media_mutex);
            if (auto it = g_probes.find(key); it != g_probes.end())
                return it->second;
        }
        AudioInfo info;
        // The output is a flat list of key=value lines without section markers, so the parser
        // below tells stream values from format values by their order.
        auto out = run({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
            "format=duration,bit_rate:stream=codec_name,sample_rate,channels,bit_rate", "-of",
            "default=noprint_wrappers=1", file.string() });
        if (!out)
            throw std::runtime_error("ffprobe failed on " + file.string());
        std::optional<std::uint64_t> stream_rate, format_rate;
        for (const auto& line : split(*out, '\n')) {
            auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            auto k = line.substr(0, eq);
            auto v = line.substr(eq + 1);
            if (k == "codec_name")
                info.codec = v;
            else if (k == "sample_rate")
                info.sample_rate = static_cast<int>(parse_u64(v).value_or(0));
            else if (k == "channels")
                info.channels = static_cast<int>(parse_u64(v).value_or(0));
            else if (k == "bit_rate") {
                // bit_rate can appear twice, for the stream and for the whole file. After
                // codec_name the first usable value fills stream_rate and a later one fills
                // format_rate. If the stream reports "N/A", stream_rate stays empty and takes the
                // file's value instead.
                if (info.codec.empty() || stream_rate)
                    format_rate = parse_u64(v);
                else
                    stream_rate = parse_u64(v);
            } else if (k == "duration") {
                try {
                    // Ticks are 100 ns, so "10.5" seconds become 105,000,000. Adding 0.5 rounds to
                    // the nearest tick. A duration that is not a number makes stod throw, and the
                    // field keeps its default.
                    info.run_time_ticks = static_cast<std::uint64_t>(std::stod(v) * 10'000'000.0 + 0.5);
                } catch (const std::exception&) {
                }
            }
        }
        info.bitrate = stream_rate ? stream_rate : format_rate;
        std::lock_guard lock(g_media_mutex);
        g_probes[key] = info;
        return info;
    }

    // Looks in the memory cache, then for a file left on disk by an earlier run, and runs ffmpeg
    // only when both miss. The generating mutex is taken before g_media_mutex, and the latter is
    // free during the encoding, so probes can go on.
    fs::path transcode_mp3(const fs::path& file)
    {
        static std::mutex generating; // one ffmpeg at a time: a second request for the same file waits for the first
        std::lock_guard gen(generating);
        auto key = file_key(file);
        {
            std::lock_guard lock(g_media_mutex);
            if (auto it = g_transcodes.find(key); it != g_transcodes.end())
                return it->second;
        }
        auto dir = fixtures_dir() / "fake_jellyfin";
        fs::create_directories(dir);
        auto target = dir / fmt::format("transcode-{}.mp3", key);
        if (!fs::exists(target)) {
            auto tmp = private_temp(target);
            // A constant 320 kbit/s at 44.1 kHz, with no Xing frame or ID3 tags, makes the file
            // start directly with audio frames. mp3_offset_for_ticks relies on that rate, and an
            // extra info frame would shift its sample count.
            auto ok = run({ "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-vn", "-c:a", "libmp3lame",
                "-b:a", "320k", "-ar", "44100", "-ac", "2", "-write_xing", "0", "-id3v2_version", "0", "-write_id3v1",
                "0", "-f", "mp3", tmp.string() });
            if (!ok) {
                std::error_code ec;
                fs::remove(tmp, ec);
                throw std::runtime_error("ffmpeg could not transcode " + file.string());
            }
            // The final name appears only once the file is complete, so the exists check above
            // cannot pick up a half-written transcode.
            fs::rename(tmp, target);
        }
        std::lock_guard lock(g_media_mutex);
        g_transcodes[key] = target;
        return target;
    }

    // Returns the byte offset of the first frame starting at or after the given time. One second
    // (10,000,000 ticks) is sample 44100; frame 38 starts at 43776, so the answer is frame 39, at
    // sample 44928.
    std::uint64_t mp3_offset_for_ticks(const fs::path& mp3, std::uint64_t ticks)
    {
        if (ticks == 0)
            return 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;
        {
            std::lock_guard lock(g_media_mutex);
            auto key = file_key(mp3);
            auto it = g_frames.find(key);
            if (it == g_frames.end())
                it = g_frames.emplace(key, mp3_frames(mp3)).first;
            // Copied so that the search runs without the lock.
            frames = it->second;
        }
        // The transcodes are 44.1 kHz.
        auto target = static_cast<std::uint64_t>(static_cast<long double>(ticks) * 44100 / 10'000'000);
        for (const auto& [offset, sample] : frames)
            if (sample >= target)
                return offset;
        // A start beyond the last frame maps to the file size, leaving no bytes to send.
        std::error_code ec;
        return fs::file_size(mp3, ec);
    }

    std::string content_type_for_container(const std::string& container)
    {
        auto c = lower(container);
        if (c == "mp3")
            return "audio/mpeg";
        if (c == "flac")
            return "audio/flac";
        if (c == "m4a" || c == "mp4" || c == "aac")
            return c == "aac" ? "audio/aac" : "audio/mp4";
        if (c == "ogg" || c == "oga")
            return "audio/ogg";
        if (c == "wav")
            return "audio/wav";
        if (c == "mka" || c == "mkv")
            return "audio/x-matroska";
        return "application/octet-stream";
    }

} // namespace fj

std::string image_fixture(const std::string& format, int width, int height)
{
    namespace fs = std::filesystem;
    auto ext = format == "jpeg" ? std::string("jpg") : format == "tiff" ? std::string("tif") : format;
    auto dir = fixtures_dir() / "images";
    fs::create_directories(dir);
    auto target = dir / fmt::format("fj-{}x{}.{}", width, height, ext);
    if (!fs::exists(target)) {
        auto tmp = fj::private_temp(target);
        std::vector<std::string> args
            = { "convert", "-size", fmt::format("{}x{}", width, height), "gradient:red-blue" };
        if (format == "tiff") {
            args.push_back("-compress");
            args.push_back("lzw");
        }
        // The prefix before the colon tells ImageMagick which encoder to use, whatever the file's
        // extension.
        args.push_back(fmt::format("{}:{}",
            format == "tiff"       ? "TIFF"
                : format == "jpeg" ? "JPEG"
                                   : format,
            tmp.string()));
        if (!fj::run(args)) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw std::runtime_error("convert could not make a " + format + " image");
        }
        fs::rename(tmp, target);
    }
    std::ifstream in(target, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

    std::string colour_name(Rgb c) { return fmt::format("rgb({},{},{})", c[0], c[1], c[2]); }

    // The PNG that `convert` makes of the arguments (8-bit RGB, no colour-space chunks), cached
    // under the name.
    std::string png_fixture(const std::string& name, std::vector<std::string> args)
    {
        namespace fs = std::filesystem;
        auto dir = fixtures_dir() / "images";
        fs::create_directories(dir);
        // An existing file is returned without looking at args, so the name must encode everything
        // that affects the pixels.
        auto target = dir / name;
        if (!fs::exists(target)) {
            auto tmp = fj::private_temp(target);
            args.insert(args.begin(), "convert");
            // Colour type 2 forces plain RGB; a flat image could otherwise be stored as a palette
            // or greyscale.
            for (const char* arg : { "-strip", "-define", "png:color-type=2", "-depth", "8" })
                args.emplace_back(arg);
            args.push_back("PNG24:" + tmp.string());
            if (!fj::run(args)) {
                std::error_code ec;
                fs::remove(tmp, ec);
                throw std::runtime_error("convert could not make " + name);
            }
            fs::rename(tmp, target);
        }
        std::ifstream in(target, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

} // namespace

std::string flat_png_fixture(Rgb colour, int side)
{
    return png_fixture(fmt::format("fj-flat-{}-{}-{}-{}.png", colour[0], colour[1], colour[2], side),
        { "-size", fmt::format("{0}x{0}", side), "xc:" + colour_name(colour) });
}

std::string quadrant_png_fixture(const std::array<Rgb, 4>& quadrants, int side)
{
    std::string name = "fj-quadrants";
    for (const Rgb& c : quadrants)
        name += fmt::format("-{:02x}{:02x}{:02x}", c[0], c[1], c[2]);
    name += fmt::format("-{}.png", side);
    // An odd side would round down: 65 gives halves of 32 and a 64-pixel image.
    const std::string half = fmt::format("{0}x{0}", side / 2);
    // Each parenthesised group joins two squares side by side with +append, then -append stacks
    // the two rows. The parentheses are separate arguments and need no escaping, because no shell
    // is involved.
    return png_fixture(name,
        { "(", "-size", half, "xc:" + colour_name(quadrants[0]), "-size", half, "xc:" + colour_name(quadrants[1]),
            "+append", ")", "(", "-size", half, "xc:" + colour_name(quadrants[2]), "-size", half,
            "xc:" + colour_name(quadrants[3]), "+append", ")", "-append" });
}

} // namespace test_support
