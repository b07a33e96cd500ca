#pragma once

#include <filesystem>
#include <sys/types.h>

namespace test_support {

// A fresh folder below the system's temporary folder, removed with everything in it on destruction
// by the process that made it: a forked child that exits (a death test) runs the destructors of
// statics too, and must leave the parent's folders alone.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
    pid_t m_owner; // the process that made it
};

// The folder for fixtures generated at test time (audio, images), inside the build folder.
std::filesystem::path fixtures_dir();

} // namespace test_support
