// The stored paths of a trie split into buckets by CRC-32 of the whole path,
// as zlib computes it: the same bucket for a path in every process and on
// every machine, so that buckets of many tries can be merged bucket by
// bucket, and no path is in two buckets.
//
// Every operation only reads the trie, which must not change meanwhile;
// gathered paths (PathTrie::gather) are placed by the caller first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "path_trie.hpp"

namespace lumindar {

// CRC-32 of `bytes` as zlib computes it (Python's zlib.crc32): a hash of a
// path that is the same in every process and on every machine, unlike the
// trie's own, whose key is secret to each trie. `previous` continues a CRC as
// zlib's crc32(previous, ...) does: crc32(b, crc32(a)) is crc32 of a then b.
//
// Written here rather than taken from zlib because on paths it is faster:
// over the 1,984,491 lines of Debian's amd64 listing (121.9 MB), 94 to 135 ms
// against 340 to 378 ms for zlib's crc32(), called once a line in the same
// way (the lines are 61 bytes long on average).
std::uint32_t crc32(std::string_view bytes, std::uint32_t previous = 0) noexcept;

// The number of stored paths in each of `buckets` (at least 1) buckets, a
// path's bucket being crc32(path) % buckets. Throws std::bad_alloc for its
// buffers.
std::vector<std::size_t> count_unique_paths_by_hash(const PathTrie& trie, std::uint32_t buckets);

// The size of each bucket that join_unique_paths_by_hash() writes: its
// paths and one separator after each.
std::vector<std::size_t> joined_sizes_by_hash(const PathTrie& trie, std::uint32_t buckets);

// Writes every stored path, followed by `separator`, to its bucket
// crc32(path) % outs.size() of `outs` (at least one): in bytewise order if
// `sorted`, else in the order of get_all_unique_paths(). Bucket k has room
// for room[k] bytes and nothing is written past them. Returns the number
// of bytes written to each bucket, or nothing when a bucket needs more
// room than it has (what the buckets then hold is unspecified; the room
// needed is joined_sizes_by_hash()). Throws std::bad_alloc for its buffers.
std::optional<std::vector<std::size_t>> join_unique_paths_by_hash(const PathTrie& trie, char separator, bool sorted,
                                                                  std::span<char* const> outs,
                                                                  std::span<const std::size_t> room);

}  // namespace lumindar
