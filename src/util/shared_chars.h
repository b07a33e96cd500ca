#pragma once

// Characters in one heap block that also holds a reference count and their length: one pointer,
// null when there is no block. The block is filled once, through `data()` of a block just made,
// and never written after it is shared, so copies share it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

class SharedChars {
public:
    SharedChars() noexcept = default;
    // A block holding `text`, also when it is empty.
    explicit SharedChars(std::string_view text);
    // A block of `size` characters for the caller to fill before the first copy.
    static SharedChars allocate(std::size_t size);

    SharedChars(const SharedChars& other) noexcept;
    SharedChars(SharedChars&& other) noexcept;
    SharedChars& operator=(const SharedChars& other) noexcept;
    SharedChars& operator=(SharedChars&& other) noexcept;
    ~SharedChars() { reset(); }

    explicit operator bool() const noexcept { return m_block != nullptr; }
    char* data() noexcept;
    const char* data() const noexcept;
    std::size_t size() const noexcept;
    std::string_view view() const noexcept { return { data(), size() }; }
    bool same_block(const SharedChars& other) const noexcept { return m_block == other.m_block; }
    void reset() noexcept;

private:
    struct Block;
    Block* m_block = nullptr;
};

} // namespace util
