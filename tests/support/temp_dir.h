#pragma once

#include <filesystem>

namespace test_support {

// A fresh folder below the system's temporary folder, removed with everything in it on destruction.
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
};

// The folder for fixtures generated at test time (audio, images), inside the build folder.
std::filesystem::path fixtures_dir();

} // namespace test_support
