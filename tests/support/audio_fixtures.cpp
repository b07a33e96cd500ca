/*
 * Makes audio files for tests by running ffmpeg, and keeps each beside a .recipe text that records
 * how it was made. A request turns its parameters into a recipe and hands it to the cache step
 * with a callback, which runs only when the stored recipe differs or one of the two files is
 * missing. New content is written under a private temporary name in the same directory and then
 * renamed over the target, so a reader meets the old file or the new one but not a half-written
 * one. Failures surface as exceptions.
 */
#include "support/audio_fixtures.h"
#include "support/child_process.h"

#include "support/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace test_support {
namespace {

namespace fs = std::filesystem;

fs::path audio_dir()
{
    auto dir = fixtures_dir() / "audio";
    fs::create_directories(dir);
    return dir;
}

// A name no other process or thread uses at the same time, keeping the extension for ffmpeg.
fs::path private_temp(const fs::path& target)
{
    // The process id separates processes and the counter separates calls within one. In process
    // 123 the first call for tone.wav gives .tone.tmp-123-0.wav. Staying in the target's directory
    // keeps the later rename within one file system, where it is atomic.
    static std::atomic<unsigned> counter { 0 };
    auto name = fmt::format(".{}.tmp-{}-{}{}", target.stem().string(), ::getpid(), counter.fetch_add(1),
                            target.extension().string());
    return target.parent_path() / name;
}

// A file that cannot be opened reads as an empty string, unlike read_file_bytes, which throws.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The names are ffmpeg's own layout names. A count without a case, such as 7, throws before any
// process is started.
std::string layout_name(int channels)
{
    switch (channels) {
    case 1:
        return "mono";
    case 2:
        return "stereo";
    case 3:
        return "3.0";
    case 4:
        return "quad";
    case 5:
        return "5.0";
    case 6:
        return "5.1";
    case 8:
        return "7.1";
    default:
        throw std::runtime_error(fmt::format("no channel layout for {} channels", channels));
    }
}

std::string encoder_name(const std::string& codec)
{
    if (codec == "mp3")
        return "libmp3lame";
    if (codec == "vorbis")
        return "libvorbis";
    // Other names pass through unchanged, so a full ffmpeg encoder name works as well.
    return codec;
}

// Builds the input part of the command line. Some branches also append output options (-ac, -t),
// so the result must come before the output path.
std::vector<std::string> source_args(const AudioFixture& f)
{
    const auto rate = std::to_string(f.sample_rate);
    // Formatted with fmt because std::to_string would cut the value to six decimals.
    const auto seconds = fmt::format("{}", f.seconds);
    const auto layout = layout_name(f.channels);
    // aevalsrc takes one expression per channel, separated by '|'. For "channels" with two
    // channels the joined text is 0.1*sin(2*PI*200*t)|0.2*sin(2*PI*300*t).
    auto per_channel = [&](auto expression) {
        std::string joined;
        for (int k = 0; k < f.channels; ++k) {
            if (k)
                joined += '|';
            joined += expression(k);
        }
        return std::vector<std::string> { "-f", "lavfi", "-i",
            fmt::format("aevalsrc={}:s={}:d={}:c={}", joined, rate, seconds, layout) };
    };
    if (f.signal.rfind("sine:", 0) == 0) {
        // Skips the five characters of "sine:". The rest is pasted into the expression as text, so
        // a fractional frequency such as 440.5 works.
        const auto freq = f.signal.substr(5);
        return per_channel([&](int) { return fmt::format("0.5*sin(2*PI*{}*t)", freq); });
    }
    if (f.signal == "channels")
        return per_channel([](int k) { return fmt::format("{:.1f}*sin(2*PI*{}*t)", 0.1 * (k + 1), 200 + 100 * k); });
    // anoisesrc produces a mono signal; -ac spreads it over the requested channels.
    if (f.signal == "pink")
        return { "-f", "lavfi", "-i",
            fmt::format("anoisesrc=color=pink:sample_rate={}:duration={}:seed=7:amplitude=0.3", rate, seconds), "-ac",
            std::to_string(f.channels) };
    // The source is given no duration and would run without end, so -t stops the output.
    if (f.signal == "silence")
        return { "-f", "lavfi", "-i", fmt::format("anullsrc=r={}:cl={}", rate, layout), "-t", seconds };
    throw std::runtime_error("unknown fixture signal " + f.signal);
}

// Runs a command to its end with stdout and stderr both going to `log`. The log is deleted after
// the command ends, and on failure its text is first copied into the exception.
void run(const std::vector<std::string>& args, const fs::path& log)
{
    // Close-on-exec keeps this descriptor itself out of the child; the copies made on 1 and 2 stay
    // open there.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + log.string());
    const pid_t pid = spawn_child(args, { .out = fd, .err = fd });
    // Saved at once, since close() may overwrite errno before the message is built.
    const int spawn_error = errno;
    ::close(fd);
    if (pid < 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawn_error));
    if (wait_child(pid) != 0) {
        auto text = read_text(log);
        std::error_code ec;
        fs::remove(log, ec);
        std::string joined;
        for (const auto& a : args)
            joined += a + ' ';
        throw std::runtime_error("fixture command failed: " + joined + "\n" + text);
    }
    std::error_code ec;
    fs::remove(log, ec);
}

// Reads a little-endian value: the bytes 00 08 give 2048. The caller must ensure that at + 1 is
// inside the vector.
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }

// FFmpeg's ADPCM encoders declare a byte rate of 16000; the WAV demuxer seeks by it.
void patch_adpcm_byte_rate(const fs::path& path)
{
    auto bytes = read_file_bytes(path);
    // The fixed offsets below hold only when "fmt " is the first chunk, and the last read touches
    // byte 39, hence the minimum of 40 bytes.
    if (bytes.size() < 40 || std::string(bytes.begin() + 12, bytes.begin() + 16) != "fmt ")
        throw std::runtime_error("unexpected WAV layout in " + path.string());
    // The top byte is widened to unsigned first, because shifting it as an int could reach the
    // sign bit.
    const std::uint32_t rate = bytes[24] | (bytes[25] << 8) | (bytes[26] << 16) | (std::uint32_t(bytes[27]) << 24);
    const auto block_align = u16_at(bytes, 32);
    const auto samples_per_block = u16_at(bytes, 38);
    if (samples_per_block == 0)
        throw std::runtime_error("ADPCM WAV without samples per block");
    // Blocks per second times bytes per block. At 44100 Hz with blocks of 2048 bytes and 2041
    // samples, this is 44100 * 2048 / 2041, rounded to 44251.
    const auto byte_rate = std::uint32_t(std::lround(double(rate) * block_align / samples_per_block));
    for (int i = 0; i < 4; ++i)
        bytes[28 + i] = std::uint8_t(byte_rate >> (8 * i));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot patch " + path.string());
}

// Ends each argument with a newline so that the boundaries count: "a", "b" and "ab" give different
// recipes.
std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const auto& a : args)
        text += a + '\n';
    return text;
}

// Reuses `target` when its recorded recipe matches; else makes it with `make(temp)` and renames it in.
template <typename Make>
fs::path cached(const fs::path& target, const std::string& recipe, Make make)
{
    const auto recipe_path = fs::path(target.string() + ".recipe");
    std::error_code ec;
    if (fs::exists(target, ec) && fs::exists(recipe_path, ec) && read_text(recipe_path) == recipe)
        return target;
    const auto temp = private_temp(target);
    // If this throws, the target and its recipe are still as they were.
    make(temp);
    const auto temp_recipe = private_temp(recipe_path);
    write_text(temp_recipe, recipe);
    // The file goes in before its recipe. A stop between the two renames leaves the new file with
    // an outdated recipe or none, so the next call makes it again instead of trusting it.
    fs::rename(temp, target);
    fs::rename(temp_recipe, recipe_path);
    return target;
}

} // namespace

fs::path audio_fixture(const AudioFixture& f)
{
    // A slash would move the file into another directory.
    if (f.name.empty() || f.name.find('/') != std::string::npos)
        throw std::runtime_error("bad fixture name");
    const auto target = audio_dir() / (f.name + "." + f.container);
    const auto encoder = encoder_name(f.codec);

    // Runs only on a cache miss and writes to the temporary path. ffmpeg derives the output format
    // from that path's extension, except for the containers named explicitly below.
    auto make = [&](const fs::path& out) {
        std::vector<std::string> args { "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y" };
        for (auto& a : source_args(f))
            args.push_back(a);
        for (auto& a : std::vector<std::string> { "-c:a", encoder, "-map_metadata", "-1" })
            args.push_back(a);
        if (f.container == "aac") {
            args.push_back("-f");
            args.push_back("adts");
        } else if (f.container == "mka" || f.container == "mkv") {
            args.push_back("-f");
            args.push_back("matroska");
        }
        for (const auto& a : f.extra_args)
            args.push_back(a);
        args.push_back(out.string());
        run(args, fs::path(out.string() + ".log"));
        // Patched while the file still has its temporary name, so no other process can pick up the
        // unpatched header.
        if (encoder.rfind("adpcm_", 0) == 0 && f.container == "wav")
            patch_adpcm_byte_rate(out);
    };

    // Everything that shapes the output belongs here; a parameter left out would let an outdated
    // file be reused. The mapped encoder is recorded, so "mp3" and "libmp3lame" share a recipe.
    std::vector<std::string> recipe_args { f.container, encoder, fmt::format("{}", f.seconds),
        std::to_string(f.sample_rate), std::to_string(f.channels), f.signal };
    recipe_args.insert(recipe_args.end(), f.extra_args.begin(), f.extra_args.end());
    // Changing the "v1" prefix makes every stored recipe of this kind mismatch, which is needed
    // when the generation steps change but the parameters do not.
    return cached(target, "v1\n" + joined(recipe_args), make);
}

fs::path truncated_copy(const fs::path& source, std::uint64_t bytes, const std::string& name)
{
    const auto target = audio_dir() / name;
    // The source is identified by its path and size, so one regenerated with another length gives
    // a new copy.
    const auto recipe = fmt::format("v1\n{}\n{}\n{}\n", source.string(), fs::file_size(source), bytes);
    return cached(target, recipe, [&](const fs::path& out) {
        auto data = read_file_bytes(source);
        // A source no longer than `bytes` is copied whole. The cast cannot lose bits, because here
        // `bytes` is below data.size().
        if (data.size() > bytes)
            data.resize(size_t(bytes));
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        if (!file)
            throw std::runtime_error("cannot write " + out.string());
    });
}

std::vector<std::uint8_t> read_file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes on every call and records no recipe, so an existing file of that name is replaced.
fs::path write_fixture_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    const auto target = audio_dir() / name;
    const auto temp = private_temp(target);
    {
        // The inner scope closes the stream, which flushes its buffer, before the rename publishes
        // the file.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, target);
    return target;
}

} // namespace test_support
