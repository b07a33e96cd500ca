/*
 * Converts the preferences to and from JSON and keeps them in one file under the data root.
 * Loading reads the bytes, parses them strictly and then repairs the ranges, and a failure at any
 * stage ends in the defaults. Saving serializes and replaces the file atomically, and passes
 * failures to the caller.
 */
#include "playback/audio_preferences.h"

#include "util/app_paths.h"
#include "util/atomic_file.h"
#include "util/json_reader.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace playback::audio_preferences {

const util::json::Record<AudioPreferences>& json_record(util::json::Tag<AudioPreferences>)
{
    // These keys must match the ones `serialize` writes, or a saved file would no longer load.
    static const util::json::Record<AudioPreferences> record { "struct AudioPreferences",
        {
            util::json::required("rate", &AudioPreferences::rate),
            util::json::required("mix", &AudioPreferences::mix),
            util::json::required("preset", &AudioPreferences::preset),
            util::json::required("volume", &AudioPreferences::volume),
        } };
    return record;
}

namespace {

void append_float(std::string& out, float value)
{
    // JSON has no NaN or infinity, and to_chars would print them as bare words.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, std::size_t(end - buffer));
    out += text;
    // Keeps whole numbers recognisable as floats: 1.0f prints as "1" and becomes "1.0", while
    // "0.25" and "1e-05" stay as they are.
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

AudioPreferences repaired(AudioPreferences p)
{
    // Finiteness is tested first because clamp lets NaN through. A rate of 2.0 becomes 1.08, but
    // an infinite one becomes the default 1.0, not the limit.
    p.rate = std::isfinite(p.rate) ? std::clamp(p.rate, 0.92f, 1.08f) : 1.0f;
    p.mix = std::isfinite(p.mix) ? std::clamp(p.mix, 0.0f, 1.0f) : 0.0f;
    p.volume = std::isfinite(p.volume) ? std::clamp(p.volume, 0.0f, 1.0f) : 1.0f;
    // Unsigned, so only the upper end needs a bound: 9 becomes 5.
    p.preset = std::min<std::uint8_t>(p.preset, 5);
    return p;
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

// The file's bytes, or nothing when it cannot be read (missing, a folder, no permission).
std::optional<std::string> read_whole_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered anything; the same read is simply
        // repeated.
        if (n < 0 && errno == EINTR)
            continue;
        // Opening a folder read-only succeeds, so that case shows up only here; bytes already
        // gathered are discarded.
        if (n < 0) {
            ::close(fd);
            return std::nullopt; // EISDIR lands here
        }
        if (n == 0)
            break;
        // A read may return fewer bytes than asked for, so only `n` are taken and only 0 means the
        // end.
        text.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return text;
}

} // namespace

std::string serialize(const AudioPreferences& p)
{
    std::string out = "{\"rate\":";
    append_float(out, p.rate);
    out += ",\"mix\":";
    append_float(out, p.mix);
    out += fmt::format(",\"preset\":{},\"volume\":", unsigned(p.preset));
    append_float(out, p.volume);
    out += '}';
    return out;
}

util::Result<AudioPreferences> parse(std::string_view text)
{
    auto read = util::json::read<AudioPreferences>(text);
    if (!read)
        return tl::unexpected(read.error());
    return repaired(*read);
}

AudioPreferences load()
{
    auto root = util::app_paths::data_root();
    if (!root)
        return {};
    auto text = read_whole_file(*root / FILE_NAME);
    if (!text)
        return {};
    auto parsed = parse(*text);
    return parsed ? *parsed : AudioPreferences {};
}

util::Result<void> save(const AudioPreferences& preferences)
{
    auto root = util::app_paths::data_root();
    if (!root)
        return tl::unexpected(root.error());
    const auto path = *root / FILE_NAME;
    // An empty root would leave a bare file name, with no folder to create.
    if (!path.has_parent_path())
        return util::fail("Missing audio preferences directory");
    std::error_code ec;
    // Succeeds when the folder already exists, so each save can call it.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return util::fail(system_text(ec));

    // This yields an error code, which is true on failure, the reverse of a Result.
    if (auto failed = util::atomic_file::write(path, serialize(preferences)))
        return util::fail(system_text(failed));
    return {};
}

} // namespace playback::audio_preferences
