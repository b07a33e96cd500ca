/*
 * The named picture helpers pass a file name and converter arguments to one function, which
 * returns the bytes of the stored file and spawns the converter when that name does not exist yet.
 * A new file is written under a temporary name and then renamed, so the final name appears only
 * after a successful conversion. The name alone is the cache key: changed arguments need a new
 * name, or the old picture keeps being returned.
 */
#pragma once

// Real image files made with ImageMagick's `convert` into the fixtures folder, once per name.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace artwork_fixtures {

using Bytes = std::vector<std::uint8_t>;

// True only when the child exits with status 0; a failed spawn or death by a signal gives false.
// No shell is involved, so parentheses in a colour need no quoting.
inline bool run(const std::vector<std::string>& args)
{
    // Borrows the characters of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The argument list has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline Bytes read_file(const std::filesystem::path& path)
{
    // A file that cannot be opened yields an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `convert {args...} {name}`, cached under the name (whose extension picks the format).
inline Bytes image(const std::string& name, const std::vector<std::string>& args)
{
    namespace fs = std::filesystem;
    auto dir = test_support::fixtures_dir() / "artwork";
    fs::create_directories(dir);
    auto target = dir / name;
    if (!fs::exists(target)) {
        // The process id keeps parallel test processes apart, and the real name at the end keeps
        // the extension that picks the format.
        auto temporary = dir / (".tmp-" + std::to_string(::getpid()) + "-" + name);
        std::vector<std::string> command { "convert" };
        command.insert(command.end(), args.begin(), args.end());
        command.push_back(temporary.string());
        if (!run(command))
            throw std::runtime_error("convert failed for " + name);
        fs::rename(temporary, target);
    }
    return read_file(target);
}

inline Bytes gradient_jpeg() { return image("gradient-1000x500.jpg", { "-size", "1000x500", "gradient:red-blue" }); }
inline Bytes progressive_jpeg()
{
    return image("gradient-1000x500-progressive.jpg", { "-size", "1000x500", "gradient:red-blue", "-interlace", "JPEG" });
}
inline Bytes cmyk_jpeg()
{
    return image("gradient-1000x500-cmyk.jpg", { "-size", "1000x500", "gradient:red-blue", "-colorspace", "CMYK" });
}
inline Bytes translucent_png()
{
    return image("translucent-64.png", { "-size", "64x64", "xc:rgba(0,128,255,0.5)" });
}
inline Bytes palette_png()
{
    return image(
        "translucent-64-palette.png", { "-size", "64x64", "xc:rgba(0,128,255,0.5)", "-type", "PaletteAlpha" });
}
inline Bytes translucent_tiff()
{
    return image("translucent-64.tif", { "-size", "64x64", "xc:rgba(200,100,50,0.5)", "-compress", "lzw" });
}
inline Bytes gradient_tiff()
{
    return image("gradient-1000x500.tif", { "-size", "1000x500", "gradient:red-blue", "-compress", "lzw" });
}

inline Bytes truncated(Bytes bytes, std::size_t keep)
{
    // Without the minimum, a larger keep would pad the bytes with zeros.
    bytes.resize(std::min(keep, bytes.size()));
    return bytes;
}

} // namespace artwork_fixtures
