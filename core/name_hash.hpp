// The hash of a trie's names: keyed SipHash-1-3.
//
// Threat: listings often come from untrusted sources (uploaded archives,
// object-store keys that users choose). If anyone can compute the hash, an
// attacker can pick names that share a home slot in their directory's table,
// and each insertion into that directory then probes past all the others:
// n such names cost n^2 steps, a denial of service with a few megabytes of
// input.
//
// Choice: SipHash-1-3 under a 128-bit secret key, the function with which
// CPython hashes str and bytes and Rust's HashMap its keys. Without the key
// nobody can tell which names collide, so the cost of a directory does not
// depend on what its names are. The key is chosen per process, and a trie
// takes the process's key when it is made. Unless a key is set, it is drawn
// from the system's random source on first use; the Python module sets one
// derived from the interpreter's own hash secret, so that the order of a
// trie's children follows PYTHONHASHSEED as the order of a set does: random
// per process by default, fixed when PYTHONHASHSEED fixes it (and then, with
// a seed known to an attacker, without this protection, as for dicts).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lumindar {

struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// The key of the tries made from now on. Throws what std::random_device
// throws if there is no random source.
HashKey process_hash_key();

// Makes `key` the key of the tries made from now on; thread-safe.
void set_process_hash_key(HashKey key) noexcept;

// SipHash-1-3 of `bytes` under `key`.
std::uint64_t siphash13(HashKey key, std::string_view bytes) noexcept;

// The `size` (at most 8) bytes at `data` as a little-endian word, zero above
// them, read without touching any byte outside them and without a call.
inline std::uint64_t little_endian_word(const char* data, std::size_t size) noexcept {
    const auto load32 = [](const char* at) {
        std::uint32_t word;
        std::memcpy(&word, at, sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap32(word);
        }
        return std::uint64_t{word};
    };
    const auto byte = [data](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(data[at])}; };
    if (size >= 4) {
        // Two words that overlap in the middle when size < 8; the bytes they
        // share are the same.
        return load32(data) | load32(data + size - 4) << (8 * (size - 4));
    }
    if (size > 0) {
        return byte(0) | byte(size / 2) << (8 * (size / 2)) | byte(size - 1) << (8 * (size - 1));
    }
    return 0;
}

}  // namespace lumindar
