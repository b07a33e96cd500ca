/*
 * Makes the folders that tests write in: a failed creation throws, a failed removal is ignored.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace test_support {

TempDir::TempDir()
    : m_owner(::getpid())
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvane-test-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so m_path is taken from it only after the
    // call succeeds.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    if (::getpid() != m_owner)
        return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path fixtures_dir()
{
    auto dir = std::filesystem::path(SORVANE_BINARY_DIR) / "fixtures";
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace test_support
