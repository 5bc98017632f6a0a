// The hash of a trie's names: keyed SipHash-1-3, salted per table.
//
// Threat: a child table's cost depends on the order its names arrive in.
// Children sit in hash order (child_table.hpp), each at or after the home slot
// that the top bits of its hash give, so names that arrive in ascending hash
// order land in a growing table while it is small and all share its first
// slots: each insertion then walks the whole run, and n names cost n^2 steps.
// That order is easy to come by. It is the order of any listing of the same
// table, and, with a key that several tables share, the listing of one table
// orders the same names in every other: merging one trie's listing into
// another, copying a subtree to another place in the same trie, running the
// command on its own output, or the reduce of a Dask job on workers that all
// start with one PYTHONHASHSEED. And whoever knows the key can compute names
// that collide outright (uploaded archives, object-store keys users choose).
//
// Choice: SipHash-1-3 (as CPython hashes str and bytes, and Rust's HashMap
// its keys) under a key that no table shares with any other:
//  - every trie draws a 128-bit key of its own from the operating system's
//    random source when it is made, and clear() replaces it by a new one
//    derived from it (next_hash_key), so two tries, two processes, two
//    workers, or one trie before and after clear() never share a key;
//  - every table mixes a salt of its own into that key: the root's table has
//    salt 0, and the table of a node has the whole 64-bit hash of the node's
//    name in its parent's table (only its top bits order the node there).
// Invariant: no table's order says anything about another table's, and
// nobody outside the process can compute a hash, so whatever order names
// arrive in, and whoever chose it, each table sees them in an order that is
// random to it: the expected probe run stays that of random names. The only
// way to feed a table its own order is to know its listing before its names
// are in it, which the fresh key of clear() rules out.
//
// The order of a directory's children is therefore random per trie: it differs
// between two tries of the same paths, in one process or in two, and
// PYTHONHASHSEED does not fix it. A key fixed by a seed that others can know
// (distributed's nanny gives every worker PYTHONHASHSEED=6640) would hand the
// attack to whoever knows the seed; code that needs one order sorts.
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

// A key from the operating system's random source. Throws std::system_error
// if there is none.
HashKey random_hash_key();

// The key that follows `key`: as unpredictable as `key` to anyone who does
// not know it, and unrelated to it for anyone who does not.
HashKey next_hash_key(HashKey key) noexcept;

// SipHash-1-3 of `bytes` under `key`.
std::uint64_t siphash13(HashKey key, std::string_view bytes) noexcept;

// The hash of a name in a table with `salt` under a trie's `key`.
inline std::uint64_t salted_hash(HashKey key, std::uint64_t salt, std::string_view name) noexcept {
    return siphash13({key.k0, key.k1 ^ salt}, name);
}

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
