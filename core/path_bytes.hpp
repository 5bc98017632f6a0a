// Scans of a path's bytes, eight bytes a step: components are short, and a
// call of a library search for each would cost more than the scan.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lumindar {

// The position of the first '/' at or after `start` in `path`, or its size.
inline std::size_t find_separator(std::string_view path, std::size_t start) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    std::size_t at = start;
    for (; at + 8 <= path.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, path.data() + at, 8);
        // A byte of `distance` is zero where the path has a '/'; the lowest
        // high bit of `zero_bytes` marks the first (bits above it may not).
        const std::uint64_t distance = word ^ ('/' * ones);
        const std::uint64_t zero_bytes = (distance - ones) & ~distance & high_bits;
        if (zero_bytes != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                return at + static_cast<std::size_t>(std::countr_zero(zero_bytes)) / 8;
            } else {
                return at + static_cast<std::size_t>(std::countl_zero(zero_bytes)) / 8;
            }
        }
    }
    while (at < path.size() && path[at] != '/') {
        ++at;
    }
    return at;
}

// The length of the longest common beginning of `a` and `b`.
inline std::size_t common_prefix_length(std::string_view a, std::string_view b) noexcept {
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t length = 0;
    for (; length + 8 <= limit; length += 8) {
        std::uint64_t word_a;
        std::uint64_t word_b;
        std::memcpy(&word_a, a.data() + length, 8);
        std::memcpy(&word_b, b.data() + length, 8);
        if (word_a != word_b) {
            if constexpr (std::endian::native == std::endian::little) {
                return length + static_cast<std::size_t>(std::countr_zero(word_a ^ word_b)) / 8;
            } else {
                return length + static_cast<std::size_t>(std::countl_zero(word_a ^ word_b)) / 8;
            }
        }
    }
    while (length < limit && a[length] == b[length]) {
        ++length;
    }
    return length;
}

}  // namespace lumindar
