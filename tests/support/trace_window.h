#pragma once

// The seek trace is opened once per process, so the tests of one binary share one trace file and
// each test reads only the lines written after it began (test binaries also run as one process).
// Every test that reads the trace goes through this window, so that all of them read the file the
// process writes.

#include "audio/seek_trace.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

class TraceWindow {
public:
    TraceWindow()
        : m_start(size_now())
    {
    }

    // The lines written since this window was made.
    std::vector<std::string> lines() const
    {
        std::ifstream in(file(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_start));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The process's trace file, opened on first use.
    static const std::filesystem::path& file()
    {
        static const TempDir dir;
        static const std::filesystem::path path = [] {
            auto trace = dir / "trace.log";
            ScopedEnv env("SORVANE_TALV_SEEK_TRACE_FILE", trace.string());
            audio::seek_trace::init();
            return trace;
        }();
        return path;
    }

private:
    static std::uintmax_t size_now()
    {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file(), ec);
        return ec ? 0 : size;
    }

    std::uintmax_t m_start;
};

} // namespace test_support
