#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace test_support {

// Sets or unsets environment variables for its lifetime and puts back what each one was before, so
// that a test leaves the process's environment as it found it (test binaries also run as one process).
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const char* name, std::optional<std::string> value) { set(name, std::move(value)); }
    ~ScopedEnv()
    {
        for (const auto& [name, old] : m_saved)
            old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets `name` to `value`, or unsets it for none; the first change of a name records its old value.
    void set(const std::string& name, std::optional<std::string> value)
    {
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            m_saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace test_support
